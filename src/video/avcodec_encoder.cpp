// H.264 through libavcodec: the hardware encoders and libx264.
#include "video/avcodec_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>

#include <fmt/ranges.h>

#include "video/annexb.h"
#include "video/yuv.h"

namespace tendra {

namespace {

constexpr int minKbps = 100, maxKbps = 20000;
constexpr int minSide = 64;
constexpr int maxFPS = 60;
constexpr int hardwareFPS = 60;
// The VBV buffer holds this many milliseconds at the target rate: room for
// a desktop's IDR frame, small enough that the frames after it stay small.
constexpr int vbvMillis = 1000;

std::string avError(int rc) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(rc, buf, sizeof buf);
  return buf;
}

struct codecCtxDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct frameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct packetDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct bufferDeleter {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
struct dictDeleter {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
using codecCtx = std::unique_ptr<AVCodecContext, codecCtxDeleter>;
using bufferRef = std::unique_ptr<AVBufferRef, bufferDeleter>;

// One way to reach an encoder: libavcodec's encoder name, the device it
// needs (none for software), and the picture layout it takes.
struct candidate {
  const char* label;   // for names and messages
  const char* codec;   // libavcodec encoder name
  AVHWDeviceType device;
  bool upload;         // frames go to the device first (VA-API)
  AVPixelFormat sw;    // the layout we hand over
};

constexpr candidate hardwareCandidates[] = {
    {"VA-API", "h264_vaapi", AV_HWDEVICE_TYPE_VAAPI, true, AV_PIX_FMT_NV12},
    {"NVENC", "h264_nvenc", AV_HWDEVICE_TYPE_CUDA, false, AV_PIX_FMT_NV12},
    {"QSV", "h264_qsv", AV_HWDEVICE_TYPE_QSV, false, AV_PIX_FMT_NV12},
};
constexpr candidate softwareCandidate{"libx264", "libx264", AV_HWDEVICE_TYPE_NONE, false, AV_PIX_FMT_YUV420P};

void setRate(AVCodecContext* ctx, int kbps) {
  ctx->bit_rate = int64_t{kbps} * 1000;
  ctx->rc_max_rate = ctx->bit_rate;
  ctx->rc_buffer_size = static_cast<int>(ctx->bit_rate * vbvMillis / 1000);
}

// A frame buffer we own, handed to libavcodec without a copy. The encoders
// copy or upload the picture before avcodec_receive_packet returns, and
// Encode receives before it returns, so the storage is free again by the
// next call.
void noFree(void*, uint8_t*) {}

class avEncoder final : public VideoEncoder {
 public:
  avEncoder(const candidate& cand, codecCtx ctx, bufferRef device, int w, int h, int kbps)
      : cand_(cand), ctx_(std::move(ctx)), device_(std::move(device)), w_(w), h_(h), kbps_(kbps),
        frame_(av_frame_alloc()), hwFrame_(av_frame_alloc()), pkt_(av_packet_alloc()),
        yuv_(cand.sw == AV_PIX_FMT_NV12 ? YUVLayout::NV12 : YUVLayout::I420),
        start_(std::chrono::steady_clock::now()) {}
  ~avEncoder() override { Close(); }

  std::string Name() const override {
    return fmt::format("h264 {} ({})", cand_.device == AV_HWDEVICE_TYPE_NONE ? "software" : "hardware", cand_.label);
  }

