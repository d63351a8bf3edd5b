// Finds the npm test peers: next to this file when installed here, else in the fixed prefix
// that scripts/setup installs them into (OVTESSAL_NPM_PREFIX, by default
// /opt/ovtessal-test-peers).
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const roots = [here, process.env.OVTESSAL_NPM_PREFIX || '/opt/ovtessal-test-peers'];

// The folder of an installed peer package.
export function peerPath(name) {
  for (const root of roots) {
    const folder = join(root, 'node_modules', name);
    if (existsSync(folder)) return folder + '/';
  }
  throw new Error(`npm peer ${name} is not installed (run scripts/setup)`);
}

// The module an import of the package loads: its "exports" entry for importing, else its main.
// Read here: require.resolve skips packages that export to imports only, and Node 18 cannot
// resolve a bare name from another folder than the importing file's.
function entryOf(folder) {
  const manifest = JSON.parse(readFileSync(join(folder, 'package.json'), 'utf8'));
  let entry = manifest.exports;
  if (entry && typeof entry === 'object' && '.' in entry) entry = entry['.'];
  while (entry && typeof entry === 'object') entry = entry.import ?? entry.node ?? entry.default;
  return join(folder, entry || manifest.main || 'index.js');
}

export async function importPeer(name) {
  return import(pathToFileURL(entryOf(peerPath(name))).href);
}
