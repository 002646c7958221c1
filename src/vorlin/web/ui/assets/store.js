// The images the server has registered, their states, and the totals over them. Totals are kept
// as each image changes (its old share taken out, its new one put in), so an event costs the same
// with ten images as with ten thousand. What changed is remembered until the next frame draws it.

import { SplitPath } from './format.js';

export const Status = Object.freeze({
  New: 'new',
  Waiting: 'waiting',
  Working: 'working',
  Compressed: 'compressed',
  Kept: 'kept',
  Failed: 'failed',
});

const kStatuses = Object.values(Status);

// The event channel's codes, and what they mean to a person.
export const kLargerCode = 'COMPRESS_LARGER';
const kReasons = {
  COMPRESS_LARGER: 'no smaller result; the original is kept',
  COMPRESS_FAILED: 'the optimiser could not compress it',
  COMPRESS_FILE_FAILED: 'the result could not be read back',
};

// A tool's own failure as a listing tells it ("exit status 25", "signal: killed"): said as the
// event channel's code is, with the tool's words after it.
const kToolFailure = /^(exit status -?\d+|signal: )/;

export function ExplainError(status, error) {
  if (status === Status.Kept && (!error || error === kLargerCode)) return kReasons.COMPRESS_LARGER;
  if (!error) return status === Status.Failed ? kReasons.COMPRESS_FAILED : '';
  if (status === Status.Failed && kToolFailure.test(error)) {
    return `${kReasons.COMPRESS_FAILED} (${error})`;
  }
  return kReasons[error] || error;
}

function MakeRecord(file) {
  const { folder, name } = SplitPath(file.path);
  return {
    id: String(file.id),
    path: file.path,
    name,
    folder,
    nameKey: name.toLowerCase(),
    originalSize: Number(file.originalSize) || 0,
    compressedSize: file.compressedSize == null ? null : Number(file.compressedSize),
    status: file.status || (file.compressedSize == null ? Status.New : Status.Compressed),
    error: file.error || '',
    format: file.format || null,
    // The result's butteraugli distance from its original, when it was measured (or searched for).
    distance: file.distance == null ? null : Number(file.distance),
    version: 0,  // bumped on every change, so a drawn row knows when it is stale
  };
}

// How far along an image is; a replayed event must not move it backwards.
const kRank = {
  new: 0, waiting: 1, working: 2, compressed: 3, kept: 3, failed: 3,
};

export class Store {
  constructor() {
    this.records = new Map();
    this.counts = Object.fromEntries(kStatuses.map((s) => [s, 0]));
    this.doneBefore = 0;  // original bytes of compressed and kept images
    this.doneAfter = 0;   // their bytes now
    this.active = 0;      // waiting + working
    this.runStart = null;
    this.runEnd = null;
    this.clearDirty();
  }

  clearDirty() {
    this.changed = new Set();    // ids whose row must be drawn again
    this.membership = false;     // images came or went
    this.replaced = false;       // everything came anew (a listing)
    this.added = [];             // ids that came
    this.removed = false;        // some went
    this.statuses = false;       // an image's status changed (a filter may show it or not now)
    this.order = false;          // a result's size changed (the order by saving may change)
  }

  get total() {
    return this.records.size;
  }

  get done() {
    return this.counts.compressed + this.counts.kept + this.counts.failed;
  }

  get saved() {
    return this.doneBefore - this.doneAfter;
  }

  account(rec, sign) {
    this.counts[rec.status] += sign;
    if (rec.status === Status.Compressed && rec.compressedSize != null) {
      this.doneBefore += sign * rec.originalSize;
      this.doneAfter += sign * rec.compressedSize;
    } else if (rec.status === Status.Kept) {
      this.doneBefore += sign * rec.originalSize;
      this.doneAfter += sign * rec.originalSize;
    }
    if (rec.status === Status.Waiting || rec.status === Status.Working) this.active += sign;
  }

  // The run's clock: it starts when the first image is queued and stops when none is left.
  noteActivity(wasActive, now) {
    if (!wasActive && this.active > 0) {
      this.runStart = now;
      this.runEnd = null;
    } else if (wasActive && this.active === 0 && this.runStart != null) {
      this.runEnd = now;
    }
  }

  // Replaces everything with the server's listing (GET /images?detail=1).
  reset(files, now = performance.now()) {
    this.records.clear();
    for (const s of kStatuses) this.counts[s] = 0;
    this.doneBefore = this.doneAfter = this.active = 0;
    for (const file of files) {
      const rec = MakeRecord(file);
      this.records.set(rec.id, rec);
      this.account(rec, +1);
    }
    this.runStart = this.active > 0 ? now : null;
    this.runEnd = null;
    this.membership = this.order = this.replaced = true;
  }

  add(files) {
    let added = 0;
    for (const file of files) {
      const id = String(file.id);
      if (this.records.has(id)) continue;
      const rec = MakeRecord(file);
      this.records.set(id, rec);
      this.account(rec, +1);
      this.added.push(id);
      ++added;
    }
    if (added) this.membership = this.order = true;
    return added;
  }