  Result<VideoOutput> Encode(const RGBAView& pic, const VideoParams& p) override {
    if (closed_) return NewError("closed");
    int kbps = std::clamp(p.Kbps, minKbps, maxKbps);
    if (p.Kbps > 0 && kbps != kbps_) {
      // libavcodec's wrappers reconfigure the encoder when these change.
      kbps_ = kbps;
      setRate(ctx_.get(), kbps);
    }

    const size_t size = YUVSize(w_, h_);
    AVFrame* f = frame_.get();
    av_frame_unref(f);
    f->format = cand_.sw;
    f->width = w_;
    f->height = h_;
    // Only the rows that changed since the last picture are converted again.
    const std::vector<uint8_t>& converted = yuv_.Convert(pic, w_, h_);
    if (converted.size() != YUVSize(w_, h_)) return NewError("the picture is smaller than the encoder's size");
    // The encoder only reads it; its API merely takes no const.
    uint8_t* yuv = const_cast<uint8_t*>(converted.data());
    f->data[0] = yuv;
    f->data[1] = yuv + static_cast<size_t>(w_) * h_;
    if (cand_.sw == AV_PIX_FMT_NV12) {
      f->linesize[0] = f->linesize[1] = w_;
    } else {
      f->data[2] = f->data[1] + static_cast<size_t>(w_ / 2) * (h_ / 2);
      f->linesize[0] = w_;
      f->linesize[1] = f->linesize[2] = w_ / 2;
    }
    f->buf[0] = av_buffer_create(yuv, size, noFree, nullptr, AV_BUFFER_FLAG_READONLY);
    if (f->buf[0] == nullptr) return NewError("out of memory");

    AVFrame* in = f;
    if (cand_.upload) {
      av_frame_unref(hwFrame_.get());
      if (int rc = av_hwframe_get_buffer(ctx_->hw_frames_ctx, hwFrame_.get(), 0); rc < 0) {
        return Errorf("device frame: {}", avError(rc));
      }
      if (int rc = av_hwframe_transfer_data(hwFrame_.get(), f, 0); rc < 0) {
        return Errorf("upload: {}", avError(rc));
      }
      in = hwFrame_.get();
    }
    in->pict_type = p.Key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    in->pts = nextPTS();

    if (int rc = avcodec_send_frame(ctx_.get(), in); rc < 0) return Errorf("send frame: {}", avError(rc));
    std::vector<uint8_t> au;
    for (;;) {
      int rc = avcodec_receive_packet(ctx_.get(), pkt_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) return Errorf("receive packet: {}", avError(rc));
      au.insert(au.end(), pkt_->data, pkt_->data + pkt_->size);
      av_packet_unref(pkt_.get());
    }
    av_frame_unref(f);
    VideoOutput out;
    if (au.empty()) return out;
    out.Data = params_.fix(std::move(au));
    auto types = nalTypes(out.Data);
    out.Key = std::find(types.begin(), types.end(), kNALIDR) != types.end();
    return out;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    hwFrame_.reset();
    frame_.reset();
    pkt_.reset();
    ctx_.reset();
    device_.reset();
  }

 private:
  // Milliseconds since opening, strictly increasing: the rate control
  // measures bits per second against them, whatever the pacer's cadence.
  int64_t nextPTS() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    lastPTS_ = std::max<int64_t>(ms, lastPTS_ + 1);
    return lastPTS_;
  }

