// bench/ui: the page with a big library, against a plain page as the peer.
//
// Figures, for the page and for the peer (a page of our own made for this comparison only: it
// puts every row of the listing into one table and applies each event to the DOM as it arrives,
// the way a page without a virtual list or batching would):
// - first rows: milliseconds from the start of navigation to the first row drawn, with IMAGES
//   registered (median and worst of ROUNDS openings);
// - stall: while 1,000 events arrive, the longest gap between two animation frames and the
//   longest task Chromium reports ('longtask' entries exist only from 50 ms on), and the main
//   thread's script, style and layout time over the burst (Chromium's Performance counters); two
//   bursts: 500 images compressed (1,000 COMPRESS_START/COMPRESS_SUCCESS, as fast as the tools
//   go), and 1,000 pictures included one request each (1,000 IMAGES_ADDED, hundreds a second).
// A bench, not a test: it prints, it does not judge.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from '../../tests/ui/node_modules/playwright-core/index.mjs';
import {
  kChromium, StartAssetProxy, StartServer, TempDir,
} from '../../tests/ui/harness.mjs';

const images = Number(process.argv[2] || 10000);
const rounds = Number(process.argv[3] || 5);
const kBurstImages = 500;
const kBurstAdded = 1000;
const kTargetFirstRowsMs = 1000;
const kTargetStallMs = 100;

const token = crypto.randomBytes(16).toString('hex');
const work = TempDir('bench');
const folder = path.join(work, 'library');
const out = path.join(work, 'out');
fs.mkdirSync(folder);
fs.mkdirSync(out);

// Tiny pictures, one encoded by ImageMagick and copied: what is measured is the page, not the
// tools, and a tiny picture compresses quickly enough for the events to come in hundreds a second.
const seed = path.join(work, 'seed.png');
execFileSync('convert', ['-size', '16x16', 'gradient:#2f6fdf-#ffd24d', seed]);
const bytes = fs.readFileSync(seed);
for (let i = 0; i < images; ++i) {
  const sub = path.join(folder, `d${Math.floor(i / 1000)}`);
  if (i % 1000 === 0) fs.mkdirSync(sub);
  fs.writeFileSync(path.join(sub, `img${String(i).padStart(5, '0')}.png`), bytes);
}

// Pictures not registered at first, for the burst of includes (one half for each side).
const extra = [];
fs.mkdirSync(path.join(work, 'extra'));
for (let i = 0; i < 2 * kBurstAdded; ++i) {
  const file = path.join(work, 'extra', `new${String(i).padStart(5, '0')}.png`);
  fs.writeFileSync(file, bytes);
  extra.push(file);
}

const server = await StartServer({ cacheDir: path.join(work, 'cache'), token, log: path.join(work, 'server.log') });

