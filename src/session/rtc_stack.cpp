// Adapts the rtc/ layer to the session's stack interfaces.
#include <utility>

#include "rtc/video_track.h"
#include "session/peer.h"
#include "video/sendpacer.h"

namespace tendra {

namespace {

// Holds a share of the DataChannel, so the channel object lives at least as long as the session
// keeps its adapter. Calls go straight through; the adapter has no state of its own to keep in
// step.
class channelAdapter : public rtcChannel {
 public:
  explicit channelAdapter(std::shared_ptr<DataChannel> ch) : ch_(std::move(ch)) {}
  std::string Label() const override { return ch_->Label(); }
  void OnOpen(std::function<void()> fn) override { ch_->OnOpen(std::move(fn)); }
  void OnMessage(std::function<void(const DataChannelMessage&)> fn) override { ch_->OnMessage(std::move(fn)); }
  void OnClose(std::function<void()> fn) override { ch_->OnClose(std::move(fn)); }
  void OnAdmit(AdmitFunc fn) override { ch_->OnAdmit(std::move(fn)); }
  Error SendText(const std::string& text) override { return ch_->SendText(text); }
  Error Send(std::span<const uint8_t> data) override { return ch_->Send(data); }
  // Just the Open state counts; while connecting, closing or closed this is false.
  bool IsOpen() const override { return ch_->ReadyState() == DataChannelState::Open; }
  uint64_t BufferedAmount() const override { return ch_->BufferedAmount(); }
  void Close() override { ch_->Close(); }

 private:
  std::shared_ptr<DataChannel> ch_;
};

// Joins two objects of the rtc layer in one interface: samples go to the track itself, while the
// SSRC and the RTCP feedback come from the track's sender.
class trackAdapter : public rtcTrack {
 public:
  explicit trackAdapter(std::shared_ptr<VideoTrack> t) : t_(std::move(t)) {}
  Error WriteSample(std::span<const uint8_t> au, std::chrono::nanoseconds duration) override {
    return t_->WriteSample(au, duration);
  }
  uint32_t SSRC() const override { return t_->Sender().SSRC(); }
  Result<std::vector<RTCPPacket>> ReadRTCP(const Context& ctx) override { return t_->Sender().ReadRTCP(ctx); }

 private:
  std::shared_ptr<VideoTrack> t_;
};

// Types that both layers share pass through unchanged. Where the rtc layer hands out an object of
// its own, a data channel or a video track, it is wrapped here, so the session deals with the
// interfaces alone.
class peerAdapter : public rtcPeer {
 public:
  explicit peerAdapter(std::shared_ptr<PeerConnection> pc) : pc_(std::move(pc)) {}
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) override {
    pc_->OnConnectionStateChange(std::move(fn));
  }
  void OnDataChannel(std::function<void(std::shared_ptr<rtcChannel>)> fn) override {
    // The lambda owns fn and gives it a new adapter for each channel that arrives. fn is called
    // unchecked, so it has to be callable.
    pc_->OnDataChannel([fn = std::move(fn)](std::shared_ptr<DataChannel> ch) {
      fn(std::make_shared<channelAdapter>(std::move(ch)));
    });
  }
  Error SetRemoteDescription(const SessionDescription& offer) override { return pc_->SetRemoteDescription(offer); }
  Result<std::shared_ptr<rtcTrack>> AddVideoTrack(const TrackInit& init) override {
    auto t = pc_->AddVideoTrack(init);
    if (!t.ok()) return t.error();
    // Turned into the interface pointer here, because that is what the Result carries.
    return std::shared_ptr<rtcTrack>(std::make_shared<trackAdapter>(*t));
  }
  Result<SessionDescription> CreateAnswer() override { return pc_->CreateAnswer(); }
  Chan<bool> GatheringCompletePromise() override { return pc_->GatheringCompletePromise(); }
  Error SetLocalDescription(const SessionDescription& answer) override { return pc_->SetLocalDescription(answer); }
  std::optional<SessionDescription> CurrentLocalDescription() const override {
    return pc_->CurrentLocalDescription();
  }
  Result<std::optional<CandidatePair>> SelectedCandidatePair() const override {
    return pc_->SelectedCandidatePair();
  }
  void Close() override { pc_->Close(); }

 private:
  std::shared_ptr<PeerConnection> pc_;
};

// Peers hold no reference to the stack that made them: setUpWebRTC drops the stack when it returns
// and keeps the peer.
class stackAdapter : public rtcStack {
 public:
  explicit stackAdapter(std::shared_ptr<API> api) : api_(std::move(api)) {}
  Result<std::shared_ptr<rtcPeer>> NewPeerConnection(const Configuration& config) override {
    auto pc = api_->NewPeerConnection(config);
    if (!pc.ok()) return pc.error();
    return std::shared_ptr<rtcPeer>(std::make_shared<peerAdapter>(*pc));
  }

 private:
  std::shared_ptr<API> api_;
};

}  // namespace

// Works in two levels: calling the hook makes the state for one stream, and the function it
// returns is called with a timestamp and a payload size. Two streams thus get two pacedStream
// objects but share one pacer, and with it one rate.
PacingHook pacingHook(std::shared_ptr<videoPacer> pacer) {
  if (!pacer) return nullptr;
  // One pacing state per outgoing stream, shared by its packets.
  return [pacer]() -> StreamPacer {
    // On the heap and shared, so that copies of the returned function go on from the same state
    // instead of each pacing on its own.
    auto stream = std::make_shared<pacedStream>();
    return [pacer, stream](uint32_t ts, size_t payloadBytes) { pacer->pace(*stream, ts, payloadBytes); };
  };
}

// The hook takes over this reference to the pacer; the caller keeps its own to change the rate
// later.
Result<std::shared_ptr<rtcStack>> newStack(const SettingEngine* settings, std::shared_ptr<videoPacer> pacer) {
  auto api = newAPI(settings, pacingHook(std::move(pacer)));
  if (!api.ok()) return api.error();
  return std::shared_ptr<rtcStack>(std::make_shared<stackAdapter>(*api));
}

}  // namespace tendra
