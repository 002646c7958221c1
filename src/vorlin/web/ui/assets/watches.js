// Watched folders: the server compresses every new picture that appears in one, with the option
// it was given. The page starts and stops watches and lists them (GET /watch); the pictures a
// watch registers reach the list through the library's own events. A server without watches
// answers GET /watch with 404: then nothing of this shows.

const $ = (id) => document.getElementById(id);

export class WatchPanel {
  // notify(text) says how an action went; formatName(value) is the format's name on screen.
  constructor(api, { notify, formatName }) {
    this.api = api;
    this.notify = notify;
    this.formatName = formatName;
    this.supported = false;
    this.watches = new Map();   // id -> {id, option, path}, in the order of their ids
    this.ended = new Set();     // ids that ended since the channel opened (a listing may lag)
    this.loading = false;       // a listing is on its way
    this.again = false;         // and may be out of date when it comes: asked anew then
    this.panel = $('watches');
    this.list = $('watch-list');
    this.notes = $('watch-notes');
  }

  // The channel is open (again): the server may be another one, whose ids mean other watches.
  reset() {
    this.ended.clear();
  }

  // Lists the watches anew. Those this page showed that are gone without an event (stopped by
  // another tab or by `vorlin`, or a server that restarted) are said to be gone.
  async load() {
    if (this.loading) {
      this.again = true;
      return;
    }
    this.loading = true;
    let answer = null;
    let error = null;
    try {
      answer = await this.api.watches();
    } catch (err) {
      error = err;
    }
    this.loading = false;
    if (this.again) {
      this.again = false;
      this.load();
      return;
    }
    if (error) {
      // No such route: a server without watches. Anything else leaves the list as it was.
      if (error.status === 404) this.setSupported(false);
      return;
    }
    this.setSupported(true);
    const listed = new Map();
    for (const w of answer.watches || []) if (!this.ended.has(w.id)) listed.set(w.id, w);
    for (const [id, w] of this.watches) {
      if (!listed.has(id) || listed.get(id).path !== w.path) this.addNote(`No longer watching ${w.path}.`);
    }
    this.watches = listed;
    this.draw();
  }

  setSupported(supported) {
    this.supported = supported;
    // Decided, either way (until this, nothing of watching shows).
    document.body.dataset.watch = supported ? 'on' : 'off';
    for (const el of document.querySelectorAll('.needs-watch')) el.hidden = !supported;
    if (!supported) {
      this.watches.clear();
      this.draw();
    }
  }

  // WATCH_QUEUED and WATCH_ENDED from the event channel.
  receive(message) {
    const p = message.payload || {};
    if (message.kind === 'WATCH_QUEUED') {
      // A watch this page does not know yet was started elsewhere.
      if (!this.watches.has(String(p.watch))) this.load();
    } else if (message.kind === 'WATCH_ENDED') {
      const id = String(p.id);
      this.ended.add(id);
      this.watches.delete(id);
      this.addNote(p.error ? `Stopped watching ${p.path}: ${p.error}.` : `Stopped watching ${p.path}.`);
      this.draw();
    }
  }

  // A listing asked for before a start or stop was answered may not hold it: asked again.
  listAgainIfAsked() {
    if (this.loading) this.again = true;
  }

  async watch(path, option) {
    const answer = await this.api.watch([path], option);
    this.listAgainIfAsked();
    for (const w of answer.watches || []) {
      this.ended.delete(w.id);
      this.watches.set(w.id, w);
    }
    this.watches = new Map([...this.watches].sort((a, b) => Number(a[0]) - Number(b[0])));
    this.draw();
    const watched = answer.watches?.[0]?.path ?? path;
    return `Watching ${watched}: every new picture in it is compressed as it arrives.`;
  }

  async stop(id) {
    const answer = await this.api.stopWatches([id]);
    this.listAgainIfAsked();
    const stopped = answer.watches || [];
    for (const w of stopped) {
      this.ended.add(w.id);
      this.watches.delete(w.id);
    }
    // The server had ended it already (its WATCH_ENDED says why).
    if (!stopped.length) this.watches.delete(id);
    this.draw();
    return stopped.length ? `Stopped watching ${stopped[0].path}.` : '';
  }

  // "into /out · WebP · keeping dates"
  describe(option = {}) {
    const parts = [option.outputDir ? `into ${option.outputDir}` : 'in place'];
    parts.push(this.formatName(option.format || ''));
    if (option.keepDates) parts.push('keeping dates');
    // The page never asks for it; another client may have.
    if (option.measure) parts.push('measuring quality');
    return parts.join(' · ');
  }

  draw() {
    // The button that had the focus goes; the focus stays in the list, or goes to the field.
    const focused = this.list.contains(document.activeElement)
      ? document.activeElement.closest('li')?.dataset.id : null;
    const ids = [...this.watches.keys()];
    const items = ids.map((id) => this.item(this.watches.get(id)));
    this.list.replaceChildren(...items);
    this.list.hidden = !items.length;
    this.panel.hidden = !this.supported || (!items.length && !this.notes.childElementCount);
    if (focused != null && !this.watches.has(focused)) {
      const next = items.find((li) => Number(li.dataset.id) > Number(focused)) || items.at(-1);
      (next ? next.querySelector('button') : $('add-path')).focus();
    } else if (focused != null) {
      this.list.querySelector(`li[data-id="${focused}"] button`)?.focus();
    }
  }

  item(w) {
    const li = document.createElement('li');
    li.className = 'watch';
    li.dataset.id = w.id;
    const text = document.createElement('span');
    text.className = 'watch-text';
    const path = document.createElement('span');
    path.className = 'watch-path';
    // Marks keep the path's slashes in order in the right-to-left box that cuts it at its start.
    path.textContent = `\u200E${w.path}\u200E`;
    path.title = w.path;
    const option = document.createElement('span');
    option.className = 'watch-option';
    option.textContent = this.describe(w.option);
    text.append(path, option);
    const stop = document.createElement('button');
    stop.type = 'button';
    stop.className = 'watch-stop';
    stop.textContent = 'Stop';
    stop.setAttribute('aria-label', `Stop watching ${w.path}`);
    stop.addEventListener('click', () => this.stopFromPage(w.id));
    const dot = document.createElement('span');
    dot.className = 'watch-dot';
    dot.setAttribute('aria-hidden', 'true');
    li.append(dot, text, stop);
    return li;
  }

  async stopFromPage(id) {
    try {
      this.notify(await this.stop(id));
    } catch (err) {
      this.notify(err.unreachable ? 'The server is not answering.' : err.message);
    }
  }

  // A note that stays until it is dismissed: a watch that ended is easy to miss otherwise.
  addNote(text) {
    const note = document.createElement('p');
    note.className = 'watch-note';
    const words = document.createElement('span');
    words.textContent = text;
    const dismiss = document.createElement('button');
    dismiss.type = 'button';
    dismiss.className = 'watch-dismiss';
    dismiss.textContent = '✕';
    dismiss.setAttribute('aria-label', 'Dismiss');
    dismiss.addEventListener('click', () => {
      const next = note.nextElementSibling || note.previousElementSibling;
      note.remove();
      if (next) next.querySelector('button').focus();
      else $('add-path').focus();
      this.draw();
    });
    note.append(words, dismiss);
    this.notes.append(note);
    this.panel.hidden = !this.supported;
  }
}
