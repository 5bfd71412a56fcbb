// How the picture helpers compare with the bare library calls they stand
// beside. The program prints, after the usual table, the ratio of each of our
// helpers to its reference (fastest repetition of each, CPU time).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libyuv.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "bench/desktop_picture.h"
#include "bench/ratios.h"
#include "video/jpeg.h"
#include "video/picture.h"
#include "video/quality.h"
#include "video/yuv.h"

namespace tendra {
namespace {

const RGBAImage& picture() {
  static const RGBAImage pic = bench::DesktopPicture();
  return pic;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * picture().Stride() * picture().Height());
}

// Every benchmark takes the picture before its timed loop, so that the first
// one does not pay for making it; output buffers are warmed the same way.
void BM_Fingerprint(benchmark::State& state) {
  const RGBAImage& pic = picture();
  for (auto _ : state) benchmark::DoNotOptimize(Fingerprint(pic));
}
BENCHMARK(BM_Fingerprint);

// Bare zlib over the same rows.
void BM_Crc32Rows(benchmark::State& state) {
  const RGBAImage& pic = picture();
  for (auto _ : state) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (int r = 0; r < pic.Height(); r += 4) crc = crc32(crc, pic.Data() + static_cast<size_t>(r) * pic.Stride(), pic.Stride());
    benchmark::DoNotOptimize(crc);
  }
}
BENCHMARK(BM_Crc32Rows);

void BM_ToI420(benchmark::State& state) {
  const RGBAImage& pic = picture();
  std::vector<uint8_t> buf = ToI420(pic, pic.Width(), pic.Height(), {});
  for (auto _ : state) {
    buf = ToI420(pic, pic.Width(), pic.Height(), std::move(buf));
    benchmark::DoNotOptimize(buf.data());
  }
  setBytes(state);
}
BENCHMARK(BM_ToI420);

void BM_ToNV12(benchmark::State& state) {
  const RGBAImage& pic = picture();
  std::vector<uint8_t> buf = ToNV12(pic, pic.Width(), pic.Height(), {});
  for (auto _ : state) {
    buf = ToNV12(pic, pic.Width(), pic.Height(), std::move(buf));
    benchmark::DoNotOptimize(buf.data());
  }
  setBytes(state);
}
BENCHMARK(BM_ToNV12);

// libyuv's "ABGR" is R, G, B, A in memory, the byte order of our pictures.
void BM_LibyuvI420(benchmark::State& state) {
  const RGBAImage& pic = picture();
  const int w = pic.Width(), h = pic.Height();
  std::vector<uint8_t> buf(YUVSize(w, h));
  uint8_t* y = buf.data();
  uint8_t* u = y + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
  for (auto _ : state) {
    libyuv::ABGRToI420(pic.Data(), pic.Stride(), y, w, u, w / 2, v, w / 2, w, h);
    benchmark::DoNotOptimize(buf.data());
  }
  setBytes(state);
}
BENCHMARK(BM_LibyuvI420);

void BM_LibyuvNV12(benchmark::State& state) {
  const RGBAImage& pic = picture();
  const int w = pic.Width(), h = pic.Height();
  std::vector<uint8_t> buf(YUVSize(w, h));
  for (auto _ : state) {
    libyuv::ABGRToNV12(pic.Data(), pic.Stride(), buf.data(), w, buf.data() + static_cast<size_t>(w) * h, w, w, h);
    benchmark::DoNotOptimize(buf.data());
  }
  setBytes(state);
}
BENCHMARK(BM_LibyuvNV12);

constexpr double kScale = 0.8;

void BM_Downscale(benchmark::State& state) {
  const RGBAImage& pic = picture();
  benchmark::DoNotOptimize(Downscale(pic, kScale).Data());
  for (auto _ : state) {
    RGBAImage out = Downscale(pic, kScale);
    benchmark::DoNotOptimize(out.Data());
  }
  setBytes(state);
}
BENCHMARK(BM_Downscale);