async function Api(method, route, body) {
  const response = await fetch(server.url + route, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${method} ${route}: ${response.status}`);
  return response.json();
}

const included = (await Api('POST', '/include', { paths: [folder] })).files;
console.log(`bench/ui: ${included.length} images registered; Chromium ${kChromium}`);

// The peer, served at /peer/ beside the page.
const kPeerHtml = `<!doctype html><meta charset="utf-8"><title>peer</title>
<p>done <b id="done">0</b> of <b id="total">0</b>, saved <b id="saved">0</b></p>
<table id="peer"></table><script src="peer.js"></script>`;
const kPeerJs = `
(async () => {
  const token = new URLSearchParams(location.hash.slice(1)).get('token');
  const rows = new Map();
  let done = 0, saved = 0;
  const put = (tr, f) => {
    tr.dataset.status = f.status;
    tr.cells[2].textContent = f.compressedSize == null ? '-' : f.compressedSize;
    tr.cells[3].textContent = f.status;
  };
  const answer = await fetch('/images?detail=1', { headers: { Authorization: 'Bearer ' + token } });
  const { files } = await answer.json();
  files.sort((a, b) => (a.path < b.path ? -1 : 1));
  const body = document.createElement('tbody');
  for (const f of files) {
    const tr = document.createElement('tr');
    for (let i = 0; i < 4; ++i) tr.insertCell();
    tr.cells[0].textContent = f.path;
    tr.cells[1].textContent = f.originalSize;
    put(tr, f);
    rows.set(f.id, { tr, f });
    body.append(tr);
  }
  document.getElementById('peer').append(body);
  document.getElementById('total').textContent = files.length;
  const ws = new WebSocket('ws://' + location.host + '/ws?events=library&token=' + token);
  ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    const p = m.payload || {};
    if (m.kind === 'IMAGES_ADDED') {
      for (const f of p.files) {
        const tr = document.createElement('tr');
        for (let i = 0; i < 4; ++i) tr.insertCell();
        tr.cells[0].textContent = f.path;
        tr.cells[1].textContent = f.originalSize;
        f.status = 'new';
        put(tr, f);
        rows.set(f.id, { tr, f });
        body.append(tr);
      }
      document.getElementById('total').textContent = rows.size;
      return;
    }
    const row = rows.get(p.id);
    if (!row) return;
    if (m.kind === 'COMPRESS_START') row.f.status = 'working';
    if (m.kind === 'COMPRESS_SUCCESS') {
      row.f.status = 'compressed';
      row.f.compressedSize = p.compressed_size;
      saved += row.f.originalSize - p.compressed_size;
      ++done;
    }
    if (m.kind === 'COMPRESS_FAILED') { row.f.status = 'failed'; ++done; }
    put(row.tr, row.f);
    document.getElementById('done').textContent = done;
    document.getElementById('saved').textContent = saved;
  };
})();`;

// Both pages are opened through one small proxy on the loopback, which serves the peer's two
// files itself and passes everything else, the page's files included, to the server: the same
// way in for both, and one origin, so the peer may call the API. VORLIN_UI_FROM_SOURCE=1 takes
// the page's files from the source tree instead, as in the tests.
const proxy = await StartAssetProxy(server.url, {
  fromSource: process.env.VORLIN_UI_FROM_SOURCE === '1',
  files: {
    '/peer/index.html': { type: 'text/html; charset=utf-8', body: kPeerHtml },
    '/peer/peer.js': { type: 'text/javascript; charset=utf-8', body: kPeerJs },
  },
});
const base = proxy.url;

const browser = await chromium.launch({ executablePath: kChromium });
const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });

const kinds = {
  page: { url: `${base}/app/#token=${token}`, row: '#list .row[data-status]', done: '#t-done', total: '#t-total' },
  peer: { url: `${base}/peer/index.html#token=${token}`, row: '#peer tr[data-status]', done: '#done', total: '#total' },
};

async function FirstRows(kind) {
  console.error(`bench/ui: ${kind}: opening it ${rounds} times`);
  const times = [];
  for (let i = 0; i < rounds; ++i) {
    const tab = await context.newPage();
    await tab.goto(kinds[kind].url);
    // performance.now() counts from the start of this navigation.
    const ms = await tab.waitForFunction((sel) => document.querySelector(sel) && performance.now(),
      kinds[kind].row, { polling: 'raf', timeout: 120_000 });
    times.push(await ms.jsonValue());
    await tab.close();
  }
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], worst: times.at(-1) };
}

// Opens `kind`, starts `burst` and waits until the figure `counter` has grown by `count`;
// what the main thread went through meanwhile.
async function Stall(kind, counter, count, burst) {
  const tab = await context.newPage();
  await tab.goto(kinds[kind].url);
  await tab.waitForFunction((sel) => document.querySelector(sel), kinds[kind].row, { timeout: 120_000 });
  const from = Number(await tab.textContent(kinds[kind][counter]));
  await tab.evaluate(() => {
    const s = { longTask: 0, maxGap: 0, on: true };
    window.benchStall = s;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) s.longTask = Math.max(s.longTask, e.duration);
    }).observe({ type: 'longtask' });
    let last = performance.now();
    const tick = (t) => {
      s.maxGap = Math.max(s.maxGap, t - last);
      last = t;
      if (s.on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  // The main thread's own time over the burst (Chromium's counters, in seconds), which the
  // machine's other load does not inflate the way it does the gaps.
  const cdp = await context.newCDPSession(tab);
  await cdp.send('Performance.enable');
  const counters = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics
    .map((m) => [m.name, m.value]));
  const before = await counters();
  const start = Date.now();
  await burst();
  await tab.waitForFunction(([sel, n]) => Number(document.querySelector(sel).textContent) >= n,
    [kinds[kind][counter], from + count], { timeout: 600_000 });
  const seconds = (Date.now() - start) / 1000;
  const s = await tab.evaluate(() => {
    window.benchStall.on = false;
    return window.benchStall;
  });
  const after = await counters();
  const busy = (name) => (after[name] - before[name]) * 1000;
  await tab.close();
  return {
    ...s, seconds, script: busy('ScriptDuration'), layout: busy('LayoutDuration') + busy('RecalcStyleDuration'),
  };
}

