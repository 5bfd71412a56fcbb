// The H.264 encoders that open on this machine, decoded by libavcodec as a
// viewer would: right size, faithful picture, parameter sets in front of
// every IDR, key frames on request.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "video/avcodec_encoder.h"
#include "video/annexb.h"
#include "video/openh264.h"
#include "video/yuv.h"
#include "video/h264_decode.h"
#include "video/pictures.h"

namespace tendra {
namespace {

using Opener = std::function<Result<std::unique_ptr<VideoEncoder>>(const VideoConfig&)>;

struct encoderCase {
  const char* name;
  Opener open;
};

Result<std::unique_ptr<VideoEncoder>> openOpenH264(const VideoConfig& c) {
  auto lib = openH264Library(TENDRA_OPENH264_ABI8);
  if (!lib.ok()) return Wrap("the ABI-8 library of scripts/deps", lib.error());
  return newOpenH264(*lib, c);
}

std::string printName(const testing::TestParamInfo<encoderCase>& i) { return i.param.name; }
void PrintTo(const encoderCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public testing::TestWithParam<encoderCase> {};

// A picture that changes a little from frame to frame, like a desktop
// with a moving caret.
RGBAImage frameAt(const RGBAImage& base, int n) {
  RGBAImage img = base;
  for (int y = 40; y < 56; ++y) {
    for (int x = 0; x < 2; ++x) {
      uint8_t* p = img.Row(y) + 4 * (60 + 8 * (n % 20) + x);
      p[0] = p[1] = p[2] = 0;
    }
  }
  return img;
}

bool startsWithParamSets(const std::vector<uint8_t>& au) {
  auto t = nalTypes(au);
  return t.size() >= 3 && t[0] == kNALSPS && t[1] == kNALPPS;
}

TEST_P(RoundTrip, DecodesToTheRightSizeAndPictureWithKeyFramesOnRequest) {
  constexpr int w = 640, h = 360;
  auto enc = GetParam().open(VideoConfig{.Width = w, .Height = h, .FPS = 30, .Kbps = 2000});
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  const RGBAImage base = testpic::Desktop(w, h);
  testh264::Decoder dec;

  int decoded = 0, keys = 0;
  for (int n = 0; n < 40; ++n) {
    RGBAImage pic = frameAt(base, n);
    const bool ask = n == 0 || n == 25;
    auto out = (*enc)->Encode(pic, VideoParams{.Key = ask, .FPS = 30, .Kbps = 2000});
    ASSERT_TRUE(out.ok()) << out.error().Message();
    if (out->Data.empty()) {
      EXPECT_FALSE(ask) << "frame " << n << ": a requested key frame came out empty";
      continue;
    }
    auto types = nalTypes(out->Data);
    bool idr = std::find(types.begin(), types.end(), kNALIDR) != types.end();
    EXPECT_EQ(out->Key, idr) << "frame " << n;
    if (ask) {
      EXPECT_TRUE(out->Key) << "frame " << n << ": key frame asked for";
      EXPECT_TRUE(startsWithParamSets(out->Data)) << "frame " << n;
    } else {
      EXPECT_FALSE(out->Key) << "frame " << n << ": key frame nobody asked for";
    }
    keys += out->Key;
    std::string err;
    auto pics = dec.Decode(out->Data, &err);
    ASSERT_TRUE(err.empty()) << "frame " << n << ": " << err;
    for (const auto& p : pics) {
      ASSERT_EQ(p.Width, w);
      ASSERT_EQ(p.Height, h);
      double db = testh264::PSNR(p.I420, ToI420(pic, w, h, {}));
      EXPECT_GT(db, 30) << "frame " << n;
      ++decoded;
    }
  }
  EXPECT_EQ(keys, 2);
  EXPECT_GE(decoded, 20);
  (*enc)->Close();
  auto after = (*enc)->Encode(base, VideoParams{});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "closed");
}

// A picture rewritten in place, as a screen grab is, tells the encoder by
// row stamps which rows changed; what comes out must still be the latest
// picture, changed rows and kept rows alike.
TEST_P(RoundTrip, PicturesRewrittenInPlaceDecodeToTheirLatestRows) {
  constexpr int w = 320, h = 192;
  auto enc = GetParam().open(VideoConfig{.Width = w, .Height = h, .FPS = 30, .Kbps = 2000});
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  const RGBAImage a = testpic::Desktop(w, h);
  RGBAImage b = a;  // the same desktop in inverted colours
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 4 * w; ++x) b.Row(y)[x] = static_cast<uint8_t>(x % 4 == 3 ? 255 : 255 - b.Row(y)[x]);
  }
  testpic::Rewritten screen(a);
  const RGBAImage& pic = screen.pic;
  testh264::Decoder dec;
  int decoded = 0;
  for (int n = 0; n < 16; ++n) {
    // A band of rows, odd start and odd height, flips to the other picture.
    const int y0 = (n * 37 + 3) % (h - 41), y1 = y0 + 41;
    screen.CopyRows((n / 2) % 2 ? a : b, y0, y1);
    auto out = (*enc)->Encode(screen.View(), VideoParams{.Key = n == 0, .FPS = 30, .Kbps = 2000});
    ASSERT_TRUE(out.ok()) << out.error().Message();
    for (const auto& p : dec.Decode(out->Data)) {
      EXPECT_GT(testh264::PSNR(p.I420, ToI420(pic, w, h, {})), 30) << "frame " << n;
      ++decoded;
    }
  }
  EXPECT_GE(decoded, 8);
  (*enc)->Close();
}

