// Reads the capture time that the agent paints along the top-left edge of
// every picture: a band of square cells, 80 across the picture's width.
// Cell 0 is white and cell 1 black (the reference levels), cells 2..49 hold
// the 48 low bits of the Unix time in milliseconds and cells 50..57 a CRC-8
// of those six bytes, most significant bit first, white = 1.

export const kStampCells = 80;
const kValueBits = 48;
const kCrcBits = 8;
const kFirstValueCell = 2;
const kFirstCrcCell = kFirstValueCell + kValueBits;
// The references must differ this much in luma, or the band is not a stamp.
const kMinContrast = 64;

// CRC-8, polynomial 0x07, initial value 0, no reflection, no final xor.
export function crc8(bytes) {
  let crc = 0;
  for (const b of bytes) {
    crc ^= b;
    for (let i = 0; i < 8; i++) crc = crc & 0x80 ? ((crc << 1) ^ 0x07) & 0xff : (crc << 1) & 0xff;
  }
  return crc;
}

// The six big-endian bytes of a 48-bit value.
export function stampBytes(value) {
  const out = new Uint8Array(6);
  let v = value;
  for (let i = 5; i >= 0; i--) {
    out[i] = v % 256;
    v = Math.floor(v / 256);
  }
  return out;
}

// Cell i of a picture of width w: [x0, x1) across, [0, y1) down.
export function stampCell(i, w) {
  return { x0: Math.round((i * w) / kStampCells), x1: Math.round(((i + 1) * w) / kStampCells), y1: Math.round(w / kStampCells) };
}

// The height of the band for a picture of width w, the rows a reader needs.
export const stampRows = w => Math.max(1, Math.round(w / kStampCells));

// Mean luma of a few pixels around the middle of cell i.
function cellLuma(data, width, height, i) {
  const { x0, x1, y1 } = stampCell(i, width);
  const cx = Math.floor((x0 + x1 - 1) / 2);
  const cy = Math.floor((y1 - 1) / 2);
  // Stay away from the cell's edges, where JPEG blurs into the neighbours.
  const rx = Math.max(0, Math.floor((x1 - x0) / 4));
  const ry = Math.max(0, Math.floor(y1 / 4));
  let sum = 0, n = 0;
  for (let y = Math.max(0, cy - ry); y <= Math.min(height - 1, cy + ry); y++) {
    for (let x = Math.max(0, cx - rx); x <= Math.min(width - 1, cx + rx); x++) {
      const p = (y * width + x) * 4;
      sum += 0.299 * data[p] + 0.587 * data[p + 1] + 0.114 * data[p + 2];
      n++;
    }
  }
  return n ? sum / n : 0;
}

// The stamped time (ms since the epoch, low 48 bits) of RGBA pixels
// (width x height, rows packed; at least the band's rows), or null when the
// picture carries no readable stamp.
export function readStamp(data, width, height) {
  if (width < kStampCells || height < 1 || data.length < width * height * 4) return null;
  const white = cellLuma(data, width, height, 0);
  const black = cellLuma(data, width, height, 1);
  if (white - black < kMinContrast) return null;
  const mid = (white + black) / 2;
  const bit = i => (cellLuma(data, width, height, i) > mid ? 1 : 0);
  let value = 0;
  for (let i = 0; i < kValueBits; i++) value = value * 2 + bit(kFirstValueCell + i);
  let crc = 0;
  for (let i = 0; i < kCrcBits; i++) crc = (crc << 1) | bit(kFirstCrcCell + i);
  return crc === crc8(stampBytes(value)) ? value : null;
}

// The low 48 bits of a Unix time in milliseconds, as the agent stamps it.
export const stampOf = ms => ms % 2 ** kValueBits;

// Paints a stamp into RGBA pixels, as the agent does; for tests and the bench.
export function paintStamp(data, width, value) {
  const bytes = stampBytes(value);
  const bits = [1, 0];
  for (let i = kValueBits - 1; i >= 0; i--) bits.push(Math.floor(value / 2 ** i) % 2);
  const crc = crc8(bytes);
  for (let i = kCrcBits - 1; i >= 0; i--) bits.push((crc >> i) & 1);
  bits.forEach((b, i) => {
    const { x0, x1, y1 } = stampCell(i, width);
    for (let y = 0; y < y1; y++) {
      for (let x = x0; x < x1; x++) {
        const p = (y * width + x) * 4;
        data[p] = data[p + 1] = data[p + 2] = b ? 255 : 0;
        data[p + 3] = 255;
      }
    }
  });
}
