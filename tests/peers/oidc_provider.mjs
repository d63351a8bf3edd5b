// An OpenID provider on 127.0.0.1 for the OAuth2 tests: one public client using PKCE, users
// given as NAME:PASSWORD arguments, a plain login form, refresh tokens for every code grant.
// Prints "ready http://127.0.0.1:<port>/" once it listens.
//
//   node oidc_provider.mjs --port 0 --client orvane-tessal --redirect ovtessal://authorize \
//        --user alice:alice-password
import http from 'node:http';
import { importPeer } from './peer_modules.mjs';

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const users = new Map();
args.forEach((a, i) => {
  if (a === '--user') {
    const [name, ...rest] = args[i + 1].split(':');
    users.set(name, rest.join(':'));
  }
});
const clientId = opt('client', 'orvane-tessal');
const redirect = opt('redirect', 'ovtessal://authorize');
const accessTtl = Number(opt('access-ttl', '3600'));

const { default: Provider } = await importPeer('oidc-provider');

const server = http.createServer();
await new Promise((resolve) => server.listen(Number(opt('port', '0')), '127.0.0.1', resolve));
const issuer = `http://127.0.0.1:${server.address().port}`;

const provider = new Provider(issuer, {
  clients: [{
    client_id: clientId,
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    redirect_uris: [redirect],
  }],
  pkce: { required: () => true },
  scopes: ['openid', 'offline_access'],
  ttl: { AccessToken: accessTtl },
  features: { devInteractions: { enabled: false } },
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  findAccount: async (ctx, id) => users.has(id) ? { accountId: id, claims: async () => ({ sub: id }) } : undefined,
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  cookies: { keys: ['test-only-cookie-key'] },
});
provider.proxy = false;
// The client's redirect scheme is the plain "ovtessal", which this provider version would refuse
// for a native client (it asks for a reverse domain name scheme); the provider's own extension
// point for its metadata checks lets that one through.
const { invalidate } = provider.Client.Schema.prototype;
provider.Client.Schema.prototype.invalidate = function invalidateExceptTheScheme(message, code) {
  if (!String(message).includes('reverse domain name based scheme')) invalidate.call(this, message, code);
};

const escapeHtml = (s) => String(s).replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);

async function readForm(req) {
  let body = '';
  for await (const chunk of req) {
    body += chunk;
    if (body.length > 65536) throw new Error('form too large');
  }
  return new URLSearchParams(body);
}

// The login step of an interaction: a form, then the account and its grant.
async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  if (req.method === 'GET') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<form method="post" action="/interaction/${escapeHtml(details.uid)}">` +
      '<input name="username"><input type="password" name="password"><button>Log in</button></form>');
    return;
  }
  const form = await readForm(req);
  const name = form.get('username');
  if (!users.has(name) || users.get(name) !== form.get('password')) {
    res.writeHead(401, { 'Content-Type': 'text/plain' });
    res.end('Wrong user name or password');
    return;
  }
  const grant = new provider.Grant({ accountId: name, clientId: details.params.client_id });
  grant.addOIDCScope(String(details.params.scope || 'openid'));
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, { login: { accountId: name }, consent: { grantId } },
    { mergeWithLastSubmission: false });
}

const callback = provider.callback();
server.on('request', (req, res) => {
  if (req.url.startsWith('/interaction/')) {
    interaction(req, res).catch((error) => {
      res.writeHead(400, { 'Content-Type': 'text/plain' });
      res.end(String(error.message));
    });
    return;
  }
  callback(req, res);
});

process.on('SIGTERM', () => server.close(() => process.exit(0)));
process.on('SIGINT', () => server.close(() => process.exit(0)));
console.log(`ready ${issuer}/`);