  remove(ids) {
    const wasActive = this.active > 0;
    for (const id of ids) {
      const rec = this.records.get(String(id));
      if (!rec) continue;
      this.account(rec, -1);
      this.records.delete(rec.id);
      this.membership = this.removed = true;
    }
    this.noteActivity(wasActive, performance.now());
  }

  // Changes one image; `changes` holds the fields that change.
  update(id, changes, { replay = false } = {}) {
    const rec = this.records.get(String(id));
    if (!rec) return;
    if (replay && changes.status && kRank[changes.status] < kRank[rec.status]) return;
    const wasActive = this.active > 0;
    const before = rec.status;
    const beforeSize = rec.compressedSize;
    this.account(rec, -1);
    Object.assign(rec, changes);
    ++rec.version;
    this.account(rec, +1);
    this.changed.add(rec.id);
    if (before !== rec.status) this.statuses = true;
    if (beforeSize !== rec.compressedSize) this.order = true;
    this.noteActivity(wasActive, performance.now());
  }

  // One message of the event channel. `replay`: it arrived while the listing was on its way,
  // so the listing may already hold what it says.
  apply(message, replay = false) {
    const p = message.payload || {};
    const opts = { replay };
    switch (message.kind) {
      case 'COMPRESS_QUEUED':
        for (const id of p.ids || []) {
          // A compressed image is not compressed again: the server answers it with a failure
          // and leaves it as it is.
          const rec = this.records.get(String(id));
          if (rec && rec.status !== Status.Compressed && rec.status !== Status.Working) {
            this.update(id, { status: Status.Waiting, error: '' }, opts);
          }
        }
        break;
      case 'COMPRESS_START': {
        const rec = this.records.get(String(p.id));
        if (rec && rec.status !== Status.Compressed) {
          this.update(p.id, { status: Status.Working, error: '' }, opts);
        }
        break;
      }
      case 'COMPRESS_SUCCESS':
        this.update(p.id, {
          status: Status.Compressed,
          compressedSize: Number(p.compressed_size),
          distance: p.distance == null ? null : Number(p.distance),
          error: '',
        }, opts);
        break;
      case 'COMPRESS_FAILED': {
        const rec = this.records.get(String(p.id));
        if (!rec) break;
        if (rec.status === Status.Compressed && rec.compressedSize != null) break;
        if (p.error === kLargerCode) {
          this.update(p.id, { status: Status.Kept, error: p.error, compressedSize: null, distance: null }, opts);
        } else {
          this.update(p.id, {
            status: Status.Failed, error: p.error || '', compressedSize: null, distance: null,
          }, opts);
        }
        break;
      }
      case 'IMAGES_ADDED':
        this.add(p.files || []);
        break;
      case 'IMAGES_REMOVED':
        this.remove(p.ids || []);
        break;
      case 'IMAGES_RESTORED':
        for (const id of p.ids || []) {
          this.update(id, {
            status: Status.New, compressedSize: null, error: '', format: null, distance: null,
          });
        }
        break;
      default:
        break;
    }
  }
}

// Which images a filter shows.
export const kFilters = {
  all: () => true,
  failed: (rec) => rec.status === Status.Failed,
  kept: (rec) => rec.status === Status.Kept,
};

export function Saving(rec) {
  if (rec.compressedSize == null || rec.originalSize === 0) return -1;
  return (rec.originalSize - rec.compressedSize) / rec.originalSize;
}

function ByName(a, b) {
  if (a.nameKey !== b.nameKey) return a.nameKey < b.nameKey ? -1 : 1;
  return a.path < b.path ? -1 : a.path > b.path ? 1 : 0;
}

const kSorts = {
  name: ByName,
  size: (a, b) => a.originalSize - b.originalSize || ByName(a, b),
  saving: (a, b) => Saving(a) - Saving(b) || ByName(a, b),
};

export function Comparator(sort, descending) {
  const compare = kSorts[sort] || kSorts.name;
  return descending ? (a, b) => compare(b, a) : compare;
}

// The ids in view, in order, for a filter and a sort.
export function ViewOf(store, filter, sort, descending) {
  const keep = kFilters[filter] || kFilters.all;
  const rows = [];
  for (const rec of store.records.values()) if (keep(rec)) rows.push(rec);
  rows.sort(Comparator(sort, descending));
  return rows.map((r) => r.id);
}

// `view` (ids in order) with the images `ids` put in their places: a binary search each, so a
// few new images cost no sort of ten thousand.
export function InsertIntoView(store, view, ids, filter, sort, descending) {
  const keep = kFilters[filter] || kFilters.all;
  const compare = Comparator(sort, descending);
  for (const id of ids) {
    const rec = store.records.get(id);
    if (!rec || !keep(rec)) continue;
    let lo = 0;
    let hi = view.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (compare(store.records.get(view[mid]), rec) <= 0) lo = mid + 1;
      else hi = mid;
    }
    view.splice(lo, 0, id);
  }
  return view;
}
