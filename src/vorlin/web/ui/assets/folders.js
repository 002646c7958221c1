// Choosing folders on the server's machine: completion in a path field (the sub-folders of the
// folder typed so far, whose names start with what follows it) and a small folder browser. Both
// ask GET /folders, which lists what the server's user may read.

import { SeparatorOf } from './format.js';

const kMaxSuggestions = 60;

// The folder typed so far and the start of the name after it: "/home/me/Pi" -> ["/home/me/", "Pi"].
function SplitTyped(value) {
  const cut = Math.max(value.lastIndexOf('/'), value.lastIndexOf('\\'));
  if (cut < 0) return [null, value];
  return [value.slice(0, cut + 1), value.slice(cut + 1)];
}

export class FolderCompletion {
  constructor(api, input, datalist) {
    this.api = api;
    this.input = input;
    this.datalist = datalist;
    this.cache = new Map();     // parent -> Promise of its sub-folders (null: not a folder)
    this.resolved = new Map();  // parent -> its sub-folders, once they arrived
    this.shown = '';
    input.addEventListener('input', () => this.suggest());
    input.addEventListener('focus', () => this.suggest());
    input.addEventListener('keydown', (e) => {
      // Tab completes to the one folder that fits, as a shell does.
      if (e.key === 'Tab' && !e.shiftKey) this.completeUnique(e);
    });
  }

  listing(parent) {
    if (!this.cache.has(parent)) {
      const folder = parent.length > 1 ? parent.replace(/[\\/]$/, '') || parent : parent;
      const wanted = this.api.folders(folder)
        .then((answer) => {
          this.resolved.set(parent, answer.folders);
          return answer.folders;
        })
        .catch(() => null);
      this.cache.set(parent, wanted);
    }
    return this.cache.get(parent);
  }

  async matches(value) {
    const [parent, start] = SplitTyped(value);
    if (!parent || !(parent.startsWith('/') || /^[A-Za-z]:[\\/]/.test(parent))) return [];
    const folders = await this.listing(parent);
    if (!folders) return [];
    const lower = start.toLowerCase();
    return folders.filter((f) => f.name.toLowerCase().startsWith(lower));
  }

  async suggest() {
    const value = this.input.value;
    const found = await this.matches(value);
    if (this.input.value !== value) return;  // typed on meanwhile
    const key = found.map((f) => f.path).join('\n');
    if (key === this.shown) return;
    this.shown = key;
    const options = found.slice(0, kMaxSuggestions).map((f) => {
      const option = document.createElement('option');
      option.value = f.path;
      option.label = f.images ? `${f.name} (${f.images} images)` : f.name;
      return option;
    });
    this.datalist.replaceChildren(...options);
  }

  // Completes to the one folder that fits, from a listing already at hand (Tab must be decided
  // at once); otherwise Tab moves on as usual.
  completeUnique(e) {
    const value = this.input.value;
    const [parent, start] = SplitTyped(value);
    const folders = parent && this.resolved.get(parent);
    if (!folders) return;
    const lower = start.toLowerCase();
    const found = folders.filter((f) => f.name.toLowerCase().startsWith(lower));
    if (found.length !== 1) return;
    const completed = found[0].path + SeparatorOf(found[0].path);
    if (completed === value) return;
    e.preventDefault();
    this.input.value = completed;
    this.suggest();
  }
}

// The folder browser: breadcrumbs, the parent, sub-folders with their image counts, and a
// button that takes the folder shown ("Add this folder" or "Use this folder"), with a second one
// beside it when the caller gives one ("Watch this folder").
export class FolderBrowser {
  constructor(api, dialog) {
    this.api = api;
    this.dialog = dialog;
    this.crumbs = dialog.querySelector('#browser-crumbs');
    this.list = dialog.querySelector('#browser-folders');
    this.error = dialog.querySelector('#browser-error');
    this.up = dialog.querySelector('#browser-up');
    this.choose = dialog.querySelector('#browser-choose');
    this.also = dialog.querySelector('#browser-also');
    this.onAlso = null;
    this.title = dialog.querySelector('#browser-title');
    this.current = null;
    this.onChoose = null;
    this.generation = 0;
    this.up.addEventListener('click', () => {
      if (this.current?.parent) this.go(this.current.parent);
    });
    dialog.querySelector('#browser-cancel').addEventListener('click', () => dialog.close());
    const take = (handler) => {
      if (!this.current) return;
      const path = this.current.path;
      dialog.close();
      handler?.(path);
    };
    this.choose.addEventListener('click', () => take(this.onChoose));
    this.also.addEventListener('click', () => take(this.onAlso));
    dialog.addEventListener('keydown', (e) => {
      if (e.key === 'Backspace' && e.target.tagName !== 'INPUT' && this.current?.parent) {
        e.preventDefault();
        this.go(this.current.parent);
      }
    });
  }

  // Opens at `start` (else the server's home folder); `onChoose(path)` gets the folder taken,
  // `also` ({label, onChoose}, optional) is the second way to take it.
  open({ start, title, action, onChoose, also = null }) {
    this.title.textContent = title;
    this.choose.textContent = action;
    this.onChoose = onChoose;
    this.also.hidden = !also;
    this.also.textContent = also?.label ?? '';
    this.onAlso = also?.onChoose ?? null;
    this.dialog.showModal();
    this.go(start || '').catch(() => this.go(''));
  }

  async go(path) {
    const generation = ++this.generation;
    this.error.hidden = true;
    let answer;
    try {
      answer = await this.api.folders(path);
    } catch (err) {
      if (generation !== this.generation) return;
      this.error.textContent = err.message;
      this.error.hidden = false;
      if (!this.current) throw err;
      return;
    }
    if (generation !== this.generation) return;
    this.current = answer;
    this.draw(answer);
  }

  draw(answer) {
    const sep = SeparatorOf(answer.path);
    // Breadcrumbs: the root, then each folder down to this one.
    const crumbs = [];
    const parts = answer.path.split(/[\\/]/).filter(Boolean);
    let acc = answer.path.startsWith('/') ? '/' : '';
    if (acc) crumbs.push({ label: '/', path: '/' });
    parts.forEach((part, i) => {
      acc = i === 0 && !acc ? part + sep : acc + (acc.endsWith(sep) ? '' : sep) + part;
      crumbs.push({ label: part, path: acc });
    });
    this.crumbs.replaceChildren(...crumbs.map((c, i) => {
      const last = i === crumbs.length - 1;
      const el = document.createElement(last ? 'span' : 'button');
      el.textContent = c.label;
      el.className = 'crumb';
      if (last) el.setAttribute('aria-current', 'location');
      else {
        el.type = 'button';
        el.addEventListener('click', () => this.go(c.path));
      }
      return el;
    }));
    this.up.disabled = !answer.parent;

    const items = answer.folders.map((f) => {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'folder';
      const name = document.createElement('span');
      name.className = 'folder-name';
      name.textContent = f.name;
      const count = document.createElement('span');
      count.className = 'folder-count';
      count.textContent = f.images === 1 ? '1 image' : `${f.images} images`;
      b.append(name, count);
      b.addEventListener('click', () => this.go(f.path));
      li.append(b);
      return li;
    });
    if (!items.length) {
      const li = document.createElement('li');
      li.className = 'folder-none';
      li.textContent = 'No sub-folders';
      items.push(li);
    }
    this.list.replaceChildren(...items);
    const first = this.list.querySelector('button');
    (first || this.choose).focus();
  }
}