// 500 images compressed: 1,000 COMPRESS_START and COMPRESS_SUCCESS events (and one
// COMPRESS_QUEUED), as fast as the tools make them.
const Compressions = (ids) => async () => {
  console.error(`bench/ui: compressing ${ids.length} images`);
  await Api('POST', '/compress', { ids, option: { outputDir: out } });
};

// 1,000 pictures included one request each, eight at a time: 1,000 IMAGES_ADDED events as fast
// as the server registers them, each a new row in its place in the order.
const Includes = (files) => async () => {
  console.error(`bench/ui: including ${files.length} pictures one by one`);
  const queue = [...files];
  await Promise.all(Array.from({ length: 8 }, async () => {
    while (queue.length) await Api('POST', '/include', { paths: [queue.shift()] });
  }));
};

const ms = (v) => `${v.toFixed(0)} ms`;
const results = { page: {}, peer: {} };
for (const kind of ['page', 'peer']) results[kind].first = await FirstRows(kind);
const ids = included.map((f) => f.id);
const bursts = [
  ['compressions', 2 * kBurstImages, `${2 * kBurstImages} events arrive (${kBurstImages} images compressed)`],
  ['includes', kBurstAdded, `${kBurstAdded} events arrive (${kBurstAdded} pictures included one by one)`],
];
results.page.compressions = await Stall('page', 'done', kBurstImages, Compressions(ids.slice(0, kBurstImages)));
results.peer.compressions = await Stall('peer', 'done', kBurstImages,
  Compressions(ids.slice(kBurstImages, 2 * kBurstImages)));
results.page.includes = await Stall('page', 'total', kBurstAdded, Includes(extra.slice(0, kBurstAdded)));
results.peer.includes = await Stall('peer', 'total', kBurstAdded, Includes(extra.slice(kBurstAdded)));

console.log(`\nfirst rows with ${included.length} images (${rounds} openings; median, worst):`);
for (const kind of ['page', 'peer']) {
  const f = results[kind].first;
  console.log(`  ${kind.padEnd(5)} ${ms(f.median).padStart(8)} ${ms(f.worst).padStart(8)}`);
}
console.log(`  page/peer ratio (median): ${(results.page.first.median / results.peer.first.median).toFixed(2)}`);
console.log(`  target: first rows <= ${kTargetFirstRowsMs} ms: page median ${ms(results.page.first.median)} ` +
  `${results.page.first.median <= kTargetFirstRowsMs ? 'meets it' : 'MISSES it'}, worst ` +
  `${ms(results.page.first.worst)} ${results.page.first.worst <= kTargetFirstRowsMs ? 'meets it' : 'MISSES it'}`);

for (const [name, events, what] of bursts) {
  console.log(`\nlongest stall while ${what}:`);
  for (const kind of ['page', 'peer']) {
    const s = results[kind][name];
    console.log(`  ${kind.padEnd(5)} longest frame gap ${ms(s.maxGap).padStart(7)}, longest task ` +
      `${s.longTask ? ms(s.longTask) : 'none >= 50 ms'}; events over ${s.seconds.toFixed(1)} s ` +
      `(${(events / s.seconds).toFixed(0)}/s)`);
    console.log(`        main thread over the burst: script ${ms(s.script)}, style and layout ${ms(s.layout)}`);
  }
  const page = results.page[name];
  const peer = results.peer[name];
  console.log(`  page/peer ratio (longest frame gap): ${(page.maxGap / peer.maxGap).toFixed(2)}; ` +
    `(script + style + layout): ${((page.script + page.layout) / (peer.script + peer.layout)).toFixed(2)}`);
  const worst = Math.max(page.maxGap, page.longTask);
  console.log(`  target: no stall >= ${kTargetStallMs} ms: page ${ms(worst)} ` +
    `${worst < kTargetStallMs ? 'meets it' : 'MISSES it'}`);
}

await browser.close();
await server.stop();
proxy.close();
fs.rmSync(work, { recursive: true, force: true });
