// The page of `vorlin ui`: reads its access token from the address, then shows the server's
// images and keeps them up to date from the event channel. Events are collected as they come
// and applied once per animation frame, so a burst of hundreds a second costs one drawing each
// frame.

import { Api } from './api.js';
import { CompareView } from './compare.js';
import { EventChannel } from './events.js';
import { FolderBrowser, FolderCompletion } from './folders.js';
import {
  FormatBytes, FormatDistance, FormatDuration, FormatPercent,
} from './format.js';
import {
  ExplainError, InsertIntoView, Saving, Status, Store, ViewOf,
} from './store.js';
import { Thumbnails } from './thumbnails.js';
import { DownloadOne, DownloadZip, UploadFiles } from './transfer.js';
import { VirtualList } from './virtual_list.js';
import { WatchPanel } from './watches.js';

const $ = (id) => document.getElementById(id);
const kResortMs = 300;
const kHiddenApplyMs = 500;

const kKeys = {
  token: 'vorlin.token', out: 'vorlin.out', format: 'vorlin.format', keepDates: 'vorlin.keepDates',
};
// Format names as the command line spells them, for a page opened with its --format.
const kFormatAliases = { webp: 'webp_lossy', 'webp-lossless': 'webp_lossless', 'webp-lossy': 'webp_lossy' };

