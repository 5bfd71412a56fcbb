// The pacer's encoder search over this platform's real candidates, on this
// machine (no GPU; the OpenH264 download answered by a fetch that fails
// like a network without a route, so nothing reaches the internet).
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>

#include "video/avcodec_encoder.h"
#include "video/encoders.h"
#include "video/jpeg.h"
#include "video/pacer.h"
#include "video/pictures.h"
#include "video/quality.h"

namespace tendra {
namespace {

namespace fs = std::filesystem;

// Sets (or, with null, unsets) an environment variable for one scope.
class scopedEnv {
 public:
  scopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~scopedEnv() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

std::atomic<int> fetches{0};

Result<FetchReply> noRoute(const Context&, const std::string& url, size_t) {
  ++fetches;
  return Errorf("GET {}: no route to host", url);
}

struct searchCase {
  const char* what;
  const char* noOpenH264;  // the switch's value; null: unset
  int w, h;
  std::vector<std::string> attempts;  // prefixes of the lines, in order
  uint8_t codec;                      // of the frame after the search
};

TEST(PacerSearch, ThisMachinesCandidates) {
  if (fs::exists("/dev/dri")) GTEST_SKIP() << "this machine has a graphics device";
  std::string tmpl = (fs::temp_directory_path() / "search-XXXXXX").string();
  const std::string data = mkdtemp(tmpl.data());
  scopedEnv programData(kProgramDataEnv, data.c_str());

  const std::string noGPU = std::string("hardware: ") + NoHardwareEncoder;
  const std::string x264 = "software: ok (h264 software (libx264))";
  const searchCase cases[] = {
      {"all three", nullptr, 320, 192, {noGPU, "openh264: download openh264 from Cisco: GET ", x264}, kCodecH264},
      // The download failed once: the loader's result stands, no new request.
      {"again", "0", 320, 192, {noGPU, "openh264: download openh264 from Cisco: GET ", x264}, kCodecH264},
      {"openh264 off", "1", 320, 192, {noGPU, x264}, kCodecH264},
      {"none works", nullptr, 48, 48,
       {"hardware: picture too small", "openh264: download openh264 from Cisco: GET ", "software: picture too small",
        "no H.264 encoder works here; using JPEG"},
       kCodecJPEG},
  };
  for (const auto& c : cases) {
    scopedEnv off(kNoOpenH264Env, c.noOpenH264);
    RGBAImage pic = testpic::Desktop(c.w, c.h);
    Pacer p;
    p.Capture = [&pic](const Context&) -> Result<std::optional<RGBAView>> { return std::optional<RGBAView>(pic.View()); };
    p.Enc = std::make_shared<JPEGEncoder>();
    p.Video = VideoEncoders(noRoute);
    p.Wait = [](const Context&, Duration) { return true; };
    p.Go = [](std::function<void()> task) { task(); };  // the search ends before the frame is encoded
    Quality q = DefaultVideoQuality;
    q.Scale = 1;
    p.SetQuality(q);

    auto first = p.Next(Context::Background());
    ASSERT_TRUE(first.ok()) << c.what << ": " << first.error().Message();
    EXPECT_EQ(first->Codec, kCodecJPEG) << c.what << ": JPEG bridges the search";
    auto second = p.Next(Context::Background());
    ASSERT_TRUE(second.ok()) << c.what << ": " << second.error().Message();
    EXPECT_EQ(second->Codec, c.codec) << c.what;
    if (c.codec == kCodecH264) {
      EXPECT_TRUE(second->Key) << c.what << ": the first H.264 frame is a key frame";
      EXPECT_EQ(p.EncoderName(), "h264 software (libx264)") << c.what;
    }

    auto lines = p.Attempts();
    ASSERT_EQ(lines.size(), c.attempts.size()) << c.what << ": " << fmt::format("{}", fmt::join(lines, " | "));
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.attempts[i])) << c.what << ": " << lines[i];
    }
    p.Close();
  }
  EXPECT_EQ(fetches, 1);
  EXPECT_FALSE(fs::exists(data + "/OstrelAgent/codecs/libopenh264-2.7.0-linux64.8.so"));
  fs::remove_all(data);
}

// Opens OpenH264 over a network that never answers while its owner closes
// after 200 ms; 0 when the open gave up within 5 s.
int openWhileTheOwnerCloses() {
  std::string tmpl = (fs::temp_directory_path() / "search-XXXXXX").string();
  const std::string data = mkdtemp(tmpl.data());
  setenv(kProgramDataEnv, data.c_str(), 1);
  unsetenv(kNoOpenH264Env);
  auto [life, close] = WithCancel(Context::Background());
  auto slowNetwork = [](const Context& ctx, const std::string& url, size_t) -> Result<FetchReply> {
    ctx.SleepFor(std::chrono::seconds(30));
    return Errorf("GET {}: {}", url, ctx.Err() ? ctx.Err().Message() : "timed out");
  };
  std::optional<VideoEncoderFactory> openh264;
  for (auto& f : VideoEncoders(slowNetwork, life)) {
    if (f.Name == kOpenH264EncoderName) openh264 = f;
  }
  if (!openh264) return 2;
  std::jthread closer([close = close] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close();
  });
  const auto start = std::chrono::steady_clock::now();
  auto enc = openh264->New(VideoConfig{320, 192, 15, 1000});
  const auto took = std::chrono::steady_clock::now() - start;
  fs::remove_all(data);
  std::fprintf(stderr, "%s after %lld ms\n", enc.ok() ? "opened" : enc.error().Message().c_str(),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  return !enc.ok() && took < std::chrono::seconds(5) ? 0 : 1;
}

// The owner (a desktop) that closes ends the download of an encoder still
// being fetched, so the end of a session never waits for it. In a process of
// its own: the library is loaded once per process, and the test above has
// already tried.
TEST(PacerSearchDeathTest, AnOwnerThatClosesEndsTheDownload) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(openWhileTheOwnerCloses()), ::testing::ExitedWithCode(0), "download openh264 from Cisco");
}

}  // namespace
}  // namespace tendra
