// The page of `vorlin ui` in a real Chromium against the real server and tool folder. One browser
// and one server for the whole file; the tests run in order and build on each other (the folder
// added by one is compressed by the next). Every wait is for a state of the page or the disk.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import {
  FormatBytes, FormatDistance, FormatPercent,
} from '../../src/vorlin/web/ui/assets/format.js';
import {
  kChromium, kRoot, MakePictures, StartAssetProxy, StartServer, TempDir,
} from './harness.mjs';

const kShots = process.env.VORLIN_UI_SHOTS || path.join(kRoot, 'build/ui-screenshots');
const kWait = 60_000;  // the longest any one state may take to appear before the test fails

const token = crypto.randomBytes(16).toString('hex');
const work = TempDir('test');
const cacheDir = path.join(work, 'cache');
const pictures = path.join(work, 'pictures');
const inplace = path.join(work, 'inplace');
const outDir = path.join(work, 'out');
const uploads = path.join(work, 'uploads');
const many = path.join(work, 'many');
const jxlDir = path.join(work, 'jxl');
const qualityDir = path.join(work, 'quality');
const watched = path.join(work, 'watched');
const watchOut = path.join(work, 'watch out');
const doomed = path.join(work, 'doomed');
// The settling time of watched folders, short so that a test does not sit through a second of
// it; nothing is timed against it.
const kServerEnv = { vorlin_watch_settle_ms: '100' };

let server;
let base;          // where the page is opened: the server, or the asset proxy in front of it
let proxy;
let browser;
let context;
let page;          // the first tab
let second;        // the second tab, opened at the start, checked at the end
const requests = [];       // every URL any page asked for
const consoleErrors = [];  // console errors and uncaught exceptions, by tab

// ---- helpers ------------------------------------------------------------------------------

async function Api(method, route, body) {
  const response = await fetch(server.url + route, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(response.status, 200, `${method} ${route}`);
  return response.json();
}

async function Listing() {
  return (await Api('GET', '/images?detail=1')).files;
}

// Retries `check` until it returns true; for states outside the page (the server, the disk).
async function Until(check, what) {
  const end = Date.now() + kWait;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`never happened: ${what}`);
    await new Promise((resolve) => { setTimeout(resolve, 50); });
  }
}

function Watch(tab, name) {
  tab.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(`${name}: ${m.text()} (${m.location().url})`);
  });
  tab.on('pageerror', (e) => consoleErrors.push(`${name}: ${e.message}`));
  tab.on('websocket', (ws) => requests.push(ws.url()));
}

async function OpenTab(name, fragment = `#token=${token}`) {
  const tab = await context.newPage();
  Watch(tab, name);
  await tab.goto(`${base}/app/${fragment}`);
  await tab.locator('#app').waitFor({ state: 'visible' });
  return tab;
}

// The rows drawn, in order, as the page shows them.
function Rows(tab) {
  return tab.evaluate(() => [...document.querySelectorAll('#list .row')]
    .filter((r) => r.dataset.index !== '')
    .sort((a, b) => a.dataset.index - b.dataset.index)
    .map((r) => ({
      id: r.dataset.id,
      status: r.dataset.status,
      selected: r.getAttribute('aria-selected') === 'true',
      name: r.querySelector('.name').textContent,
      folder: r.querySelector('.dir').textContent.replaceAll('\u200E', ''),
      original: r.querySelector('.original').textContent,
      result: r.querySelector('.result .size').textContent,
      distance: r.querySelector('.result .dist').textContent,
      saving: r.querySelector('.saving').textContent,
      badge: r.querySelector('.badge').textContent,
    })));
}

function Row(tab, id) {
  return tab.locator(`#list .row[data-id="${id}"]`);
}

// Waits until the page shows `count` images, `done` of them done, and none waiting or working.
async function Settled(tab, count, done) {
  await tab.waitForFunction(([n, d]) => {
    const text = (id) => document.getElementById(id).textContent;
    return text('t-total') === String(n) && (d === undefined || text('t-done') === String(d)) &&
      !document.body.classList.contains('running');
  }, [count, done], { timeout: kWait });
}

// Retries `check` (which asserts) until it passes; the last failure is the test's.
async function UntilPasses(check) {
  const end = Date.now() + kWait;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (!(err instanceof assert.AssertionError) || Date.now() > end) throw err;
    }
    await new Promise((resolve) => { setTimeout(resolve, 50); });
  }
}

async function Selection(tab, expected) {
  await UntilPasses(async () => assert.deepEqual((await Rows(tab)).map((r) => r.selected), expected));
}

