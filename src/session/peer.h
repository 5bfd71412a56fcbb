// The WebRTC stack as the session sees it: small interfaces over the rtc/
// layer, so the session's logic can also run against a fake stack in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/result.h"
#include "rtc/api.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "rtc/rtcp.h"

namespace tendra {

class videoPacer;

class rtcChannel {
 public:
  virtual ~rtcChannel() = default;
  virtual std::string Label() const = 0;
  virtual void OnOpen(std::function<void()> fn) = 0;
  virtual void OnMessage(std::function<void(const DataChannelMessage&)> fn) = 0;
  virtual void OnClose(std::function<void()> fn) = 0;
  // Decides which received messages wait for the message handler.
  virtual void OnAdmit(AdmitFunc fn) = 0;
  virtual Error SendText(const std::string& text) = 0;
  virtual Error Send(std::span<const uint8_t> data) = 0;
  virtual bool IsOpen() const = 0;
  virtual uint64_t BufferedAmount() const = 0;
  virtual void Close() = 0;
};

class rtcTrack {
 public:
  virtual ~rtcTrack() = default;
  virtual Error WriteSample(std::span<const uint8_t> au, std::chrono::nanoseconds duration) = 0;
  // The sender's SSRC; 0 when it has none.
  virtual uint32_t SSRC() const = 0;
  // The next batch of RTCP packets received for the track.
  virtual Result<std::vector<RTCPPacket>> ReadRTCP(const Context& ctx) = 0;
};

class rtcPeer {
 public:
  virtual ~rtcPeer() = default;
  virtual void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) = 0;
  virtual void OnDataChannel(std::function<void(std::shared_ptr<rtcChannel>)> fn) = 0;
  virtual Error SetRemoteDescription(const SessionDescription& offer) = 0;
  virtual Result<std::shared_ptr<rtcTrack>> AddVideoTrack(const TrackInit& init) = 0;
  virtual Result<SessionDescription> CreateAnswer() = 0;
  // Closed once candidate gathering is complete.
  virtual Chan<bool> GatheringCompletePromise() = 0;
  virtual Error SetLocalDescription(const SessionDescription& answer) = 0;
  virtual std::optional<SessionDescription> CurrentLocalDescription() const = 0;
  virtual Result<std::optional<CandidatePair>> SelectedCandidatePair() const = 0;
  // Clears the handlers, waits for those that run, then closes: no handler
  // runs once it returned.
  virtual void Close() = 0;
};

class rtcStack {
 public:
  virtual ~rtcStack() = default;
  virtual Result<std::shared_ptr<rtcPeer>> NewPeerConnection(const Configuration& config) = 0;
};

// The rtc/ layer's pacing hook that sends every video stream's packets
// through pacer; nothing when pacer is null.
PacingHook pacingHook(std::shared_ptr<videoPacer> pacer);

// The real stack: GStreamer's webrtcbin through rtc/, with the pacer's hook.
Result<std::shared_ptr<rtcStack>> newStack(const SettingEngine* settings, std::shared_ptr<videoPacer> pacer);

}  // namespace tendra
