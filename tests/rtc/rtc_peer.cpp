// A small agent-side peer for the browser tests of the WebRTC layer: it
// serves a test page, answers the page's offers with the layer, talks on the
// "ctl" channel, sends an H.264 test stream on request and reports what it
// saw (states, messages, RTCP, route) as JSON.
//
//   rtc_peer --listen 198.18.0.2:8443 --page tests/e2e/rtc_page.html [--ice-address 198.18.0.2]
#include <httplib.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "rtc/peer_connection.h"
#include "session/peer.h"
#include "session/sdp.h"
#include "video/sendpacer.h"

using namespace tendra;
using namespace std::chrono_literals;

namespace {

// One frame at 30 frames per second, the rate of the test stream. The same value is given as the
// sample's duration and as the sleep between samples, so media time and wall time stay together.
constexpr auto kFrameDuration = 33333333ns;
// Upper limit for the wait in answer(); after it the answer goes out with the candidates found so
// far.
constexpr auto kGatherTimeout = 5s;

// A short H.264 stream (constrained baseline, a key frame every 30 frames),
// one Annex B access unit per entry.
std::vector<std::vector<uint8_t>> makeH264(int frames) {
  // num-buffers ends the stream by itself, alignment=au puts one access unit in each sample, and
  // bframes=0 keeps frames in display order. sync=false lets encoding run faster than real time.
  std::string desc = fmt::format(
      "videotestsrc num-buffers={} pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bframes=0 ! "
      "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline ! appsink name=out sync=false",
      frames);
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(desc.c_str(), &err);
  if (!p) {
    fprintf(stderr, "h264 pipeline: %s\n", err ? err->message : "?");
    exit(1);
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out");
  gst_element_set_state(p, GST_STATE_PLAYING);
  std::vector<std::vector<uint8_t>> aus;
  // The pull blocks until a sample is ready and gives null at the end of the stream, which ends
  // the loop.
  while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* b = gst_sample_get_buffer(s);
    GstMapInfo m;
    gst_buffer_map(b, &m, GST_MAP_READ);
    // Copy the bytes now: the mapping is gone after the unmap below.
    aus.emplace_back(m.data, m.data + m.size);
    gst_buffer_unmap(b, &m);
    gst_sample_unref(s);
  }
  // GStreamer wants an element in the NULL state before its last reference goes. The sink has its
  // own unref because gst_bin_get_by_name returned a new reference.
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(p);
  return aus;
}

// What one offer created. Callbacks, both threads and the HTTP handlers share it; mu guards the
// lists, ctl, opened and the RTCP counters.
struct session {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<VideoTrack> track;
  std::mutex mu;
  std::vector<std::string> states;
  std::vector<std::string> labels;
  std::vector<std::string> received;
  std::shared_ptr<DataChannel> ctl;
  bool opened = false;
  int remb = 0, pli = 0, fir = 0, rr = 0;
  double lastRemb = 0;
  // Atomic because the video loop polls it without holding mu.
  std::atomic<bool> stop{false};
  std::thread video, rtcp;
  Context ctx = Context::Background();
  CancelFunc cancel;

  // Signal first, then join: the flag ends the video loop within about a frame, and cancelling ctx
  // ends the blocking ReadRTCP. Call it without holding mu, since both threads take mu and the
  // join would never return. Both threads also own a pointer to the session, so it can't be freed
  // before they end.
  void stopThreads() {
    stop = true;
    if (cancel) cancel();
    if (video.joinable()) video.join();
    if (rtcp.joinable()) rtcp.join();
  }
};

struct server {
  std::shared_ptr<API> api;       // ICE restricted to the given addresses
  std::shared_ptr<API> relayAPI;  // the stack's default settings
  std::shared_ptr<videoPacer> pacer;
  // Filled before the HTTP server starts and only read afterwards, so the video threads use it
  // without a lock.
  std::vector<std::vector<uint8_t>> aus;
  std::mutex mu;
  std::map<int, std::shared_ptr<session>> sessions;
  // Ids start at 1, so a missing or non-numeric id, which atoi turns into 0, finds no session.
  int next = 1;

  // Returns a shared pointer so that the session outlives a /close that erases it from the map
  // meanwhile.
  std::shared_ptr<session> find(const httplib::Request& req) {
    std::lock_guard lock(mu);
    auto it = sessions.find(std::atoi(req.get_param_value("id").c_str()));
    return it == sessions.end() ? nullptr : it->second;
  }

  // Whether an access unit holds an IDR slice (NAL type 5).
  static bool isKeyFrame(const std::vector<uint8_t>& au) {
    // Looks for the bytes 0 0 1, which also end a four-byte start code. The mask leaves the NAL
    // type: 0x65 & 0x1F = 5.
    for (size_t i = 0; i + 3 < au.size(); i++) {
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
    }
    return false;
  }

