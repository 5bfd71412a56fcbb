// The peer connection on a real webrtcbin, without a browser: what it accepts
// as an offer, the answer it makes, and closing. The browser tests (tests/e2e)
// cover the connected side.
#include "rtc/peer_connection.h"

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <nice/agent.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "rtc/internal.h"
#include "rtc/sdp_text.h"

namespace tendra {

// Looks inside a peer connection: its pipeline.
struct peerConnectionProbe {
  // The pointer is borrowed, without a reference of its own, so it must not be used after the
  // connection lets go of its pipeline.
  static GstElement* pipeline(PeerConnection& pc) { return pc.s_->pipeline.get(); }
};

namespace {

using namespace std::chrono_literals;

// It has the length of a SHA-256 digest, 32 bytes in hex, but belongs to no certificate. That is
// enough where no handshake takes place.
const char* kFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// A browser-like offer: the video section (recvonly, H.264 and VP8) and the
// data channel section, bundled.
std::string offer(const std::string& fingerprintLines, bool video = true) {
  std::string sdp =
      "v=0\r\n"
      "o=- 1 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n";
  // The data section keeps mid 1 in both forms, so without video the group must name 1 alone and
  // not a section that is absent.
  sdp += video ? "a=group:BUNDLE 0 1\r\n" : "a=group:BUNDLE 1\r\n";
  if (video) {
    // The fingerprint lines go into both sections unchanged, so each must bring its own line end.
    // VP8 is listed first, so a track that gets 108 was matched by codec and not by position.
    sdp +=
        "m=video 9 UDP/TLS/RTP/SAVPF 96 108\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:abcd\r\n"
        "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n" +
        fingerprintLines +
        "a=setup:actpass\r\n"
        "a=mid:0\r\n"
        "a=recvonly\r\n"
        "a=rtcp-mux\r\n"
        "a=rtpmap:96 VP8/90000\r\n"
        "a=rtpmap:108 H264/90000\r\n"
        "a=rtcp-fb:108 goog-remb\r\n"
        "a=rtcp-fb:108 transport-cc\r\n"
        "a=rtcp-fb:108 nack\r\n"
        "a=rtcp-fb:108 nack pli\r\n"
        "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  }
  sdp +=
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:abcd\r\n"
      "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n" +
      fingerprintLines +
      "a=setup:actpass\r\n"
      "a=mid:1\r\n"
      "a=sctp-port:5000\r\n";
  return sdp;
}

std::string fpLine(const std::string& fp) { return "a=fingerprint:sha-256 " + fp + "\r\n"; }

// Gathering is limited to the loopback address, so the candidates do not depend on the machine's
// network. The pacing hook goes to the API, not to the single connection.
std::shared_ptr<PeerConnection> newPeer(PacingHook pace = nullptr) {
  SettingEngine settings;
  settings.ICEAddresses = {"127.0.0.1"};
  auto api = newAPI(&settings, std::move(pace));
  EXPECT_TRUE(api.ok()) << api.error().Message();
  auto pc = api.value()->NewPeerConnection(Configuration{});
  EXPECT_TRUE(pc.ok()) << pc.error().Message();
  return pc.value();
}

TEST(PeerConnection, RefusesOffersWithoutOneSHA256Fingerprint) {
  struct Case {
    const char* name;
    std::string sdp;
  };
  // Only the first byte differs, AB against 00, so the second fingerprint is as well formed as the
  // first and the refusal can only come from the two disagreeing.
  const std::string other = std::string("00") + (kFingerprint + 2);
  const Case cases[] = {
      {"no fingerprint", offer("")},
      {"two different fingerprints", offer(fpLine(kFingerprint) + fpLine(other))},
      {"sha-1", offer("a=fingerprint:sha-1 AB:CD\r\n")},
  };
  for (const auto& c : cases) {
    // Each case gets a new connection, so what one refused offer leaves behind cannot decide the
    // next.
    auto pc = newPeer();
    // An Error counts as true when it is set: EXPECT_TRUE asks for a refusal here, and
    // EXPECT_FALSE on the same call asks for success elsewhere.
    Error err = pc->SetRemoteDescription({"offer", c.sdp});
    EXPECT_TRUE(err) << c.name;
  }
  auto pc = newPeer();
  EXPECT_TRUE(pc->SetRemoteDescription({"offer", "not sdp at all"}));
  // The text is the one that other tests offer with success, so here it is the type "answer" that
  // is refused.
  EXPECT_TRUE(pc->SetRemoteDescription({"answer", offer(fpLine(kFingerprint))}));
}

TEST(PeerConnection, AnswersWithH264AndREMBAndGathers) {
  auto pc = newPeer();
  // The offer has to be in place before the track is added, because the track takes its payload
  // number from it.
  ASSERT_FALSE(pc->SetRemoteDescription({"offer", offer(fpLine(kFingerprint))}));
  auto track = pc->AddVideoTrack(TrackInit{});
  ASSERT_TRUE(track.ok()) << track.error().Message();
  EXPECT_EQ(track.value()->PayloadType(), 108);
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  const std::string& sdp = answer.value().SDP;
  EXPECT_NE(sdp.find("a=rtpmap:108 H264/90000"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=rtcp-fb:108 goog-remb"), std::string::npos) << sdp;
  // The offer lists both goog-remb and transport-cc for H.264; the answer may keep only the first.
  EXPECT_EQ(sdp.find("transport-cc"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=sendonly"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("msid:velto screen"), std::string::npos) << sdp;
  // The offer uses mids 0 and 1. A mid 2 would mean that the track opened a section of its own
  // instead of filling the offered one.
  EXPECT_EQ(sdp.find("a=mid:2"), std::string::npos) << "an extra section: " << sdp;

  // Taken before SetLocalDescription, which starts the gathering, so that a quick completion is
  // not missed.
  auto gathered = pc->GatheringCompletePromise();
  ASSERT_FALSE(pc->SetLocalDescription(answer.value()));
  // Wait gives the index of the case that was ready: 0 is the receive, so the timeout shows up as
  // another number.
  int got = Select(Context::Background()).Recv<bool>(gathered, nullptr).Timeout(std::chrono::seconds(10)).Wait();
  EXPECT_EQ(got, 0) << "gathering did not complete";
  auto local = pc->CurrentLocalDescription();
  ASSERT_TRUE(local);
  EXPECT_NE(local->SDP.find("a=candidate:"), std::string::npos) << local->SDP;
  EXPECT_NE(local->SDP.find("127.0.0.1"), std::string::npos) << local->SDP;

  // Nothing goes out before the viewer's certificate has been checked.
  const uint8_t au[] = {0, 0, 0, 1, 0x65, 0x88};
  EXPECT_TRUE(track.value()->WriteSample(au, std::chrono::milliseconds(33)));
  EXPECT_NE(pc->ConnectionState(), PeerConnectionState::Connected);
  // Having no pair yet is not an error: the call succeeds and the optional inside is empty.
  auto pair = pc->SelectedCandidatePair();
  ASSERT_TRUE(pair.ok());
  EXPECT_FALSE(pair.value().has_value());

  pc->Close();
  pc->Close();  // a second close does nothing
  EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::Closed);
  EXPECT_TRUE(pc->CreateAnswer().error());
}

TEST(PeerConnection, NoVideoTrackForAnOfferWithoutH264) {
  auto pc = newPeer();
  // Without the video section neither codec is on offer, and the connection must still take the
  // offer for its data channel.
  ASSERT_FALSE(pc->SetRemoteDescription({"offer", offer(fpLine(kFingerprint), false)}));
  EXPECT_FALSE(pc->AddVideoTrack(TrackInit{}).ok());
  // A refused track must not spoil the connection, which can still answer the data section alone.
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer.value().SDP.find("m=video"), std::string::npos);
}

TEST(PeerConnection, ClosedConnectionsRefuseFurtherWork) {
  for (int i = 0; i < 10; i++) {
    auto pc = newPeer();
    ASSERT_FALSE(pc->SetRemoteDescription({"offer", offer(fpLine(kFingerprint))}));
    ASSERT_TRUE(pc->AddVideoTrack(TrackInit{}).ok());
    auto answer = pc->CreateAnswer();
    ASSERT_TRUE(answer.ok());
    ASSERT_FALSE(pc->SetLocalDescription(answer.value()));
    // Closes right after the local description is set, without waiting for the gathering, so Close
    // may meet it half done. Ten rounds give that overlap more chances to differ.
    pc->Close();
    EXPECT_EQ(pc->ConnectionState(), PeerConnectionState::Closed);
    EXPECT_TRUE(pc->SetRemoteDescription({"offer", offer(fpLine(kFingerprint))})) << "a closed connection took an offer";
    pc->Close();  // a second close is harmless
  }
}

// How many elements made by factory the pipeline holds.
int countElements(GstElement* pipeline, const char* factory) {
  int n = 0;
  // The walk goes into nested bins as well, so elements count wherever they sit below the
  // pipeline.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
    if (f && g_strcmp0(GST_OBJECT_NAME(f), factory) == 0) n++;
    // Each step puts a reference to an element into the value. The reset drops it before the next
    // step fills the value again.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return n;
}

GstElement* firstElement(GstElement* pipeline, const char* factory) {
  GstElement* found = nullptr;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  // The found check comes first, so the walk stops without fetching another element. The reset
  // drops the walk's reference, so the caller gets a borrowed pointer that it must not release.
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && g_strcmp0(GST_OBJECT_NAME(f), factory) == 0) found = e;  // the pipeline keeps it
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

TEST(PeerConnection, AFailedVideoTrackLeavesNothingBehind) {
  // rtph264pay sends only dynamic payload types (96 to 127), so a static one
  // fails when the branch is linked to webrtcbin.
  std::string sdp = offer(fpLine(kFingerprint));
  for (const char* from : {"96 108", "a=rtpmap:108", "a=rtcp-fb:108 goog-remb", "a=rtcp-fb:108 transport-cc",
                           "a=rtcp-fb:108 nack\r", "a=rtcp-fb:108 nack pli", "a=fmtp:108"}) {
    (void)from;
  }
  // Turns "rtpmap:108 " into "rtpmap:35 " and likewise the rtcp-fb and fmtp lines. The loop ends
  // because the new text no longer holds what it searches for.
  for (size_t at; (at = sdp.find(":108 ")) != std::string::npos;) sdp.replace(at, 5, ":35 ");
  // The media line lists its numbers after spaces, not a colon, so the loop above misses it. The
  // 12 is the length of the text that is replaced.
  sdp.replace(sdp.find("SAVPF 96 108"), 12, "SAVPF 96 35");
  auto pc = newPeer();
  // The changed offer is still valid and must be taken; the failure has to come from AddVideoTrack
  // below.
  ASSERT_FALSE(pc->SetRemoteDescription({"offer", sdp}));
  auto track = pc->AddVideoTrack(TrackInit{});
  ASSERT_FALSE(track.ok());
  GstElement* pipeline = peerConnectionProbe::pipeline(*pc);
  // These are the elements of the video branch. One left in the pipeline would be a half-built
  // sender that nobody feeds or removes.
  for (const char* factory : {"appsrc", "h264parse", "rtph264pay"}) {
    EXPECT_EQ(countElements(pipeline, factory), 0) << factory;
  }
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer.value().SDP.find("a=sendonly"), std::string::npos) << "no sender without a track";
}

TEST(PeerConnection, PipelineErrorsAreNamedForWhereTheyHappen) {
  // The place of the error decides the outcome: the three elements of the video branch lead to
  // Failed and a log line about the sender, webrtcbin itself leads to Closed.
  struct {
    const char* element;  // where the error comes from
    PeerConnectionState state;
    const char* log;
  } cases[] = {
      {"appsrc", PeerConnectionState::Failed, "webrtc: local fault in the video sender: "},
      {"h264parse", PeerConnectionState::Failed, "webrtc: local fault in the video sender: "},
      {"rtph264pay", PeerConnectionState::Failed, "webrtc: local fault in the video sender: "},
      {"webrtcbin", PeerConnectionState::Closed, "webrtc: webrtcbin"},
  };
  for (auto& c : cases) {
    std::mutex mu;
    std::vector<std::string> logs;
    SettingEngine settings;
    settings.ICEAddresses = {"127.0.0.1"};
    Configuration config;
    config.Log = [&](const std::string& line) {
      // The log function can run on a different thread from the test, which reads the lines under
      // the same lock.
      std::lock_guard lock(mu);
      logs.push_back(line);
    };
    auto pc = newAPI(&settings, nullptr).value()->NewPeerConnection(config).value();
    std::promise<PeerConnectionState> told;
    std::once_flag once;
    // A promise takes one value and throws on a second, so only the first reported state is kept,
    // and that is the one checked.
    pc->OnConnectionStateChange([&](PeerConnectionState st) { std::call_once(once, [&] { told.set_value(st); }); });
    ASSERT_FALSE(pc->SetRemoteDescription({"offer", offer(fpLine(kFingerprint))}));
    ASSERT_TRUE(pc->AddVideoTrack(TrackInit{}).ok());
    GstElement* from = firstElement(peerConnectionProbe::pipeline(*pc), c.element);
    ASSERT_TRUE(from) << c.element;
    // Nothing really fails: an error message is posted in the element's name. The message makes
    // its own copy of the error, so this one is freed afterwards.
    GError* err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "it broke");
    gst_element_post_message(from, gst_message_new_error(GST_OBJECT(from), err, nullptr));
    g_error_free(err);
    auto state = told.get_future();
    ASSERT_EQ(state.wait_for(5s), std::future_status::ready) << c.element;
    EXPECT_STREQ(ToString(state.get()), ToString(c.state)) << c.element;
    std::lock_guard lock(mu);
    // Read as soon as the state is known, so the line has to be logged before the state is
    // reported, and exactly once.
    ASSERT_EQ(logs.size(), 1u) << c.element;
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(logs[0].rfind(c.log, 0), 0u) << logs[0];
    EXPECT_NE(logs[0].find(": it broke"), std::string::npos) << logs[0];
  }
}

// A viewer made of a bare webrtcbin in this process: it offers data
// channels, answers nothing else, and sends on its channels.
class bareViewer {
 public:
  // With video, it also takes H.264 and drops what comes.
  explicit bareViewer(const std::vector<std::string>& labels, bool video = false) {
    // GStreamer must be initialised before the first element is made.
    EXPECT_FALSE(ensureGStreamer());
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GstWebRTCICE* ice = nullptr;
    // The address can only be set on the agent inside the ICE object. Both getters hand out
    // references, which are released below. It has to happen before the local description starts
    // the gathering, so that the viewer too stays on loopback.
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    NiceAddress loopback;
    nice_address_init(&loopback);
    nice_address_set_from_string(&loopback, "127.0.0.1");
    nice_agent_add_local_address(agent, &loopback);
    g_object_unref(agent);
    gst_object_unref(ice);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    if (video) {
      // The number is 102 here and 108 in offer(), so a connected sender has to follow the offer
      // at hand.
      GstCaps* caps = gst_caps_from_string(
          "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
          "packetization-mode=(string)1,profile-level-id=(string)42e01f");
      GstWebRTCRTPTransceiver* trans = nullptr;
      // The signal returns a reference that is not needed here, because webrtcbin keeps the
      // transceiver itself.
      g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &trans);
      gst_caps_unref(caps);
      if (trans) gst_object_unref(trans);
      // Every incoming stream needs somewhere to go, or pushing data into the unlinked pad would
      // fail. The pipeline is already playing, so the new sink must be brought to its state before
      // it can take data.
      g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement* webrtc, GstPad* pad, gpointer) {
                         if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                         GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                         gst_bin_add(GST_BIN(GST_ELEMENT_PARENT(webrtc)), sink);
                         gst_element_sync_state_with_parent(sink);
                         GstPad* in = gst_element_get_static_pad(sink, "sink");
                         gst_pad_link(pad, in);
                         gst_object_unref(in);
                       }),
                       nullptr);
    }
    for (const auto& label : labels) {
      GstWebRTCDataChannel* ch = nullptr;
      // Channels are created before makeOffer, so that the offer has a data section. The returned
      // reference is kept in the list and released by the destructor. The callback gets the
      // address of the counter, which must stay valid as long as channels can open.
      g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &ch);
      g_signal_connect(ch, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer open) {
                         static_cast<std::atomic<int>*>(open)->fetch_add(1);
                       }),
                       &open_);
      channels_.push_back(ch);
    }
  }
  ~bareViewer() {
    // Stopping the pipeline comes first, so that its threads are done before the channels and the
    // counter they report to go away.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (auto* ch : channels_) g_object_unref(ch);
    gst_object_unref(pipeline_);
  }

  // The offer with every candidate.
  std::string makeOffer() {
    // Works in three steps: create the offer, set it as local description, which starts the
    // gathering, and read the local description back once that is complete. The first text has no
    // candidates yet, so it cannot be returned directly.
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* desc = nullptr;
    // The reply belongs to the promise, but the description taken out of it is a copy, so it
    // outlives the promise and is freed separately.
    gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    gst_promise_unref(p);
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", desc, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    // Waits 1000 times 5 ms, about five seconds at most, and then goes on with whatever has been
    // gathered.
    for (int i = 0; i < 1000; i++) {
      GstWebRTCICEGatheringState gs;
      g_object_get(webrtc_, "ice-gathering-state", &gs, nullptr);
      if (gs == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
      std::this_thread::sleep_for(5ms);
    }
    g_object_get(webrtc_, "local-description", &desc, nullptr);
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
  }

  void accept(const std::string& answer) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new_from_text(answer.c_str(), &msg);
    // The description takes over the parsed message, so freeing the description at the end frees
    // both.
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
    // Returns only when the answer has been dealt with, so the caller can start waiting for the
    // connection right away.
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
  }

  // The counter is raised once per opened channel, from another thread, hence atomic. Without
  // labels this is true from the start.
  bool allOpen() const { return open_ == static_cast<int>(channels_.size()); }
  void send(size_t channel, const std::string& text) {
    g_signal_emit_by_name(channels_.at(channel), "send-string", text.c_str());
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<GstWebRTCDataChannel*> channels_;
  std::atomic<int> open_{0};
};

