// Thumbnails of the rows in view. Each is fetched with the token in its header and shown through
// an object URL; a row that leaves the view gives its URL back (and its fetch is abandoned), so
// scrolling through ten thousand images holds only a screenful of them.

const kParallel = 4;

export class Thumbnails {
  constructor(api, onReady, onRevoke) {
    this.api = api;
    this.onReady = onReady;   // (id, url) when a thumbnail arrives
    this.onRevoke = onRevoke; // (url) just before a URL is given back: nothing may show it after
    this.urls = new Map();    // id -> object URL
    this.loading = new Map(); // id -> AbortController
    this.queue = [];          // ids wanted, in the order they were seen
    this.wanted = new Set();
  }

  url(id) {
    return this.urls.get(id) || null;
  }

  // The ids now in view; everything else is let go.
  want(ids) {
    this.wanted = new Set(ids);
    for (const [id, url] of this.urls) {
      if (!this.wanted.has(id)) this.revoke(id, url);
    }
    for (const [id, controller] of this.loading) {
      if (!this.wanted.has(id)) controller.abort();
    }
    this.queue = ids.filter((id) => !this.urls.has(id) && !this.loading.has(id));
    this.pump();
  }

  // An image's picture changed (restored, removed): fetch it again when next in view.
  forget(id) {
    const url = this.urls.get(id);
    if (url) this.revoke(id, url);
    this.loading.get(id)?.abort();
  }

  revoke(id, url) {
    this.onRevoke(url);
    URL.revokeObjectURL(url);
    this.urls.delete(id);
  }

  pump() {
    while (this.loading.size < kParallel && this.queue.length) {
      const id = this.queue.shift();
      if (!this.wanted.has(id) || this.urls.has(id) || this.loading.has(id)) continue;
      const controller = new AbortController();
      this.loading.set(id, controller);
      this.api.imageBlob(id, 'thumbnail', controller.signal)
        .then((blob) => {
          if (controller.signal.aborted || !this.wanted.has(id)) return;
          const url = URL.createObjectURL(blob);
          this.urls.set(id, url);
          this.onReady(id, url);
        })
        .catch(() => {
          // No thumbnail (removed meanwhile, unreadable, aborted): the row keeps its placeholder.
        })
        .finally(() => {
          if (this.loading.get(id) === controller) this.loading.delete(id);
          this.pump();
        });
    }
  }

  clear() {
    this.want([]);
  }
}
