// The state of a running session, shared by the runner's loops, the control
// channel and the frame pump. It owns what it needs of the runner (a copy of
// its settings), so nothing in it borrows the runner.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "crm/transport.h"
#include "files/files.h"
#include "records/desktop.h"
#include "session/peer.h"
#include "video/ratecontrol.h"
#include "video/sendpacer.h"

namespace tendra {

// End reasons.
inline constexpr const char* kEndCRM = "crm-ended";
inline constexpr const char* kEndFailedToStart = "failed-to-start";
inline constexpr const char* kEndAgent = "agent-ended";
inline constexpr const char* kEndNoConnection = "no-connection";
inline constexpr const char* kEndConnectionLost = "connection-lost";
inline constexpr const char* kEndViewer = "viewer-ended";
inline constexpr const char* kEndUser = "user-ended";
inline constexpr const char* kEndIdle = "idle";
inline constexpr const char* kEndMax = "max";

inline constexpr Duration kReportTimeout = std::chrono::seconds(15);
// Lets the goodbye leave before the connection is torn down.
inline constexpr Duration kByePause = std::chrono::milliseconds(150);

// What a session takes from its runner; zero durations and empty clocks take
// their defaults.
struct liveConfig {
  // The CRM side. The runner's caller keeps it for the whole run, and the
  // runner stops the session's work before Run returns.
  tendra::Transport* Transport = nullptr;
  Logf Log;  // lines get the "remote: " prefix here
  std::string Version;
  Duration ByePause{};
  Duration ReportTimeout{};
  // Every duration of the session is measured on this monotonic clock, so
  // that setting the system clock neither ends nor prolongs a session.
  SteadyNowFunc SteadyNow;
  // The file service's top level; DefaultRoots and DefaultPlaces when empty.
  std::function<std::vector<std::string>()> Roots;
  std::function<std::vector<Place>()> Places;
  // Tests: called with each new file service.
  std::function<void(FileServer&)> TestFiles;
};

// Frames, bytes and feedback counted since the last statistics (frames and
// bytes) or since the start (the others).
struct liveCounters {
  int64_t Frames = 0;
  int64_t Bytes = 0;
  int64_t PLIs = 0;
  int64_t LossKF = 0;
};

class live : public std::enable_shared_from_this<live> {
 public:
  live(liveConfig config, Spec spec, std::shared_ptr<Desktop> desk, std::shared_ptr<rtcPeer> pc,
       std::shared_ptr<videoPacer> pace, CancelFunc cancel);

  // Sets the end reason if none is set yet, then cancels the session.
  void end(const std::string& reason);
  std::string reasonOr(const std::string& fallback);
  void touch();
  // Whether the viewer has sent no input for longer than limit.
  bool idleLongerThan(Duration limit);
  // Posts one event under a time-out of its own; nothing on failure.
  std::optional<RemoteReply> report(const RemoteEvent& event);
  // Reports "ended" with the reason and the diagnostics.
  void reportEnded(const std::string& reason);
  // The desktop's diagnostics with the agent's version.
  Diag diagnostics();

  // The session sends H.264 on track: the video quality, a rate controller.
  void useVideo(std::shared_ptr<rtcTrack> track);
  bool hasVideo();
  // The rate controller of a session with video; null without.
  std::shared_ptr<RateController> rateController();

  // Control channel.
  void onChannel(const std::shared_ptr<rtcChannel>& ch);
  void sendCtl(const Json& msg);
  void sendClip(const std::string& text);
  void hello();
  void sayBye(const std::string& reason);
  void onCtl(const Json& msg);
  void move(const std::string& data);  // an "mv" message
  void watch(const Context& ctx);
  void sendStats();
  void applyQuality();

  // Screen streaming.
  void pumpFrames(const Context& ctx);
  void readRTCP(const Context& ctx);
  void rateLoop(const Context& ctx);
  void noteCodec(uint8_t codec);
  Json codecMessage(uint8_t codec);
  void keyframeOnLoss(uint8_t fractionLost);
  // Counts one frame of n bytes as sent.
  void countSent(size_t n);
  liveCounters counters() const;

  // "relay", "direct", or empty when no pair is selected.
  std::string route();

  // Teardown, in this order: stop (handlers start nothing new, the file
  // service is closed), the peer connection's Close (no handler runs
  // afterwards), then joinHelpers (which also waits for file transfers).
  void stop();
  // Waits for the thread that a handler started (the diagnostics reply).
  void joinHelpers();
  ~live();

 private:
  void log(const std::string& line);
  SteadyTime steadyNow() const;
  // Starts the diagnostics reply unless one is being made: that one answers.
  void startDiag();
  void openFiles(const std::shared_ptr<rtcChannel>& ch);

  const liveConfig cfg_;
  const Spec spec_;
  const std::shared_ptr<Desktop> desk_;
  const std::shared_ptr<rtcPeer> pc_;
  const std::shared_ptr<videoPacer> pace_;
  const CancelFunc cancel_;

  std::atomic<int64_t> frames_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> lossKF_{0};
  std::atomic<int64_t> plis_{0};

  mutable std::mutex mu_;
  std::shared_ptr<rtcTrack> track_;
  std::shared_ptr<RateController> rc_;
  std::shared_ptr<rtcChannel> ctl_;
  std::shared_ptr<rtcChannel> screen_;
  // One file service per "files" channel the viewer opened.
  std::vector<std::shared_ptr<FileServer>> files_;
  std::string reason_;
  SteadyTime lastInput_;
  uint32_t frameID_ = 0;
  std::optional<SteadyTime> statsAt_;
  Quality q_;
  Quality applied_;
  uint8_t lastCodec_ = 0;
  std::optional<SteadyTime> lastPLI_, lastLossKF_, lastVlog_, lastVideo_;
  std::string cursor_;
  std::optional<std::string> unsentClip_;  // a clipboard text that came before the control channel
  bool stopped_ = false;
  bool diagBusy_ = false;
  bool diagAgain_ = false;  // asked for while a reply was being made: one more follows
  // The diagnostics reply. It never owns the session (which joins it), so
  // it can never be the one to destroy it and join itself.
  std::jthread diag_;
};

}  // namespace tendra
