// The picture timestamp reader against pictures generated here: a busy scene
// with the stamp painted over it, noise like a JPEG's, and scaled copies.
import test from 'node:test';
import assert from 'node:assert/strict';
import { crc8, paintStamp, readStamp, stampBytes, stampOf, stampRows } from '../../viewer/stamp.js';

// A deterministic, busy picture: stripes and a gradient, so no cell of the
// band is empty by luck.
function scene(w, h, seed = 7) {
  const data = new Uint8ClampedArray(w * h * 4);
  let s = seed;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const p = (y * w + x) * 4;
      s = (s * 1103515245 + 12345) & 0x7fffffff;
      data[p] = (x * 7 + y) & 255;
      data[p + 1] = ((x >> 3) & 1) * 200 + (s & 31);
      data[p + 2] = (y * 3) & 255;
      data[p + 3] = 255;
    }
  }
  return data;
}

function noisy(data, amount, seed = 3) {
  const out = new Uint8ClampedArray(data);
  let s = seed;
  for (let i = 0; i < out.length; i++) {
    if (i % 4 === 3) continue;
    s = (s * 1103515245 + 12345) & 0x7fffffff;
    out[i] = out[i] + ((s % (2 * amount + 1)) - amount);
  }
  return out;
}

// Mean of each f x f block's corners, like the agent's downscaler.
function downscale(data, w, h, f) {
  const dw = Math.trunc(w * f), dh = Math.trunc(h * f);
  const out = new Uint8ClampedArray(dw * dh * 4);
  const rx = w / dw, ry = h / dh;
  for (let y = 0; y < dh; y++) {
    const sy = Math.trunc(y * ry), sy1 = Math.min(sy + 1, h - 1);
    for (let x = 0; x < dw; x++) {
      const sx = Math.trunc(x * rx), sx1 = Math.min(sx + 1, w - 1);
      for (let c = 0; c < 3; c++) {
        const at = (xx, yy) => data[(yy * w + xx) * 4 + c];
        out[(y * dw + x) * 4 + c] = (at(sx, sy) + at(sx1, sy) + at(sx, sy1) + at(sx1, sy1) + 2) >> 2;
      }
      out[(y * dw + x) * 4 + 3] = 255;
    }
  }
  return { data: out, w: dw, h: dh };
}

const now = stampOf(Date.UTC(2026, 11, 15, 16, 30, 0, 123));

test('crc8 gives the check value of its parameters for "123456789"', () => {
  assert.equal(crc8(new TextEncoder().encode('123456789')), 0xf4);
  assert.equal(crc8([]), 0);
});

test('the six bytes are big-endian', () => {
  assert.deepEqual([...stampBytes(0x0102030405a6)], [1, 2, 3, 4, 5, 0xa6]);
});

test('reads the stamp at every width, whole cells or not', () => {
  for (const [w, h] of [[1280, 720], [1024, 768], [1920, 1080], [333, 200], [80, 1], [81, 2]]) {
    for (const value of [now, 0, 2 ** 48 - 1, 0xaaaaaaaaaaaa]) {
      const data = scene(w, h);
      paintStamp(data, w, value);
      assert.equal(readStamp(data, w, h), value, `${w}x${h} value ${value}`);
    }
  }
});

test('reads it through noise and the downscaler', () => {
  const w = 1280, h = 720;
  const data = scene(w, h);
  paintStamp(data, w, now);
  assert.equal(readStamp(noisy(data, 40), w, h), now, 'noise');
  for (const f of [0.8, 0.5, 0.25]) {
    const small = downscale(data, w, h, f);
    assert.equal(readStamp(noisy(small.data, 20), small.w, small.h), now, `scale ${f}`);
  }
});

test('needs only the band\'s rows', () => {
  const w = 1920, h = 1080;
  const data = scene(w, h);
  paintStamp(data, w, now);
  const rows = stampRows(w);
  assert.equal(readStamp(data.subarray(0, w * rows * 4), w, rows), now);
});

test('gives nothing for a picture without a good stamp', () => {
  const w = 640, h = 360;
  const cases = {
    'no stamp': () => scene(w, h),
    'grey band': () => new Uint8ClampedArray(w * h * 4).fill(128),
    'one value bit flipped': () => {
      const d = scene(w, h);
      paintStamp(d, w, now);
      // Cell 20 is a value bit; paint it the other way.
      const x = Math.round((20.5 * w) / 80);
      const p = (2 * w + x) * 4;
      const v = d[p] > 127 ? 0 : 255;
      for (let y = 0; y < 8; y++) for (let xx = x - 3; xx <= x + 3; xx++) d.fill(v, (y * w + xx) * 4, (y * w + xx) * 4 + 3);
      return d;
    },
    'references swapped': () => {
      const d = scene(w, h);
      paintStamp(d, w, now);
      for (let i = 0; i < d.length; i += 4) if (i % (w * 4) < (w * 4) / 40) d.fill(255 - d[i], i, i + 3);
      return d;
    },
  };
  for (const [name, make] of Object.entries(cases)) assert.equal(readStamp(make(), w, h), null, name);
  assert.equal(readStamp(new Uint8ClampedArray(79 * 4), 79, 1), null, 'narrower than the band');
  assert.equal(readStamp(new Uint8ClampedArray(10), 640, 8), null, 'fewer pixels than said');
});
