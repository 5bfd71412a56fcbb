// Rebuilding frames from the screen channel's chunks.
import test from 'node:test';
import assert from 'node:assert/strict';
import { FrameAssembler, kChunkHeader, kMaxPendingFrames } from '../../viewer/screen.js';

// The chunks of one frame as the agent cuts them.
function chunks(id, data, size, { codec = 1, width = 640, height = 360, key = true } = {}) {
  const n = Math.max(1, Math.ceil(data.length / size));
  const out = [];
  for (let i = 0; i < n; i++) {
    const part = data.subarray(i * size, Math.min(data.length, (i + 1) * size));
    const buf = new ArrayBuffer(kChunkHeader + part.length);
    const v = new DataView(buf);
    v.setUint8(0, 0x46);
    v.setUint8(1, codec);
    v.setUint8(2, key ? 1 : 0);
    v.setUint32(4, id);
    v.setUint16(8, i);
    v.setUint16(10, n);
    v.setUint16(12, width);
    v.setUint16(14, height);
    new Uint8Array(buf, kChunkHeader).set(part);
    out.push(buf);
  }
  return out;
}

const bytes = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed) & 255);

test('joins the chunks of a frame in index order, whatever order they come in', () => {
  let clock = 100;
  const a = new FrameAssembler(() => clock++);
  const data = bytes(10, 1);
  const parts = chunks(5, data, 4, { width: 1024, height: 768 });
  assert.equal(parts.length, 3);
  assert.equal(a.push(parts[2]), null);
  assert.equal(a.push(parts[0]), null);
  assert.equal(a.push(parts[0]), null, 'a repeated chunk completes nothing');
  const f = a.push(parts[1]);
  assert.deepEqual([...f.data], [...data]);
  assert.deepEqual([f.id, f.codec, f.key, f.width, f.height], [5, 1, true, 1024, 768]);
  assert.equal(f.firstAt, 100, 'dated by its first chunk');
});

test('a frame without data is one chunk and completes', () => {
  const f = new FrameAssembler().push(chunks(1, new Uint8Array(0), 32768)[0]);
  assert.equal(f.data.length, 0);
});

test('a newer complete frame drops an older unfinished one, and its late chunks', () => {
  const a = new FrameAssembler();
  const old = chunks(1, bytes(8, 2), 4);
  a.push(old[0]);
  const f = a.push(chunks(2, bytes(3, 3), 4)[0]);
  assert.equal(f.id, 2);
  assert.equal(a.dropped, 1);
  assert.equal(a.push(old[1]), null, 'the rest of frame 1 comes too late');
  assert.equal(a.pending.size, 0);
});

test('an older frame still completes when no newer one has', () => {
  const a = new FrameAssembler();
  const one = chunks(1, bytes(8, 2), 4), two = chunks(2, bytes(8, 4), 4);
  a.push(one[0]);
  a.push(two[0]);
  assert.equal(a.push(one[1]).id, 1);
  assert.equal(a.push(two[1]).id, 2);
  assert.equal(a.dropped, 0);
});

test('unfinished frames are bounded', () => {
  const a = new FrameAssembler();
  for (let id = 1; id <= kMaxPendingFrames + 3; id++) a.push(chunks(id, bytes(8, id), 4)[0]);
  assert.equal(a.pending.size, kMaxPendingFrames);
  assert.equal(a.dropped, 3);
  assert.ok(!a.pending.has(1) && a.pending.has(kMaxPendingFrames + 3));
});

test('chunks that make no sense are counted and ignored', () => {
  const a = new FrameAssembler();
  const good = chunks(9, bytes(4, 1), 4)[0];
  const withByte = (at, value, setter = 'setUint8') => {
    const b = good.slice(0);
    new DataView(b)[setter](at, value);
    return b;
  };
  const cases = {
    'short header': new ArrayBuffer(15),
    'wrong magic': withByte(0, 0x47),
    'index at count': withByte(8, 1, 'setUint16'),
    'count zero': withByte(10, 0, 'setUint16'),
  };
  for (const [name, buf] of Object.entries(cases)) assert.equal(a.push(buf), null, name);
  assert.equal(a.bad, 4);
  // A chunk whose count disagrees with the frame's first chunk.
  const two = chunks(10, bytes(8, 1), 4);
  a.push(two[0]);
  assert.equal(a.push(chunks(10, bytes(12, 1), 4)[2]), null);
  assert.equal(a.bad, 5);
  assert.equal(a.push(good).id, 9);
});
