// The server's HTTP interface. Every request carries the token in its Authorization header;
// only the event channel's handshake, which cannot send headers, has it in its query.

export class ApiError extends Error {
  // status 0: the server could not be reached at all.
  constructor(status, message) {
    super(message);
    this.status = status;
  }
  get unreachable() {
    return this.status === 0;
  }
}

// The error's text from an answer: {"error":...} when the server gave one.
async function ErrorOf(response) {
  let text = '';
  try {
    text = await response.text();
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed.error === 'string') text = parsed.error;
  } catch {
    // Not JSON: the text as it is.
  }
  return new ApiError(response.status, text || `${response.status} ${response.statusText}`);
}

export class Api {
  constructor(token) {
    this.token = token;
    // Told when a request fails for want of a server, so the page can say so at once.
    this.onUnreachable = () => {};
  }

  async request(method, path, { json, body, contentType, signal } = {}) {
    const headers = { Authorization: `Bearer ${this.token}` };
    if (json !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(json);
    } else if (contentType) {
      headers['Content-Type'] = contentType;
    }
    let response;
    try {
      response = await fetch(path, { method, headers, body, signal, cache: 'no-store' });
    } catch (err) {
      if (err.name === 'AbortError') throw err;
      this.onUnreachable();
      throw new ApiError(0, 'the server is not answering');
    }
    if (!response.ok) throw await ErrorOf(response);
    return response;
  }

  async json(method, path, payload) {
    const response = await this.request(method, path, payload === undefined ? {} : { json: payload });
    return response.json();
  }

  info() {
    return this.json('GET', '/info');
  }

  images() {
    return this.json('GET', '/images?detail=1');
  }

  include(paths) {
    return this.json('POST', '/include', { paths });
  }

  compress(ids, option) {
    return this.json('POST', '/compress', { ids, option });
  }

  restore(ids) {
    return this.json('POST', '/restore', { ids });
  }

  remove(ids) {
    return this.json('POST', '/remove', { ids });
  }

  watches() {
    return this.json('GET', '/watch');
  }

  watch(paths, option) {
    return this.json('POST', '/watch', { paths, option });
  }

  stopWatches(ids) {
    return this.json('POST', '/watch/stop', { ids });
  }

  folders(path) {
    return this.json('GET', path ? `/folders?path=${encodeURIComponent(path)}` : '/folders');
  }

  upload(session, file) {
    const query = `session=${encodeURIComponent(session)}&name=${encodeURIComponent(file.name)}`;
    return this.request('POST', `/upload?${query}`, {
      body: file,
      contentType: 'application/octet-stream',
    }).then((r) => r.json());
  }

  async download(ids) {
    const response = await this.request('POST', '/download', { json: { ids } });
    return response.blob();
  }

  // GET /image/:id/{original,compressed,thumbnail} as a Blob (its type is the content type).
  async imageBlob(id, type, signal) {
    const response = await this.request('GET', `/image/${encodeURIComponent(id)}/${type}`, { signal });
    return response.blob();
  }

  eventsUrl() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    return `${scheme}://${location.host}/ws?token=${encodeURIComponent(this.token)}&events=library,watch`;
  }
}
