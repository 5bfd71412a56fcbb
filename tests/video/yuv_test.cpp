/*
 * Compares the RGBA to I420 and NV12 converters with a plain per-pixel version of the same integer
 * formula, byte for byte. Noise pictures of many sizes go through both, and further tests cover
 * views with another origin or stride, odd or oversized requests and reuse of the output buffer.
 * The last test covers YUVConverter, which keeps its previous result and redoes just the row pairs
 * whose stamps changed, so its output is checked against a fresh whole conversion after each
 * change.
 */
#include "video/yuv.h"

#include <gtest/gtest.h>

#include "video/pictures.h"

namespace tendra {
namespace {

struct yuv {
  int y, cb, cr;
};

// The conversion as written down, pixel by pixel.
uint8_t lumaOf(const uint8_t* p) { return static_cast<uint8_t>(((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16); }

// Averages the 2x2 block first and converts once, which can differ in the last bit from converting
// four pixels and averaging the results. Block bx, by covers columns 2*bx and 2*bx+1 of rows 2*by
// and 2*by+1, so the picture must reach that far.
std::pair<uint8_t, uint8_t> chromaOf(const RGBAView& pic, int bx, int by) {
  int avg[3];
  for (int c = 0; c < 3; ++c) {
    int sum = 0;
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx) sum += pic.Row(2 * by + dy)[4 * (2 * bx + dx) + c];
    // Adding 2 rounds to nearest: a sum of 6 gives 2, not 1.
    avg[c] = (sum + 2) >> 2;
  }
  // The weights add up to zero, so greys land on 128. The sum can be negative, and the shift then
  // rounds down: for pure red, -9562 >> 8 is -38, giving 90.
  int cb = ((-38 * avg[0] - 74 * avg[1] + 112 * avg[2] + 128) >> 8) + 128;
  int cr = ((112 * avg[0] - 94 * avg[1] - 18 * avg[2] + 128) >> 8) + 128;
  return {static_cast<uint8_t>(cb), static_cast<uint8_t>(cr)};
}

// Checks both layouts against the formula at every position.
void expectFormula(const RGBAView& pic, int w, int h) {
  // w and h must be even and lie inside pic, since the reference reads pic directly without any
  // clamping.
  auto i420 = ToI420(pic, w, h, {});
  auto nv12 = ToNV12(pic, w, h, {});
  // I420 holds the Y plane, then U and V of a quarter of its size each. NV12 has the same total,
  // with one plane of Cb and Cr in turn.
  const size_t luma = static_cast<size_t>(w) * h, quarter = luma / 4;
  ASSERT_EQ(i420.size(), luma * 3 / 2);
  ASSERT_EQ(nv12.size(), luma * 3 / 2);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t want = lumaOf(pic.Row(y) + 4 * x);
      ASSERT_EQ(i420[static_cast<size_t>(y) * w + x], want) << "I420 Y at " << x << "," << y;
      ASSERT_EQ(nv12[static_cast<size_t>(y) * w + x], want) << "NV12 Y at " << x << "," << y;
    }
  }
  for (int by = 0; by < h / 2; ++by) {
    for (int bx = 0; bx < w / 2; ++bx) {
      auto [cb, cr] = chromaOf(pic, bx, by);
      size_t i = static_cast<size_t>(by) * (w / 2) + bx;
      ASSERT_EQ(i420[luma + i], cb) << "I420 U of block " << bx << "," << by;
      ASSERT_EQ(i420[luma + quarter + i], cr) << "I420 V of block " << bx << "," << by;
      // A row of NV12 chroma is w bytes long, w / 2 pairs, so the row offset is w * by and not w /
      // 2 * by.
      size_t j = luma + static_cast<size_t>(w) * by + 2 * bx;
      ASSERT_EQ(nv12[j], cb) << "NV12 Cb of block " << bx << "," << by;
      ASSERT_EQ(nv12[j + 1], cr) << "NV12 Cr of block " << bx << "," << by;
    }
  }
}

TEST(YUV, TestColours) {
  struct Case {
    const char* name;
    uint8_t r, g, b;
    yuv want;
  };
  const Case cases[] = {
      {"white", 255, 255, 255, {235, 128, 128}},
      {"black", 0, 0, 0, {16, 128, 128}},
      {"red", 255, 0, 0, {82, 90, 240}},
      {"green", 0, 255, 0, {144, 54, 34}},
      {"blue", 0, 0, 255, {41, 240, 110}},
  };
  for (const auto& c : cases) {
    // Alpha is 0 here, so a converter that multiplied by it would turn every colour black.
    RGBAImage pic = testpic::Filled(4, 2, c.r, c.g, c.b, 0);
    auto i420 = ToI420(pic, 4, 2, {});
    auto nv12 = ToNV12(pic, 4, 2, {});
    // Eight luma bytes, then two blocks of chroma: U U V V here, Cb Cr Cb Cr in NV12 below.
    EXPECT_EQ(i420, (std::vector<uint8_t>{uint8_t(c.want.y), uint8_t(c.want.y), uint8_t(c.want.y), uint8_t(c.want.y),
                                          uint8_t(c.want.y), uint8_t(c.want.y), uint8_t(c.want.y), uint8_t(c.want.y),
                                          uint8_t(c.want.cb), uint8_t(c.want.cb), uint8_t(c.want.cr), uint8_t(c.want.cr)}))
        << c.name;
    EXPECT_EQ(nv12, (std::vector<uint8_t>{uint8_t(c.want.y), uint8_t(c.want.y), uint8_t(c.want.y), uint8_t(c.want.y),
                                          uint8_t(c.want.y), uint8_t(c.want.y), uint8_t(c.want.y), uint8_t(c.want.y),
                                          uint8_t(c.want.cb), uint8_t(c.want.cr), uint8_t(c.want.cb), uint8_t(c.want.cr)}))
        << c.name;
  }
}

TEST(YUV, BitExactWithTheFormula) {
  struct Case {
    int w, h;
  };
  // Sizes around the vector widths, so both vector bodies and tails are hit.
  const Case cases[] = {{2, 2}, {6, 4}, {34, 10}, {64, 64}, {130, 6}, {1920, 16}, {98, 66}};
  uint32_t seed = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    // A new seed for each size, so a failure can be repeated from its place in the list.
    expectFormula(testpic::Noise(c.w, c.h, seed++), c.w, c.h);
  }
}

