/*
 * Cuts one encoded frame into messages that each repeat the frame's id, size and chunk count
 * beside their own index, so a receiver can place every slice from its header alone. The limits
 * are checked before the first message is built, because the writers below keep just the low bits
 * of a value that is too large.
 */
#include "video/chunk.h"

#include <algorithm>

namespace tendra {

namespace {
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}
}  // namespace

std::vector<std::vector<uint8_t>> ChunkFrame(const Frame& frame, uint32_t id, int size) {
  const size_t chunk = size > 0 ? static_cast<size_t>(size) : kChunkSize;
  const size_t length = frame.Data.size();
  // Rounded up: 32769 bytes at 32768 per chunk make 2 messages, the second carrying a single byte.
  const size_t count = length == 0 ? 1 : (length + chunk - 1) / chunk;
  if (count > kMaxChunks || frame.Width < 0 || frame.Height < 0 || frame.Width > kMaxChunkedSide ||
      frame.Height > kMaxChunkedSide) {
    return {};
  }

  std::vector<std::vector<uint8_t>> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t from = std::min(length, i * chunk);
    const size_t to = std::min(length, from + chunk);
    std::vector<uint8_t> msg(kChunkHeaderSize + (to - from));
    uint8_t* h = msg.data();
    h[0] = kChunkMagic;
    h[1] = frame.Codec;
    h[2] = frame.Key ? 1 : 0;
    h[3] = 0;
    put32(h + 4, id);
    put16(h + 8, static_cast<uint32_t>(i));
    put16(h + 10, static_cast<uint32_t>(count));
    put16(h + 12, static_cast<uint32_t>(frame.Width));
    put16(h + 14, static_cast<uint32_t>(frame.Height));
    std::copy(frame.Data.begin() + from, frame.Data.begin() + to, msg.begin() + kChunkHeaderSize);
    out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace tendra