// The condition is tested before the clock, so one that already holds succeeds whatever the
// timeout. It runs on the caller's thread about every 2 ms and must take any lock it needs itself.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Our peer connection and the bare viewer, connected, with onChannel set
// before anything arrives.
struct connectedPair {
  std::shared_ptr<PeerConnection> pc;
  std::unique_ptr<bareViewer> viewer;
  std::shared_ptr<VideoTrack> track;  // with video
  std::atomic<size_t> announced{0};

  connectedPair(const std::vector<std::string>& labels, std::function<void(std::shared_ptr<DataChannel>)> onChannel,
                bool video = false, PacingHook pace = nullptr) {
    viewer = std::make_unique<bareViewer>(labels, video);
    pc = newPeer(std::move(pace));
    std::atomic<bool> connected{false};
    // The handler refers to a local variable, so it is taken off again before the constructor
    // returns.
    pc->OnConnectionStateChange([&connected](PeerConnectionState st) {
      if (st == PeerConnectionState::Connected) connected = true;
    });
    // The caller's handler runs before the count goes up. Once the count is complete, every
    // channel has its handlers and a test can send without losing messages.
    pc->OnDataChannel([this, onChannel = std::move(onChannel)](std::shared_ptr<DataChannel> ch) {
      onChannel(std::move(ch));
      announced++;
    });
    EXPECT_FALSE(pc->SetRemoteDescription({"offer", viewer->makeOffer()}));
    if (video) {
      auto t = pc->AddVideoTrack(TrackInit{});
      EXPECT_TRUE(t.ok()) << t.error().Message();
      if (t.ok()) track = t.value();
    }
    auto answer = pc->CreateAnswer();
    auto gathered = pc->GatheringCompletePromise();
    EXPECT_FALSE(pc->SetLocalDescription(answer.value()));
    // The answer is handed over only after gathering, because candidates travel inside the
    // description and are not sent one by one.
    Select(Context::Background()).Recv<bool>(gathered, nullptr).Timeout(10s).Wait();
    viewer->accept(pc->CurrentLocalDescription().value().SDP);
    // Until the handlers are set, messages meet the default admission.
    EXPECT_TRUE(waitUntil([&] { return connected && viewer->allOpen() && announced == labels.size(); }))
        << "no connection";
    pc->OnConnectionStateChange(nullptr);
  }
  ~connectedPair() {
    // Close waits for running handlers, so none of them can touch the members while these are
    // being destroyed.
    if (pc) pc->Close();
  }
};

