// The event channel: one WebSocket with the library's events, opened again after the server
// went away. Messages are only collected here; the page applies them once per frame.

const kRetryMs = [500, 1000, 2000, 3000, 5000];

export class EventChannel {
  // onOpen() when connected (again), onMessage(message) for each event, onLost() once when a
  // connection that was open is gone.
  constructor(url, { onOpen, onMessage, onLost }) {
    this.url = url;
    this.onOpen = onOpen;
    this.onMessage = onMessage;
    this.onLost = onLost;
    this.socket = null;
    this.attempt = 0;
    this.timer = 0;
    this.closed = false;
    this.lost = false;
  }

  open() {
    if (this.closed) return;
    const socket = new WebSocket(this.url);
    this.socket = socket;
    socket.onopen = () => {
      this.attempt = 0;
      this.lost = false;
      this.onOpen();
    };
    socket.onmessage = (e) => {
      let message;
      try {
        message = JSON.parse(e.data);
      } catch {
        return;  // not one of ours
      }
      this.onMessage(message);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      if (this.closed) return;
      if (!this.lost) {
        this.lost = true;
        this.onLost();
      }
      const delay = kRetryMs[Math.min(this.attempt, kRetryMs.length - 1)];
      ++this.attempt;
      this.timer = setTimeout(() => this.open(), delay);
    };
  }

  // The page learnt by other means (a failed request) that the server is gone.
  suspect() {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) return;
    if (!this.lost) {
      this.lost = true;
      this.onLost();
    }
  }

  close() {
    this.closed = true;
    clearTimeout(this.timer);
    this.socket?.close();
  }
}