// What the page's rows and totals must show for the server's listing.
async function AssertMatchesServer(tab) {
  const files = await Listing();
  const rows = await Rows(tab);
  // Only the rows in view are drawn: each must be its image's, and a short list is all there.
  const drawn = await tab.evaluate(() => document.getElementById('list').clientHeight /
    parseFloat(getComputedStyle(document.getElementById('list')).getPropertyValue('--row-height')));
  if (files.length <= Math.floor(drawn)) assert.equal(rows.length, files.length, 'one row per image');
  assert.ok(rows.length <= files.length, 'no row without an image');
  for (const row of rows) {
    const file = files.find((f) => f.id === row.id);
    assert.ok(file, `row ${row.name} is a registered image`);
    assert.equal(row.status, file.status, `status of ${file.path}`);
    assert.equal(path.join(row.folder, row.name), file.path);
    assert.equal(row.original, FormatBytes(file.originalSize));
    if (file.status === 'compressed') {
      assert.equal(row.result, FormatBytes(file.compressedSize), `result of ${file.path}`);
      assert.equal(row.saving, FormatPercent((file.originalSize - file.compressedSize) / file.originalSize));
      assert.equal(row.distance, file.distance == null ? '' : `distance ${FormatDistance(file.distance)}`,
        `distance of ${file.path}`);
    } else {
      assert.equal(row.result, '–');
      assert.equal(row.distance, '');
    }
    if (file.status === 'failed') assert.match(row.badge, /^failed: ./);
  }
  const done = files.filter((f) => ['compressed', 'kept', 'failed'].includes(f.status));
  const compressed = files.filter((f) => f.status === 'compressed');
  const saved = compressed.reduce((sum, f) => sum + f.originalSize - f.compressedSize, 0);
  const before = files.filter((f) => f.status === 'compressed' || f.status === 'kept')
    .reduce((sum, f) => sum + f.originalSize, 0);
  const text = (id) => tab.locator(`#${id}`).textContent();
  assert.equal(await text('t-total'), String(files.length));
  assert.equal(await text('t-done'), String(done.length));
  assert.equal(await text('t-saved'), FormatBytes(saved));
  assert.equal(await text('t-percent'), FormatPercent(before ? saved / before : 0));
  assert.equal(await text('n-failed'), String(files.filter((f) => f.status === 'failed').length));
  assert.equal(await text('n-kept'), String(files.filter((f) => f.status === 'kept').length));
  return files;
}

async function AddFolder(tab, folder, expectedTotal) {
  await tab.fill('#add-path', folder);
  await tab.press('#add-path', 'Enter');
  await tab.waitForFunction((n) => document.getElementById('t-total').textContent === String(n),
    expectedTotal, { timeout: kWait });
}

async function SelectOnly(tab, ids) {
  await tab.evaluate(() => window.scrollTo(0, 0));
  await Row(tab, ids[0]).click();
  for (const id of ids.slice(1)) await Row(tab, id).click({ modifiers: ['ControlOrMeta'] });
  await tab.waitForFunction((n) => document.querySelectorAll('#list .row[aria-selected="true"]').length === n,
    ids.length);
}

// Every control is inside a window `width` wide, none cut off at its right edge.
async function AssertFits(tab, width) {
  await UntilPasses(async () => {
    const fit = await tab.evaluate(() => ({
      page: document.scrollingElement.scrollWidth,
      widest: Math.max(...[...document.querySelectorAll('#app button, #app input, #app select, #list .row, #app .watch, #app .watch-note')]
        .filter((el) => el.offsetParent !== null).map((el) => el.getBoundingClientRect().right)),
    }));
    assert.ok(fit.page <= width, `the page is ${fit.page} px wide`);
    assert.ok(fit.widest <= width, `a control reaches ${fit.widest} px`);
  });
}

// The watched folders as the page lists them.
function WatchEntries(tab) {
  return tab.evaluate(() => [...document.querySelectorAll('#watch-list .watch')].map((li) => ({
    id: li.dataset.id,
    path: li.querySelector('.watch-path').title,
    option: li.querySelector('.watch-option').textContent,
    stop: li.querySelector('button').getAttribute('aria-label'),
  })));
}

async function UntilWatching(tab, paths) {
  await UntilPasses(async () => assert.deepEqual((await WatchEntries(tab)).map((w) => w.path), paths));
}

function IdOf(files, name) {
  const file = files.find((f) => path.basename(f.path) === name);
  assert.ok(file, `${name} is registered`);
  return file.id;
}

// ---- the run ------------------------------------------------------------------------------

before(async () => {
  fs.mkdirSync(kShots, { recursive: true });
  MakePictures(pictures, [
    { name: 'gradient.png', args: ['-size', '320x200', 'gradient:#2f6fdf-#ffd24d'] },
    { name: 'plasma.jpg', args: ['-size', '640x400', 'plasma:fractal', '-quality', '95'] },
    { name: 'icons/logo.png', args: ['-size', '128x128', 'xc:white', '-fill', '#2f6fdf', '-draw', 'circle 64,64 64,20'] },
    { name: 'icons/flag.gif', args: ['-size', '60x40', 'xc:#ffd24d', '-fill', '#2f6fdf', '-draw', 'rectangle 0,0 30,40'] },
  ]);
  // A picture cut short: the scan takes it by its name, the compression fails.
  const whole = fs.readFileSync(path.join(pictures, 'gradient.png'));
  fs.writeFileSync(path.join(pictures, 'broken.png'), whole.subarray(0, 80));
  // A picture no tool makes smaller: what gifsicle -O3 made of it already.
  execFileSync('gifsicle', ['-O3', '-b', path.join(pictures, 'icons/flag.gif')]);
  MakePictures(inplace, [
    { name: 'photo.jpg', args: ['-size', '400x300', 'plasma:fractal', '-quality', '92'] },
  ]);
  MakePictures(jxlDir, [
    { name: 'chart.png', args: ['-size', '300x180', 'xc:white', '-fill', '#2f6fdf', '-draw', 'rectangle 20,40 80,170', '-fill', '#e04040', '-draw', 'rectangle 120,90 180,170'] },
  ]);
  MakePictures(qualityDir, [
    { name: 'aim.jpg', args: ['-size', '400x300', 'plasma:fractal', '-quality', '95'] },
  ]);
  fs.mkdirSync(outDir);
  MakePictures(uploads, [
    { name: 'drop-a.png', args: ['-size', '200x120', 'gradient:#e04040-#40e040'] },
    { name: 'drop-b.gif', args: ['-size', '90x90', 'xc:#2f6fdf', '-fill', '#ffffff', '-draw', 'circle 45,45 45,10'] },
    { name: 'picked.png', args: ['-size', '150x150', 'gradient:#404040-#f0f0f0'] },
  ]);

  server = await StartServer({ cacheDir, token, log: path.join(work, 'server.log'), env: kServerEnv });
  base = server.url;
  // VORLIN_UI_FROM_SOURCE=1: the page's files from the source tree (no server rebuild between
  // edits); the API is still the real server's.
  if (process.env.VORLIN_UI_FROM_SOURCE === '1') {
    proxy = await StartAssetProxy(server.url);
    base = proxy.url;
  }
  browser = await chromium.launch({ executablePath: kChromium });
  context = await browser.newContext({ viewport: { width: 1280, height: 720 }, acceptDownloads: true });
  context.on('request', (r) => requests.push(r.url()));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  proxy?.close();
  if (!process.env.VORLIN_UI_KEEP) fs.rmSync(work, { recursive: true, force: true });
});