TEST(PeerConnection, CloseWaitsForARunningHandlerAndNoneRunsAfterIt) {
  std::atomic<int> calls{0};
  // sawReturned starts as true, so the test fails as well if the handler does not get as far as
  // recording what it saw.
  std::atomic<bool> entered{false}, closeReturned{false}, sawReturned{true};
  std::shared_ptr<DataChannel> channel;
  connectedPair pair({"ctl"}, [&](std::shared_ptr<DataChannel> ch) {
    channel = ch;
    // Captures the plain pointer, since a handler stored in the channel that also owned the
    // channel would keep it alive for good. The variable outside holds the owning reference.
    ch->OnMessage([&, raw = ch.get()](const DataChannelMessage&) {
      calls++;
      entered = true;
      // Hold on until Close has begun (it refuses the channel from then on),
      // then long enough for a Close that does not wait to return.
      waitUntil([&] { return raw->ReadyState() == DataChannelState::Closed; });
      // If Close waits as it should, this runs for the full 300 ms and finds the flag still false.
      // A Close that returns early ends the wait and is caught.
      waitUntil([&] { return closeReturned.load(); }, 300ms);
      sawReturned = closeReturned.load();
    });
  });
  pair.viewer->send(0, "first");
  pair.viewer->send(0, "queued behind it");
  // Close may begin only once the handler is running; otherwise it could drop the first message
  // too and there would be nothing to wait for.
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  // Close blocks until the handler ends, so it needs its own thread while this one goes on
  // sending.
  auto closing = std::async(std::launch::async, [&] {
    pair.pc->Close();
    closeReturned = true;
  });
  for (int i = 0; i < 50; i++) pair.viewer->send(0, "during close");
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sawReturned) << "Close returned while a handler was running";
  int after = calls;
  pair.viewer->send(0, "after close");
  // The second message was already queued when Close began, and it must be dropped, not handled
  // late.
  EXPECT_EQ(after, 1) << "only the message that was being handled";
  EXPECT_EQ(calls, after);
}

