// How numbers, sizes and paths are shown.

const kUnits = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

// 1536 -> "1.5 KiB"; whole bytes below 1 KiB.
export function FormatBytes(bytes) {
  if (bytes == null || !Number.isFinite(bytes)) return '–';
  let value = Math.abs(bytes);
  let unit = 0;
  while (value >= 1024 && unit < kUnits.length - 1) {
    value /= 1024;
    ++unit;
  }
  const text = unit === 0 ? String(value) : value.toFixed(value < 10 ? 2 : value < 100 ? 1 : 0);
  return `${bytes < 0 ? '−' : ''}${text} ${kUnits[unit]}`;
}

// 141692 -> "141,692 bytes". Grouped by hand: an Intl formatter costs a tenth of a second to
// make, on the way to the first rows.
export function FormatExactBytes(bytes) {
  return `${String(Math.trunc(bytes)).replace(/\B(?=(\d{3})+(?!\d))/g, ',')} bytes`;
}

// A fraction 0..1 -> "38.5 %".
export function FormatPercent(fraction) {
  if (!Number.isFinite(fraction)) return '–';
  return `${(fraction * 100).toFixed(1)} %`;
}

// A butteraugli distance -> "0.83", as the server rounds it.
export function FormatDistance(distance) {
  return Number(distance).toFixed(2);
}

// Milliseconds -> "m:ss" or "h:mm:ss".
export function FormatDuration(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

// The server may run on Windows: a path's separator is whichever it uses.
export function SeparatorOf(path) {
  return path.includes('\\') && !path.startsWith('/') ? '\\' : '/';
}

// "/a/b/c.png" -> { folder: "/a/b", name: "c.png" }
export function SplitPath(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  if (cut < 0) return { folder: '', name: path };
  return { folder: cut === 0 ? path.slice(0, 1) : path.slice(0, cut), name: path.slice(cut + 1) };
}

// What the server's content types and format names are called on screen.
const kFormatNames = {
  png: 'PNG', jpeg: 'JPEG', gif: 'GIF', webp: 'WebP', avif: 'AVIF', jxl: 'JPEG XL',
};
const kTypeFormats = {
  'image/png': 'png', 'image/jpeg': 'jpeg', 'image/gif': 'gif', 'image/webp': 'webp',
  'image/avif': 'avif', 'image/jxl': 'jxl',
};
const kFormatSuffixes = { png: '.png', jpeg: '.jpg', gif: '.gif', webp: '.webp', avif: '.avif', jxl: '.jxl' };

export function FormatOfContentType(type) {
  return kTypeFormats[(type || '').split(';')[0].trim().toLowerCase()] || null;
}

export function FormatName(format) {
  return kFormatNames[format] || (format ? format.toUpperCase() : 'unknown format');
}

// The name a downloaded result gets: the original's, with the conversion's suffix when the
// result is of another format (a.png -> a.png.webp), as the server names it on disk.
export function ResultFileName(originalName, resultFormat) {
  const suffix = kFormatSuffixes[resultFormat];
  if (!suffix || resultFormat === 'png' || resultFormat === 'jpeg' || resultFormat === 'gif') {
    return originalName;
  }
  return originalName.toLowerCase().endsWith(suffix) ? originalName : originalName + suffix;
}
