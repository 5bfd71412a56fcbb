/*
 * Splits synthetic frames into chunks and reads the headers back byte by byte, so the layout is
 * pinned down independently of the code that writes it. Payloads are joined again to show that
 * nothing is lost, and the limits of the 16-bit header fields are tried from both sides.
 */
#include "video/chunk.h"

#include <gtest/gtest.h>

namespace tendra {
namespace {

// Reads without a bounds check, so the chunk's size must be asserted first.
uint32_t be16(const std::vector<uint8_t>& m, size_t at) { return (m[at] << 8) | m[at + 1]; }
uint32_t be32(const std::vector<uint8_t>& m, size_t at) { return (be16(m, at) << 16) | be16(m, at + 2); }

Frame frameOf(size_t bytes, bool key = true) {
  Frame f;
  f.Codec = kCodecJPEG;
  f.Key = key;
  f.Width = 1920;
  f.Height = 1080;
  // The pattern repeats only after 256 bytes (7, 38, 69 and so on), so a payload shifted by one
  // byte does not match.
  for (size_t i = 0; i < bytes; ++i) f.Data.push_back(static_cast<uint8_t>(i * 31 + 7));
  return f;
}

TEST(ChunkFrame, SplitsAtTheChunkSize) {
  struct Case {
    size_t bytes;
    int size;
    std::vector<size_t> payloads;
  };
  // Sizes 0 and -1 both select 32768: 100000 bytes make three full chunks and 1696 left over. An
  // empty frame still yields one chunk, and an exact multiple adds no empty one.
  const Case cases[] = {
      {32768, 0, {32768}},
      {32769, 0, {32768, 1}},
      {0, 0, {0}},
      {100000, -1, {32768, 32768, 32768, 1696}},
      {10, 4, {4, 4, 2}},
      {8, 4, {4, 4}},
  };
  for (const auto& c : cases) {
    Frame f = frameOf(c.bytes);
    auto chunks = ChunkFrame(f, 0xA1B2C3D4, c.size);
    ASSERT_EQ(chunks.size(), c.payloads.size()) << c.bytes << " bytes";
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const auto& m = chunks[i];
      ASSERT_EQ(m.size(), kChunkHeaderSize + c.payloads[i]) << c.bytes << " bytes, chunk " << i;
      EXPECT_EQ(m[0], 0x46);
      EXPECT_EQ(m[1], 1);
      EXPECT_EQ(m[2], 1);
      EXPECT_EQ(m[3], 0);
      // Four different bytes in the id make a wrong byte order visible.
      EXPECT_EQ(be32(m, 4), 0xA1B2C3D4u);
      EXPECT_EQ(be16(m, 8), i);
      EXPECT_EQ(be16(m, 10), chunks.size());
      EXPECT_EQ(be16(m, 12), 1920u);
      EXPECT_EQ(be16(m, 14), 1080u);
      joined.insert(joined.end(), m.begin() + kChunkHeaderSize, m.end());
    }
    EXPECT_EQ(joined, f.Data) << "payloads joined in index order give the frame back";
  }
}

TEST(ChunkFrame, FlagsAndCodec) {
  Frame delta = frameOf(5, false);
  delta.Codec = kCodecH264;
  auto chunks = ChunkFrame(delta, 2);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0][1], 10);
  EXPECT_EQ(chunks[0][2], 0) << "a delta frame has no flags";
}

TEST(ChunkFrame, RefusesWhatTheHeaderCannotDescribe) {
  // Refusal is an empty list, which cannot be confused with an empty frame, as that gives one
  // chunk.
  EXPECT_TRUE(ChunkFrame(frameOf(65536), 1, 1).empty()) << "65536 chunks would wrap the count";
  EXPECT_EQ(ChunkFrame(frameOf(65535), 1, 1).size(), 65535u);
  Frame huge = frameOf(3);
  // 70000 does not fit in 16 bits and would read back as 4464.
  huge.Width = 70000;
  EXPECT_TRUE(ChunkFrame(huge, 1).empty());
}

}  // namespace
}  // namespace tendra