describe('the page of vorlin ui', () => {
  it('refuses without a valid token and loads no image data', async () => {
    for (const [name, fragment] of [['no token', ''], ['wrong token', '#token=not-the-token']]) {
      const tab = await context.newPage();
      const seen = [];
      tab.on('request', (r) => seen.push(new URL(r.url()).pathname));
      tab.on('websocket', (ws) => seen.push(new URL(ws.url()).pathname));
      await tab.goto(`${base}/app/${fragment}`);
      await tab.locator('#refusal').waitFor({ state: 'visible' });
      assert.equal(await tab.locator('#app').isVisible(), false, name);
      assert.match(await tab.locator('#refusal').textContent(), /access key/);
      const data = seen.filter((p) => !p.startsWith('/app/') && p !== '/info');
      assert.deepEqual(data, [], `${name}: nothing but the page's files and /info`);
      assert.equal(new URL(tab.url()).hash, '', `${name}: the fragment is gone`);
      await tab.close();
    }
  });

  it('opens with the token: keeps it for the tab, clears the address, takes the defaults', async () => {
    const out = path.join(work, 'default out');
    page = await OpenTab('tab 1', `#token=${token}&out=${encodeURIComponent(out)}&format=webp_lossy&keepDates=1`);
    assert.equal(new URL(page.url()).hash, '');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('vorlin.token')), token);
    assert.equal(await page.inputValue('#out-path'), out);
    assert.equal(await page.isChecked('#where-folder'), true);
    assert.equal(await page.inputValue('#format'), 'webp_lossy');
    assert.equal(await page.isChecked('#keep-dates'), true);
    // The path fields' examples are in the server's user's own home folder.
    const home = fs.existsSync(path.join(os.homedir(), 'Pictures')) ? path.join(os.homedir(), 'Pictures') : os.homedir();
    await page.waitForFunction((want) => document.getElementById('add-path').placeholder === want, home);
    assert.equal(await page.getAttribute('#out-path', 'placeholder'), path.join(home, 'small'));
    // The same tab reloaded keeps working without the fragment.
    await page.reload();
    await page.locator('#app').waitFor({ state: 'visible' });
    await page.click('#where-inplace');
    await page.selectOption('#format', '');
    await page.uncheck('#keep-dates');
    second = await OpenTab('tab 2');
    // The first tab is the one in front from here on; the second works in the background.
    await page.bringToFront();
  });

  it('completes folder names and browses folders', async () => {
    await page.fill('#add-path', `${work}/pic`);
    await page.waitForFunction((want) => [...document.querySelectorAll('#add-path-list option')]
      .some((o) => o.value === want), pictures);
    await page.press('#add-path', 'Tab');
    assert.equal(await page.inputValue('#add-path'), `${pictures}/`);

    await page.fill('#add-path', pictures);
    await page.click('#add-browse');
    const dialog = page.locator('#browser');
    await dialog.locator('.crumb[aria-current]').filter({ hasText: 'pictures' }).waitFor();
    const icons = dialog.locator('.folder', { hasText: 'icons' });
    assert.match(await icons.textContent(), /2 images/);
    await icons.click();
    await dialog.locator('.crumb[aria-current]').filter({ hasText: 'icons' }).waitFor();
    await dialog.locator('#browser-up').click();
    await dialog.locator('.crumb[aria-current]').filter({ hasText: 'pictures' }).waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
  });

  it('adds a folder by its path', async () => {
    await AddFolder(page, pictures, 5);
    const files = await UntilPasses(() => AssertMatchesServer(page));
    assert.deepEqual(files.map((f) => f.status), Array(5).fill('new'));
    const rows = await Rows(page);
    assert.deepEqual(rows.map((r) => r.name),
      ['broken.png', 'flag.gif', 'gradient.png', 'logo.png', 'plasma.jpg'], 'sorted by name');
  });

  it('compresses all into a folder; rows, statuses and totals are the server\'s', async () => {
    await page.click('#where-folder');
    await page.fill('#out-path', outDir);
    await page.click('#do-compress');
    await Settled(page, 5, 5);
    const files = await UntilPasses(() => AssertMatchesServer(page));
    const byName = Object.fromEntries(files.map((f) => [path.basename(f.path), f]));
    assert.equal(byName['gradient.png'].status, 'compressed');
    assert.equal(byName['plasma.jpg'].status, 'compressed');
    assert.equal(byName['broken.png'].status, 'failed');
    assert.equal(byName['flag.gif'].status, 'kept');
    assert.ok(fs.existsSync(path.join(outDir, 'gradient.png')), 'the result is in the folder');
    // A checkerboard shows through transparent pixels of drawn thumbnails only, never where the
    // picture could not be drawn.
    const drawn = (id) => Row(page, id).locator('img')
      .evaluate((img) => getComputedStyle(img).backgroundImage !== 'none');
    await UntilPasses(async () => assert.equal(await drawn(byName['logo.png'].id), true));
    assert.equal(await drawn(byName['broken.png'].id), false);
    await page.screenshot({ path: path.join(kShots, 'ui-list.png') });
  });

  it('shows the distance of a result compressed to a quality target, live and after a reload', async () => {
    const added = await Api('POST', '/include', { paths: [qualityDir] });
    const id = added.files[0].id;
    await Settled(page, 6);
    await Api('POST', '/compress', {
      ids: [id], option: { outputDir: outDir, quality: { distance: 2 } },
    });
    await Row(page, id).locator('.dist').filter({ hasText: /^distance \d\.\d\d$/ }).waitFor({ timeout: kWait });
    const files = await UntilPasses(() => AssertMatchesServer(page));
    const mine = files.find((f) => f.id === id);
    assert.ok(mine.distance > 0 && mine.distance <= 2, `distance ${mine.distance}`);
    await page.screenshot({ path: path.join(kShots, 'ui-quality.png') });
    // From GET /images?detail=1 alone; a tool's failure reads as it did live, its words after.
    await page.reload();
    await Settled(page, 6);
    const listed = await UntilPasses(() => AssertMatchesServer(page));
    const broken = listed.find((f) => path.basename(f.path) === 'broken.png');
    const badge = (await Rows(page)).find((r) => r.id === broken.id).badge;
    assert.match(badge, /^failed: the optimiser could not compress it \(exit status \d+/);
    // Taken out again, so that the runs below see the library they expect.
    await Api('POST', '/remove', { ids: [id] });
    await Settled(page, 5);
  });

  it('filters, sorts and selects', async () => {
    await page.click('[data-filter="failed"]');
    await page.waitForFunction(() => document.querySelectorAll('#list .row[data-index]:not([data-index=""])').length === 1);
    assert.deepEqual((await Rows(page)).map((r) => r.name), ['broken.png']);
    await page.click('[data-filter="kept"]');
    const kept = (await Listing()).filter((f) => f.status === 'kept').length;
    await page.waitForFunction((n) => document.querySelectorAll('#list .row[data-index]:not([data-index=""])').length === n, kept);
    await page.click('[data-filter="all"]');
    await page.waitForFunction(() => document.querySelectorAll('#list .row[data-index]:not([data-index=""])').length === 5);

    await page.selectOption('#sort', 'size');
    const files = await Listing();
    const bySize = [...files].sort((a, b) => a.originalSize - b.originalSize).map((f) => path.basename(f.path));
    await page.waitForFunction((first) => document.querySelector('#list .row[data-index="0"] .name')?.textContent === first, bySize[0]);
    assert.deepEqual((await Rows(page)).map((r) => r.name), bySize);
    await page.click('#sort-dir');
    await page.waitForFunction((first) => document.querySelector('#list .row[data-index="0"] .name')?.textContent === first, bySize.at(-1));
    await page.click('#sort-dir');
    await page.selectOption('#sort', 'name');
    await page.waitForFunction(() => document.querySelector('#list .row[data-index="0"] .name')?.textContent === 'broken.png');

    // Click, shift-click, ctrl-click; the keyboard; select all.
    const rows = await Rows(page);
    await Row(page, rows[1].id).click();
    await Row(page, rows[3].id).click({ modifiers: ['Shift'] });
    await Selection(page, [false, true, true, true, false]);
    await Row(page, rows[2].id).click({ modifiers: ['ControlOrMeta'] });
    await Selection(page, [false, true, false, true, false]);
    assert.equal(await page.textContent('#selection-info'), '2 selected');
    // The keyboard goes on from the row clicked last.
    await page.keyboard.press('ArrowDown');
    await Selection(page, [false, false, false, true, false]);
    await page.keyboard.press('Shift+ArrowDown');
    await Selection(page, [false, false, false, true, true]);
    await page.keyboard.press('Escape');
    await Selection(page, [false, false, false, false, false]);
    await page.click('#select-all');
    await Selection(page, [true, true, true, true, true]);
    assert.equal(await page.textContent('#do-compress'), 'Compress selected');
    await page.click('#select-all');
    assert.equal(await page.textContent('#do-compress'), 'Compress all');

    // Enter on the keyboard's row opens it to compare; Escape closes it again.
    await Row(page, rows[2].id).click();
    await page.keyboard.press('Enter');
    await page.locator('#compare').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#compare-title'), rows[2].name);
    await page.keyboard.press('Escape');
    await page.locator('#compare').waitFor({ state: 'hidden' });
  });

  it('follows the system\'s dark mode and fits a narrow window', async () => {
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const light = await background();
    await page.emulateMedia({ colorScheme: 'dark' });
    await UntilPasses(async () => assert.notEqual(await background(), light));
    await page.setViewportSize({ width: 400, height: 800 });
    await AssertFits(page, 400);
    await page.screenshot({ path: path.join(kShots, 'ui-list-narrow-dark.png'), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.emulateMedia({ colorScheme: 'light' });
  });

  it('compares the result beside the original at their real sizes', async () => {
    const files = await Listing();
    const id = IdOf(files, 'plasma.jpg');
    const file = files.find((f) => f.id === id);
    await Row(page, id).dblclick();
    const dialog = page.locator('#compare');
    await page.waitForFunction(() => document.getElementById('compare').classList.contains('ready'));
    const sizes = await page.evaluate(() => ['cmp-original', 'cmp-result'].map((i) => {
      const img = document.getElementById(i);
      return [img.naturalWidth, img.naturalHeight];
    }));
    assert.deepEqual(sizes, [[640, 400], [640, 400]]);
    const info = await dialog.locator('.cmp-info').textContent();
    assert.match(info, new RegExp(`${file.originalSize.toLocaleString('en-US')} bytes`));
    assert.match(info, new RegExp(`${file.compressedSize.toLocaleString('en-US')} bytes`));
    assert.match(info, /JPEG/);

    // The divider by keyboard and by pointer; zoom keeps both pictures on one stage.
    const divider = dialog.locator('#cmp-divider');
    await divider.focus();
    await page.keyboard.press('ArrowLeft');
    assert.equal(await divider.getAttribute('aria-valuenow'), '48');
    await page.keyboard.press('End');
    assert.equal(await divider.getAttribute('aria-valuenow'), '100');
    const frame = await dialog.locator('#cmp-frame').boundingBox();
    await page.mouse.move(frame.x + frame.width * 0.25, frame.y + frame.height / 2);
    await page.mouse.down();
    await page.mouse.move(frame.x + frame.width * 0.3, frame.y + frame.height / 2);
    await page.mouse.up();
    assert.equal(await divider.getAttribute('aria-valuenow'), '30');
    await dialog.locator('[data-zoom="2"]').click();
    assert.deepEqual(await page.evaluate(() => {
      const s = document.getElementById('cmp-stage');
      return [s.offsetWidth, s.offsetHeight];
    }), [1280, 800]);
    await dialog.locator('[data-zoom="fit"]').click();
    await divider.focus();
    await page.keyboard.press('Home');
    for (let i = 0; i < 25; ++i) await page.keyboard.press('ArrowRight');
    await page.screenshot({ path: path.join(kShots, 'ui-compare.png') });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    // A dialog's close event comes in a task of its own, after it is hidden.
    await page.waitForFunction(() => !['cmp-original', 'cmp-result'].some(
      (i) => document.getElementById(i).hasAttribute('src')));
  });

  it('shows a JPEG XL result where the browser decodes it, and says so where it does not', async () => {
    const files = await Listing();
    await AddFolder(page, jxlDir, files.length + 1);
    const id = IdOf(await Listing(), 'chart.png');
    await page.click('#where-inplace');
    await page.selectOption('#format', 'jxl');
    await SelectOnly(page, [id]);
    await page.click('#do-compress');
    await page.waitForFunction((i) => document.querySelector(`#list .row[data-id="${i}"]`)?.dataset.status === 'compressed', id, { timeout: kWait });
    await page.selectOption('#format', '');
    const file = (await Listing()).find((f) => f.id === id);
    assert.equal(file.format, 'jxl');

    // What this browser does with the result decides what the page must show.
    const bytes = (await (await fetch(`${server.url}/image/${id}/compressed`, { headers: { Authorization: `Bearer ${token}` } })).arrayBuffer());
    const decodes = await page.evaluate(async (b64) => {
      const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      return createImageBitmap(new Blob([data], { type: 'image/jxl' })).then(() => true, () => false);
    }, Buffer.from(bytes).toString('base64'));
    // And a browser without a JPEG XL decoder, made by handing this one bytes it cannot decode.
    const cases = [['this browser', decodes, null]];
    cases.push(['one without JPEG XL', false, Buffer.concat([Buffer.from([0xff, 0x0a]), Buffer.alloc(64, 7)])]);
    for (const [name, shown, body] of cases) {
      const route = `**/image/${id}/compressed`;
      if (body) await page.route(route, (r) => r.fulfill({ status: 200, contentType: 'image/jxl', body }));
      await Row(page, id).dblclick();
      await page.waitForFunction(() => document.getElementById('compare').classList.contains('ready'));
      const state = await page.evaluate(() => ({
        single: document.getElementById('compare').classList.contains('single'),
        note: document.getElementById('cmp-note').hidden ? '' : document.getElementById('cmp-note').textContent,
        original: [document.getElementById('cmp-original').naturalWidth, document.getElementById('cmp-original').naturalHeight],
        result: document.getElementById('cmp-result').naturalWidth,
        info: document.querySelector('#compare .cmp-info').textContent,
      }));
      assert.deepEqual(state.original, [300, 180], name);
      assert.match(state.info, /JPEG XL/, name);
      if (shown) {
        assert.equal(state.single, false, name);
        assert.equal(state.note, '', name);
        assert.equal(state.result, 300, name);
      } else {
        assert.equal(state.single, true, name);
        assert.match(state.note, /cannot show JPEG XL/, name);
      }
      await page.keyboard.press('Escape');
      await page.locator('#compare').waitFor({ state: 'hidden' });
      if (body) await page.unroute(route);
    }
  });

  it('restores in place: the original bytes are back on disk', async () => {
    const photo = path.join(inplace, 'photo.jpg');
    const original = fs.readFileSync(photo);
    await AddFolder(page, inplace, 7);
    const id = IdOf(await Listing(), 'photo.jpg');
    await page.click('#where-inplace');
    await SelectOnly(page, [id]);
    await page.click('#do-compress');
    await page.waitForFunction((i) => document.querySelector(`#list .row[data-id="${i}"]`)?.dataset.status === 'compressed', id, { timeout: kWait });
    assert.notDeepEqual(fs.readFileSync(photo), original, 'compressed in place');
    await page.click('#do-restore');
    await page.waitForFunction((i) => document.querySelector(`#list .row[data-id="${i}"]`)?.dataset.status === 'new', id, { timeout: kWait });
    assert.deepEqual(fs.readFileSync(photo), original);
    await UntilPasses(() => AssertMatchesServer(page));
  });

  it('uploads dropped and picked files, compresses them and downloads the results as one zip', async () => {
    const before = (await Listing()).length;
    const dropped = ['drop-a.png', 'drop-b.gif'].map((name) => ({
      name, data: fs.readFileSync(path.join(uploads, name)).toString('base64'),
    }));
    // A real drop: a DataTransfer with the two files, dispatched on the page.
    await page.evaluate((items) => {
      const transfer = new DataTransfer();
      for (const { name, data } of items) {
        const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
        transfer.items.add(new File([bytes], name, { type: name.endsWith('.png') ? 'image/png' : 'image/gif' }));
      }
      for (const type of ['dragenter', 'dragover', 'drop']) {
        document.getElementById('list').dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }
    }, dropped);
    await page.waitForFunction((n) => document.getElementById('t-total').textContent === String(n), before + 2, { timeout: kWait });
    await page.setInputFiles('#file-input', path.join(uploads, 'picked.png'));
    await page.waitForFunction((n) => document.getElementById('t-total').textContent === String(n), before + 3, { timeout: kWait });

    const files = await Listing();
    const uploaded = ['drop-a.png', 'drop-b.gif', 'picked.png'].map((name) => files.find((f) => path.basename(f.path) === name));
    for (const f of uploaded) {
      assert.ok(f, 'each upload is registered');
      assert.ok(f.path.startsWith(path.join(cacheDir, 'upload')), `${f.path} is in the cache's upload folder`);
    }
    const [a, b, picked] = uploaded;
    assert.deepEqual(fs.readFileSync(a.path), fs.readFileSync(path.join(uploads, 'drop-a.png')));

    await SelectOnly(page, [a.id, b.id, picked.id]);
    await page.click('#do-compress');
    await page.waitForFunction((ids) => ids.every((i) => ['compressed', 'kept', 'failed'].includes(
      document.querySelector(`#list .row[data-id="${i}"]`)?.dataset.status)), [a.id, b.id, picked.id], { timeout: kWait });
    await UntilPasses(() => AssertMatchesServer(page));

    await SelectOnly(page, [a.id, b.id]);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#do-download')]);
    assert.equal(download.suggestedFilename(), 'vorlin-results.zip');
    const zip = path.join(work, 'results.zip');
    await download.saveAs(zip);
    const unpacked = path.join(work, 'unzipped');
    execFileSync('python3', ['-c', 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(z.namelist()); z.extractall(sys.argv[2])', zip, unpacked]);
    const listing = await Listing();
    const expected = [a, b].filter((f) => listing.find((l) => l.id === f.id).status === 'compressed')
      .map((f) => path.basename(f.path)).sort();
    assert.ok(expected.length > 0, 'at least one upload was made smaller');
    assert.deepEqual(fs.readdirSync(unpacked).sort(), expected);
    for (const name of expected) {
      const file = path.join(unpacked, name);
      const size = listing.find((l) => path.basename(l.path) === name).compressedSize;
      assert.equal(fs.statSync(file).size, size, `${name} is the result`);
      if (name.endsWith('.png')) execFileSync('pngcheck', ['-q', file]);
      else execFileSync('gifsicle', ['--info', file], { stdio: 'ignore' });
    }

    // One result alone downloads as itself.
    const pickedNow = listing.find((l) => l.id === picked.id);
    if (pickedNow.status === 'compressed') {
      await SelectOnly(page, [picked.id]);
      const [single] = await Promise.all([page.waitForEvent('download'), page.click('#do-download')]);
      assert.equal(single.suggestedFilename(), 'picked.png');
      const saved = path.join(work, 'picked-result.png');
      await single.saveAs(saved);
      assert.equal(fs.statSync(saved).size, pickedNow.compressedSize);
      execFileSync('pngcheck', ['-q', saved]);
    }
  });

  it('removes the selection with the Delete key', async () => {
    const files = await Listing();
    const id = IdOf(files, 'picked.png');
    await SelectOnly(page, [id]);
    await page.keyboard.press('Delete');
    await page.waitForFunction((n) => document.getElementById('t-total').textContent === String(n), files.length - 1, { timeout: kWait });
    assert.equal((await Listing()).some((f) => f.id === id), false);
  });

  it('watches a folder: what is in it and what arrives later is compressed, until it is stopped', async () => {
    const staging = path.join(work, 'staging');
    MakePictures(watched, [{ name: 'camera.jpg', args: ['-size', '320x240', 'plasma:fractal', '-quality', '95'] }]);
    MakePictures(staging, [{ name: 'capture.png', args: ['-size', '240x160', 'gradient:#40a040-#f0f0ff'] }]);
    fs.mkdirSync(watchOut);
    const before = (await Listing()).length;
    assert.equal(await page.getAttribute('body', 'data-watch'), 'on');

    // The page's options as they are when it starts are the watch's.
    await page.fill('#add-path', watched);
    await page.click('#where-folder');
    await page.fill('#out-path', watchOut);
    await page.selectOption('#format', 'webp_lossy');
    await page.check('#keep-dates');
    await page.click('#add-watch');
    await UntilWatching(page, [watched]);
    const [entry] = await WatchEntries(page);
    assert.equal(entry.option, `into ${watchOut} · WebP · keeping dates`);
    assert.equal(entry.stop, `Stop watching ${watched}`);
    assert.deepEqual((await Api('GET', '/watch')).watches, [{
      id: entry.id,
      option: { format: 'webp_lossy', keepDates: true, measure: false, outputDir: watchOut },
      path: watched,
    }]);
    await page.click('#where-inplace');
    await page.selectOption('#format', '');
    await page.uncheck('#keep-dates');
    // The other tab learns of the watch from the first picture it queues.
    await UntilWatching(second, [watched]);

    // A picture copied in once the folder is watched.
    fs.copyFileSync(path.join(staging, 'capture.png'), path.join(watched, 'capture.png'));
    await page.evaluate(() => { document.getElementById('list').scrollTop = 0; });
    for (const name of ['camera.jpg', 'capture.png']) {
      await page.waitForFunction((n) => [...document.querySelectorAll('#list .row')].some(
        (r) => r.querySelector('.name').textContent === n && r.dataset.status === 'compressed'), name, { timeout: kWait });
    }
    await Settled(page, before + 2);
    const files = await UntilPasses(() => AssertMatchesServer(page));
    const rows = await Rows(page);
    for (const name of ['camera.jpg', 'capture.png']) {
      const original = path.join(watched, name);
      const file = files.find((f) => f.path === original);
      assert.ok(file, `${name} is registered`);
      assert.equal(file.status, 'compressed', name);
      assert.equal(file.format, 'webp', name);
      const row = rows.find((r) => r.id === file.id);
      assert.ok(row, `${name} has its row`);
      assert.equal(row.result, FormatBytes(file.compressedSize), name);
      assert.equal(row.saving, FormatPercent((file.originalSize - file.compressedSize) / file.originalSize), name);
      const result = path.join(watchOut, `${name}.webp`);
      assert.equal(fs.statSync(result).size, file.compressedSize, `${name}'s result is in the watch's folder`);
      assert.equal(fs.statSync(result).mtimeMs, fs.statSync(original).mtimeMs, `${name}'s result keeps its date`);
    }
    await page.screenshot({ path: path.join(kShots, 'ui-watch.png') });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.setViewportSize({ width: 400, height: 800 });
    await AssertFits(page, 400);
    await page.screenshot({ path: path.join(kShots, 'ui-watch-narrow-dark.png'), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.emulateMedia({ colorScheme: 'light' });

    // Stopped from the keyboard: the watch is gone, its pictures stay.
    await page.getByRole('button', { name: `Stop watching ${watched}` }).focus();
    await page.keyboard.press('Enter');
    await UntilWatching(page, []);
    await page.locator('#watches').waitFor({ state: 'hidden' });
    assert.equal(await page.textContent('#notice'), `Stopped watching ${watched}.`);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-path');
    assert.deepEqual(await Api('GET', '/watch'), { watches: [] });
    const after = await Listing();
    for (const name of ['camera.jpg', 'capture.png']) {
      assert.ok(after.some((f) => f.path === path.join(watched, name)), `${name} stays registered`);
    }
  });

  it('says plainly when a watched folder goes away', async () => {
    fs.mkdirSync(doomed);
    // Picked in the folder browser this time.
    await page.fill('#add-path', doomed);
    await page.click('#add-browse');
    const dialog = page.locator('#browser');
    await dialog.locator('.crumb[aria-current]').filter({ hasText: 'doomed' }).waitFor();
    assert.equal(await dialog.locator('#browser-also').textContent(), 'Watch this folder');
    await dialog.locator('#browser-also').click();
    await dialog.waitFor({ state: 'hidden' });
    await UntilWatching(page, [doomed]);
    assert.equal((await WatchEntries(page))[0].option, 'in place · same format');

    fs.rmSync(doomed, { recursive: true });
    const note = page.locator('#watch-notes .watch-note');
    await note.waitFor({ timeout: kWait });
    assert.equal(await note.locator('span').textContent(),
      `Stopped watching ${doomed}: the watched folder was removed or renamed.`);
    await UntilWatching(page, []);
    assert.deepEqual(await Api('GET', '/watch'), { watches: [] });
    // The note stays until it is dismissed.
    assert.equal(await page.isVisible('#watches'), true);
    await page.screenshot({ path: path.join(kShots, 'ui-watch-ended.png'), clip: { x: 0, y: 0, width: 1280, height: 300 } });
    await note.getByRole('button', { name: 'Dismiss' }).click();
    await page.locator('#watches').waitFor({ state: 'hidden' });
  });

  it('shows nothing of watching where the server has no watches', async () => {
    const older = await StartAssetProxy(server.url, {
      fromSource: process.env.VORLIN_UI_FROM_SOURCE === '1', missing: ['/watch', '/watch/stop'],
    });
    const own = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    const asked = [];
    const errors = [];
    own.on('request', (r) => asked.push(r.url()));
    const tab = await own.newPage();
    tab.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    tab.on('pageerror', (e) => errors.push(e.message));
    try {
      await tab.goto(`${older.url}/app/#token=${token}`);
      await tab.waitForFunction(() => document.body.dataset.watch === 'off', null, { timeout: kWait });
      await Settled(tab, (await Listing()).length);
      for (const selector of ['#add-watch', '#add-hint .needs-watch', '#watches']) {
        assert.equal(await tab.isVisible(selector), false, selector);
      }
      await tab.fill('#add-path', pictures);
      await tab.click('#add-browse');
      await tab.locator('#browser .crumb[aria-current]').filter({ hasText: 'pictures' }).waitFor();
      assert.equal(await tab.isVisible('#browser-also'), false);
      await tab.keyboard.press('Escape');
      assert.ok(asked.some((u) => new URL(u).pathname === '/watch'), 'the page asked');
      assert.deepEqual(asked.filter((u) => !u.startsWith(`${older.url}/`) && !u.startsWith('blob:')), []);
      // The browser's own line for the answer, and nothing of the page's.
      assert.deepEqual(errors.filter((e) => !/^Failed to load resource: .* 404 \(Not Found\)$/.test(e)), []);
    } finally {
      await own.close();
      older.close();
    }
  });

  it('draws only the rows in view of a long list', async () => {
    const source = fs.readFileSync(path.join(uploads, 'picked.png'));
    fs.mkdirSync(many);
    const count = 1500;
    for (let i = 0; i < count; ++i) fs.writeFileSync(path.join(many, `m${String(i).padStart(4, '0')}.png`), source);
    const total = (await Listing()).length + count;
    await AddFolder(page, many, total);
    const drawn = await page.evaluate(() => document.querySelectorAll('#list .row').length);
    assert.ok(drawn < 60, `${drawn} rows drawn for ${total}`);
    await page.focus('#list');
    await page.keyboard.press('End');
    await page.waitForFunction(() => document.querySelector('#list .row.active .name')?.textContent === 'plasma.jpg');
    await page.keyboard.press('Home');
    await page.waitForFunction(() => document.querySelector('#list .row.active .name')?.textContent === 'broken.png');
    await UntilPasses(() => AssertMatchesServer(page));
  });

  it('the second tab saw the same', async () => {
    await second.bringToFront();
    await Settled(second, (await Listing()).length);
    await UntilPasses(() => AssertMatchesServer(second));
    // Of the watches: the one that ended by itself at once, the one stopped in the other tab
    // once this one is shown again (a stop sends no event). Headless Chromium keeps every tab
    // visible, so the event a browser sends when it shows a tab is sent here.
    await second.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await UntilWatching(second, []);
    await UntilPasses(async () => assert.deepEqual(
      await second.locator('#watch-notes .watch-note span').allTextContents(),
      [`Stopped watching ${doomed}: the watched folder was removed or renamed.`, `No longer watching ${watched}.`]));
  });

  it('asked nothing of any other address and logged no error', async () => {
    const foreign = requests.filter((u) => !u.startsWith(`${base}/`) &&
      !u.startsWith(`${base.replace('http:', 'ws:')}/`) && !u.startsWith('blob:'));
    assert.deepEqual(foreign, []);
    const withToken = requests.filter((u) => u.includes(token) && !new URL(u).pathname.startsWith('/ws'));
    assert.deepEqual(withToken, [], 'the token is in no request line but the handshake');
    // A tab may ask for the thumbnail of an image that another tab removes before this one
    // hears of it; the browser logs that 404 itself. Only such a line is let through: one for
    // an image that is gone by now.
    const registered = new Set((await Listing()).map((f) => f.id));
    const goneThumbnail = (line) => {
      const m = /: Failed to load resource: the server responded with a status of 404 \(Not Found\) \((.*)\)$/.exec(line);
      const id = m && /^\/image\/([^/]+)\/thumbnail$/.exec(new URL(m[1]).pathname)?.[1];
      return Boolean(id) && !registered.has(decodeURIComponent(id));
    };
    assert.deepEqual(consoleErrors.filter((line) => !goneThumbnail(line)), []);
  });

  it('says so when the server goes away, and comes back with it', async () => {
    await page.bringToFront();
    await server.stop();
    await page.locator('#offline').waitFor({ state: 'visible' });
    assert.match(await page.locator('#offline').textContent(), /not answering/);
    server = await StartServer({ cacheDir, token, port: server.port, log: path.join(work, 'server.log'), env: kServerEnv });
    await page.locator('#offline').waitFor({ state: 'hidden', timeout: kWait });
    await Settled(page, (await Listing()).length);
    await UntilPasses(() => AssertMatchesServer(page));
  });
});
