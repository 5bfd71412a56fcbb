// A peer connection that answers the viewer's offer, built on GStreamer's
// webrtcbin. Besides what webrtcbin does, it checks the viewer's DTLS
// certificate against the offer's fingerprint (nothing gets through before
// it matched), reports a remote close as the state closed, and closes the
// data channels before it stops, so that the viewer is told.
//
// Handlers run on threads of our own: connection states and new channels in
// order on one thread of the connection, channel events on one thread per
// channel.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/chan.h"
#include "core/result.h"
#include "rtc/api.h"
#include "rtc/data_channel.h"
#include "rtc/video_track.h"

namespace tendra {

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
const char* ToString(PeerConnectionState s);

struct SessionDescription {
  std::string Type;  // "offer" or "answer"
  std::string SDP;
};

struct Candidate {
  std::string Type;  // "host", "srflx", "prflx" or "relay"
  std::string Address;
  unsigned Port = 0;
};

struct CandidatePair {
  Candidate Local;
  Candidate Remote;
};

struct peerState;

class PeerConnection {
 public:
  explicit PeerConnection(std::shared_ptr<peerState> s) : s_(std::move(s)) {}
  ~PeerConnection();  // closes
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn);
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn);

  // The viewer's offer. It must carry one sha-256 fingerprint.
  Error SetRemoteDescription(const SessionDescription& offer);
  // After the offer: sends H.264 in the offer's video section.
  Result<std::shared_ptr<VideoTrack>> AddVideoTrack(const TrackInit& init);
  Result<SessionDescription> CreateAnswer();
  // Closed once candidate gathering is complete.
  Chan<bool> GatheringCompletePromise();
  Error SetLocalDescription(const SessionDescription& answer);
  // The local description with the candidates gathered so far.
  std::optional<SessionDescription> CurrentLocalDescription() const;
  // Nothing while no pair is selected.
  Result<std::optional<CandidatePair>> SelectedCandidatePair() const;
  PeerConnectionState ConnectionState() const;

  // Takes no more channels or messages, clears the handlers and waits for
  // those that are running (except the caller's own), closes the data
  // channels, then stops everything. No handler is called once it returns.
  // Blocks until done; safe to call more than once.
  void Close();

 private:
  friend struct peerConnectionProbe;  // this module's tests look inside
  std::shared_ptr<peerState> s_;
};

}  // namespace tendra