TEST(YUV, ReadsTheTopLeftOfALargerOrMovedPicture) {
  RGBAImage big = testpic::Noise(50, 30, 21);
  std::vector<uint8_t> buf;
  RGBAView moved = testpic::Offset(big, 5, -9, 44, buf);
  SCOPED_TRACE("larger picture, offset origin, wide stride");
  expectFormula(moved, 20, 12);
  // The same pixels behind another origin and stride must give the same bytes.
  EXPECT_EQ(ToI420(moved, 20, 12, {}), ToI420(big, 20, 12, {}));
  EXPECT_EQ(ToNV12(moved, 20, 12, {}), ToNV12(big, 20, 12, {}));
}

TEST(YUV, SizesBeyondThePictureAreCutToEvenSizesInside) {
  RGBAImage pic = testpic::Noise(7, 5, 3);
  // 9x9 is first held to the picture's 7x5 and then rounded down to 6x4, because a chroma sample
  // needs a full 2x2 block. That makes 36 bytes.
  EXPECT_EQ(ToI420(pic, 9, 9, {}).size(), YUVSize(6, 4));
  EXPECT_EQ(ToNV12(pic, 7, 5, {}), ToNV12(pic, 6, 4, {}));
  EXPECT_TRUE(ToI420(RGBAView{}, 4, 4, {}).empty());
}

