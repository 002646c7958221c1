// What the browser tests and the bench share: a real vorlin-server in a temporary cache folder,
// pictures made with the system's own tools, and Chromium (Debian's, never a downloaded one).

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const kRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const kAssets = path.join(kRoot, 'src/vorlin/web/ui/assets');
export const kChromium = process.env.VORLIN_CHROMIUM || '/usr/bin/chromium';

export function ServerBinary() {
  return process.env.VORLIN_SERVER_BIN || path.join(kRoot, 'build/bin/vorlin-server');
}

export function ToolsDir() {
  return process.env.VORLIN_TOOLS_DIR || path.join(kRoot, 'build/tools');
}

export function TempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `vorlin-ui-${prefix}-`));
}

// Resolves when `check()` gives a value other than undefined; the server's own start-up is the
// only thing waited for this way (its owner file appears once it listens).
async function WaitFor(check, what, child) {
  for (;;) {
    const value = check();
    if (value !== undefined) return value;
    if (child.exitCode != null || child.signalCode != null) {
      throw new Error(`${what}: the server ended first (${child.exitCode ?? child.signalCode})`);
    }
    await new Promise((resolve) => { setTimeout(resolve, 20); });
  }
}

// Starts vorlin-server with the page switched on. `port` 0 picks a free one; `env` is added to
// the server's environment.
export async function StartServer({ cacheDir, token, port = 0, ui = true, log, env: more = {} } = {}) {
  cacheDir ??= TempDir('cache');
  const env = { ...process.env, ...more, vorlin_token: token };
  if (ui) env.vorlin_ui = '1';
  const owner = path.join(cacheDir, 'server.json');
  fs.rmSync(owner, { force: true });
  const child = spawn(ServerBinary(), ['-port', String(port), '-cacheDir', cacheDir, '-binDir', ToolsDir()], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  // A run that ends on an error leaves no server behind.
  const orphan = () => child.kill('SIGTERM');
  process.on('exit', orphan);
  const logFile = log ? fs.createWriteStream(log, { flags: 'a' }) : null;
  for (const stream of [child.stdout, child.stderr]) {
    stream.on('data', (chunk) => logFile?.write(chunk));
  }
  const info = await WaitFor(() => {
    try {
      const parsed = JSON.parse(fs.readFileSync(owner, 'utf8'));
      return parsed.pid === child.pid ? parsed : undefined;
    } catch {
      return undefined;
    }
  }, 'server.json', child);
  return {
    url: info.url,
    port: Number(new URL(info.url).port),
    cacheDir,
    token,
    child,
    async stop() {
      if (child.exitCode != null || child.signalCode != null) return;
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
      process.off('exit', orphan);
      logFile?.end();
    },
  };
}

const kContentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};
export const kPageCsp = "default-src 'self'; img-src 'self' blob: data:; connect-src 'self'; " +
  "style-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// For working on the page without rebuilding the server: serves the asset folder under /app/
// with the page's headers and passes every other request (the WebSocket included) to `target`.
// `fromSource` false passes /app/ on too; `files` adds pages of its own ({"/path": {type, body}}),
// served from the same loopback origin as the page; the routes in `missing` are answered as the
// server answers a path it does not know, as a server from before them would.
export function StartAssetProxy(target, { fromSource = true, files = {}, missing = [] } = {}) {
  const upstream = new URL(target);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (missing.includes(url.pathname)) {
      req.resume();
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('404 page not found');
      return;
    }
    const own = files[url.pathname];
    if (own) {
      res.writeHead(200, { 'Content-Type': own.type, 'Cache-Control': 'no-cache' });
      res.end(own.body);
      return;
    }
    if (!fromSource) {
      // Passed on below.
    } else if (url.pathname === '/app') {
      res.writeHead(301, { Location: '/app/' });
      res.end();
      return;
    } else if (url.pathname.startsWith('/app/')) {
      const name = url.pathname.slice(5) || 'index.html';
      const file = path.join(kAssets, name);
      if (name.includes('/') || !fs.existsSync(file)) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, {
        'Content-Type': kContentTypes[path.extname(name)] || 'application/octet-stream',
        'Cache-Control': 'no-cache',
        'Content-Security-Policy': kPageCsp,
        'X-Content-Type-Options': 'nosniff',
        'Referrer-Policy': 'no-referrer',
      });
      res.end(fs.readFileSync(file));
      return;
    }
    const forward = http.request({
      host: upstream.hostname,
      port: upstream.port,
      method: req.method,
      path: req.url,
      headers: { ...req.headers, host: upstream.host },
    }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    forward.on('error', () => {
      res.destroy();
    });
    req.pipe(forward);
  });
  server.on('upgrade', (req, socket, head) => {
    const up = net.connect(Number(upstream.port), upstream.hostname, () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) {
        const name = req.rawHeaders[i];
        lines.push(`${name}: ${name.toLowerCase() === 'host' ? upstream.host : req.rawHeaders[i + 1]}`);
      }
      up.write(`${lines.join('\r\n')}\r\n\r\n`);
      up.write(head);
      up.pipe(socket);
      socket.pipe(up);
    });
    up.on('error', () => socket.destroy());
    socket.on('error', () => up.destroy());
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() });
    });
  });
}

// Small pictures made with ImageMagick: distinct sizes and contents, real encoders.
export function MakePictures(folder, pictures) {
  fs.mkdirSync(folder, { recursive: true });
  for (const picture of pictures) {
    const file = path.join(folder, picture.name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    execFileSync('convert', [...picture.args, file]);
  }
}
