// Our H.264 encoders against bare calls of the libraries under them, per
// 1080p frame of a desktop whose caret moves between frames, with the same
// settings. Both sides convert RGBA to YUV with our converter, so the ratio
// is what our wrapper adds. Ends with the ratios.
#include <dlfcn.h>
#include <stdint.h>  // x264.h needs it first
#include <x264.h>

#include <cstring>
#include <sstream>
#include <string>

#include "bench/desktop_picture.h"
#include "bench/ratios.h"
#include "video/avcodec_encoder.h"
#include "video/jpeg.h"
#include "video/openh264.h"
#include "video/openh264_abi.h"
#include "video/pacer.h"
#include "video/quality.h"
#include "video/yuv.h"

namespace tendra {
namespace {

// The encoder benchmarks feed the same sequence of frames to a wrapped encoder, through runOurs,
// and to the bare library, with one key frame at the start. The bare versions also gather each
// frame's output into a vector, so that copy is part of their time. The atRest benchmarks instead
// run a whole Pacer on simulated time and report bitrate, not a ratio. Settings shared by both
// sides of a pair must change together, or the ratio stops measuring the wrapper.
constexpr int W = 1920, H = 1080, FPS = 30, Kbps = 3000;

// The desktop with its caret moved one step further for frame n.
class movingDesktop {
 public:
  // base_ is copied from img_, so img_ must stay declared first: members are initialised in order
  // of declaration.
  movingDesktop() : img_(bench::DesktopPicture(W, H)), base_(img_) {}
  // Returns the one picture that is redrawn in place, so the reference shows the new caret after
  // the next call. The caret starts at x = 309, moves 9 pixels a frame up to 651, then wraps to
  // 300.
  const RGBAImage& Next() {
    restore();
    at_ = (at_ + 1) % 40;
    for (int y = 0; y < 18; ++y) {
      // Three of the four bytes are cleared, which makes the pixel black and leaves its alpha at
      // 255.
      for (int x = 0; x < 2; ++x) std::memset(img_.Row(200 + y) + 4 * (300 + 9 * at_ + x), 0, 3);
    }
    return img_;
  }

