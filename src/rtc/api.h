// The WebRTC API object: what every peer connection of a session is built
// with (H.264 video with NACK, PLI/FIR and REMB feedback, RTCP reports, the
// pacing hook, optional ICE settings).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/result.h"

namespace tendra {

class PeerConnection;

// Settings for tests: which local addresses ICE may gather from (all when
// empty) and ICE's STUN timing (the stack's defaults when zero).
struct SettingEngine {
  std::vector<std::string> ICEAddresses;
  std::chrono::milliseconds STUNInitialTimeout{0};
  unsigned STUNMaxRetransmissions = 0;
};

// Paces one outgoing video stream: called on the sending thread for every RTP
// packet with its RTP timestamp and payload length, before the packet leaves;
// it holds the packet back by blocking. The hook makes one per stream.
using StreamPacer = std::function<void(uint32_t rtpTimestamp, size_t payloadBytes)>;
using PacingHook = std::function<StreamPacer()>;

struct ICEServerConfig {
  std::vector<std::string> URLs;  // stun:, turn: or turns: URLs
  std::string Username;
  std::string Credential;
};

enum class BundlePolicy { Balanced, MaxCompat, MaxBundle };
enum class ICETransportPolicy { All, Relay };

struct Configuration {
  std::vector<ICEServerConfig> ICEServers;
  BundlePolicy Bundle = BundlePolicy::MaxBundle;
  ICETransportPolicy Transport = ICETransportPolicy::All;
  Logf Log;
};

class API {
 public:
  API(SettingEngine settings, PacingHook pace) : settings_(std::move(settings)), pace_(std::move(pace)) {}
  Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration& config) const;

 private:
  SettingEngine settings_;  // a copy: later changes to the caller's do not reach us
  PacingHook pace_;
};

// Builds the API; settings may be null for the stack's defaults and pace
// empty for no pacing. Fails when GStreamer or one of its WebRTC elements is
// missing.
Result<std::shared_ptr<API>> newAPI(const SettingEngine* settings, PacingHook pace);

}  // namespace tendra
