/*
 * Encodes generated pictures to JPEG and judges the result by decoding it with TurboJPEG, or by
 * comparing it byte for byte with another encoding. Time comes from a clock passed to the encoder,
 * so timestamps can be checked exactly. Besides size, quality and memory layout, the tests cover
 * calls from several threads and the reuse of an earlier encoding while the row stamps report no
 * change.
 */
#include "video/jpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <thread>

#include "video/pictures.h"
#include "video/quality.h"

namespace tendra {
namespace {

struct decoded {
  int w = 0, h = 0, subsamp = -1;
  std::vector<uint8_t> rgba;
};

// Failure shows as an empty rgba, whether the header or the pixel data was refused.
decoded decode(const std::vector<uint8_t>& jpeg) {
  decoded d;
  tjhandle h = tjInitDecompress();
  int colorspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.w, &d.h, &d.subsamp, &colorspace) == 0) {
    d.rgba.resize(static_cast<size_t>(d.w) * d.h * 4);
    // A pitch of 0 means tightly packed rows, which matches the size the buffer was just given.
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgba.data(), d.w, 0, d.h, TJPF_RGBA, 0) != 0) d.rgba.clear();
  }
  tjDestroy(h);
  return d;
}

// Compares red, green and blue and leaves alpha out, since JPEG does not carry it. The decoded
// picture must be at least as large as the wanted one, because it is indexed with the same
// coordinates.
double psnr(const RGBAImage& want, const decoded& got) {
  double se = 0;
  size_t n = 0;
  for (int y = 0; y < want.Height(); ++y) {
    for (int x = 0; x < want.Width(); ++x) {
      for (int c = 0; c < 3; ++c) {
        double d = double(want.Data()[(static_cast<size_t>(y) * want.Width() + x) * 4 + c]) -
                   got.rgba[(static_cast<size_t>(y) * got.w + x) * 4 + c];
        se += d * d;
        ++n;
      }
    }
  }
  // Identical pictures have no error to divide by, so they count as 99 dB.
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (se / n));
}

Quality withScale(double scale) {
  Quality q = DefaultQuality;
  q.Scale = scale;
  return q;
}

TEST(JPEGEncoder, FramesDecodeToTheEncodedSizeAndStayClose) {
  const RGBAImage pic = testpic::Desktop(640, 360);
  struct Case {
    double scale;
    int w, h;
  };
  // 0.999 still gives the full 640x360, although 640 * 0.999 is 639.36. At 0.9985 the sides become
  // 639.04 and 359.46, cut to 639 and 359. Scale 0 is raised to the lower limit, here 0.2, giving
  // 128x72.
  const Case cases[] = {{1.0, 640, 360}, {0.999, 640, 360}, {0.9985, 639, 359}, {0.8, 512, 288}, {0, 128, 72}};
  Time fixed = Clock::from_time_t(1800000000);
  JPEGEncoder enc([&] { return fixed; });
  for (const auto& c : cases) {
    auto f = enc.Encode(pic, withScale(c.scale), false);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(f->Codec, kCodecJPEG);
    EXPECT_TRUE(f->Key) << "every JPEG frame is a key frame";
    EXPECT_EQ(f->At, fixed);
    EXPECT_EQ(f->Width, c.w) << "scale " << c.scale;
    EXPECT_EQ(f->Height, c.h) << "scale " << c.scale;
    decoded d = decode(f->Data);
    ASSERT_FALSE(d.rgba.empty()) << "scale " << c.scale;
    EXPECT_EQ(d.w, c.w);
    EXPECT_EQ(d.h, c.h);
    EXPECT_EQ(d.subsamp, TJSAMP_420);
    // The reference has to go through the same clamping and downscaling as the encoder's input, or
    // the comparison would measure the scaling instead of the JPEG loss.
    RGBAImage want = c.scale < 0.999 ? Downscale(pic, Clamp(withScale(c.scale)).Scale) : pic;
    EXPECT_GT(psnr(want, d), 30) << "scale " << c.scale;
  }
}