// What waits for a channel's handler is what its admission lets in.
TEST(PeerConnection, ReceivedMessagesWaitInABoundedQueue) {
  std::mutex mu;
  std::vector<QueueLoad> seen;  // what the admission saw, message by message
  std::atomic<int> handled{0}, blocked{0};
  std::atomic<bool> lastHandled{false};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::once_flag released;
  // Both the normal path and the guard below open the gate, and setting the promise twice would
  // throw.
  auto open = [&] { std::call_once(released, [&] { release.set_value(); }); };
  connectedPair pair({"ctl"}, [&](std::shared_ptr<DataChannel> ch) {
    // At most 3 waiting, and whatever is marked to keep.
    ch->OnAdmit([&](const DataChannelMessage& m, const QueueLoad& waiting) {
      std::lock_guard lock(mu);
      // Records the load for refused messages too, so the length of the list tells how many have
      // arrived.
      seen.push_back(waiting);
      return waiting.Messages < 3 || m.Data == "keep";
    });
    ch->OnMessage([&](const DataChannelMessage& m) {
      if (m.Data == "block") {
        blocked++;
        gate.wait();
      }
      handled++;
      if (m.Data == "last") lastHandled = true;
    });
  });
  struct guard {
    std::function<void()> fn;
    ~guard() { fn(); }
  } openOnExit{open};  // goes before the pair: a failed check must not leave the handler blocked
  pair.viewer->send(0, "block");
  // The first message must be running and no longer waiting before more are sent, or it would
  // count towards the three.
  ASSERT_TRUE(waitUntil([&] { return blocked == 1; }));
  const int many = 2000;
  // Messages 0, 1 and 2 see loads of 0, 1 and 2 and get in; from 3 on they are refused. Number 10
  // is the one to keep and makes four waiting; the rest are refused again.
  for (int n = 0; n < many; n++) pair.viewer->send(0, n == 10 ? "keep" : "message " + std::to_string(n));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() == static_cast<size_t>(many) + 1;
  })) << seen.size();
  open();
  // Sent once the queue has drained, so that it is admitted; handled in
  // order, after everything that was queued before it.
  ASSERT_TRUE(waitUntil([&] { return handled == 1 + 3 + 1; })) << handled;
  pair.viewer->send(0, "last");
  // The flag is set after the count goes up, so once it is seen the count includes the last
  // message.
  ASSERT_TRUE(waitUntil([&] { return lastHandled.load(); })) << handled;
  std::lock_guard lock(mu);
  EXPECT_EQ(seen[1].Messages, 0u) << "the blocked message is running, not waiting";
  // Entry 0 belongs to the blocking message, so entry 3 is "message 2", which finds two waiting: 9
  // and 9 bytes, 18 together.
  EXPECT_EQ(seen[3].Messages, 2u);
  EXPECT_EQ(seen[3].Bytes, std::string("message 0message 1").size());
  EXPECT_EQ(seen[many].Messages, 4u) << "three and the one kept";
  EXPECT_EQ(handled, 6) << "nothing more was queued";
}

