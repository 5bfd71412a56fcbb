// Fakes of the session's surroundings: the CRM transport, the desktop, and
// the WebRTC stack with data channels that a test drives by hand.
#pragma once

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "records/desktop.h"
#include "session/peer.h"
#include "crm/transport.h"

namespace tendra::testing {

// Builds an offer that carries the given fingerprint. With h264 set it has a receive-only video
// section besides the data channel section; without it, the data channel section alone.
inline std::string offerSDP(const std::string& fingerprint, bool h264 = true) {
  std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "a=fingerprint:sha-256 " + fingerprint + "\r\n";
  if (h264) {
    sdp += "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=recvonly\r\n"
           "a=rtpmap:102 H264/90000\r\n"
           "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  }
  sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=sctp-port:5000\r\n";
  return sdp;
}

// 32 byte pairs, the length of a SHA-256 digest, to match the attribute offerSDP writes.
inline const std::string kFingerprint =
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";

// Answers the session with prepared replies and keeps each answer and event it posts. The lists
// are written under mu; answersSeen and eventsSeen return copies, so a test can go through them
// while the session adds more.
class fakeTransport : public Transport {
 public:
  // Offer reads this without the lock, so a test has to set it before the session can ask.
  Result<RemoteOfferReply> offer = RemoteOfferReply{true, false, "", offerSDP(kFingerprint), {}};
  RemoteReply beatReply{true, false, ""};

  Result<RemoteReply> Answer(const Context&, const std::string&, const RemoteAnswer& a) override {
    std::lock_guard lock(mu);
    answers.push_back(a);
    return RemoteReply{true, false, ""};
  }
  Result<RemoteReply> Event(const Context&, const std::string&, const RemoteEvent& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
    // Only a beat gets the reply a test can change; other events get a fixed one.
    return e.Type == "beat" ? beatReply : RemoteReply{true, false, ""};
  }
  Result<RemoteOfferReply> Offer(const Context&, const std::string&) override { return offer; }

  std::vector<RemoteAnswer> answersSeen() {
    std::lock_guard lock(mu);
    return answers;
  }
  std::vector<RemoteEvent> eventsSeen() {
    std::lock_guard lock(mu);
    return events;
  }

  std::mutex mu;
  std::vector<RemoteAnswer> answers;
  std::vector<RemoteEvent> events;
};

// A desktop that records what it is asked to do. Calls after Close are
// counted: a session must not make any.
class fakeDesktop : public Desktop, public CursorSource {
 public:
  std::string askAnswer = kAskAllowed;
  // Replies at once with askAnswer, whatever the time limit.
  std::string Ask(const Context&, const std::string& viewer, Duration) override {
    used();
    std::lock_guard lock(mu);
    asked.push_back(viewer);
    return askAnswer;
  }
  void Banner(const std::string& text) override {
    used();
    std::lock_guard lock(mu);
    banners.push_back(text);
  }
  // This getter and the others that hand out a channel do not call used(), so fetching one after
  // Close leaves callsAfterClose alone.
  Chan<std::string> ClipboardChanges() override { return clipboard; }
  Error Close() override {
    // A count, not a flag, so a second Close can be seen. Close itself does not add to
    // callsAfterClose.
    closed++;
    return {};
  }
  Diag Diagnostics() override {
    used();
    // Raised before the wait, so a test can tell that a caller is at the gate.
    diagnosticsCalls++;
    std::shared_future<void> gate;
    {
      std::lock_guard lock(mu);
      // The gate is copied under the lock and waited for without it; holding mu meanwhile would
      // block the other calls that record something.
      gate = diagGate;
    }
    // Until holdDiagnostics has been called the future is not valid and there is no wait.
    if (gate.valid()) gate.wait();
    Diag d;
    d.Desktop = "default";
    d.Capture = "synthetic";
    return d;
  }
  Chan<DeskInfo> Events() override { return events; }
  DeskInfo Info() override {
    used();
    DeskInfo i;
    i.Desktop = "default";
    i.User = "ann";
    i.Encoder = "test";
    return i;
  }
  Error Input(const ::tendra::Input& in) override {
    used();
    std::lock_guard lock(mu);
    inputs.push_back(in);
    return {};
  }
  Result<std::optional<Frame>> NextFrame(const Context& ctx) override {
    auto f = frames.Recv(ctx);
    // A closed stream or a cancelled context gives an empty result, not an error. used() comes
    // after this, so a call that was still waiting when the desktop closed and got no frame is not
    // counted.
    if (!f) return std::optional<Frame>();
    used();
    return std::optional<Frame>(*f);
  }
  void RequestKeyframe() override {
    used();
    keyframes++;
  }
  Error SecureAttention() override {
    used();
    return NewError("not here");
  }
  Error SetClipboard(const std::string& text) override {
    used();
    std::lock_guard lock(mu);
    clips.push_back(text);
    return {};
  }
  Error SetMonitor(int index) override {
    used();
    std::lock_guard lock(mu);
    monitorsSet.push_back(index);
    return {};
  }
  void SetQuality(const Quality& q) override {
    used();
    std::lock_guard lock(mu);
    qualities.push_back(q);
  }
  Chan<bool> UserDisconnect() override { return disconnect; }
  Chan<std::string> CursorChanges() override { return cursors; }

  // Diagnostics waits until releaseDiagnostics.
  void holdDiagnostics() {
    std::lock_guard lock(mu);
    diagRelease = std::promise<void>();
    diagGate = diagRelease.get_future().share();
  }
  // Once per hold: a second set_value on the same promise throws.
  void releaseDiagnostics() { diagRelease.set_value(); }

  std::mutex mu;
  std::vector<std::string> asked, banners, clips;
  std::vector<::tendra::Input> inputs;
  std::vector<Quality> qualities;
  std::vector<int> monitorsSet;
  std::atomic<int> closed{0}, keyframes{0}, diagnosticsCalls{0}, callsAfterClose{0};
  Chan<std::string> clipboard{8}, cursors{8};
  Chan<DeskInfo> events{8};
  Chan<bool> disconnect{1};
  Chan<Frame> frames{8};

 private:
  void used() {
    if (closed > 0) callsAfterClose++;
  }
  std::promise<void> diagRelease;
  std::shared_future<void> diagGate;
};

// A data channel. deliver hands a message to the handler at once; arrive
// goes the way of the real stack: the admission decides, then the message
// waits for the handler on the channel's own worker.
class fakeChannel : public rtcChannel {
 public:
  explicit fakeChannel(std::string label) : label_(std::move(label)) {}
  std::string Label() const override { return label_; }
  void OnOpen(std::function<void()> fn) override {
    std::lock_guard lock(mu);
    onOpen = std::move(fn);
  }
  void OnMessage(std::function<void(const DataChannelMessage&)> fn) override {
    std::lock_guard lock(mu);
    onMessage = std::move(fn);
  }
  void OnClose(std::function<void()> fn) override {
    std::lock_guard lock(mu);
    onClose = std::move(fn);
  }
  void OnAdmit(AdmitFunc fn) override {
    std::lock_guard lock(mu);
    admit = std::move(fn);
  }
  // The largest text message the peer takes; 0: any.
  size_t maxText = 0;
  Error SendText(const std::string& text) override {
    std::lock_guard lock(mu);
    if (maxText > 0 && text.size() > maxText) return NewError("send: message too large");
    texts.push_back(text);
    return {};
  }
  // Binary data is not held to maxText. Neither send method looks at open or adds to buffered; a
  // test sets both by hand.
  Error Send(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu);
    binaries.emplace_back(data.begin(), data.end());
    return {};
  }
  bool IsOpen() const override { return open; }
  uint64_t BufferedAmount() const override { return buffered; }
  // Only noted: open keeps its value and the close handler does not run. closeNow plays a close
  // from the remote side.
  void Close() override { closedByUs = true; }

  // Nothing once the connection has closed the channel, as on the real stack.
  void deliver(const std::string& text) {
    if (auto h = handler()) h(DataChannelMessage{true, text});
  }
  // Whether the message was queued for the handler.
  bool arrive(const std::string& text, bool isString = true) {
    DataChannelMessage m{isString, text};
    AdmitFunc fn;
    {
      std::lock_guard lock(mu);
      fn = admit;
    }
    // Taken before the new message is queued, so the admission sees only what was already waiting.
    QueueLoad waiting = worker.Load();
    if (!(fn ? fn(m, waiting) : DefaultAdmit(m, waiting))) return false;
    // The message is copied into the task, which may run after the caller's text is gone. The
    // handler is looked up only then, so a message still waiting when stop clears the handlers is
    // handed to nobody. The result is false as well once the worker has stopped.
    return worker.PostMessage(text.size(), [this, m] {
      if (auto h = handler()) h(m);
    });
  }
  // Keeps the worker busy until release, so that what arrives waits.
  void hold() {
    std::lock_guard lock(mu);
    gate = std::promise<void>();
    // A held channel must be released before stop: the worker's Stop waits for the running task,
    // and this one ends only when the gate opens.
    worker.Post([g = gate.get_future().share()] { g.wait(); });
  }
  void release() { gate.set_value(); }
  // Returns once everything that arrived before has been handled.
  void settle() {
    std::promise<void> done;
    // A stopped worker refuses the marker, and waiting for it would then never end.
    if (worker.Post([&] { done.set_value(); })) done.get_future().wait();
  }
  // What the connection's close does to its channels: no handler is called
  // once this returns.
  void stop() {
    {
      std::lock_guard lock(mu);
      onOpen = nullptr;
      onMessage = nullptr;
      onClose = nullptr;
      admit = nullptr;
    }
    // Called without mu: a running task may need it in handler(), and Stop waits for that task, so
    // holding it here could block both.
    worker.Stop();
  }
  void openNow() {
    // Set before the callback, so a handler that asks IsOpen finds the channel open.
    open = true;
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = onOpen;
    }
    // Runs on a copy outside the lock, since the handler may send and SendText takes mu itself.
    if (fn) fn();
  }
  // The remote side closed the channel.
  void closeNow() {
    open = false;
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = onClose;
    }
    if (fn) fn();
  }
  void deliverBinary(std::span<const uint8_t> data) {
    if (auto h = handler()) h(DataChannelMessage{false, std::string(data.begin(), data.end())});
  }
  // Sent control messages, decoded.
  std::vector<Json> sent() {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (auto& t : texts) out.push_back(Json::parse(t));
    return out;
  }
  std::vector<std::string> sentTypes() {
    std::vector<std::string> out;
    // A message without a type is listed as an empty string, which keeps positions the same as in
    // sent().
    for (auto& j : sent()) out.push_back(j.value("t", ""));
    return out;
  }

  std::atomic<bool> open{false}, closedByUs{false};
  std::atomic<uint64_t> buffered{0};
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::vector<uint8_t>> binaries;

 private:
  std::function<void(const DataChannelMessage&)> handler() {
    std::lock_guard lock(mu);
    return onMessage;
  }

  std::string label_;
  std::function<void()> onOpen, onClose;
  std::function<void(const DataChannelMessage&)> onMessage;
  AdmitFunc admit;
  std::promise<void> gate;
  SerialWorker worker;  // last: joined first
};