// libyuv's box scaler into a new picture of the same size, as Downscale makes.
void BM_LibyuvBoxScale(benchmark::State& state) {
  const RGBAImage& pic = picture();
  const int dw = static_cast<int>(pic.Width() * kScale), dh = static_cast<int>(pic.Height() * kScale);
  benchmark::DoNotOptimize(RGBAImage(dw, dh).Data());
  for (auto _ : state) {
    RGBAImage out(dw, dh);
    libyuv::ARGBScale(pic.Data(), pic.Stride(), pic.Width(), pic.Height(), out.Data(), out.Stride(), dw, dh,
                      libyuv::kFilterBox);
    benchmark::DoNotOptimize(out.Data());
  }
  setBytes(state);
}
BENCHMARK(BM_LibyuvBoxScale);

Quality fullSize() {
  Quality q = DefaultQuality;
  q.Scale = 1.0;
  return q;
}

void BM_JPEGEncoder(benchmark::State& state) {
  const RGBAImage& pic = picture();
  JPEGEncoder enc;
  const Quality q = fullSize();
  benchmark::DoNotOptimize(enc.Encode(pic, q, true));
  size_t bytes = 0;
  for (auto _ : state) {
    auto f = enc.Encode(pic, q, true);
    if (!f.ok()) state.SkipWithError(f.error().Message().c_str());
    bytes = f.ok() ? f->Data.size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JPEGEncoder)->Unit(benchmark::kMillisecond);

// The bare TurboJPEG call with the same settings, handle and worst-case buffer kept.
void BM_TurboJPEG(benchmark::State& state) {
  const RGBAImage& pic = picture();
  tjhandle h = tjInitCompress();
  const unsigned long cap = tjBufSize(pic.Width(), pic.Height(), TJSAMP_420);
  unsigned char* buf = tjAlloc(static_cast<int>(cap));
  unsigned long size = cap;
  tjCompress2(h, pic.Data(), pic.Width(), pic.Stride(), pic.Height(), TJPF_RGBA, &buf, &size, TJSAMP_420,
              DefaultQuality.JPEG, TJFLAG_NOREALLOC);
  for (auto _ : state) {
    size = cap;
    if (tjCompress2(h, pic.Data(), pic.Width(), pic.Stride(), pic.Height(), TJPF_RGBA, &buf, &size, TJSAMP_420,
                    DefaultQuality.JPEG, TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError(tjGetErrorStr2(h));
    }
    benchmark::DoNotOptimize(buf);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(size);
  tjFree(buf);
  tjDestroy(h);
}
BENCHMARK(BM_TurboJPEG)->Unit(benchmark::kMillisecond);

void BM_JPEGEncoderScaled(benchmark::State& state) {
  const RGBAImage& pic = picture();
  JPEGEncoder enc;
  Quality q = DefaultQuality;
  q.Scale = kScale;
  benchmark::DoNotOptimize(enc.Encode(pic, q, true));
  for (auto _ : state) {
    auto f = enc.Encode(pic, q, true);
    if (!f.ok()) state.SkipWithError(f.error().Message().c_str());
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_JPEGEncoderScaled)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tendra

int main(int argc, char** argv) {
  // --no_ratios: a quick run whose times mean little (scripts/bench --short).
  static const tendra::bench::RatioPair pairs[] = {
      {"BM_Fingerprint", "BM_Crc32Rows", "within 1.1x"},
      {"BM_ToI420", "BM_LibyuvI420", "within 2x"},
      {"BM_ToNV12", "BM_LibyuvNV12", "within 2x"},
      {"BM_Downscale", "BM_LibyuvBoxScale", "at most 1x"},
      {"BM_JPEGEncoder", "BM_TurboJPEG", "within 1.1x"},
  };
  return tendra::bench::RunWithRatios(argc, argv, pairs, tendra::bench::RatioTime::CPU);
}