// The encoder reads exactly its own size of planes: a narrower or shorter
// picture is refused, and the encoder goes on with the right size.
TEST_P(RoundTrip, APictureSmallerThanTheEncoderIsRefused) {
  auto enc = GetParam().open(VideoConfig{.Width = 64, .Height = 64, .FPS = 30, .Kbps = 1000});
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  for (auto [w, h] : {std::pair{32, 64}, {64, 62}}) {
    auto out = (*enc)->Encode(testpic::Desktop(w, h), VideoParams{.Key = true, .FPS = 30, .Kbps = 1000});
    ASSERT_FALSE(out.ok()) << w << "x" << h;
    EXPECT_EQ(out.error().Message(), "the picture is smaller than the encoder's size");
  }
  EXPECT_TRUE((*enc)->Encode(testpic::Desktop(64, 64), VideoParams{.Key = true, .FPS = 30, .Kbps = 1000}).ok());
  (*enc)->Close();
}

TEST_P(RoundTrip, BitrateChangesBetweenFramesKeepTheStreamDecodable) {
  constexpr int w = 320, h = 192;
  auto enc = GetParam().open(VideoConfig{.Width = w, .Height = h, .FPS = 30, .Kbps = 3000});
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  const RGBAImage base = testpic::Desktop(w, h);
  testh264::Decoder dec;
  int decoded = 0;
  const int rates[] = {3000, 3000, 50, 30000, 0, 2550, 2550};
  for (int n = 0; n < 28; ++n) {
    auto out = (*enc)->Encode(frameAt(base, n), VideoParams{.Key = n == 0, .FPS = 30, .Kbps = rates[n % 7],
                                                            .Congested = n % 9 == 4});
    ASSERT_TRUE(out.ok()) << out.error().Message();
    if (!out->Data.empty()) decoded += static_cast<int>(dec.Decode(out->Data).size());
  }
  EXPECT_GE(decoded, 14);
}

INSTANTIATE_TEST_SUITE_P(Encoders, RoundTrip,
                         testing::Values(encoderCase{"OpenH264", openOpenH264},
                                         encoderCase{"libx264", newSoftwareEncoder}),
                         printName);

TEST(SystemEncoders, NamesSayWhatIsUsed) {
  auto enc = newSoftwareEncoder(VideoConfig{.Width = 64, .Height = 64, .FPS = 30, .Kbps = 1000});
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  EXPECT_EQ((*enc)->Name(), "h264 software (libx264)");
  auto oh = openOpenH264(VideoConfig{.Width = 16, .Height = 16, .FPS = 30, .Kbps = 1000});
  ASSERT_TRUE(oh.ok()) << oh.error().Message();
  EXPECT_EQ((*oh)->Name(), "h264 openh264 (software, Cisco)");
}

TEST(SystemEncoders, SmallestSizes) {
  struct sizeCase {
    const char* what;
    Opener open;
    int w, h;
    bool opens;
  };
  const sizeCase cases[] = {
      {"libx264 62 high", newSoftwareEncoder, 1366, 62, false},
      {"libx264 63 wide rounds to 62", newSoftwareEncoder, 63, 720, false},
      {"libx264 64x64", newSoftwareEncoder, 64, 64, true},
      {"hardware 62 high", newHardwareEncoder, 1366, 62, false},
      {"openh264 15 wide", openOpenH264, 15, 720, false},
      {"openh264 16x16", openOpenH264, 16, 16, true},
  };
  for (const auto& c : cases) {
    auto enc = c.open(VideoConfig{.Width = c.w, .Height = c.h, .FPS = 30, .Kbps = 1000});
    EXPECT_EQ(enc.ok(), c.opens) << c.what;
    if (!c.opens && !enc.ok()) {
      EXPECT_EQ(enc.error().Message(), "picture too small") << c.what;
    }
    if (enc.ok()) (*enc)->Close();
  }
}

// A rate change between frames reaches libx264 through libavcodec: busy
// pictures cost far less once the target drops from 20000 to 100 kbit/s.
// (OpenH264's options are shown through the fake library below.)
TEST(SystemEncoders, ALowerBitrateShrinksX264Frames) {
  constexpr int w = 320, h = 192;
  auto enc = newSoftwareEncoder(VideoConfig{.Width = w, .Height = h, .FPS = 30, .Kbps = 20000});
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  auto bytesAt = [&](int kbps, uint32_t seed) {
    size_t total = 0;
    for (int n = 0; n < 30; ++n) {
      auto out = (*enc)->Encode(testpic::Noise(w, h, seed + n), VideoParams{.FPS = 30, .Kbps = kbps});
      EXPECT_TRUE(out.ok());
      if (n >= 15 && out.ok()) total += out->Data.size();  // after the rate control settled
    }
    return total;
  };
  size_t high = bytesAt(20000, 1);
  size_t low = bytesAt(100, 100);
  EXPECT_GT(high, 10 * low) << "high " << high << " low " << low;
}

// This machine has no GPU: every hardware device fails to open, which must
// read as such and not crash.
TEST(SystemEncoders, HardwareWithoutAGPUSaysSo) {
  if (std::filesystem::exists("/dev/dri")) GTEST_SKIP() << "this machine has a graphics device";
  auto enc = newHardwareEncoder(VideoConfig{.Width = 1280, .Height = 720, .FPS = 30, .Kbps = 3000});
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().Message(), NoHardwareEncoder);
  auto list = ListSystemEncoders();
  EXPECT_TRUE(list.Hardware.empty());
  EXPECT_EQ(list.Software, std::vector<std::string>{"libx264"});
}

}  // namespace
}  // namespace tendra