class fakeTrack : public rtcTrack {
 public:
  Error WriteSample(std::span<const uint8_t> au, std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu);
    // Keeps the size of the sample, not its bytes, with the duration the session gave it.
    samples.emplace_back(au.size(), d);
    return {};
  }
  uint32_t SSRC() const override { return 1234; }
  Result<std::vector<RTCPPacket>> ReadRTCP(const Context& ctx) override {
    auto b = rtcp.Recv(ctx);
    // The end of the stream comes back as an error, which lets a reading loop stop.
    if (!b) return NewError("closed");
    return *b;
  }
  std::mutex mu;
  std::vector<std::pair<size_t, std::chrono::nanoseconds>> samples;
  Chan<std::vector<RTCPPacket>> rtcp{8};
};

// A peer connection that gathers at once and connects when the test says so.
class fakePeer : public rtcPeer {
 public:
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) override {
    std::lock_guard lock(mu);
    onState = std::move(fn);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<rtcChannel>)> fn) override {
    std::lock_guard lock(mu);
    onChannel = std::move(fn);
  }
  Error SetRemoteDescription(const SessionDescription& offer) override {
    remote = offer.SDP;
    return {};
  }
  Result<std::shared_ptr<rtcTrack>> AddVideoTrack(const TrackInit&) override {
    // Kept as a fakeTrack so a test can reach samples and rtcp; the session gets the same object
    // through its interface.
    track = std::make_shared<fakeTrack>();
    return std::shared_ptr<rtcTrack>(track);
  }
  Result<SessionDescription> CreateAnswer() override { return SessionDescription{"answer", "v=0 answer"}; }
  Chan<bool> GatheringCompletePromise() override {
    // Receiving from a closed channel does not block, so gathering counts as complete at once.
    Chan<bool> c(1);
    c.Close();
    return c;
  }
  Error SetLocalDescription(const SessionDescription&) override { return {}; }
  std::optional<SessionDescription> CurrentLocalDescription() const override {
    // Differs from the text CreateAnswer gives, so a test can tell which of the two descriptions
    // was sent.
    return SessionDescription{"answer", "v=0 answer with candidates"};
  }
  Result<std::optional<CandidatePair>> SelectedCandidatePair() const override {
    CandidatePair p;
    p.Local.Type = "host";
    // relay decides whether the selected pair looks direct or relayed.
    p.Remote.Type = relay ? "relay" : "host";
    return std::optional<CandidatePair>(p);
  }
  void Close() override {
    std::vector<std::shared_ptr<fakeChannel>> chans;
    {
      std::lock_guard lock(mu);
      onState = nullptr;
      onChannel = nullptr;
      chans = channels;
    }
    // Done on a copy and outside the lock: stop waits for running handlers, which may need the
    // peer's mutex themselves. closed is set only after the channels' workers have stopped.
    for (auto& ch : chans) ch->stop();
    closed = true;
  }

  // Test side.
  void setState(PeerConnectionState s) {
    std::function<void(PeerConnectionState)> fn;
    {
      std::lock_guard lock(mu);
      fn = onState;
    }
    if (fn) fn(s);
  }
  // Announces a channel (as the stack does before it opens).
  void announce(const std::shared_ptr<fakeChannel>& ch) {
    std::function<void(std::shared_ptr<rtcChannel>)> fn;
    {
      std::lock_guard lock(mu);
      // Listed before the session hears of it, so that Close stops this channel too.
      channels.push_back(ch);
      fn = onChannel;
    }
    if (fn) fn(ch);
  }
  std::shared_ptr<fakeChannel> openChannel(const std::string& label) {
    auto ch = std::make_shared<fakeChannel>(label);
    // The order counts: the session sets its handlers while the channel is announced, and openNow
    // then finds the open handler to call.
    announce(ch);
    ch->openNow();
    return ch;
  }

  std::mutex mu;
  std::function<void(PeerConnectionState)> onState;
  std::function<void(std::shared_ptr<rtcChannel>)> onChannel;
  std::vector<std::shared_ptr<fakeChannel>> channels;
  std::string remote;
  std::shared_ptr<fakeTrack> track;
  bool relay = false;
  std::atomic<bool> closed{false};
};

class fakeStack : public rtcStack {
 public:
  explicit fakeStack(std::shared_ptr<fakePeer> p) : peer(std::move(p)) {}
  // Hands out the one peer the test supplied on each call and keeps the latest configuration.
  Result<std::shared_ptr<rtcPeer>> NewPeerConnection(const Configuration& c) override {
    config = c;
    return std::shared_ptr<rtcPeer>(peer);
  }
  std::shared_ptr<fakePeer> peer;
  Configuration config;
};

}  // namespace tendra::testing
