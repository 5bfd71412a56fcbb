// The framing of the "screen" data channel: each frame goes out as chunks,
// each a 16-byte big-endian header followed by a slice of the frame's data.
//
//   0 magic 'F' | 1 codec | 2 flags (1: key frame) | 3 reserved 0
//   4 frame id (4 bytes) | 8 chunk index (2) | 10 chunk count (2)
//   12 width (2) | 14 height (2) | 16 payload
#pragma once

#include <cstdint>
#include <vector>

#include "records/desktop.h"

namespace tendra {

inline constexpr int kChunkSize = 32768;
inline constexpr int kChunkHeaderSize = 16;
inline constexpr uint8_t kChunkMagic = 0x46;
// The header's 16-bit fields bound the chunk count and the picture size.
inline constexpr int kMaxChunks = 65535;
inline constexpr int kMaxChunkedSide = 65535;

// The chunk messages of one frame, in index order; size is the payload bytes
// per chunk (0 or less: kChunkSize). A frame without data gives one bare
// header. A frame the header cannot describe (more than kMaxChunks chunks,
// or a side above kMaxChunkedSide) gives no chunks rather than a header
// whose fields have wrapped.
std::vector<std::vector<uint8_t>> ChunkFrame(const Frame& frame, uint32_t id, int size = kChunkSize);

}  // namespace tendra