 private:
  void restore() {
    // Only the 18 rows the caret can touch are copied back, which keeps the cost per frame small
    // next to encoding.
    for (int y = 0; y < 18; ++y) std::memcpy(img_.Row(200 + y), base_.Row(200 + y), 4 * W);
  }
  RGBAImage img_;
  RGBAImage base_;
  int at_ = 0;
};

void runOurs(benchmark::State& state, Result<std::unique_ptr<VideoEncoder>> enc) {
  if (!enc.ok()) {
    state.SkipWithError(enc.error().Message().c_str());
    return;
  }
  movingDesktop pics;
  size_t bytes = 0;
  bool first = true;
  for (auto _ : state) {
    auto out = (*enc)->Encode(pics.Next(), VideoParams{.Key = first, .FPS = FPS, .Kbps = Kbps});
    first = false;
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    bytes += out->Data.size();
  }
  // Average size of a frame. At 3000 kbit/s and 30 frames a second the budget is 100 kbit a frame.
  state.counters["kbit/frame"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1000 / state.iterations());
  (*enc)->Close();
}

void BM_X264Encoder(benchmark::State& state) {
  runOurs(state, newSoftwareEncoder(VideoConfig{.Width = W, .Height = H, .FPS = FPS, .Kbps = Kbps}));
}
BENCHMARK(BM_X264Encoder)->Unit(benchmark::kMillisecond)->UseRealTime();

// libx264 itself, set up as our encoder asks libavcodec to set it up.
void BM_BareX264(benchmark::State& state) {
  x264_param_t p;
  // Fills in the whole structure, so it has to come before the settings below.
  x264_param_default_preset(&p, X264Preset, "zerolatency");
  p.i_width = W;
  p.i_height = H;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = FPS;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  // Timestamps count in milliseconds.
  p.i_timebase_den = 1000;
  // The same key=value settings, as libavcodec hands them on.
  std::stringstream params(X264Params);
  for (std::string kv; std::getline(params, kv, ':');) {
    const size_t eq = kv.find('=');
    // Splits "name=value" at the first equals sign; a name on its own is passed with a null value.
    if (x264_param_parse(&p, kv.substr(0, eq).c_str(), eq == std::string::npos ? nullptr : kv.c_str() + eq + 1) < 0) {
      state.SkipWithError("a setting libx264 does not take");
      return;
    }
  }
  p.rc.i_qp_min = X264MinQP;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = Kbps;
  p.rc.i_vbv_max_bitrate = Kbps;
  // The buffer is in kbit, so it holds one second at the full rate.
  p.rc.i_vbv_buffer_size = Kbps;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.i_log_level = X264_LOG_NONE;
  // Applied last, because it restricts the settings made so far to what the profile allows.
  x264_param_apply_profile(&p, "baseline");
  x264_t* enc = x264_encoder_open(&p);
  if (enc == nullptr) {
    state.SkipWithError("x264_encoder_open failed");
    return;
  }
  movingDesktop pics;
  std::vector<uint8_t> yuv;
  x264_picture_t in, out;
  // Only resets the structure and allocates no planes; they point into yuv below, so there is
  // nothing to free through libx264.
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  int64_t pts = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // The buffer goes in and comes back for reuse, so the plane pointers are taken again for each
    // frame.
    yuv = ToI420(pics.Next(), W, H, std::move(yuv));
    in.img.plane[0] = yuv.data();
    in.img.plane[1] = yuv.data() + W * H;
    in.img.plane[2] = in.img.plane[1] + (W / 2) * (H / 2);
    in.img.i_stride[0] = W;
    in.img.i_stride[1] = in.img.i_stride[2] = W / 2;
    in.i_type = pts == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_pts = pts;
    pts += 1000 / FPS;
    x264_nal_t* nals = nullptr;
    int n = 0;
    int size = x264_encoder_encode(enc, &nals, &n, &in, &out);
    if (size < 0) {
      state.SkipWithError("x264_encoder_encode failed");
      break;
    }
    // libx264 lays the payloads of a frame's NAL units one after another, so a single copy of size
    // bytes from the first takes them all.
    std::vector<uint8_t> au(nals == nullptr ? nullptr : nals[0].p_payload,
                            nals == nullptr ? nullptr : nals[0].p_payload + size);
    bytes += au.size();
    benchmark::DoNotOptimize(au.data());
  }
  state.counters["kbit/frame"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1000 / state.iterations());
  x264_encoder_close(enc);
}
BENCHMARK(BM_BareX264)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenH264Encoder(benchmark::State& state) {
  auto lib = openH264Library(TENDRA_OPENH264_ABI8);
  if (!lib.ok()) {
    state.SkipWithError(lib.error().Message().c_str());
    return;
  }
  runOurs(state, newOpenH264(*lib, VideoConfig{.Width = W, .Height = H, .FPS = FPS, .Kbps = Kbps}));
}
BENCHMARK(BM_OpenH264Encoder)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library's own calls with the same settings.
void BM_BareOpenH264(benchmark::State& state) {
  using namespace oh264;
  void* h = dlopen(TENDRA_OPENH264_ABI8, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    state.SkipWithError("cannot load the ABI-8 library (scripts/deps)");
    return;
  }
  auto create = reinterpret_cast<CreateFn>(dlsym(h, "WelsCreateSVCEncoder"));
  auto destroy = reinterpret_cast<DestroyFn>(dlsym(h, "WelsDestroySVCEncoder"));
  void* enc = nullptr;
  create(&enc);
  int quiet = 0;
  // Set before the encoder is initialised, so that the setup is quiet too.
  entry<SetOptionFn>(enc, kSetOption)(enc, kOptionTraceLevel, &quiet);
  // This library takes bits per second, hence 3000 * 1000.
  SEncParamBase param{kScreenContentRealTime, W, H, Kbps * 1000, kRCBitrateMode, float(FPS)};
  entry<InitializeFn>(enc, kInitialize)(enc, &param);
  int never = 0;
  // An interval of 0 turns periodic IDR frames off, leaving the one forced at the start.
  entry<SetOptionFn>(enc, kSetOption)(enc, kOptionIDRInterval, &never);
  bool skip = false;
  // With frame skipping off, rate control may not drop pictures to hold the bitrate.
  entry<SetOptionFn>(enc, kSetOption)(enc, kOptionFrameSkip, &skip);

  movingDesktop pics;
  std::vector<uint8_t> yuv;
  std::vector<std::byte> srcRoom(kSourceRoom), infoRoom(kFrameInfoRoom);
  auto* src = reinterpret_cast<SSourcePicture*>(srcRoom.data());
  auto* info = reinterpret_cast<SFrameBSInfo*>(infoRoom.data());
  long long ts = 0;
  size_t bytes = 0;
  bool first = true;
  for (auto _ : state) {
    if (first) entry<ForceIntraFrameFn>(enc, kForceIntraFrame)(enc, true, -1);
    first = false;
    yuv = ToI420(pics.Next(), W, H, std::move(yuv));
    std::memset(srcRoom.data(), 0, srcRoom.size());
    src->iColorFormat = kColorI420;
    src->iStride[0] = W;
    src->iStride[1] = src->iStride[2] = W / 2;
    src->pData[0] = yuv.data();
    src->pData[1] = yuv.data() + W * H;
    src->pData[2] = src->pData[1] + (W / 2) * (H / 2);
    src->iPicWidth = W;
    src->iPicHeight = H;
    ts += 1000 / FPS;
    src->uiTimeStamp = ts;
    std::memset(infoRoom.data(), 0, infoRoom.size());
    entry<EncodeFrameFn>(enc, kEncodeFrame)(enc, src, info);
    std::vector<uint8_t> au;
    // A negative size would turn into a huge size_t, so it is raised to 0 first.
    au.reserve(static_cast<size_t>(std::max(info->iFrameSizeInBytes, 0)));
    for (int i = 0; info->eFrameType != kFrameSkip && i < info->iLayerNum; ++i) {
      const SLayerBSInfo& l = info->sLayerInfo[i];
      size_t n = 0;
      // A layer gives only the lengths of its NAL units, which lie back to back: lengths of 10, 6
      // and 500 mean 516 bytes to copy.
      for (int k = 0; k < l.iNalCount; ++k) n += static_cast<size_t>(l.pNalLengthInByte[k]);
      au.insert(au.end(), l.pBsBuf, l.pBsBuf + n);
    }
    bytes += au.size();
    benchmark::DoNotOptimize(au.data());
  }
  state.counters["kbit/frame"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1000 / state.iterations());
  entry<UninitializeFn>(enc, kUninitialize)(enc);
  destroy(enc);
}
BENCHMARK(BM_BareOpenH264)->Unit(benchmark::kMillisecond)->UseRealTime();

// A desktop at rest whose only change is a blinking caret, through the
// pacer (settle frames and 20 s key frames included) for a minute on a
// simulated clock: the bitrate that goes to the network. Packets are
// counted at 1200 bytes of payload with 50 bytes of RTP, SRTP, UDP and IP
// around each.
void atRest(benchmark::State& state, VideoEncoderFactory factory) {
  constexpr int seconds = 60, blinkTicks = 15;  // the caret turns every half second at 30 fps
  constexpr size_t payload = 1200, overhead = 50;
  // off is copied before the caret is drawn into on, so the two differ only there.
  RGBAImage on = bench::DesktopPicture(W, H), off = on;
  for (int y = 200; y < 218; ++y) std::memset(on.Row(y) + 4 * 300, 0, 8);
  for (auto _ : state) {
    SteadyTime now = SteadyTime(std::chrono::hours(1));  // the pacer reads zero as never
    Pacer p;
    int tick = 0;
    p.Capture = [&](const Context&) -> Result<std::optional<RGBAView>> {
      // Captures 0 to 14 show no caret, 15 to 29 show it, and so on.
      return std::optional<RGBAView>(((tick++ / blinkTicks) % 2 ? on : off).View());
    };
    p.Enc = std::make_shared<JPEGEncoder>();
    p.Video = {factory};
    p.Mono = [&] { return now; };
    p.Now = [&] { return Time(now.time_since_epoch()); };
    // Waiting moves the shared clock instead of sleeping. It is also what brings the loop below to
    // its end.
    p.Wait = [&](const Context&, Duration d) {
      now += d;
      return true;
    };
    // Runs the task at once on this thread, so the result does not hang on thread timing.
    p.Go = [](std::function<void()> task) { task(); };
    Quality q = DefaultVideoQuality;
    q.Kbps = Kbps;
    p.SetQuality(q);
    size_t wire = 0, h264Frames = 0;
    const SteadyTime end = now + std::chrono::seconds(seconds);
    while (now < end) {
      auto f = p.Next(Context::Background());
      if (!f.ok()) {
        state.SkipWithError(f.error().Message().c_str());
        return;
      }
      // The first seconds are JPEG only while the encoder opens; they are not at rest.
      if (f->Codec != kCodecH264) continue;
      ++h264Frames;
      // The packet count is rounded up: 3000 bytes take 3 packets and count as 3150.
      wire += f->Data.size() + (f->Data.size() + payload - 1) / payload * overhead;
    }
    p.Close();
    state.counters["kbit/s"] = static_cast<double>(wire) * 8 / 1000 / seconds;
    state.counters["frames"] = static_cast<double>(h264Frames);
  }
}

void BM_X264AtRest(benchmark::State& state) { atRest(state, {"software", newSoftwareEncoder}); }
// One iteration is already a full simulated minute.
BENCHMARK(BM_X264AtRest)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenH264AtRest(benchmark::State& state) {
  auto lib = openH264Library(TENDRA_OPENH264_ABI8);
  if (!lib.ok()) {
    state.SkipWithError(lib.error().Message().c_str());
    return;
  }
  // The lambda keeps its own copy of the library handle, as the pacer calls the factory later.
  atRest(state, {"openh264", [l = *lib](const VideoConfig& c) { return newOpenH264(l, c); }});
}
BENCHMARK(BM_OpenH264AtRest)->Unit(benchmark::kMillisecond)->Iterations(1);

// Names must match the benchmark functions exactly; a pair with a missing result is left out of
// the list.
constexpr bench::RatioPair pairs[] = {
    {"BM_X264Encoder", "BM_BareX264", "within 1.15x"},
    {"BM_OpenH264Encoder", "BM_BareOpenH264", "within 1.1x"},
};

}  // namespace
}  // namespace tendra

// Ratios use real time by default, in line with UseRealTime above.
int main(int argc, char** argv) { return tendra::bench::RunWithRatios(argc, argv, tendra::pairs); }