  const candidate& cand_;
  codecCtx ctx_;
  bufferRef device_;
  int w_, h_;
  int kbps_;
  std::unique_ptr<AVFrame, frameDeleter> frame_;
  std::unique_ptr<AVFrame, frameDeleter> hwFrame_;
  std::unique_ptr<AVPacket, packetDeleter> pkt_;
  YUVConverter yuv_;
  paramSets params_;
  std::chrono::steady_clock::time_point start_;
  int64_t lastPTS_ = -1;
  bool closed_ = false;
};

// libavcodec and the encoders under it write notes and statistics to
// standard error for every device tried and encoder closed; the agent keeps
// its standard error for real faults.
void quietLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// A device for the candidate, or null when this machine has none.
bufferRef openDevice(const candidate& cand) {
  quietLibrary();
  if (cand.device == AV_HWDEVICE_TYPE_NONE) return nullptr;
  AVBufferRef* dev = nullptr;
  if (av_hwdevice_ctx_create(&dev, cand.device, nullptr, nullptr, 0) < 0) return nullptr;
  return bufferRef(dev);
}

// Opens cand with its device (null for software).
Result<std::unique_ptr<VideoEncoder>> openCandidate(const candidate& cand, bufferRef device, int w, int h, int fps,
                                                    int kbps) {
  quietLibrary();
  const AVCodec* codec = avcodec_find_encoder_by_name(cand.codec);
  if (codec == nullptr) return NewError("not in this libavcodec");
  codecCtx ctx(avcodec_alloc_context3(codec));
  if (!ctx) return NewError("out of memory");
  ctx->width = w;
  ctx->height = h;
  ctx->time_base = AVRational{1, 1000};
  ctx->framerate = AVRational{fps, 1};
  ctx->pix_fmt = cand.upload ? AV_PIX_FMT_VAAPI : cand.sw;
  ctx->max_b_frames = 0;
  ctx->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  setRate(ctx.get(), kbps);

  AVDictionary* raw = nullptr;
  if (cand.device == AV_HWDEVICE_TYPE_NONE) {
    // No periodic key frames and none at scene cuts: IDR frames only on request.
    ctx->gop_size = -1;
    ctx->qmin = X264MinQP;
    ctx->thread_count = 0;  // libx264 picks its own (sliced threads under zerolatency)
    av_dict_set(&raw, "preset", X264Preset, 0);
    av_dict_set(&raw, "tune", "zerolatency", 0);
    av_dict_set(&raw, "profile", "baseline", 0);
    av_dict_set(&raw, "forced-idr", "1", 0);
    av_dict_set(&raw, "x264-params", X264Params, 0);
  } else {
    ctx->gop_size = INT_MAX;
    ctx->hw_device_ctx = av_buffer_ref(device.get());
    av_dict_set(&raw, "forced_idr", "1", 0);  // QSV
    av_dict_set(&raw, "forced-idr", "1", 0);  // NVENC
    av_dict_set(&raw, "zerolatency", "1", 0);
    av_dict_set(&raw, "tune", "ull", 0);
    av_dict_set(&raw, "rc_mode", "VBR", 0);  // VA-API
    av_dict_set(&raw, "rc", "vbr", 0);       // NVENC
    if (cand.upload) {
      bufferRef frames(av_hwframe_ctx_alloc(device.get()));
      if (!frames) return NewError("out of memory");
      auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
      fc->format = AV_PIX_FMT_VAAPI;
      fc->sw_format = cand.sw;
      fc->width = w;
      fc->height = h;
      fc->initial_pool_size = 4;
      if (int rc = av_hwframe_ctx_init(frames.get()); rc < 0) return Errorf("device frames: {}", avError(rc));
      ctx->hw_frames_ctx = av_buffer_ref(frames.get());
    }
  }
  std::unique_ptr<AVDictionary, dictDeleter> opts(raw);
  AVDictionary* o = opts.release();
  int rc = avcodec_open2(ctx.get(), codec, &o);
  opts.reset(o);
  if (rc < 0) return Errorf("open: {}", avError(rc));
  return std::unique_ptr<VideoEncoder>(
      std::make_unique<avEncoder>(cand, std::move(ctx), std::move(device), w, h, kbps));
}

}  // namespace

Result<std::unique_ptr<VideoEncoder>> newHardwareEncoder(const VideoConfig& c) {
  const int w = c.Width & ~1, h = c.Height & ~1;
  if (w < minSide || h < minSide) return NewError("picture too small");
  const int kbps = std::clamp(c.Kbps, minKbps, maxKbps);
  std::vector<std::string> reasons;
  bool anyDevice = false;
  for (const candidate& cand : hardwareCandidates) {
    if (avcodec_find_encoder_by_name(cand.codec) == nullptr) continue;
    bufferRef dev = openDevice(cand);
    if (!dev) continue;  // no such device here
    anyDevice = true;
    auto enc = openCandidate(cand, std::move(dev), w, h, hardwareFPS, kbps);
    if (enc.ok()) return enc;
    reasons.push_back(fmt::format("{}: {}", cand.label, enc.error().Message()));
  }
  if (!anyDevice) return NewError(NoHardwareEncoder);
  return NewError(reasons.empty() ? std::string("no encoder") : fmt::format("{}", fmt::join(reasons, "; ")));
}

Result<std::unique_ptr<VideoEncoder>> newSoftwareEncoder(const VideoConfig& c) {
  const int w = c.Width & ~1, h = c.Height & ~1;
  if (w < minSide || h < minSide) return NewError("picture too small");
  auto enc = openCandidate(softwareCandidate, nullptr, w, h, std::clamp(c.FPS, 1, maxFPS),
                           std::clamp(c.Kbps, minKbps, maxKbps));
  if (!enc.ok()) return Errorf("{}: {}", softwareCandidate.label, enc.error().Message());
  return enc;
}

EncoderListing ListSystemEncoders() {
  EncoderListing l;
  for (const candidate& cand : hardwareCandidates) {
    if (avcodec_find_encoder_by_name(cand.codec) != nullptr && openDevice(cand)) l.Hardware.push_back(cand.label);
  }
  if (avcodec_find_encoder_by_name(softwareCandidate.codec) != nullptr) l.Software.push_back(softwareCandidate.label);
  return l;
}

}  // namespace tendra
