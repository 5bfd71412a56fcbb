// The H.264 video track: whole Annex B access units in, RTP out; and the
// RTCP that the viewer sends back about it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/result.h"
#include "rtc/rtcp.h"

namespace tendra {

struct TrackInit {
  std::string MimeType = "video/H264";
  uint32_t ClockRate = 90000;
  std::string ID = "screen";
  std::string StreamID = "velto";
};

struct videoTrackState;

// Reads the RTCP packets received for the track.
class RTPSender {
 public:
  explicit RTPSender(std::shared_ptr<videoTrackState> s) : s_(std::move(s)) {}
  uint32_t SSRC() const;
  // The next batch of packets; an error when ctx is done or the connection
  // has closed.
  Result<std::vector<RTCPPacket>> ReadRTCP(const Context& ctx) const;

 private:
  std::shared_ptr<videoTrackState> s_;
};

class VideoTrack {
 public:
  explicit VideoTrack(std::shared_ptr<videoTrackState> s) : s_(std::move(s)) {}
  const std::string& ID() const;
  const std::string& StreamID() const;
  int PayloadType() const;
  // One access unit in Annex B form, shown for duration.
  Error WriteSample(std::span<const uint8_t> au, std::chrono::nanoseconds duration);
  RTPSender& Sender() { return sender_; }

 private:
  std::shared_ptr<videoTrackState> s_;
  RTPSender sender_{s_};
};

}  // namespace tendra
