// The compare view: the original and the result in one frame, the result to the right of a
// divider that mouse, touch and the arrow keys move. Both pictures lie on one stage inside one
// scrolling frame, so zooming and panning move them together; the divider stays where it is on
// screen and the result's clip follows the scroll.

import {
  FormatBytes, FormatExactBytes, FormatName, FormatOfContentType, FormatPercent, ResultFileName,
} from './format.js';
import { Status } from './store.js';

export class CompareView {
  constructor(api, dialog, { onDownload }) {
    this.api = api;
    this.dialog = dialog;
    this.onDownload = onDownload;
    this.frame = dialog.querySelector('#cmp-frame');
    this.stage = dialog.querySelector('#cmp-stage');
    this.view = dialog.querySelector('#cmp-view');
    this.original = dialog.querySelector('#cmp-original');
    this.result = dialog.querySelector('#cmp-result');
    this.divider = dialog.querySelector('#cmp-divider');
    this.labels = [...dialog.querySelectorAll('.cmp-label')];
    this.title = dialog.querySelector('#compare-title');
    this.originalText = dialog.querySelector('#cmp-original-text');
    this.resultText = dialog.querySelector('#cmp-result-text');
    this.note = dialog.querySelector('#cmp-note');
    this.downloadButton = dialog.querySelector('#compare-download');
    this.zoomButtons = [...dialog.querySelectorAll('[data-zoom]')];
    this.urls = [];
    this.rec = null;
    this.position = 0.5;   // the divider, as a fraction of the frame's width
    this.zoom = 'fit';
    this.size = { w: 0, h: 0 };
    this.generation = 0;

    dialog.querySelector('#compare-close').addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => {
      // Whatever is still loading for the image shown belongs to no view any more.
      ++this.generation;
      this.release();
    });
    this.downloadButton.addEventListener('click', () => this.rec && this.onDownload(this.rec));
    for (const b of this.zoomButtons) b.addEventListener('click', () => this.setZoom(b.dataset.zoom));
    dialog.addEventListener('keydown', (e) => this.onKey(e));
    this.frame.addEventListener('scroll', () => this.placeDivider(), { passive: true });
    new ResizeObserver(() => this.layout()).observe(this.frame);
    this.installPointer();
  }

  async open(rec) {
    const generation = ++this.generation;
    this.release();
    this.rec = rec;
    this.title.textContent = rec.name;
    this.position = 0.5;
    this.zoom = 'fit';
    this.markZoom();
    this.note.hidden = true;
    this.originalText.textContent = 'loading…';
    this.resultText.textContent = rec.status === Status.Compressed ? 'loading…' : 'none yet';
    this.downloadButton.disabled = rec.status !== Status.Compressed;
    this.dialog.classList.remove('single', 'ready');
    if (!this.dialog.open) this.dialog.showModal();

    const original = await this.load(rec.id, 'original', this.original, generation);
    if (generation !== this.generation) return;
    if (!original) {
      this.originalText.textContent = 'could not be loaded';
      return;
    }
    this.size = { w: this.original.naturalWidth, h: this.original.naturalHeight };
    this.originalText.textContent = `${FormatName(original.format)}, ${this.size.w} × ${this.size.h}, ` +
      `${FormatExactBytes(rec.originalSize)}`;

    let result = null;
    if (rec.status === Status.Compressed) {
      result = await this.load(rec.id, 'compressed', this.result, generation);
      if (generation !== this.generation) return;
    }
    if (result && result.decoded) {
      const saved = rec.originalSize > 0 ? (rec.originalSize - result.bytes) / rec.originalSize : 0;
      this.resultText.textContent = `${FormatName(result.format)}, ${FormatExactBytes(result.bytes)}` +
        ` (${FormatBytes(rec.originalSize - result.bytes)} saved, ${FormatPercent(saved)})`;
      this.dialog.classList.remove('single');
    } else {
      this.dialog.classList.add('single');
      if (result) {
        // Fetched but not shown: this browser has no decoder for the format (JPEG XL in most).
        this.resultText.textContent = `${FormatName(result.format)}, ${FormatExactBytes(result.bytes)}`;
        this.note.textContent = `This browser cannot show ${FormatName(result.format)} pictures, ` +
          'so only the original is shown.';
        this.note.hidden = false;
      } else if (rec.status === Status.Compressed) {
        this.resultText.textContent = 'could not be loaded';
      }
    }
    this.dialog.classList.add('ready');
    this.layout();
  }

  // Fetches one picture into `img`; what it is, its bytes, and whether this browser decodes it.
  // Decoded first on an image of its own, so `img` only ever gets a picture it can show, and
  // nothing is touched once the view has moved on (another image, or closed).
  async load(id, type, img, generation) {
    let blob;
    try {
      blob = await this.api.imageBlob(id, type);
    } catch {
      return null;
    }
    if (generation !== this.generation) return null;
    // The URL is this load's until it has settled; only then is it the view's to give back.
    const url = URL.createObjectURL(blob);
    const probe = new Image();
    probe.src = url;
    let decoded = true;
    try {
      await probe.decode();
    } catch {
      decoded = false;
    }
    if (generation === this.generation && decoded) {
      img.src = url;
      try {
        await img.decode();
      } catch {
        decoded = false;
      }
    }
    if (generation !== this.generation) {
      if (img.getAttribute('src') === url) img.removeAttribute('src');
      URL.revokeObjectURL(url);
      return null;
    }
    this.urls.push(url);
    if (!decoded) img.removeAttribute('src');
    return { format: FormatOfContentType(blob.type), bytes: blob.size, decoded };
  }

  // Every settled picture let go: no image refers to its URL any more, then the URLs are given
  // back (a load still in flight gives back its own when it settles).
  release() {
    for (const img of [this.original, this.result]) img.removeAttribute('src');
    for (const url of this.urls) URL.revokeObjectURL(url);
    this.urls = [];
  }

  close() {
    if (this.dialog.open) this.dialog.close();
  }

  setZoom(zoom) {
    // Keep the point under the frame's centre where it is.
    const f = this.frame;
    const cx = (f.scrollLeft + f.clientWidth / 2) / Math.max(1, this.stage.offsetWidth);
    const cy = (f.scrollTop + f.clientHeight / 2) / Math.max(1, this.stage.offsetHeight);
    this.zoom = zoom;
    this.markZoom();
    this.layout();
    f.scrollLeft = cx * this.stage.offsetWidth - f.clientWidth / 2;
    f.scrollTop = cy * this.stage.offsetHeight - f.clientHeight / 2;
    this.placeDivider();
  }

  markZoom() {
    for (const b of this.zoomButtons) b.setAttribute('aria-checked', String(b.dataset.zoom === this.zoom));
    this.frame.classList.toggle('zoomed', this.zoom !== 'fit');
  }

  scale() {
    const { w, h } = this.size;
    if (!w || !h) return 1;
    if (this.zoom === 'fit') {
      return Math.min(this.frame.clientWidth / w, this.frame.clientHeight / h);
    }
    return Number(this.zoom);  // one picture pixel to one CSS pixel at 100 %
  }

  layout() {
    if (!this.size.w) return;
    const s = this.scale();
    this.stage.style.width = `${Math.max(1, Math.round(this.size.w * s))}px`;
    this.stage.style.height = `${Math.max(1, Math.round(this.size.h * s))}px`;
    this.placeDivider();
  }

  // The divider on screen and the result's clip on the stage.
  placeDivider() {
    const f = this.frame;
    const x = this.position * f.clientWidth;
    this.divider.style.left = `${f.offsetLeft + x}px`;
    this.divider.style.top = `${f.offsetTop}px`;
    this.divider.style.height = `${f.clientHeight}px`;
    for (const label of this.labels) label.style.left = `${f.offsetLeft + x}px`;
    const onStage = f.scrollLeft + x - this.stage.offsetLeft;
    const clip = Math.min(Math.max(onStage, 0), this.stage.offsetWidth);
    this.result.style.clipPath = `inset(0 0 0 ${clip}px)`;
    const percent = Math.round(this.position * 100);
    this.divider.setAttribute('aria-valuenow', String(percent));
    this.divider.setAttribute('aria-valuetext', `${percent} % original, ${100 - percent} % result`);
  }

  setPosition(fraction) {
    this.position = Math.min(1, Math.max(0, fraction));
    this.placeDivider();
  }

  installPointer() {
    let drag = null;  // {mode: 'divider'|'pan', ...}
    const fractionAt = (clientX) => {
      const r = this.frame.getBoundingClientRect();
      return (clientX - r.left) / Math.max(1, this.frame.clientWidth);
    };
    const overflows = () =>
      this.frame.scrollWidth > this.frame.clientWidth + 1 ||
      this.frame.scrollHeight > this.frame.clientHeight + 1;

    this.divider.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      this.divider.setPointerCapture(e.pointerId);
      this.divider.focus();
      drag = { mode: 'divider', target: this.divider };
    });
    this.frame.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      this.frame.setPointerCapture(e.pointerId);
      if (overflows()) {
        drag = { mode: 'pan', x: e.clientX, y: e.clientY, left: this.frame.scrollLeft, top: this.frame.scrollTop };
        this.frame.classList.add('panning');
      } else {
        drag = { mode: 'divider' };
        this.setPosition(fractionAt(e.clientX));
      }
    });
    const move = (e) => {
      if (!drag) return;
      if (drag.mode === 'divider') this.setPosition(fractionAt(e.clientX));
      else {
        this.frame.scrollLeft = drag.left - (e.clientX - drag.x);
        this.frame.scrollTop = drag.top - (e.clientY - drag.y);
      }
    };
    const end = () => {
      drag = null;
      this.frame.classList.remove('panning');
    };
    for (const el of [this.divider, this.frame]) {
      el.addEventListener('pointermove', move);
      el.addEventListener('pointerup', end);
      el.addEventListener('pointercancel', end);
    }
  }

  onKey(e) {
    if (e.target === this.divider) {
      const step = e.shiftKey ? 0.1 : 0.02;
      const moves = {
        ArrowLeft: -step, ArrowDown: -step, ArrowRight: step, ArrowUp: step,
      };
      if (e.key in moves) {
        e.preventDefault();
        this.setPosition(this.position + moves[e.key]);
      } else if (e.key === 'Home' || e.key === 'End') {
        e.preventDefault();
        this.setPosition(e.key === 'Home' ? 0 : 1);
      }
      return;
    }
    if (e.target.tagName === 'BUTTON') return;
    // Zoom keys anywhere else in the view: 0 fits, 1 and 2 are 100 % and 200 %.
    const zooms = { 0: 'fit', 1: '1', 2: '2' };
    if (e.key in zooms && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      this.setZoom(zooms[e.key]);
    }
  }

  // The file name a download of this result gets.
  static ResultName(rec, blob) {
    return ResultFileName(rec.name, FormatOfContentType(blob.type) || rec.format);
  }
}
