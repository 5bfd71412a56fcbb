// The "screen" data channel's framing: each binary message is a 16-byte
// header (magic "F", codec, flags, reserved, frame id u32, chunk index u16,
// chunk count u16, width u16, height u16; big-endian) and a slice of the
// encoded frame. Frames are rebuilt by id; a newer complete frame makes every
// older unfinished one worthless, so those are dropped.

export const kChunkHeader = 16;
export const kChunkMagic = 0x46;
export const kCodecJPEG = 1;
export const kCodecH264 = 10;
// Unfinished frames kept at once; beyond that the oldest goes.
export const kMaxPendingFrames = 8;

export function parseChunk(buf) {
  if (!(buf instanceof ArrayBuffer) || buf.byteLength < kChunkHeader) return null;
  const v = new DataView(buf);
  if (v.getUint8(0) !== kChunkMagic) return null;
  const chunk = {
    codec: v.getUint8(1),
    key: (v.getUint8(2) & 1) === 1,
    id: v.getUint32(4),
    index: v.getUint16(8),
    count: v.getUint16(10),
    width: v.getUint16(12),
    height: v.getUint16(14),
    payload: new Uint8Array(buf, kChunkHeader),
  };
  if (chunk.count === 0 || chunk.index >= chunk.count) return null;
  return chunk;
}

export class FrameAssembler {
  // now: the clock that dates a frame's first chunk (ms).
  constructor(now = () => Date.now()) {
    this.now = now;
    this.pending = new Map();  // id -> { count, parts[], got, bytes, header }
    this.lastDone = 0;         // id of the newest completed frame
    this.dropped = 0;          // unfinished frames given up
    this.bad = 0;              // chunks that made no sense
  }

  // Takes one message; returns the completed frame it finished, or null.
  push(buf) {
    const c = parseChunk(buf);
    if (!c) {
      this.bad++;
      return null;
    }
    if (c.id <= this.lastDone) return null;  // a frame that lost the race
    let f = this.pending.get(c.id);
    if (!f) {
      f = { count: c.count, parts: new Array(c.count), got: 0, bytes: 0, header: c, firstAt: this.now() };
      this.pending.set(c.id, f);
      this.trim();
    }
    if (f.count !== c.count) {
      this.bad++;
      return null;
    }
    if (f.parts[c.index]) return null;  // a repeated chunk
    f.parts[c.index] = c.payload;
    f.got++;
    f.bytes += c.payload.byteLength;
    if (f.got < f.count) return null;

    const data = new Uint8Array(f.bytes);
    let at = 0;
    for (const p of f.parts) {
      data.set(p, at);
      at += p.byteLength;
    }
    for (const id of this.pending.keys()) {
      if (id < c.id) this.dropped++;
      if (id <= c.id) this.pending.delete(id);
    }
    this.lastDone = c.id;
    const h = f.header;
    return { id: c.id, codec: h.codec, key: h.key, width: h.width, height: h.height, data, firstAt: f.firstAt };
  }

  trim() {
    while (this.pending.size > kMaxPendingFrames) {
      const oldest = Math.min(...this.pending.keys());
      this.pending.delete(oldest);
      this.dropped++;
    }
  }
}
