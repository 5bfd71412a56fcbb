/*
 * Turns RGBA pictures into JPEG frames, reusing the previous result or at least the previous
 * buffer where it can. Encode tries the mutex once, and that decides the whole call: the holder
 * may answer from last_, compress with kept_ and remember the new frame, while a call that finds
 * it taken touches neither and works with a compressor of its own.
 */
#include "video/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>

#include "video/quality.h"

namespace tendra {

// A TurboJPEG handle and the output buffer it writes into. The buffer has
// TurboJPEG's worst-case size for the picture, so it never has to grow:
// TurboJPEG's own growing leaves the caller's earlier buffer unfreed. Only the
// pages the JPEG really uses are touched.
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
  const unsigned long want = tjBufSize(pic.Width(), pic.Height(), TJSAMP_420);
  if (want == static_cast<unsigned long>(-1)) return NewError(tjGetErrorStr2(nullptr));
  // The buffer is replaced only by a larger one, so after a big picture the smaller ones need no
  // allocation.
  if (buf == nullptr || cap < want) {
    if (buf != nullptr) tjFree(buf);
    buf = tjAlloc(static_cast<int>(want));
    cap = buf != nullptr ? want : 0;
    if (buf == nullptr) return NewError("out of memory for the JPEG buffer");
  }
  // Goes in as the buffer's capacity and comes back as the JPEG's length; a separate variable
  // keeps cap at the allocated size.
  unsigned long size = cap;
  if (tjCompress2(handle, pic.Pix, pic.Width(), pic.Stride, pic.Height(), TJPF_RGBA, &buf, &size, TJSAMP_420,
                  quality, TJFLAG_NOREALLOC) != 0) {
    return NewError(tjGetErrorStr2(handle));
  }
  return std::vector<uint8_t>(buf, buf + size);
}

}  // namespace

JPEGEncoder::JPEGEncoder(NowFunc now) : now_(now ? std::move(now) : NowFunc(Clock::now)) {}

// Defined here because the header only declares compressor, and unique_ptr needs the full type to
// delete it.
JPEGEncoder::~JPEGEncoder() = default;

namespace {

bool sameStamps(const std::vector<RowStamp>& kept, const RGBAView& pic) {
  // The heights are compared first, so std::equal reads no more than pic.Height() stamps.
  return pic.Stamps != nullptr && !kept.empty() && kept.size() == static_cast<size_t>(pic.Height()) &&
         std::equal(kept.begin(), kept.end(), pic.Stamps);
}

}  // namespace

Result<Frame> JPEGEncoder::Encode(const RGBAView& pic, const Quality& quality, bool /*key*/) {
  const Quality q = Clamp(quality);
  std::unique_lock lock(mu_, std::try_to_lock);
  if (lock.owns_lock() && last_.width == pic.Width() && last_.jpeg == q.JPEG && last_.scale == q.Scale &&
      sameStamps(last_.stamps, pic)) {
    Frame f = last_.frame;
    f.At = now_();
    return f;
  }

  RGBAImage scaled;
  RGBAView src = pic;
  // src then views the pixels of scaled, which must therefore live until compression is done.
  if (q.Scale < kNoScaleAbove) {
    scaled = Downscale(pic, q.Scale);
    src = scaled.View();
  }
  if (src.Empty()) return NewError("no picture to encode");

  Result<std::vector<uint8_t>> data = std::vector<uint8_t>();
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
  if (lock.owns_lock()) {
    // Only a picture with stamps can be recognised again.
    last_ = encoded{};
    // The key is taken from pic, not from src, because the lookup at the top compares the picture
    // before it is scaled.
    if (pic.Stamps != nullptr) {
      last_.stamps.assign(pic.Stamps, pic.Stamps + pic.Height());
      last_.width = pic.Width();
      last_.jpeg = q.JPEG;
      last_.scale = q.Scale;
      last_.frame = f;
    }
  }
  return f;
}

}  // namespace tendra