// One key frame of noise in a single slice: large enough that the payloader
// cuts it into many pieces, which it hands on as one list.
std::vector<uint8_t> largeKeyFrame() {
  EXPECT_FALSE(ensureGStreamer());
  GError* err = nullptr;
  // Noise hardly compresses, and a fixed quantizer keeps the encoder from shrinking it to fit a
  // bitrate. One thread without sliced threading gives one slice, and the alignment delivers the
  // whole frame as one sample.
  GstElement* p = gst_parse_launch(
      "videotestsrc num-buffers=1 pattern=snow ! video/x-raw,width=640,height=480,framerate=30/1 ! "
      "x264enc speed-preset=ultrafast threads=1 sliced-threads=false pass=quant quantizer=30 key-int-max=1 ! "
      "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false",
      &err);
  EXPECT_NE(p, nullptr) << (err ? err->message : "");
  if (p == nullptr) return {};
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out");
  gst_element_set_state(p, GST_STATE_PLAYING);
  std::vector<uint8_t> au;
  // Blocks until the frame is there. If the stream ends without one, the result stays empty and
  // the caller's size check reports it.
  if (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstMapInfo m;
    GstBuffer* b = gst_sample_get_buffer(sample);
    gst_buffer_map(b, &m, GST_MAP_READ);
    // The mapped memory is valid only until the unmap, so the bytes are copied out in between.
    au.assign(m.data, m.data + m.size);
    gst_buffer_unmap(b, &m);
    gst_sample_unref(sample);
  }
  // An element must be back in the null state before its last reference goes.
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(p);
  return au;
}

