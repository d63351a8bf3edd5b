// The reference PAC evaluator for the tests: reads a JSON request on standard input,
//   {"hosts": {"name": "ip", ...}, "myIp": "ip", "cases": [{"script", "url", "now"}, ...]}
// and prints [{"answer": "..."} | {"error": "..."}, ...]. Host names resolve only through the
// given table (no name ever reaches a DNS server), myIpAddress() answers "myIp", and the clock
// reads each case's "now" (milliseconds since the epoch).
import dns from 'node:dns';
import { syncBuiltinESMExports } from 'node:module';
import { readFile } from 'node:fs/promises';
import { pathToFileURL } from 'node:url';
import { importPeer, peerPath } from './peer_modules.mjs';

let input = '';
for await (const chunk of process.stdin) input += chunk;
const request = JSON.parse(input);
const hosts = request.hosts || {};

dns.lookup = (host, options, callback) => {
  const cb = typeof options === 'function' ? options : callback;
  const literal = /^\d{1,3}(\.\d{1,3}){3}$/.test(host) ? host : undefined;
  const ip = literal || hosts[host];
  setImmediate(() => ip ? cb(null, ip, 4) : cb(Object.assign(new Error(`ENOTFOUND ${host}`), { code: 'ENOTFOUND' })));
};
syncBuiltinESMExports();

const RealDate = Date;
let now = RealDate.now();
globalThis.Date = class extends RealDate {
  constructor(...a) { if (a.length) super(...a); else super(now); }
  static now() { return now; }
};

const { createPacResolver } = await importPeer('pac-resolver');
const { QuickJS } = await importPeer('quickjs-wasi');
const wasm = await readFile(new URL('quickjs.wasm', pathToFileURL(peerPath('quickjs-wasi'))));
const qjs = await QuickJS.create(wasm);
const myIpAddress = async () => request.myIp;

const results = [];
for (const c of request.cases) {
  now = c.now ?? RealDate.now();
  try {
    const find = createPacResolver(qjs, c.script, { sandbox: { myIpAddress } });
    results.push({ answer: await find(c.url) });
  } catch (error) {
    results.push({ error: String(error && error.message || error) });
  }
}
process.stdout.write(JSON.stringify(results));
