// Serves the page for working on it: a real vorlin-server in a temporary cache, a few pictures
// to add, and (with --assets) the asset folder served straight from the source tree, so an edit
// shows on reload without rebuilding the server. Prints the address to open; Ctrl-C ends it.
//
//   node tests/ui/dev.mjs [--assets]

import crypto from 'node:crypto';
import path from 'node:path';
import { MakePictures, StartAssetProxy, StartServer, TempDir } from './harness.mjs';

const token = crypto.randomBytes(16).toString('hex');
const pictures = path.join(TempDir('pictures'), 'pictures');
MakePictures(pictures, [
  { name: 'gradient.png', args: ['-size', '320x200', 'gradient:#2f6fdf-#ffd24d'] },
  { name: 'plasma.jpg', args: ['-size', '640x400', 'plasma:fractal', '-quality', '95'] },
  { name: 'icons/logo.png', args: ['-size', '128x128', 'xc:white', '-fill', '#2f6fdf', '-draw', 'circle 64,64 64,20'] },
  { name: 'icons/dot.gif', args: ['-size', '48x48', 'xc:#ffd24d'] },
]);
const server = await StartServer({ token });
let base = server.url;
if (process.argv.includes('--assets')) base = (await StartAssetProxy(server.url)).url;
console.log(`pictures: ${pictures}`);
console.log(`open:     ${base}/app/#token=${token}`);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, async () => {
    await server.stop();
    process.exit(0);
  });
}