TEST(YUV, ScratchStorageIsReusedWhenBigEnough) {
  RGBAImage frame1 = testpic::Noise(64, 36, 1), frame2 = testpic::Noise(64, 36, 2);
  using convert = std::vector<uint8_t> (*)(const RGBAView&, int, int, std::vector<uint8_t>);
  // The casts turn both converters into one pointer type so that a single loop can run them.
  for (convert fn : {convert(ToI420), convert(ToNV12)}) {
    std::vector<uint8_t> buf = fn(frame1, 64, 36, {});
    const uint8_t* storage = buf.data();
    const size_t capacity = buf.capacity();
    for (int i = 0; i < 3; ++i) {
      // The frames alternate and the last one is frame2, so bytes left over from frame1 would show
      // in the comparison after the loop. Moving buf hands its storage over and takes it back.
      buf = fn(i % 2 ? frame1 : frame2, 64, 36, std::move(buf));
      EXPECT_EQ(buf.data(), storage) << "steady streaming allocates no new buffer";
      EXPECT_EQ(buf.capacity(), capacity);
    }
    EXPECT_EQ(buf, fn(frame2, 64, 36, {})) << "a reused buffer holds the latest frame only";

    // 32x18 needs 864 bytes where the buffer holds 3456, so the size shrinks and the storage
    // stays.
    buf = fn(frame1, 32, 18, std::move(buf));
    EXPECT_EQ(buf.data(), storage) << "a smaller picture fits the same storage";
    EXPECT_EQ(buf.size(), YUVSize(32, 18));

    std::vector<uint8_t> small(10);
    std::vector<uint8_t> grown = fn(frame1, 64, 36, std::move(small));
    EXPECT_EQ(grown.size(), YUVSize(64, 36)) << "a scratch too small is replaced";
  }
}

TEST(YUVConverter, ConvertsOnlyChangedPairsOfRowsAndEqualsAWholeConversion) {
  for (YUVLayout layout : {YUVLayout::I420, YUVLayout::NV12}) {
    SCOPED_TRACE(layout == YUVLayout::I420 ? "I420" : "NV12");
    auto whole = [layout](const RGBAView& pic, int w, int h) {
      return layout == YUVLayout::I420 ? ToI420(pic, w, h, {}) : ToNV12(pic, w, h, {});
    };
    testpic::Rewritten screen(testpic::Noise(34, 20, 1));
    const RGBAImage& pic = screen.pic;
    YUVConverter conv(layout);
    // The first call has no earlier result to build on, so it must convert everything.
    EXPECT_EQ(conv.Convert(screen.View(), 34, 20), whole(pic, 34, 20));

    // Changes of one odd row (the second of a pair), of rows across two
    // pairs, and of the last row; the same stamps again converts nothing.
    uint32_t seed = 50;
    // Ranges leave out their end: 6 to 9 is rows 6, 7 and 8, which touch the pairs 6-7 and 8-9.
    // The empty range at 0 leaves every row as it was.
    for (auto [y0, y1] : {std::pair{3, 4}, {6, 9}, {19, 20}, {0, 0}}) {
      screen.CopyRows(testpic::Noise(34, 20, seed++), y0, y1);
      EXPECT_EQ(conv.Convert(screen.View(), 34, 20), whole(pic, 34, 20)) << "rows " << y0 << ".." << y1;
    }

    // A change the stamps do not tell is not seen: the rows are not read.
    const std::vector<uint8_t> kept = conv.Convert(screen.View(), 34, 20);
    // Written straight into the pixels, past CopyRows, so the stamps stay as they were.
    screen.pic.Row(10)[0] ^= 0xFF;
    EXPECT_EQ(conv.Convert(screen.View(), 34, 20), kept);
    EXPECT_EQ(conv.Convert(pic, 34, 20), whole(pic, 34, 20)) << "without stamps every row is converted";
    EXPECT_EQ(conv.Convert(screen.View(), 16, 8), whole(pic, 16, 8)) << "another size starts afresh";
  }
}

}  // namespace
}  // namespace tendra
