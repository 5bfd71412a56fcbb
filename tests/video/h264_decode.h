// libavcodec's H.264 decoder for the encoder tests: what a viewer would see.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tendra::testh264 {

struct Picture {
  int Width = 0, Height = 0;
  std::vector<uint8_t> I420;  // tightly packed
};

class Decoder {
 public:
  Decoder() {
    ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;  // a picture out for every access unit in
    avcodec_open2(ctx_, nullptr, nullptr);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one access unit; returns the pictures that came out (an error
  // text in err when the decoder refused it).
  std::vector<Picture> Decode(const std::vector<uint8_t>& au, std::string* err = nullptr) {
    std::vector<Picture> out;
    av_new_packet(pkt_, static_cast<int>(au.size()));
    std::copy(au.begin(), au.end(), pkt_->data);
    int rc = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    if (rc < 0 && err != nullptr) *err = "send packet failed";
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      Picture p;
      p.Width = frame_->width;
      p.Height = frame_->height;
      for (int plane = 0; plane < 3; ++plane) {
        int w = plane == 0 ? p.Width : p.Width / 2, h = plane == 0 ? p.Height : p.Height / 2;
        for (int y = 0; y < h; ++y) {
          const uint8_t* row = frame_->data[plane] + static_cast<ptrdiff_t>(y) * frame_->linesize[plane];
          p.I420.insert(p.I420.end(), row, row + w);
        }
      }
      out.push_back(std::move(p));
      av_frame_unref(frame_);
    }
    return out;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
};

// Peak signal-to-noise ratio of two 8-bit buffers of the same size, in dB.
inline double PSNR(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

}  // namespace tendra::testh264