TEST(JPEGEncoder, QualityIsClampedAndUsed) {
  const RGBAImage pic = testpic::Desktop(320, 200);
  JPEGEncoder enc;
  auto sizeAt = [&](int quality) {
    Quality q = withScale(1);
    q.JPEG = quality;
    auto f = enc.Encode(pic, q, true);
    EXPECT_TRUE(f.ok());
    return f.ok() ? f->Data.size() : 0;
  };
  EXPECT_EQ(sizeAt(0), sizeAt(20)) << "below 20 encodes at 20";
  EXPECT_EQ(sizeAt(100), sizeAt(95)) << "above 95 encodes at 95";
  EXPECT_LT(sizeAt(20), sizeAt(95));
}

TEST(JPEGEncoder, HonoursOriginAndStride) {
  const RGBAImage pic = testpic::Desktop(200, 120);
  std::vector<uint8_t> buf;
  RGBAView moved = testpic::Offset(pic, 30, 40, 20, buf);
  JPEGEncoder enc;
  // Both paths have to respect the view's layout: scale 1.0 encodes the pixels as they are, 0.8
  // reads them through the downscaler.
  for (double scale : {1.0, 0.8}) {
    auto a = enc.Encode(pic, withScale(scale), true);
    auto b = enc.Encode(moved, withScale(scale), true);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->Data, b->Data) << "scale " << scale;
  }
}

TEST(JPEGEncoder, ConcurrentCallsGiveTheSameBytes) {
  const RGBAImage pic = testpic::Desktop(320, 180);
  JPEGEncoder enc;
  auto want = enc.Encode(pic, withScale(1), true);
  ASSERT_TRUE(want.ok());
  std::vector<std::vector<uint8_t>> got(4);
  {
    // The inner scope makes the jthreads join before the results are read. Each thread writes only
    // its own element, and the vector is not resized meanwhile.
    std::vector<std::jthread> threads;
    for (auto& g : got) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          auto f = enc.Encode(pic, withScale(1), true);
          // If no call succeeds the element stays empty and fails the comparison below.
          if (f.ok()) g = f->Data;
        }
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, want->Data);
}

TEST(JPEGEncoder, AnUnchangedStampedPictureIsNotEncodedAgain) {
  testpic::Rewritten screen(testpic::Desktop(320, 180));
  RGBAImage& pic = screen.pic;
  Time now{std::chrono::seconds(100)};
  JPEGEncoder enc([&] { return now; });
  // Encodes the plain picture without stamps, which gives the bytes a new encoding should have.
  JPEGEncoder fresh;
  auto first = enc.Encode(screen.View(), withScale(1), true);
  ASSERT_TRUE(first.ok());

  // Pixels changed behind the stamps' back: the refresh is the earlier
  // encoding, stamped with the time of now.
  pic.Row(90)[0] ^= 0xFF;
  // The clock lambda holds now by reference, so this step is visible to the encoder and separates
  // the refresh from the first frame.
  now += std::chrono::seconds(1);
  auto again = enc.Encode(screen.View(), withScale(1), true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Data, first->Data);
  EXPECT_EQ(again->At, now);
  EXPECT_TRUE(again->Key);

  // A changed row, another level or scale, or no stamps: encoded afresh.
  screen.stamps.Mark(90, 91);
  EXPECT_EQ(enc.Encode(screen.View(), withScale(1), true)->Data, fresh.Encode(pic, withScale(1), true)->Data);
  // This change is not marked either; it must appear all the same, because a different quality
  // level rules out the stored encoding.
  pic.Row(10)[0] ^= 0xFF;
  Quality lower = withScale(1);
  lower.JPEG = 40;
  EXPECT_EQ(enc.Encode(screen.View(), lower, true)->Data, fresh.Encode(pic, lower, true)->Data);
  auto half = enc.Encode(screen.View(), withScale(0.5), true);
  EXPECT_EQ(half->Width, 160);
  EXPECT_EQ(half->Data, fresh.Encode(pic, withScale(0.5), true)->Data);
  EXPECT_EQ(enc.Encode(pic, withScale(0.5), true)->Data, half->Data) << "same pixels, read again";
}

TEST(JPEGEncoder, EmptyPictureIsAnError) {
  JPEGEncoder enc;
  EXPECT_FALSE(enc.Encode(RGBAView{}, DefaultQuality, true).ok());
  EXPECT_EQ(enc.Name(), "jpeg (software)");
}

}  // namespace
}  // namespace tendra
