// Finds the npm test peers: next to this file when installed here, else in the fixed prefix
// that scripts/setup installs them into (OVTESSAL_NPM_PREFIX, /opt/ovtessal-npm by default).
import { createRequire } from 'node:module';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const roots = [here, process.env.OVTESSAL_NPM_PREFIX || '/opt/ovtessal-npm'];

// The folder of an installed peer package.
export function peerPath(name) {
  for (const root of roots) {
    const folder = join(root, 'node_modules', name);
    if (existsSync(folder)) return folder + '/';
  }
  throw new Error(`npm peer ${name} is not installed (run scripts/setup)`);
}

export async function importPeer(name) {
  const folder = peerPath(name);
  const require = createRequire(join(folder, '..', '..', 'package.json'));
  return import(pathToFileURL(require.resolve(name)).href);
}