// Takes token, out, format and keepDates from the address's fragment into this tab's
// sessionStorage and removes the fragment, so the token is neither in the address bar nor in the
// history.
function ReadLaunchFragment() {
  const fragment = location.hash.replace(/^#/, '');
  if (fragment) {
    for (const part of fragment.split('&')) {
      const eq = part.indexOf('=');
      if (eq < 0) continue;
      const name = part.slice(0, eq);
      let value;
      try {
        value = decodeURIComponent(part.slice(eq + 1));
      } catch {
        continue;
      }
      if (name in kKeys) sessionStorage.setItem(kKeys[name], value);
    }
    history.replaceState(null, '', location.pathname + location.search);
  }
  const format = sessionStorage.getItem(kKeys.format);
  return {
    token: sessionStorage.getItem(kKeys.token),
    out: sessionStorage.getItem(kKeys.out),
    format: format == null ? null : kFormatAliases[format] ?? format,
    keepDates: sessionStorage.getItem(kKeys.keepDates) === '1',
  };
}

function Refuse(text) {
  $('loading').hidden = true;
  $('app').hidden = true;
  if (text) $('refusal-text').textContent = text;
  $('refusal').hidden = false;
}

// The status as a word that is always shown whole and a detail that may be cut short.
function StatusParts(rec) {
  switch (rec.status) {
    case Status.New: return ['not compressed', ''];
    case Status.Waiting: return ['waiting', ''];
    case Status.Working: return ['working…', ''];
    case Status.Compressed: return ['compressed', ''];
    case Status.Kept: return ['kept', ': no smaller result'];
    case Status.Failed: return ['failed', `: ${ExplainError(rec.status, rec.error)}`];
    default: return [rec.status, ''];
  }
}

class Page {
  constructor(api, launch) {
    this.api = api;
    this.store = new Store();
    this.pending = [];        // events not applied yet
    this.replaying = false;
    this.frameQueued = false;
    this.filter = 'all';
    this.sort = 'name';
    this.descending = false;
    this.view = [];           // ids in view order
    this.positions = null;    // id -> position in view, made when first asked after a change
    this.selected = new Set();
    this.anchor = null;       // where a shift-click range starts
    this.active = null;       // the row the keyboard is on
    this.online = true;
    this.resortTimer = 0;

    api.onUnreachable = () => this.channel?.suspect();
    this.thumbs = new Thumbnails(api, (id, url) => this.showThumb(id, url), (url) => {
      for (const row of this.list.elements()) {
        if (row.parts.img.getAttribute('src') === url) row.parts.img.removeAttribute('src');
      }
    });
    this.list = new VirtualList($('list'), $('list-spacer'), {
      makeRow: () => this.makeRow(),
      fillRow: (el, index, force) => this.fillRow(el, index, force),
      onDrawn: (indices) => this.thumbs.want(indices.map((i) => this.view[i])),
    });
    this.compare = new CompareView(api, $('compare'), {
      onDownload: (rec) => this.run('Downloading…', () => DownloadOne(api, rec)),
    });
    this.browser = new FolderBrowser(api, $('browser'));
    this.watches = new WatchPanel(api, {
      notify: (text) => this.notify(text),
      formatName: (value) => (value === '' ? 'same format'
        : [...$('format').options].find((o) => o.value === value)?.textContent ?? value),
    });
    new FolderCompletion(api, $('add-path'), $('add-path-list'));
    new FolderCompletion(api, $('out-path'), $('out-path-list'));

    if (launch.out) {
      $('out-path').value = launch.out;
      $('where-folder').checked = true;
    }
    if (launch.format != null && [...$('format').options].some((o) => o.value === launch.format)) {
      $('format').value = launch.format;
    }
    if (launch.keepDates) $('keep-dates').checked = true;
    this.wire();
    this.syncOptions();
    this.elapsedTimer = setInterval(() => this.drawElapsed(), 1000);
  }

  // ---- the server's state ----------------------------------------------------------------

  start() {
    // The page's frame is laid out while the listing is on its way.
    $('loading').hidden = true;
    $('app').hidden = false;
    this.list.measure();
    this.channel = new EventChannel(this.api.eventsUrl(), {
      onOpen: () => {
        this.watches.reset();
        this.watches.load();
        this.load();
      },
      onMessage: (m) => this.receive(m),
      onLost: () => this.setOnline(false),
    });
    this.channel.open();
    this.showHomeInHints();
  }

  // The path fields' examples in the user's own home folder rather than a made-up one; where
  // the server lists no folders (a build without them) the examples stay as they are.
  async showHomeInHints() {
    let home;
    try {
      home = await this.api.folders();
    } catch {
      return;
    }
    const pictures = (home.folders || []).find((f) => f.name === 'Pictures');
    const example = pictures ? pictures.path : home.path;
    if (!example) return;
    $('add-path').placeholder = example;
    const separator = example.includes('\\') && !example.includes('/') ? '\\' : '/';
    $('out-path').placeholder = example.replace(/[\\/]$/, '') + separator + 'small';
  }

  // The listing, after the channel is open, so nothing that happens meanwhile is missed: what
  // arrives while it is on its way is applied on top of it.
  async load() {
    this.replaying = true;
    this.pending = [];
    let answer;
    try {
      answer = await this.api.images();
    } catch (err) {
      this.replaying = false;
      if (err.status === 401) return Refuse();
      this.notify(`Could not list the images: ${err.message}`);
      return;
    }
    // After a reconnection the ids may name other pictures (a restarted server numbers anew).
    this.thumbs.clear();
    this.store.reset(answer.files || []);
    const early = this.pending;
    this.pending = [];
    for (const m of early) this.store.apply(m, true);
    this.replaying = false;
    this.pruneSelection();
    this.setOnline(true);
    this.frame();
    // The first rows in this very task, not a frame later.
    this.list.draw();
  }

  receive(message) {
    // A watch's own events change the list of watches, not the images (those come as the
    // library's events).
    if (message.kind === 'WATCH_QUEUED' || message.kind === 'WATCH_ENDED') {
      this.watches.receive(message);
      return;
    }
    this.pending.push(message);
    if (!this.replaying) this.queueFrame();
  }

  // A tab in the background gets no animation frames: its events are applied by a timer there
  // (which the browser slows to about once a second), so its state is current when it is shown.
  queueFrame() {
    if (this.frameQueued) return;
    this.frameQueued = true;
    const run = () => {
      if (!this.frameQueued) return;
      this.frameQueued = false;
      this.frame();
    };
    if (document.hidden) setTimeout(run, kHiddenApplyMs);
    else requestAnimationFrame(run);
  }

  // Applies what came since the last frame and draws what it changed.
  frame() {
    if (this.replaying) return;
    const events = this.pending;
    this.pending = [];
    for (const m of events) {
      this.store.apply(m);
      if (m.kind === 'IMAGES_REMOVED') {
        for (const id of m.payload?.ids || []) this.thumbs.forget(String(id));
      }
    }
    const s = this.store;
    // The order of ten thousand rows is sorted anew only when it must be: a new listing, a
    // status changed under a filter that looks at statuses, many images came at once, or a size
    // changed under the order by saving (that one at most every kResortMs, as results stream
    // in). A few images that come or go are put in or taken out of the order as it is.
    if (s.replaced || (s.statuses && this.filter !== 'all') || s.added.length > this.view.length / 8) {
      this.rebuildView(s.replaced);
    } else {
      if (s.membership) {
        // A few came or went: the order as it is, less those gone, plus those come.
        let view = s.removed ? this.view.filter((id) => s.records.has(id)) : this.view;
        view = InsertIntoView(s, view, s.added, this.filter, this.sort, this.descending);
        this.setView(view);
      }
      if (s.order && this.sort === 'saving') this.resortSoon();
    }
    if (s.membership) this.pruneSelection();
    if (s.changed.size) this.list.schedule(false);
    s.clearDirty();
    this.drawTotals();
    this.drawSelection();
  }

  resortSoon() {
    if (this.resortTimer) return;
    this.resortTimer = setTimeout(() => {
      this.resortTimer = 0;
      this.rebuildView();
      this.drawSelection();
    }, kResortMs);
  }

  // `redraw`: every row drawn again, also those whose image looks the same (a new listing
  // may give an id to another picture); otherwise only rows that now show another image.
  rebuildView(redraw = false) {
    this.setView(ViewOf(this.store, this.filter, this.sort, this.descending), redraw);
  }

  setView(view, redraw = false) {
    this.view = view;
    this.positions = null;
    this.list.setCount(this.view.length);
    $('empty').hidden = this.view.length > 0;
    $('empty').textContent = this.store.total
      ? `No ${this.filter} images.`
      : 'No pictures yet. Add a folder above or drop pictures here.';
    this.list.schedule(redraw);
  }

  // Where image `id` is in the view; -1 when it is not shown.
  positionOf(id) {
    if (!this.positions) {
      this.positions = new Map();
      for (let i = 0; i < this.view.length; ++i) this.positions.set(this.view[i], i);
    }
    return this.positions.get(id) ?? -1;
  }

  pruneSelection() {
    for (const id of this.selected) if (!this.store.records.has(id)) this.selected.delete(id);
    if (this.active && !this.store.records.has(this.active)) this.active = null;
    if (this.anchor && !this.store.records.has(this.anchor)) this.anchor = null;
  }

  setOnline(online) {
    if (this.online === online) return;
    this.online = online;
    $('offline').hidden = online;
    document.body.classList.toggle('offline', !online);
  }

  // ---- drawing ----------------------------------------------------------------------------

  drawTotals() {
    const s = this.store;
    $('t-done').textContent = String(s.done);
    $('t-total').textContent = String(s.total);
    $('t-saved').textContent = FormatBytes(s.saved);
    $('t-percent').textContent = FormatPercent(s.doneBefore ? s.saved / s.doneBefore : 0);
    const fraction = s.total ? s.done / s.total : 0;
    $('t-progress-bar').style.transform = `scaleX(${fraction})`;
    $('t-progress').setAttribute('aria-valuenow', String(Math.round(fraction * 100)));
    $('t-progress').setAttribute('aria-valuetext', `${s.done} of ${s.total} done`);
    $('n-all').textContent = String(s.total);
    $('n-failed').textContent = String(s.counts.failed);
    $('n-kept').textContent = String(s.counts.kept);
    document.body.classList.toggle('running', s.active > 0);
    this.drawElapsed();
  }

  drawElapsed() {
    const s = this.store;
    const ms = s.runStart == null ? 0 : (s.runEnd ?? performance.now()) - s.runStart;
    const text = FormatDuration(ms);
    const el = $('t-elapsed');
    if (el.textContent !== text) el.textContent = text;
  }

  drawSelection() {
    const n = this.selected.size;
    $('selection-info').textContent = n ? `${n} selected` : '';
    const scope = n ? 'selected' : 'all';
    $('do-compress').textContent = `Compress ${scope}`;
    $('do-restore').textContent = `Restore ${scope}`;
    $('do-download').textContent = n === 1 ? 'Download result' : `Download ${scope} (zip)`;
    $('do-remove').textContent = `Remove ${scope}`;
    const all = $('select-all');
    all.checked = n > 0 && n >= this.view.length;
    all.indeterminate = n > 0 && n < this.view.length;
    const active = this.active != null ? this.list.elementAt(this.positionOf(this.active)) : null;
    if (active) $('list').setAttribute('aria-activedescendant', active.id);
    else $('list').removeAttribute('aria-activedescendant');
  }

  makeRow() {
    const row = document.createElement('div');
    row.className = 'row';
    row.setAttribute('role', 'option');
    row.id = `row-${++Page.rowSerial}`;
    row.innerHTML = `
      <span class="c-thumb"><span class="check" aria-hidden="true"></span><img alt="" draggable="false"></span>
      <span class="c-name"><span class="name"></span><span class="dir"></span></span>
      <span class="c-num original"></span>
      <span class="c-num result"><span class="size"></span><span class="dist"></span></span>
      <span class="c-num saving"></span>
      <span class="c-status"><span class="badge"><span class="word"></span><span class="detail"></span></span></span>`;
    // A picture the browser cannot decode (a damaged file, served as it is) shows the
    // placeholder instead of a broken-image sign.
    const img = row.querySelector('img');
    img.addEventListener('error', () => img.removeAttribute('src'));
    // The checkerboard behind transparent pixels only under a picture that was drawn.
    img.addEventListener('load', () => img.classList.toggle('drawn', img.hasAttribute('src')));
    new MutationObserver(() => {
      if (!img.hasAttribute('src') || !img.complete) img.classList.remove('drawn');
    }).observe(img, { attributes: true, attributeFilter: ['src'] });
    row.parts = {
      img: row.querySelector('img'),
      name: row.querySelector('.name'),
      folder: row.querySelector('.dir'),
      original: row.querySelector('.original'),
      result: row.querySelector('.result .size'),
      distance: row.querySelector('.result .dist'),
      saving: row.querySelector('.saving'),
      badge: row.querySelector('.badge'),
      word: row.querySelector('.badge .word'),
      detail: row.querySelector('.badge .detail'),
    };
    return row;
  }

  fillRow(row, index, force) {
    const id = this.view[index];
    const rec = this.store.records.get(id);
    if (!rec) return;
    const selected = this.selected.has(id);
    const activeNow = id === this.active;
    if (row.dataset.selected !== String(selected)) {
      row.dataset.selected = String(selected);
      row.setAttribute('aria-selected', String(selected));
    }
    row.classList.toggle('active', activeNow);
    if (!force && row.dataset.id === id && row.version === rec.version) return;
    const p = row.parts;
    if (row.dataset.id !== id || force) {
      row.dataset.id = id;
      const url = this.thumbs.url(id);
      if (url) p.img.src = url;
      else p.img.removeAttribute('src');
    }
    row.version = rec.version;
    p.name.textContent = rec.name;
    // Marks keep the path's slashes in order in a right-to-left box, which cuts long folders
    // at their start and keeps the part nearest the picture.
    p.folder.textContent = `\u200E${rec.folder}\u200E`;
    row.dataset.status = rec.status;
    row.title = rec.path;
    p.original.textContent = FormatBytes(rec.originalSize);
    p.result.textContent = rec.compressedSize == null ? '–' : FormatBytes(rec.compressedSize);
    const measured = rec.status === Status.Compressed && rec.distance != null;
    p.distance.textContent = measured ? `distance ${FormatDistance(rec.distance)}` : '';
    if (measured) {
      p.distance.title = `butteraugli distance from the original: ${FormatDistance(rec.distance)} ` +
        '(below about 1.0 most people see no difference)';
    } else {
      p.distance.removeAttribute('title');
    }
    const saving = Saving(rec);
    p.saving.textContent = saving < 0 ? '–' : FormatPercent(saving);
    const [word, detail] = StatusParts(rec);
    p.word.textContent = word;
    p.detail.textContent = detail;
    p.badge.className = `badge s-${rec.status}`;
    if (detail) p.badge.title = word + detail;
    else p.badge.removeAttribute('title');
  }

  showThumb(id, url) {
    const index = this.positionOf(id);
    if (index < 0) return;
    const row = this.list.elementAt(index);
    if (row && row.dataset.id === id) row.parts.img.src = url;
  }

  // ---- selection and keys -----------------------------------------------------------------

  // A click or a key changes one selection: drawn at once, not on the next frame.
  redrawRows() {
    this.list.draw();
    this.drawSelection();
  }

  select(id, { range = false, toggle = false } = {}) {
    if (range && this.anchor != null && this.positionOf(this.anchor) >= 0) {
      const a = this.positionOf(this.anchor);
      const b = this.positionOf(id);
      if (!toggle) this.selected.clear();
      for (let i = Math.min(a, b); i <= Math.max(a, b); ++i) this.selected.add(this.view[i]);
    } else if (toggle) {
      if (this.selected.has(id)) this.selected.delete(id);
      else this.selected.add(id);
      this.anchor = id;
    } else {
      this.selected.clear();
      this.selected.add(id);
      this.anchor = id;
    }
    this.active = id;
    this.redrawRows();
  }

  selectAll() {
    if (this.selected.size && this.selected.size === this.view.length) this.selected.clear();
    else this.selected = new Set(this.view);
    this.redrawRows();
  }

  moveActive(to, e) {
    if (!this.view.length) return;
    const index = Math.max(0, Math.min(this.view.length - 1, to));
    const id = this.view[index];
    this.list.reveal(index);
    if (e.shiftKey) this.select(id, { range: true });
    else if (e.ctrlKey || e.metaKey) {
      this.active = id;
      this.redrawRows();
    } else this.select(id);
  }

  onListKey(e) {
    const current = this.active != null ? this.positionOf(this.active) : -1;
    const page = this.list.rowsPerPage();
    switch (e.key) {
      case 'ArrowDown': this.moveActive(current + 1, e); break;
      case 'ArrowUp': this.moveActive(current < 0 ? 0 : current - 1, e); break;
      case 'PageDown': this.moveActive(current + page, e); break;
      case 'PageUp': this.moveActive(current - page, e); break;
      case 'Home': this.moveActive(0, e); break;
      case 'End': this.moveActive(this.view.length - 1, e); break;
      case ' ':
        if (this.active == null) return;
        this.select(this.active, { toggle: true });
        break;
      case 'Enter':
        if (this.active == null) return;
        this.openCompare(this.active);
        break;
      case 'Delete':
        // The key removes what is selected; every image only ever by the button.
        if (!this.selected.size) return;
        this.removeImages();
        break;
      case 'Escape':
        if (!this.selected.size) return;
        this.selected.clear();
        this.redrawRows();
        break;
      case 'a':
      case 'A':
        if (!(e.ctrlKey || e.metaKey)) return;
        this.selected = new Set(this.view);
        this.redrawRows();
        break;
      default:
        return;
    }
    e.preventDefault();
  }

  openCompare(id) {
    const rec = this.store.records.get(id);
    if (rec) this.compare.open(rec);
  }

  // ---- actions ----------------------------------------------------------------------------

  // The ids an action applies to: the selection, else every image.
  targets() {
    if (this.selected.size) return [...this.selected].filter((id) => this.store.records.has(id));
    return [...this.store.records.keys()];
  }

  option() {
    const option = { format: $('format').value, keepDates: $('keep-dates').checked };
    if ($('where-folder').checked) option.outputDir = $('out-path').value.trim();
    return option;
  }

  // The option, or null (and a word why) when "Into a folder" has no folder.
  checkedOption() {
    const option = this.option();
    if ($('where-folder').checked && !option.outputDir) {
      this.notify('Type the folder the results go into, or choose "In place".');
      $('out-path').focus();
      return null;
    }
    return option;
  }

  notify(text) {
    $('notice').textContent = text;
  }

  // Runs an action, saying what it does while it does it and what went wrong if it did.
  async run(busyText, action) {
    this.notify(busyText);
    try {
      const done = await action();
      this.notify(typeof done === 'string' ? done : '');
    } catch (err) {
      this.notify(err.unreachable ? 'The server is not answering.' : err.message);
    }
  }

  compressImages() {
    const option = this.checkedOption();
    if (!option) return;
    // Compressed images are left out: the server would only answer them with a failure.
    const ids = this.targets().filter((id) => {
      const s = this.store.records.get(id).status;
      return s !== Status.Compressed && s !== Status.Waiting && s !== Status.Working;
    });
    if (!ids.length) {
      this.notify('Nothing to compress: every chosen image is compressed or on its way.');
      return;
    }
    this.run('', () => this.api.compress(ids, option));
  }

  restoreImages() {
    const ids = this.targets().filter((id) => this.store.records.get(id).status === Status.Compressed);
    if (!ids.length) {
      this.notify('Nothing to restore: none of these images is compressed.');
      return;
    }
    this.run('Restoring…', async () => {
      await this.api.restore(ids);
      return `Restored ${ids.length === 1 ? 'one image' : `${ids.length} images`}.`;
    });
  }

  removeImages() {
    const ids = this.targets();
    if (!ids.length) return;
    if (!this.selected.size && !confirm(`Remove all ${ids.length} images from the list? Their files stay where they are.`)) return;
    this.run('Removing…', async () => {
      await this.api.remove(ids);
      // The event channel says so too; this tab need not wait for it.
      this.store.remove(ids);
      this.frame();
    });
  }

  downloadResults() {
    const ids = this.targets().filter((id) => this.store.records.get(id).status === Status.Compressed);
    if (!ids.length) {
      this.notify('No results to download yet: compress the images first.');
      return;
    }
    if (ids.length === 1) {
      const rec = this.store.records.get(ids[0]);
      this.run('Downloading…', () => DownloadOne(this.api, rec));
    } else {
      this.run(`Packing ${ids.length} results…`, () => DownloadZip(this.api, ids));
    }
  }

  includePath(path) {
    path = path.trim();
    if (!path) return;
    this.run(`Adding ${path}…`, async () => {
      const answer = await this.api.include([path]);
      const files = answer.files || [];
      this.store.add(files);
      this.frame();
      return files.length ? `Added ${files.length === 1 ? 'one image' : `${files.length} images`}.`
        : `No new images in ${path}.`;
    });
  }

  // Watches the folder with the options as they are now; the watch keeps them.
  watchFolder(path) {
    path = path.trim();
    if (!path) {
      this.notify('Type the folder to watch, or pick one with "Browse…".');
      $('add-path').focus();
      return;
    }
    const option = this.checkedOption();
    if (!option) return;
    this.run(`Starting to watch ${path}…`, () => this.watches.watch(path, option));
  }

  uploadFiles(files) {
    if (!files.length) return;
    this.run(`Uploading ${files.length === 1 ? 'one picture' : `${files.length} pictures`}…`, async () => {
      const { added, refused } = await UploadFiles(this.api, files, (done, total) => {
        this.notify(`Uploading ${done} of ${total}…`);
      });
      this.store.add(added);
      this.frame();
      const parts = [`Added ${added.length} of ${files.length}.`];
      for (const r of refused) parts.push(`${r.name}: ${r.error}`);
      return parts.join(' ');
    });
  }

  syncOptions() {
    const folder = $('where-folder').checked;
    $('out-path').disabled = !folder;
    $('out-browse').disabled = !folder;
  }

  setFilter(filter) {
    this.filter = filter;
    for (const b of document.querySelectorAll('[data-filter]')) {
      b.setAttribute('aria-checked', String(b.dataset.filter === filter));
    }
    this.rebuildView();
    $('list').scrollTop = 0;
    this.drawSelection();
  }

  // ---- wiring -----------------------------------------------------------------------------

  wire() {
    const list = $('list');
    list.addEventListener('click', (e) => {
      const index = this.list.indexOfElement(e.target);
      if (index < 0) return;
      const id = this.view[index];
      const toggle = e.ctrlKey || e.metaKey || e.target.classList.contains('check');
      this.select(id, { range: e.shiftKey, toggle });
    });
    list.addEventListener('dblclick', (e) => {
      const index = this.list.indexOfElement(e.target);
      if (index >= 0) this.openCompare(this.view[index]);
    });
    list.addEventListener('keydown', (e) => this.onListKey(e));
    list.addEventListener('focus', () => {
      if (this.active == null && this.view.length) {
        this.active = this.view[0];
        this.redrawRows();
      }
    });

    for (const b of document.querySelectorAll('[data-filter]')) {
      b.addEventListener('click', () => this.setFilter(b.dataset.filter));
    }
    $('sort').addEventListener('change', () => {
      this.sort = $('sort').value;
      this.rebuildView();
      this.drawSelection();
    });
    $('sort-dir').addEventListener('click', () => {
      this.descending = !this.descending;
      $('sort-dir').textContent = this.descending ? '↓' : '↑';
      $('sort-dir').setAttribute('aria-label', `Sort order: ${this.descending ? 'descending' : 'ascending'}`);
      this.rebuildView();
      this.drawSelection();
    });
    $('select-all').addEventListener('change', () => this.selectAll());
    $('do-compress').addEventListener('click', () => this.compressImages());
    $('do-restore').addEventListener('click', () => this.restoreImages());
    $('do-remove').addEventListener('click', () => this.removeImages());
    $('do-download').addEventListener('click', () => this.downloadResults());

    $('add-form').addEventListener('submit', (e) => {
      e.preventDefault();
      this.includePath($('add-path').value);
    });
    $('add-browse').addEventListener('click', () => this.browser.open({
      start: $('add-path').value.trim(),
      title: 'Add a folder',
      action: 'Add this folder',
      onChoose: (path) => {
        $('add-path').value = path;
        this.includePath(path);
      },
      also: this.watches.supported ? {
        label: 'Watch this folder',
        onChoose: (path) => {
          $('add-path').value = path;
          this.watchFolder(path);
        },
      } : null,
    }));
    $('add-watch').addEventListener('click', () => this.watchFolder($('add-path').value));
    $('out-browse').addEventListener('click', () => this.browser.open({
      start: $('out-path').value.trim(),
      title: 'Folder for the results',
      action: 'Use this folder',
      onChoose: (path) => { $('out-path').value = path; },
    }));
    $('add-files').addEventListener('click', () => $('file-input').click());
    $('file-input').addEventListener('change', (e) => {
      this.uploadFiles([...e.target.files]);
      e.target.value = '';
    });
    // Watches stopped elsewhere send no event: a tab shown or focused again asks.
    const refreshWatches = () => {
      if (this.watches.supported && this.online) this.watches.load();
    };
    document.addEventListener('visibilitychange', () => {
      if (document.hidden) return;
      if (this.pending.length) this.frame();
      refreshWatches();
    });
    window.addEventListener('focus', refreshWatches);
    for (const radio of document.querySelectorAll('input[name="where"]')) {
      radio.addEventListener('change', () => this.syncOptions());
    }

    // Dropping pictures anywhere on the page uploads them.
    let depth = 0;
    const overlay = $('drop-overlay');
    const carriesFiles = (e) => [...(e.dataTransfer?.types || [])].includes('Files');
    document.addEventListener('dragenter', (e) => {
      if (!carriesFiles(e)) return;
      ++depth;
      overlay.hidden = false;
    });
    document.addEventListener('dragleave', (e) => {
      if (!carriesFiles(e)) return;
      if (--depth <= 0) {
        depth = 0;
        overlay.hidden = true;
      }
    });
    document.addEventListener('dragover', (e) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
    });
    document.addEventListener('drop', (e) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      depth = 0;
      overlay.hidden = true;
      this.uploadFiles([...e.dataTransfer.files]);
    });

    // Escape anywhere outside the dialogs clears the selection.
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && !document.querySelector('dialog[open]') && e.target === document.body) {
        this.selected.clear();
        this.redrawRows();
      }
    });
  }
}
Page.rowSerial = 0;

const kRetryMs = 2000;

async function Main() {
  const launch = ReadLaunchFragment();
  if (!launch.token) return Refuse();
  const api = new Api(launch.token);
  // Asked before anything else, so a page without a valid token loads nothing.
  for (;;) {
    try {
      await api.info();
      break;
    } catch (err) {
      if (err.status === 401) {
        sessionStorage.removeItem(kKeys.token);
        return Refuse();
      }
      $('loading').textContent = err.unreachable
        ? 'The server is not answering. Is vorlin ui still running? Trying again…'
        : `The server answered: ${err.message}`;
      if (!err.unreachable) return;
      await new Promise((resolve) => { setTimeout(resolve, kRetryMs); });
    }
  }
  new Page(api, launch).start();
}

Main();