  // untilPLI: one key frame, a gap, then no key frame until the browser asks.
  void startVideo(const std::shared_ptr<session>& s, bool untilPLI) {
    // The lock makes the check and the start one step, so two requests can't start two threads.
    // Without a track, or with video already running, the call does nothing.
    std::lock_guard lock(s->mu);
    if (!s->track || s->video.joinable()) return;
    s->video = std::thread([this, s, untilPLI] {
      // i runs on past the end and the modulo repeats the stream, so unit 90 of 90 is unit 0
      // again, a key frame.
      for (size_t i = 0; !s->stop; i++) {
        const auto& au = aus[i % aus.size()];
        // Worked example for untilPLI with key frames at 0, 30 and 60: until the browser asks,
        // unit 0 is sent, 5 is dropped, and 30, 60 and 90 are dropped as later key frames. A
        // dropped unit skips the sleep too. The counters never go down, so after the first request
        // all units are sent, and decoding can resume at the next key frame.
        bool asked;
        {
          std::lock_guard lock(s->mu);
          asked = s->pli > 0 || s->fir > 0;
        }
        // A gap in the frames breaks decoding; the browser then asks for a key frame.
        if (untilPLI && !asked && (i % aus.size() == 5 || (i > 0 && isKeyFrame(au)))) continue;
        (void)s->track->WriteSample(au, kFrameDuration);
        std::this_thread::sleep_for(kFrameDuration);
      }
    });
  }

  // Keeps each message for /status, then acts on its text. The lock ends before startVideo, which
  // takes the same non-recursive mutex.
  void onCtl(const std::shared_ptr<session>& s, const DataChannelMessage& m) {
    {
      std::lock_guard lock(s->mu);
      s->received.push_back(m.Data);
    }
    if (m.Data == "video") startVideo(s, false);
    // Without a key frame the browser asks for one (PLI).
    if (m.Data == "video-from-delta") startVideo(s, true);
    // Any other text comes back with a prefix, so "ping" gives "echo:ping". ctl is copied under
    // the lock and used after it, so the send doesn't hold mu.
    if (m.Data != "video" && m.Data != "video-from-delta") {
      std::shared_ptr<DataChannel> ctl;
      {
        std::lock_guard lock(s->mu);
        ctl = s->ctl;
      }
      if (ctl) (void)ctl->SendText("echo:" + m.Data);
    }
  }

