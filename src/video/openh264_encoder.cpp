// The OpenH264 encoder, driven through the library's function table.
#include <algorithm>
#include <cstring>

#include "video/openh264.h"
#include "video/openh264_abi.h"
#include "video/yuv.h"

namespace tendra {

namespace {

using namespace oh264;

constexpr int minKbps = 100, maxKbps = 20000;
constexpr int maxFPS = 30;
constexpr int minSide = 16;

class OpenH264Encoder final : public VideoEncoder {
 public:
  OpenH264Encoder(std::shared_ptr<const h264lib> lib, void* enc, int w, int h, int kbps, int fps)
      : lib_(std::move(lib)), enc_(enc), w_(w), h_(h), kbps_(kbps), fps_(fps),
        src_(kSourceRoom), info_(kFrameInfoRoom) {}
  ~OpenH264Encoder() override { Close(); }

  std::string Name() const override { return "h264 openh264 (software, Cisco)"; }

  Result<VideoOutput> Encode(const RGBAView& pic, const VideoParams& p) override {
    if (closed_) return NewError("closed");
    applyRates(p);
    if (p.Key) entry<ForceIntraFrameFn>(enc_, kForceIntraFrame)(enc_, true, -1);

    // Only the rows that changed since the last picture are converted again.
    const std::vector<uint8_t>& converted = yuv_.Convert(pic, w_, h_);
    if (converted.size() != YUVSize(w_, h_)) return NewError("the picture is smaller than the encoder's size");
    // The encoder only reads it; its API merely takes no const.
    uint8_t* yuv = const_cast<uint8_t*>(converted.data());
    std::fill(src_.begin(), src_.end(), std::byte{0});
    auto* src = reinterpret_cast<SSourcePicture*>(src_.data());
    src->iColorFormat = kColorI420;
    src->iStride[0] = w_;
    src->iStride[1] = src->iStride[2] = w_ / 2;
    src->pData[0] = yuv;
    src->pData[1] = yuv + static_cast<size_t>(w_) * h_;
    src->pData[2] = src->pData[1] + static_cast<size_t>(w_ / 2) * (h_ / 2);
    src->iPicWidth = w_;
    src->iPicHeight = h_;
    ts_ += fps_ < 2 ? 1000 : 1000 / fps_;
    src->uiTimeStamp = ts_;

    std::fill(info_.begin(), info_.end(), std::byte{0});
    auto* info = reinterpret_cast<SFrameBSInfo*>(info_.data());
    if (int rc = entry<EncodeFrameFn>(enc_, kEncodeFrame)(enc_, src, info); rc != 0) {
      return Errorf("openh264 EncodeFrame: {}", rc);
    }
    VideoOutput out;
    if (info->eFrameType == kFrameSkip) return out;
    if (info->iLayerNum < 0 || info->iLayerNum > kMaxLayers) return Errorf("openh264: {} layers", info->iLayerNum);
    out.Data.reserve(static_cast<size_t>(std::max(info->iFrameSizeInBytes, 0)));
    for (int i = 0; i < info->iLayerNum; ++i) {
      const SLayerBSInfo& l = info->sLayerInfo[i];
      if (l.iNalCount <= 0 || l.pNalLengthInByte == nullptr || l.pBsBuf == nullptr) continue;
      size_t n = 0;
      for (int k = 0; k < l.iNalCount; ++k) n += static_cast<size_t>(std::max(l.pNalLengthInByte[k], 0));
      out.Data.insert(out.Data.end(), l.pBsBuf, l.pBsBuf + n);
    }
    out.Key = info->eFrameType == kFrameIDR || info->eFrameType == kFrameI;
    return out;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    entry<UninitializeFn>(enc_, kUninitialize)(enc_);
    reinterpret_cast<DestroyFn>(lib_->destroy)(enc_);
  }

 private:
  int setOption(int option, void* value) { return entry<SetOptionFn>(enc_, kSetOption)(enc_, option, value); }

  // Only what changed is sent: every SetOption may make the library reset
  // parts of its rate control.
  void applyRates(const VideoParams& p) {
    int kbps = std::clamp(p.Kbps, minKbps, maxKbps);
    if (p.Kbps > 0 && kbps != kbps_) {
      kbps_ = kbps;
      SBitrateInfo target{kSpatialLayerAll, kbps * 1000};
      setOption(kOptionBitrate, &target);
      SBitrateInfo peak{kSpatialLayerAll, kbps * 1500};
      setOption(kOptionMaxBitrate, &peak);
    }
    // Frames may be dropped by the rate control only while the network is congested.
    int skip = p.Congested ? 1 : 0;
    if (skip != skip_) {
      skip_ = skip;
      bool on = p.Congested;
      setOption(kOptionFrameSkip, &on);
    }
    if (p.FPS >= 1) {
      int fps = std::min(p.FPS, maxFPS);
      if (fps != fps_) {
        fps_ = fps;
        float f = static_cast<float>(fps);
        setOption(kOptionFrameRate, &f);
      }
    }
  }

  std::shared_ptr<const h264lib> lib_;
  void* enc_;
  int w_, h_;
  int kbps_;
  int32_t skip_ = -1;  // frame skipping last sent: -1 never, 0 off, 1 on
  int fps_;
  YUVConverter yuv_{YUVLayout::I420};
  std::vector<std::byte> src_;   // an SSourcePicture, with room to spare
  std::vector<std::byte> info_;  // an SFrameBSInfo, with room to spare
  int64_t ts_ = 0;               // milliseconds
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<VideoEncoder>> newOpenH264(std::shared_ptr<const h264lib> lib, const VideoConfig& c) {
  const int w = c.Width & ~1, h = c.Height & ~1;
  if (w < minSide || h < minSide) return NewError("picture too small");
  void* enc = nullptr;
  if (int rc = reinterpret_cast<CreateFn>(lib->create)(&enc); rc != 0 || enc == nullptr) {
    return Errorf("WelsCreateSVCEncoder: {}", rc);
  }
  const int kbps = std::clamp(c.Kbps, minKbps, maxKbps);
  const int fps = std::clamp(c.FPS, 1, maxFPS);

  // The library warns on standard error for every encoder unless told to be quiet.
  int quiet = 0;
  entry<SetOptionFn>(enc, kSetOption)(enc, kOptionTraceLevel, &quiet);
  SEncParamBase param{};
  param.iUsageType = kScreenContentRealTime;
  param.iPicWidth = w;
  param.iPicHeight = h;
  param.iTargetBitrate = kbps * 1000;
  param.iRCMode = kRCBitrateMode;
  param.fMaxFrameRate = static_cast<float>(fps);
  if (int rc = entry<InitializeFn>(enc, kInitialize)(enc, &param); rc != 0) {
    reinterpret_cast<DestroyFn>(lib->destroy)(enc);
    return Errorf("openh264 Initialize: {}", rc);
  }
  // No periodic IDR frames: key frames come when the pacer asks for them.
  int never = 0;
  entry<SetOptionFn>(enc, kSetOption)(enc, kOptionIDRInterval, &never);
  return std::unique_ptr<VideoEncoder>(std::make_unique<OpenH264Encoder>(std::move(lib), enc, w, h, kbps, fps));
}

}  // namespace tendra
