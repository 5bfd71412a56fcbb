/*
 * Checks scaled pictures and row checksums byte for byte, against a plain reference filter and
 * zlib's crc32, on seeded noise that repeats from run to run. The stateless functions come first,
 * then the classes that keep results between calls. Those are driven by a picture rewritten in
 * place, whose row stamps tell them which rows to redo. The cached result must equal a fresh
 * computation on the same pixels. A write to the pixels therefore has to be followed by a stamp
 * before the stamped view is used again, except where a test leaves the stamp out on purpose.
 */
#include "video/picture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <set>

#include "video/pictures.h"

namespace tendra {
namespace {

// The box filter as written down: four samples per channel per pixel.
RGBAImage referenceDownscale(const RGBAView& src, double f) {
  const int sw = src.Width(), sh = src.Height();
  int dw = static_cast<int>(sw * f), dh = static_cast<int>(sh * f);
  // Truncation can reach zero, as 3 * 0.2 = 0.6 does, and the ratios below divide by these sizes.
  if (dw < 1) dw = 1;
  if (dh < 1) dh = 1;
  // The step comes from the truncated size, not from 1 / f: 7 columns by 0.6 give 4, so the step
  // is 1.75 and columns 0, 1, 3 and 5 are sampled.
  const double rx = static_cast<double>(sw) / dw, ry = static_cast<double>(sh) / dh;
  RGBAImage dst(dw, dh);
  for (int y = 0; y < dh; ++y) {
    int sy = static_cast<int>(y * ry);
    int sy1 = sy + 1 < sh ? sy + 1 : sh - 1;
    for (int x = 0; x < dw; ++x) {
      int sx = static_cast<int>(x * rx);
      int sx1 = sx + 1 < sw ? sx + 1 : sw - 1;
      for (int c = 0; c < 3; ++c) {
        int sum = src.Row(sy)[4 * sx + c] + src.Row(sy)[4 * sx1 + c] + src.Row(sy1)[4 * sx + c] +
                  src.Row(sy1)[4 * sx1 + c];
        // Adding 2 before the shift rounds to nearest with halves going up; the sum of four bytes
        // is at most 1020, so the result fits a byte.
        dst.Row(y)[4 * x + c] = static_cast<uint8_t>((sum + 2) >> 2);
      }
      dst.Row(y)[4 * x + 3] = 255;
    }
  }
  return dst;
}

bool samePixels(const RGBAImage& a, const RGBAImage& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  // Whole strides are compared, so b must have the same stride as a, not just the same size.
  return std::equal(a.Data(), a.Data() + static_cast<size_t>(a.Stride()) * a.Height(), b.Data());
}

TEST(Downscale, ThreeByThreeByAFifthIsOneAveragedPixel) {
  RGBAImage src = testpic::Filled(3, 3, 0, 0, 0, 7);
  // Only the top left 2x2 block may enter the average; a filter that covered the whole source
  // would pull in the 200s and miss 25.
  const uint8_t reds[3][3] = {{10, 21, 200}, {30, 40, 200}, {200, 200, 200}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) src.Row(y)[4 * x] = reds[y][x], src.Row(y)[4 * x + 2] = 255;
  RGBAImage got = Downscale(src, 0.2);
  ASSERT_EQ(got.Width(), 1);
  ASSERT_EQ(got.Height(), 1);
  EXPECT_EQ(got.Row(0)[0], (10 + 21 + 30 + 40 + 2) >> 2);  // 25.25 rounds to 25
  EXPECT_EQ(got.Row(0)[1], 0);
  EXPECT_EQ(got.Row(0)[2], 255);
  EXPECT_EQ(got.Row(0)[3], 255) << "alpha is always opaque";
}

TEST(Downscale, LastColumnAndRowAverageWithThemselves) {
  // A factor of 1.0 still filters: column 0 becomes 15, not 10.
  RGBAImage wide = testpic::Filled(3, 1, 0, 0, 0);
  for (int x = 0; x < 3; ++x) wide.Row(0)[4 * x] = static_cast<uint8_t>(10 * (x + 1));
  RGBAImage got = Downscale(wide, 1.0);
  ASSERT_EQ(got.Width(), 3);
  EXPECT_EQ(got.Row(0)[0], (10 + 20 + 10 + 20 + 2) >> 2) << "one row: averaged with itself";
  EXPECT_EQ(got.Row(0)[4 * 2], 30) << "the last column averages itself with itself";

  RGBAImage tall = testpic::Filled(1, 3, 0, 0, 0);
  tall.Row(2)[1] = 101;
  RGBAImage t = Downscale(tall, 1.0);
  ASSERT_EQ(t.Height(), 3);
  EXPECT_EQ(t.Row(2)[1], 101) << "the last row averages itself with itself";
  EXPECT_EQ(t.Row(1)[1], (101 * 2 + 2) >> 2);
}

TEST(Downscale, MatchesTheFourSampleFormulaBitForBit) {
  struct Case {
    int w, h;
    double f;
  };
  // Most sizes do not divide evenly: 100 by 0.9985 gives 99, a step just above 1, and the single
  // row of 7x1 is held at 1 after 0.6 truncates to 0.
  const Case cases[] = {{64, 48, 0.8}, {1920, 1080, 0.8}, {333, 201, 0.5}, {17, 9, 0.2},
                        {100, 100, 0.9985}, {101, 57, 1.0}, {640, 360, 0.33}, {7, 1, 0.6}};
  uint32_t seed = 1;
  for (const auto& c : cases) {
    RGBAImage src = testpic::Noise(c.w, c.h, seed++);
    EXPECT_TRUE(samePixels(Downscale(src, c.f), referenceDownscale(src, c.f)))
        << c.w << "x" << c.h << " by " << c.f;
  }
}

TEST(Downscale, HonoursOriginAndStride) {
  RGBAImage src = testpic::Noise(50, 30, 9);
  std::vector<uint8_t> buf;
  // The view points into buf, which has to outlive it. Padding of 0xAB would show up in the result
  // if rows were walked by width instead of stride.
  RGBAView moved = testpic::Offset(src, -7, 13, 36, buf);
  EXPECT_TRUE(samePixels(Downscale(moved, 0.8), Downscale(src, 0.8)));
  EXPECT_TRUE(samePixels(Downscale(moved, 0.8), referenceDownscale(src, 0.8)));
}

TEST(Downscale, OddInputs) {
  RGBAImage src = testpic::Noise(10, 10, 3);
  EXPECT_EQ(Downscale(RGBAView{}, 0.5).Width(), 0) << "an empty picture stays empty";
  RGBAImage tiny = Downscale(src, 0.0);
  EXPECT_EQ(tiny.Width(), 1);
  EXPECT_EQ(tiny.Height(), 1);
  RGBAImage big = Downscale(src, 3.0);
  EXPECT_EQ(big.Width(), 10) << "never larger than the source";
}

TEST(Fingerprint, ReadsEveryFourthRow) {
  RGBAImage base = testpic::Noise(37, 9, 5);
  const uint32_t sum = Fingerprint(base);
  struct Case {
    int row;
    bool changes;
  };
  const Case cases[] = {{0, true}, {1, false}, {2, false}, {3, false}, {4, true}, {7, false}, {8, true}};
  for (const auto& c : cases) {
    // Each case starts from an untouched copy, so one flipped bit is the only difference from
    // base. A CRC always detects a single flipped bit, so the unequal cases cannot fail by
    // collision.
    RGBAImage pic = base;
    pic.Row(c.row)[4 * 36 + 3] ^= 1;  // the alpha of the last pixel counts too
    EXPECT_EQ(Fingerprint(pic) != sum, c.changes) << "row " << c.row;
  }
}

TEST(Fingerprint, IsZlibCRCOfTheSampledRows) {
  RGBAImage one = testpic::Noise(5, 1, 2);
  EXPECT_EQ(Fingerprint(one), crc32(0, one.Data(), 20)) << "one row: that row alone";
  EXPECT_EQ(Fingerprint(RGBAView{}), 0u);
  EXPECT_EQ(Fingerprint(RGBAImage(4, 0)), 0u);

  RGBAImage five = testpic::Noise(3, 5, 4);
  // Of five rows, 0 and 4 are sampled, and their 12 bytes each run through one continuous CRC as
  // if they were adjacent.
  std::vector<uint8_t> rows(five.Row(0), five.Row(0) + 12);
  rows.insert(rows.end(), five.Row(4), five.Row(4) + 12);
  EXPECT_EQ(Fingerprint(five), crc32(0, rows.data(), static_cast<uInt>(rows.size())));
}

TEST(Fingerprint, HonoursOriginAndStride) {
  RGBAImage src = testpic::Noise(21, 17, 8);
  std::vector<uint8_t> buf;
  EXPECT_EQ(Fingerprint(testpic::Offset(src, 100, -50, 12, buf)), Fingerprint(src));
}

using testpic::Rewritten;

TEST(RowStamps, FreshStampsAreNeverReused) {
  // Two objects, because stamps must differ between pictures as well as within one.
  RowStamps a, b;
  a.Reset(6);
  b.Reset(6);
  const std::vector<RowStamp> first(a.Data(), a.Data() + 6);
  a.Mark(2, 4);
  // The part below row 0 is cut off, so this marks row 0 alone. With rows 2, 3 and 5 that makes
  // the four new stamps counted below.
  a.Mark(-3, 1);
  a.Mark(5, 99);  // cut to the rows there are
  std::set<RowStamp> all(a.Data(), a.Data() + 6);
  all.insert(b.Data(), b.Data() + 6);
  all.insert(first.begin(), first.end());
  EXPECT_EQ(all.size(), 16u) << "6 + 6 stamps from Reset, 4 from Mark: all different";
  EXPECT_EQ(all.count(0), 0u);
  EXPECT_EQ(a.Data()[1], first[1]);
  EXPECT_EQ(a.Data()[4], first[4]);
}

// Goes row by row over the pixel bytes only, since a view may have a stride of its own. Origins
// are not compared.
bool samePixels(const RGBAView& a, const RGBAImage& image) {
  const RGBAView b = image.View();
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int y = 0; y < a.Height(); ++y) {
    if (!std::equal(a.Row(y), a.Row(y) + 4 * a.Width(), b.Row(y))) return false;
  }
  return true;
}

TEST(Downscaler, RemakesOnlyRowsFromChangedSourceRowsAndEqualsDownscale) {
  Rewritten screen(testpic::Noise(50, 41, 4));
  Downscaler scaler;
  RGBAView scaled = scaler.Scale(screen.View(), 0.8);
  ASSERT_TRUE(samePixels(scaled, Downscale(screen.pic, 0.8)));
  ASSERT_NE(scaled.Stamps, nullptr);
  // A copy of the values, to hold against the stamps of the next Scale.
  std::vector<RowStamp> before(scaled.Stamps, scaled.Stamps + scaled.Height());

  // One source row changes: the target rows made from it (and only those)
  // are remade and get new stamps. The last source row is also the pair of
  // itself at the bottom.
  for (int row : {10, 0, 40}) {
    screen.CopyRows(testpic::Noise(50, 41, 100 + row), row, row + 1);
    scaled = scaler.Scale(screen.View(), 0.8);
    EXPECT_TRUE(samePixels(scaled, Downscale(screen.pic, 0.8))) << "source row " << row;
    const double ry = 41.0 / scaled.Height();
    for (int y = 0; y < scaled.Height(); ++y) {
      // The same mapping as the reference filter. 41 rows by 0.8 give 32, a step of 1.28125, so
      // source row 10 feeds only target row 8, row 0 only row 0, and row 40 only row 31.
      const int sy = static_cast<int>(y * ry), sy1 = std::min(sy + 1, 40);
      const bool fromIt = sy == row || sy1 == row;
      EXPECT_EQ(scaled.Stamps[y] != before[y], fromIt) << "source row " << row << ", target row " << y;
    }
    // Each round is measured against the one before, or rows remade earlier would still count as
    // changed.
    before.assign(scaled.Stamps, scaled.Stamps + scaled.Height());
  }

  // Without stamps, or at another factor, every row is made again.
  screen.pic.Row(20)[0] ^= 0xFF;
  // The flipped byte in row 20 was never marked, so its stamp still claims the old pixels. Passing
  // the bare picture carries no stamps and forces the full pass.
  EXPECT_TRUE(samePixels(scaler.Scale(screen.pic, 0.8), Downscale(screen.pic, 0.8)));
  EXPECT_TRUE(samePixels(scaler.Scale(screen.View(), 0.5), Downscale(screen.pic, 0.5)));
  EXPECT_TRUE(scaler.Scale(RGBAView{}, 0.5).Empty());
}

TEST(Fingerprinter, EqualsTheFingerprintAsRowsChange) {
  Rewritten screen(testpic::Noise(37, 23, 1));
  Fingerprinter fp;
  EXPECT_EQ(fp.Of(screen.View()), Fingerprint(screen.pic));
  struct Change {
    int y0, y1;
  };
  // A sampled row, rows between samples only, the last row, everything.
  const Change changes[] = {{4, 5}, {5, 8}, {1, 2}, {22, 23}, {9, 17}, {0, 23}};
  uint32_t seed = 10;
  for (const auto& c : changes) {
    // Taken before CopyRows, which overwrites the picture in place.
    const uint32_t before = Fingerprint(screen.pic);
    screen.CopyRows(testpic::Noise(37, 23, seed++), c.y0, c.y1);
    const uint32_t sum = fp.Of(screen.View());
    EXPECT_EQ(sum, Fingerprint(screen.pic)) << c.y0 << ".." << c.y1;
    // Rounds y0 up to the next multiple of 4 and asks whether it lies in the range: 5..8 gives 8,
    // which is outside, while 9..17 gives 12, which is inside.
    const bool sampled = (c.y0 + 3) / 4 * 4 < c.y1;
    EXPECT_EQ(sum != before, sampled) << c.y0 << ".." << c.y1;
  }
  // The same object goes on to an empty picture and then a smaller one, so nothing kept from the
  // 37x23 picture may leak into either sum.
  EXPECT_EQ(fp.Of(RGBAImage(4, 0)), 0u);
  Rewritten other(testpic::Noise(12, 9, 2));
  EXPECT_EQ(fp.Of(other.View()), Fingerprint(other.pic)) << "a new size starts afresh";
}

TEST(Fingerprinter, RereadsOnlyRowsWhoseStampsChanged) {
  Rewritten screen(testpic::Noise(16, 12, 3));
  Fingerprinter fp;
  // This first call fills the kept checksums that the next one relies on. Row 4 is altered below
  // because it is a sampled row.
  const uint32_t first = fp.Of(screen.View());
  // Pixels changed behind the stamps' back are not read: the row's kept
  // checksum stands for it.
  screen.pic.Row(4)[0] ^= 0xFF;
  EXPECT_EQ(fp.Of(screen.View()), first);
  EXPECT_NE(fp.Of(screen.pic.View()), first) << "without stamps every row is read";
  // The fresh stamp is what makes the earlier write visible to a stamped view.
  screen.stamps.Mark(4, 5);
  EXPECT_EQ(fp.Of(screen.View()), Fingerprint(screen.pic));
}

}  // namespace
}  // namespace tendra