  // turn: "url user pass" of a TURN server that the agent must relay through.
  Json answer(const std::string& offer, const std::string& turn) {
    Configuration config;
    if (!turn.empty()) {
      // Splits at white space, so none of the three parts may contain a space.
      std::istringstream in(turn);
      ICEServerConfig server;
      std::string url;
      in >> url >> server.Username >> server.Credential;
      server.URLs.push_back(url);
      config.ICEServers.push_back(server);
      config.Transport = ICETransportPolicy::Relay;
    }
    // libnice gathers no relay candidate when its local addresses are
    // restricted, so a relayed session uses the unrestricted API.
    auto pcr = (turn.empty() ? api : relayAPI)->NewPeerConnection(config);
    // A failure is reported as an "error" field in the JSON, and such a session never gets an id.
    if (!pcr.ok()) return Json{{"error", pcr.error().Message()}};
    auto s = std::make_shared<session>();
    s->pc = pcr.value();
    std::tie(s->ctx, s->cancel) = WithCancel(Context::Background());
    // The session owns pc and pc holds the callbacks; a shared pointer in them would keep both
    // alive for ever.
    std::weak_ptr<session> weak = s;
    s->pc->OnConnectionStateChange([weak](PeerConnectionState st) {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->states.push_back(ToString(st));
      }
    });
    s->pc->OnDataChannel([this, weak](std::shared_ptr<DataChannel> ch) {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mu);
        s->labels.push_back(ch->Label());
      }
      // The label is recorded before the channel is refused, so the page can see in /status that
      // it arrived.
      if (ch->Label() != "ctl") {
        ch->Close();
        return;
      }
      {
        std::lock_guard lock(s->mu);
        // Set before the message handler is installed, because onCtl echoes through it.
        s->ctl = ch;
      }
      ch->OnOpen([weak, ch] {
        if (auto s = weak.lock()) {
          {
            std::lock_guard lock(s->mu);
            s->opened = true;
          }
          (void)ch->SendText(R"({"t":"hello","user":"rtc_peer"})");
        }
      });
      ch->OnMessage([this, weak](const DataChannelMessage& m) {
        if (auto s = weak.lock()) onCtl(s, m);
      });
    });
    // The offer must be in place before CreateAnswer. The callbacks above are set first so that no
    // early event is lost.
    if (Error err = s->pc->SetRemoteDescription({"offer", offer})) return Json{{"error", "bad offer: " + err.Message()}};
    if (offerWantsH264(offer)) {
      auto track = s->pc->AddVideoTrack(TrackInit{});
      if (!track.ok()) return Json{{"error", "video: " + track.error().Message()}};
      s->track = track.value();
      // Counts the browser's feedback until ReadRTCP fails, as it does once ctx is cancelled. mu
      // is taken only after the blocking read, so status() isn't held up between batches. The PLI
      // and FIR counts also steer the video loop.
      s->rtcp = std::thread([s] {
        for (;;) {
          auto batch = s->track->Sender().ReadRTCP(s->ctx);
          if (!batch.ok()) return;
          std::lock_guard lock(s->mu);
          for (const auto& p : batch.value()) {
            if (p.Kind == RTCPKind::REMB) s->remb++, s->lastRemb = p.Bitrate;
            if (p.Kind == RTCPKind::PLI) s->pli++;
            if (p.Kind == RTCPKind::FIR) s->fir++;
            if (p.Kind == RTCPKind::ReceiverReport) s->rr++;
          }
        }
      });
    }
    auto ans = s->pc->CreateAnswer();
    if (!ans.ok()) return Json{{"error", "answer: " + ans.error().Message()}};
    // Taken before SetLocalDescription, which starts the gathering.
    auto gathered = s->pc->GatheringCompletePromise();
    if (Error err = s->pc->SetLocalDescription(ans.value())) return Json{{"error", "answer: " + err.Message()}};
    Select(Context::Background()).Recv<bool>(gathered, nullptr).Timeout(kGatherTimeout).Wait();
    // Read back after the wait because this text carries the gathered candidates, while ans was
    // made before there were any.
    auto local = s->pc->CurrentLocalDescription();
    if (!local) return Json{{"error", "no local description"}};
    if (getenv("RTC_PEER_DEBUG")) fprintf(stderr, "offer:\n%s\nanswer:\n%s\n", offer.c_str(), local->SDP.c_str());
    int id;
    {
      std::lock_guard lock(mu);
      id = next++;
      sessions[id] = s;
    }
    return Json{{"id", id}, {"answer", local->SDP}};
  }

  // "paced" is the count of the one shared pacer, so it covers all sessions of the process and not
  // just this one.
  Json status(session& s) {
    std::string rt = route(*s.pc);
    std::lock_guard lock(s.mu);
    return Json{{"states", s.states}, {"labels", s.labels}, {"opened", s.opened},   {"received", s.received},
                {"remb", s.remb},     {"lastRemb", s.lastRemb}, {"pli", s.pli}, {"fir", s.fir},
                {"rr", s.rr},         {"route", rt}, {"state", ToString(s.pc->ConnectionState())},
                {"paced", pacer ? pacer->packets.load() : 0}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8443", page;
  SettingEngine settings;
  // Options come as pairs of name and value; a lone last word is ignored. --ice-address may be
  // repeated to allow several addresses.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen") listen = v;
    if (k == "--page") page = v;
    if (k == "--ice-address") settings.ICEAddresses.push_back(v);
  }
  // Must come before makeH264, which builds a pipeline.
  gst_init(&argc, &argv);
  server srv;
  // The agent's own send pacer, so the page can see that packets went through it.
  auto pacer = std::make_shared<videoPacer>();
  auto api = newAPI(&settings, pacingHook(pacer));
  if (!api.ok()) {
    fprintf(stderr, "rtc_peer: %s\n", api.error().Message().c_str());
    return 1;
  }
  srv.api = api.value();
  srv.pacer = pacer;
  // No pacing hook here, so packets of relayed sessions don't raise the "paced" count.
  srv.relayAPI = newAPI(nullptr, nullptr).value();
  // 90 frames are three seconds of video, encoded once and shared by all sessions.
  srv.aus = makeH264(90);

  httplib::Server http;
  // The page is read again for each request, so an edit shows without a restart.
  http.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    std::ifstream f(page);
    std::stringstream ss;
    ss << f.rdbuf();
    res.set_content(ss.str(), "text/html");
  });
  http.Post("/offer", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(srv.answer(req.body, req.get_param_value("turn")).dump(), "application/json");
  });
  http.Get("/status", [&](const httplib::Request& req, httplib::Response& res) {
    auto s = srv.find(req);
    res.set_content(s ? srv.status(*s).dump() : "{}", "application/json");
  });
  http.Post("/close", [&](const httplib::Request& req, httplib::Response& res) {
    auto s = srv.find(req);
    if (!s) return;
    auto start = std::chrono::steady_clock::now();
    // The threads end before pc closes, as they still use its track. The reported time covers both
    // steps.
    s->stopThreads();
    s->pc->Close();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    {
      std::lock_guard lock(srv.mu);
      srv.sessions.erase(std::atoi(req.get_param_value("id").c_str()));
    }
    res.set_content(Json{{"ms", ms}}.dump(), "application/json");
  });
  http.Post("/quit", [&](const httplib::Request&, httplib::Response&) { http.stop(); });

  auto colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  int port = std::atoi(listen.substr(colon + 1).c_str());
  fprintf(stderr, "rtc_peer: listening on %s\n", listen.c_str());
  // Blocks until /quit stops the server; then the sessions still open are closed.
  http.listen(host.c_str(), port);
  std::map<int, std::shared_ptr<session>> left;
  {
    std::lock_guard lock(srv.mu);
    // Moved out under the lock so that the joins and closes below run without it.
    left.swap(srv.sessions);
  }
  for (auto& [id, s] : left) {
    s->stopThreads();
    s->pc->Close();
  }
  return 0;
}