// A file transfer's bursts must wait in the kernel rather than be dropped
// while the pipeline is busy: the socket of the chosen pair gets a receive
// buffer far above the system's default, as far as the system allows.
TEST(PeerConnection, TheChosenSocketHasARoomyReceiveBuffer) {
  connectedPair pair({"ctl"}, [](std::shared_ptr<DataChannel>) {});
  auto chosen = pair.pc->SelectedCandidatePair();
  ASSERT_TRUE(chosen.ok() && chosen->has_value());
  long rmemMax = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
  ASSERT_GT(rmemMax, 0);
  // Stays at -1 if no socket matches, so a search that finds nothing fails the check at the end.
  int got = -1;
  // The test has no handle on the socket, so it goes through the open descriptors of its own
  // process, whose names here are their numbers. Those that are not IPv4 sockets are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) continue;
    int type = 0;
    socklen_t typeLen = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen);
    const auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    // The viewer's sockets are in this process on the same address, so the port is what tells them
    // apart. It is stored in network byte order and has to be converted first.
    if (type != SOCK_DGRAM || ntohs(in->sin_port) != (*chosen)->Local.Port || (*chosen)->Local.Address != text) continue;
    socklen_t sizeLen = sizeof got;
    // The size expected below is twice the smaller of the system limit and 1 MiB: a limit of
    // 212992 asks for 425984, one of 4194304 asks for 2097152.
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &sizeLen);
  }
  // The kernel reports twice the size asked for, its bookkeeping included.
  EXPECT_GE(got, 2 * std::min(rmemMax, 1L << 20)) << "net.core.rmem_max is " << rmemMax;
}

