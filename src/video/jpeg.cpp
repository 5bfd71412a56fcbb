#include "video/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>

#include "video/quality.h"

namespace tendra {

// A TurboJPEG handle and the output buffer it writes into; TurboJPEG grows
// the buffer when a picture needs more, so after the first frames it stays put.
struct JPEGEncoder::compressor {
  tjhandle handle = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long cap = 0;

  compressor() = default;
  compressor(const compressor&) = delete;
  compressor& operator=(const compressor&) = delete;
  ~compressor() {
    if (buf != nullptr) tjFree(buf);
    if (handle != nullptr) tjDestroy(handle);
  }
};

namespace {

Result<std::vector<uint8_t>> compress(tjhandle handle, unsigned char*& buf, unsigned long& cap,
                                      const RGBAView& pic, int quality) {
  if (handle == nullptr) return NewError(tjGetErrorStr2(nullptr));
  // The buffer starts at a tenth of the picture's pixel bytes.
  unsigned long want = std::max<unsigned long>(static_cast<unsigned long>(pic.Width()) * pic.Height() * 4 / 10, 4096);
  if (buf == nullptr || cap < want) {
    if (buf != nullptr) tjFree(buf);
    buf = tjAlloc(static_cast<int>(want));
    cap = buf != nullptr ? want : 0;
  }
  unsigned long size = cap;
  int rc = tjCompress2(handle, pic.Pix, pic.Width(), pic.Stride, pic.Height(), TJPF_RGBA, &buf, &size,
                       TJSAMP_420, quality, 0);
  // TurboJPEG may have replaced the buffer with a larger one.
  if (size > cap) cap = size;
  if (rc != 0) return NewError(tjGetErrorStr2(handle));
  return std::vector<uint8_t>(buf, buf + size);
}

}  // namespace

JPEGEncoder::JPEGEncoder(NowFunc now) : now_(now ? std::move(now) : NowFunc(Clock::now)) {}

JPEGEncoder::~JPEGEncoder() = default;

Result<Frame> JPEGEncoder::Encode(const RGBAView& pic, const Quality& quality, bool /*key*/) {
  const Quality q = Clamp(quality);
  RGBAImage scaled;
  RGBAView src = pic;
  if (q.Scale < kNoScaleAbove) {
    scaled = Downscale(pic, q.Scale);
    src = scaled.View();
  }
  if (src.Empty()) return NewError("no picture to encode");

  Result<std::vector<uint8_t>> data = std::vector<uint8_t>();
  std::unique_lock lock(mu_, std::try_to_lock);
  if (lock.owns_lock()) {
    if (kept_ == nullptr || kept_->handle == nullptr) kept_ = std::make_unique<compressor>();
    data = compress(kept_->handle, kept_->buf, kept_->cap, src, q.JPEG);
  } else {
    compressor own;
    data = compress(own.handle, own.buf, own.cap, src, q.JPEG);
  }
  if (!data.ok()) return data.error();

  Frame f;
  f.Codec = kCodecJPEG;
  f.Key = true;
  f.Width = src.Width();
  f.Height = src.Height();
  f.Data = std::move(*data);
  f.At = now_();
  return f;
}

}  // namespace tendra
