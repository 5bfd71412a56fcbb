/*
 * Paints a 48-bit time into the top band of a picture as black and white cells and reads it back,
 * directly and after lossy JPEG with downscaling. Cell edges are worked out from the picture's
 * width at 80 cells across, so a reader of a scaled picture needs nothing but that picture.
 * Damaged, missing or unreadably small stamps have to give no value instead of a wrong time.
 */
#include "video/stamp.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <string_view>

#include "video/jpeg.h"
#include "video/pictures.h"
#include "video/quality.h"

namespace tendra {
namespace {

constexpr uint64_t kSomeTime = 1'765'800'123'456;  // a December 2025 afternoon
constexpr uint64_t kLow48 = (uint64_t{1} << 48) - 1;

// The picture a viewer gets: JPEG-encoded by the agent, decoded by TurboJPEG.
RGBAImage throughJPEG(const RGBAImage& pic, int quality, double scale) {
  JPEGEncoder enc;
  Quality q = DefaultQuality;
  q.JPEG = quality;
  q.Scale = scale;
  auto frame = enc.Encode(pic, q, true);
  // EXPECT and not ASSERT, which needs a function returning void; hence the separate return of an
  // empty picture.
  EXPECT_TRUE(frame.ok());
  if (!frame.ok()) return {};
  RGBAImage out(frame->Width, frame->Height);
  tjhandle h = tjInitDecompress();
  // A pitch of 0 tells TurboJPEG that rows are packed without padding. The handle is destroyed
  // before rc is checked, so a failed decode releases it too.
  int rc = tjDecompress2(h, frame->Data.data(), frame->Data.size(), out.Data(), out.Width(), 0, out.Height(),
                         TJPF_RGBA, 0);
  tjDestroy(h);
  EXPECT_EQ(rc, 0);
  return out;
}

TEST(Stamp, CRC8MatchesThePublishedCheckValue) {
  std::string_view check = "123456789";
  // CRC-8 with polynomial 0x07, init 0, no reflection, no xor: check value 0xF4.
  EXPECT_EQ(StampCRC8({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xF4);
  EXPECT_EQ(StampCRC8({}), 0);
}

TEST(Stamp, ReadsBackWhatWasPainted) {
  struct Case {
    int w, h;
    uint64_t ms;
    uint64_t want;
  };
  // The last case wraps: 2^48 + 1 keeps 1 in its low 48 bits. At 320 wide a cell is 4 pixels, so a
  // height of 4 is just enough.
  const Case cases[] = {
      {1280, 720, kSomeTime, kSomeTime},
      {1024, 768, 0, 0},
      {819, 614, kLow48, kLow48},
      {320, 4, kSomeTime, kSomeTime},           // the band fills the picture's height
      {1920, 1080, kLow48 + 2, 1},               // only the 48 low bits are kept
  };
  for (const auto& c : cases) {
    RGBAImage pic = testpic::Desktop(c.w, c.h);
    PaintStamp(pic, c.ms);
    EXPECT_EQ(ReadStamp(pic), c.want) << c.w << "x" << c.h;
  }
}

TEST(Stamp, CellsFollowThePicturesWidth) {
  const int w = 1000;  // cells 12 or 13 wide, 13 high: round(12.5) rounds up
  RGBAImage pic = testpic::Filled(w, 40, 128, 128, 128);
  PaintStamp(pic, 0);
  auto at = [&](int x, int y) { return pic.Row(y)[4 * x]; };
  for (int i = 0; i < kStampCells; i++) {
    // Edges are rounded one by one, so errors do not add up: 0, 13, 25, 38 and so on. The two
    // probes are a cell's top left and bottom right pixels.
    int x0 = static_cast<int>(std::floor(i * w / 80.0 + 0.5)), x1 = static_cast<int>(std::floor((i + 1) * w / 80.0 + 0.5));
    uint8_t want = i == 0 ? 255 : 0;  // 0 has every bit clear, and so has its CRC
    EXPECT_EQ(at(x0, 0), want) << i;
    EXPECT_EQ(at(x1 - 1, 12), want) << i;
  }
  EXPECT_EQ(at(0, 13), 128) << "below the band the scene stays";
  const int lastCell = static_cast<int>(std::floor(kStampCells * w / 80.0 + 0.5));
  EXPECT_EQ(at(lastCell, 0), 128) << "cells from 58 on are left to the scene";
}

TEST(Stamp, AFlippedBitFailsTheCheck) {
  const int w = 1280;
  // With 58 cells, 48 bits and 8 CRC bits leave two in front. These picks hit both ends of the
  // time (2 and 49) and of the CRC (50 and 57).
  for (int cell : {2, 25, 49, 50, 57}) {
    RGBAImage pic = testpic::Desktop(w, 720);
    PaintStamp(pic, kSomeTime);
    // The same rounding in integers: cell 2 at width 1280 runs from 32 up to 48. A CRC-8 catches
    // any single flipped bit.
    const int x0 = (2 * cell * w + 80) / 160, x1 = (2 * (cell + 1) * w + 80) / 160;
    for (int y = 0; y < 16; y++) {
      for (int x = x0; x < x1; x++) {
        uint8_t* p = pic.Row(y) + 4 * x;
        p[0] = p[1] = p[2] = static_cast<uint8_t>(255 - p[0]);
      }
    }
    EXPECT_EQ(ReadStamp(pic), std::nullopt) << "cell " << cell;
  }
}

TEST(Stamp, NoStampWithoutContrastOrRoom) {
  EXPECT_EQ(ReadStamp(testpic::Desktop(1280, 720)), std::nullopt) << "a picture that carries none";
  EXPECT_EQ(ReadStamp(testpic::Filled(1280, 720, 255, 255, 255)), std::nullopt);
  // 200 / 80 gives cells of 2.5 pixels.
  RGBAImage tiny = testpic::Filled(200, 50, 0, 0, 0);  // cells too small to sample
  PaintStamp(tiny, kSomeTime);
  EXPECT_EQ(ReadStamp(tiny), std::nullopt);
  RGBAImage flat = testpic::Filled(1280, 8, 0, 0, 0);  // lower than a cell
  PaintStamp(flat, kSomeTime);
  EXPECT_EQ(ReadStamp(flat), std::nullopt);
}

TEST(Stamp, SurvivesJPEGAtQuality30AndScale08) {
  const std::pair<int, int> sizes[] = {{1280, 720}, {1024, 768}, {1920, 1080}};
  for (auto [w, h] : sizes) {
    RGBAImage pic = testpic::Desktop(w, h);
    PaintStamp(pic, kSomeTime);
    RGBAImage seen = throughJPEG(pic, 30, 0.8);
    // The scaled width is truncated, 1024 * 0.8 to 819, so cells there are about 10.2 pixels wide.
    // An empty picture from a failed encode stops here too.
    ASSERT_EQ(seen.Width(), static_cast<int>(w * 0.8));
    EXPECT_EQ(ReadStamp(seen), kSomeTime) << w << "x" << h;
  }
}

}  // namespace
}  // namespace tendra