// The pacer's waits spread a frame's packets: each piece of a large slice
// reaches webrtcbin after its own wait, not all of them after the last one.
// And the writer of the samples is slowed with them, instead of queueing
// frames behind a large one.
TEST(PeerConnection, ThePacerSpreadsAFramesPacketsAndSlowsItsWriter) {
  const std::vector<uint8_t> au = largeKeyFrame();
  // Even at 1500 bytes a packet, 100000 bytes make more than 66 packets, above the 50 per frame
  // that the wait below asks for.
  ASSERT_GT(au.size(), 100000u);
  constexpr auto kWait = 2ms;
  std::atomic<int> waits{0};
  // The hook makes a pacer whose wait counts itself and sleeps for a fixed time, so the number of
  // waits can be compared with the number of packets.
  PacingHook pace = [&] {
    return StreamPacer([&](uint32_t, size_t) {
      waits++;
      std::this_thread::sleep_for(kWait);
    });
  };
  connectedPair pair({"ctl"}, [](std::shared_ptr<DataChannel>) {}, true, pace);
  ASSERT_TRUE(pair.track);

  // When each packet reaches webrtcbin.
  struct arrivals {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> at;
  } seen;
  GstElement* webrtc = nullptr;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(peerConnectionProbe::pipeline(*pair.pc)));
  GValue item = G_VALUE_INIT;
  while (!webrtc && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    // Takes a reference of its own, because the one held by the walk goes with the reset.
    if (f && g_strcmp0(GST_OBJECT_NAME(f), "webrtcbin") == 0) webrtc = GST_ELEMENT(gst_object_ref(e));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  ASSERT_NE(webrtc, nullptr);
  // The packets enter webrtcbin through its first sink pad. The probe stays on the pad after this
  // reference is released.
  GstPad* in = GST_PAD(gst_object_ref(GST_ELEMENT(webrtc)->sinkpads->data));
  gst_object_unref(webrtc);
  gst_pad_add_probe(
      in, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& s = *static_cast<arrivals*>(data);
        const auto now = std::chrono::steady_clock::now();
        // A list arrives in one call, so all its packets get the same time. A list passed on whole
        // would therefore show up as gaps of zero.
        guint n = (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0
                      ? gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info))
                      : 1;
        std::lock_guard lock(s.mu);
        s.at.insert(s.at.end(), n, now);
        return GST_PAD_PROBE_OK;
      },
      &seen, nullptr);
  gst_object_unref(in);

  // Three frames written at once: the second may wait in the queue while the
  // first is paced, the third waits until the queue has room.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; i++) ASSERT_FALSE(pair.track->WriteSample(au, 33ms));
  const auto written = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(seen.mu);
    // Done when each wait has its packet and three frames' worth have come through. Equal numbers
    // also show that no packet got past the pacer.
    return waits > 0 && int(seen.at.size()) == waits.load() && seen.at.size() >= 3 * 50;
  }));
  // The same frame is written three times, so the packets divide evenly.
  const size_t perFrame = seen.at.size() / 3;
  // The third write has to sit out the pacing of the first frame: with 100 packets a frame and 2
  // ms each, the three writes take at least 200 ms.
  EXPECT_GE(written, kWait * int(perFrame)) << "the writer went on while a whole frame was still queued";
  std::lock_guard lock(seen.mu);
  size_t together = 0;  // packets that left with the one before, not after a wait of their own
  // Looks at the first frame only. A sleep lasts at least its 2 ms, so a gap below 1 ms means that
  // the packet had no wait of its own.
  for (size_t i = 1; i < perFrame; i++) together += seen.at[i] - seen.at[i - 1] < kWait / 2;
  EXPECT_EQ(together, 0u) << "of " << perFrame << " packets";
}

}  // namespace
}  // namespace tendra
