/*
 * Stamps encoded access units and pushes them into the pipeline's appsrc, and hands out RTCP
 * batches from the same shared state.
 */
#include "rtc/video_track.h"

#include "rtc/internal.h"

namespace tendra {

uint32_t RTPSender::SSRC() const { return s_->ssrc; }

Result<std::vector<RTCPPacket>> RTPSender::ReadRTCP(const Context& ctx) const {
  auto batch = s_->rtcp.Recv(ctx);
  // A receive that yields nothing while ctx is still live is taken as the connection's close.
  if (!batch) return ctx.Err() ? ctx.Err() : NewError("rtcp: connection closed");
  return std::move(*batch);
}

const std::string& VideoTrack::ID() const { return s_->init.ID; }
const std::string& VideoTrack::StreamID() const { return s_->init.StreamID; }
int VideoTrack::PayloadType() const { return s_->payloadType; }

Error VideoTrack::WriteSample(std::span<const uint8_t> au, std::chrono::nanoseconds duration) {
  // Nothing goes out before the viewer's certificate matched.
  if (*s_->closed || !*s_->verified) return NewError("video track is not connected");
  if (au.empty()) return NewError("empty sample");
  GstClockTime pts;
  {
    std::lock_guard lock(s_->mu);
    // The first sample starts at the pipeline's running time: clock 105 s less base 100 s gives 5
    // s. Later ones only add durations, so after a 40 ms sample the next is at 5.04 s, however
    // late the call.
    if (!s_->nextPTS) {
      GstClock* clock = gst_element_get_clock(s_->pipeline.get());
      GstClockTime now = clock ? gst_clock_get_time(clock) : 0;
      if (clock) gst_object_unref(clock);
      GstClockTime base = gst_element_get_base_time(s_->pipeline.get());
      s_->nextPTS = now > base ? now - base : 0;
    }
    pts = *s_->nextPTS;
    *s_->nextPTS += GstClockTime(duration.count());
  }
  GstBuffer* buf = gst_buffer_new_memdup(au.data(), au.size());
  GST_BUFFER_PTS(buf) = pts;
  GST_BUFFER_DTS(buf) = pts;
  GST_BUFFER_DURATION(buf) = GstClockTime(duration.count());
  // The push takes ownership of buf even when it fails, so no unref follows.
  if (gst_app_src_push_buffer(GST_APP_SRC(s_->appsrc.get()), buf) != GST_FLOW_OK) {
    return NewError("video track is closed");
  }
  return {};
}

}  // namespace tendra
