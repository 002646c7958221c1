// A list that draws only the rows in view: a spacer as tall as every row together gives the
// scroll bar its range, and a small pool of row elements is moved to where the view is. Rows
// have one height, read from the style sheet (--row-height), so a row's place is its index
// times that height, and ten thousand rows cost what forty do.

const kOverscan = 6;  // rows drawn above and below the view, so a fast scroll shows no gap

export class VirtualList {
  // makeRow() -> element; fillRow(element, index) draws the index'th row into it;
  // onDrawn(indices) is told which rows are on screen after each draw.
  constructor(viewport, spacer, { makeRow, fillRow, onDrawn }) {
    this.viewport = viewport;
    this.spacer = spacer;
    this.makeRow = makeRow;
    this.fillRow = fillRow;
    this.onDrawn = onDrawn || (() => {});
    this.count = 0;
    this.rowHeight = 0;
    this.pool = [];          // elements in use, by position in the window
    this.spare = [];
    this.first = 0;
    this.framePending = false;
    this.forceAll = false;
    viewport.addEventListener('scroll', () => this.schedule(), { passive: true });
    new ResizeObserver(() => {
      this.measure();
      this.schedule(true);
    }).observe(viewport);
    this.measure();
  }

  measure() {
    const value = getComputedStyle(this.viewport).getPropertyValue('--row-height');
    const height = parseFloat(value) || 56;
    if (height !== this.rowHeight) {
      this.rowHeight = height;
      this.spacer.style.height = `${this.count * height}px`;
      this.forceAll = true;
    }
  }

  setCount(count) {
    if (count === this.count) return;
    this.count = count;
    this.spacer.style.height = `${count * this.rowHeight}px`;
  }

  // Draws on the next frame; `all` draws every visible row again even if it looks unchanged.
  schedule(all = false) {
    if (all) this.forceAll = true;
    if (this.framePending) return;
    this.framePending = true;
    requestAnimationFrame(() => {
      this.framePending = false;
      this.draw();
    });
  }

  // The rows [first, last) that the view shows, with the overscan.
  range() {
    const h = this.rowHeight;
    const top = this.viewport.scrollTop;
    const height = this.viewport.clientHeight || h * 10;
    const first = Math.max(0, Math.floor(top / h) - kOverscan);
    const last = Math.min(this.count, Math.ceil((top + height) / h) + kOverscan);
    return [first, Math.max(first, last)];
  }

  draw() {
    const [first, last] = this.range();
    const want = last - first;
    while (this.pool.length < want) {
      const el = this.spare.pop() || this.makeRow();
      this.spacer.appendChild(el);
      this.pool.push(el);
    }
    while (this.pool.length > want) {
      const el = this.pool.pop();
      el.remove();
      el.dataset.index = '';
      this.spare.push(el);
    }
    const force = this.forceAll;
    this.forceAll = false;
    this.first = first;
    const shown = [];
    for (let i = 0; i < want; ++i) {
      const index = first + i;
      const el = this.pool[i];
      const moved = el.dataset.index !== String(index);
      if (moved || force) {
        el.dataset.index = String(index);
        el.style.transform = `translateY(${index * this.rowHeight}px)`;
      }
      this.fillRow(el, index, force || moved);
      shown.push(index);
    }
    this.onDrawn(shown);
  }

  // Every row element, those drawn and those put aside.
  elements() {
    return [...this.pool, ...this.spare];
  }

  // The element that shows row `index`, if it is drawn.
  elementAt(index) {
    const i = index - this.first;
    return i >= 0 && i < this.pool.length ? this.pool[i] : null;
  }

  indexOfElement(el) {
    const row = el.closest('[data-index]');
    if (!row || row.dataset.index === '') return -1;
    return Number(row.dataset.index);
  }

  // Scrolls just enough for row `index` to be in full view.
  reveal(index) {
    const h = this.rowHeight;
    const top = index * h;
    const view = this.viewport;
    if (top < view.scrollTop) view.scrollTop = top;
    else if (top + h > view.scrollTop + view.clientHeight) view.scrollTop = top + h - view.clientHeight;
  }

  rowsPerPage() {
    return Math.max(1, Math.floor(this.viewport.clientHeight / this.rowHeight) - 1);
  }
}
