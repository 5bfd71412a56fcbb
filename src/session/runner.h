// One remote-support session, from the CRM's offer to its end.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "rtc/api.h"
#include "records/desktop.h"
#include "session/peer.h"
#include "crm/transport.h"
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
inline constexpr const char* kConsentNotAsked = "not-asked";

inline constexpr Duration kDefaultBeatEvery = std::chrono::seconds(10);
inline constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(45);
inline constexpr Duration kDefaultGatherTimeout = std::chrono::seconds(5);
inline constexpr Duration kDefaultConsentTimeout = std::chrono::seconds(55);
inline constexpr Duration kReportTimeout = std::chrono::seconds(15);

using DesktopFactory = std::function<Result<std::shared_ptr<Desktop>>(const Context&)>;
using StackFactory =
    std::function<Result<std::shared_ptr<rtcStack>>(const SettingEngine*, std::shared_ptr<videoPacer>)>;

struct RunResult {
  std::string Reason;
  std::string Consent;  // "not-asked", the answer of Ask, or empty when the run ended before it
  bool Connected = false;
};

// The configuration of one session; zero fields take their defaults.
struct Runner {
  tendra::Transport* Transport = nullptr;
  DesktopFactory NewDesktop;
  tendra::Logf Logf;
  Duration BeatEvery{};
  Duration ConnectTimeout{};
  Duration GatherTimeout{};
  Duration ConsentTimeout{};
  const tendra::SettingEngine* SettingEngine = nullptr;
  bool NoVideo = false;
  std::string Version;
  // Tests: the WebRTC stack to use instead of the real one.
  StackFactory testStack;

  RunResult Run(const Context& ctx, const Spec& spec);
};

// The state of a running session, shared by the runner's loops, the
// control channel and the frame pump.
class live : public std::enable_shared_from_this<live> {
 public:
  live(const Runner& r, Spec spec, std::shared_ptr<Desktop> desk, std::shared_ptr<rtcPeer> pc,
       std::shared_ptr<videoPacer> pace, CancelFunc cancel);

  // Sets the end reason if none is set yet, then cancels the session.
  void end(const std::string& reason);
  std::string reasonOr(const std::string& fallback);
  void touch();
  Time lastInputAt();
  // Posts one event under a time-out of its own; nothing on failure.
  std::optional<RemoteReply> report(const RemoteEvent& event);
  // The desktop's diagnostics with the agent's version.
  Diag diagnostics();

  // Control channel.
  void onChannel(const std::shared_ptr<rtcChannel>& ch);
  void sendCtl(const Json& msg);
  void hello();
  void sayBye(const std::string& reason);
  void onCtl(const Json& msg);
  void watch(const Context& ctx);
  void sendStats();
  void applyQuality();

  // Screen streaming.
  void pumpFrames(const Context& ctx);
  void readRTCP(const Context& ctx);
  void rateLoop(const Context& ctx);
  void noteCodec(uint8_t codec);
  void keyframeOnLoss(uint8_t fractionLost);

  // "relay", "direct", or empty when no pair is selected.
  std::string route();

  // Waits for the threads that handlers started (diagnostics replies); none
  // start afterwards.
  void joinHelpers();

  const Runner& r;
  const Spec spec;
  const std::shared_ptr<Desktop> desk;
  const std::shared_ptr<rtcPeer> pc;
  std::shared_ptr<rtcTrack> track;  // set before the session's loops start
  std::shared_ptr<RateController> rc;
  const std::shared_ptr<videoPacer> pace;
  const CancelFunc cancel;
  NowFunc now = [] { return Clock::now(); };
  SteadyNowFunc steadyNow = [] { return std::chrono::steady_clock::now(); };

  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> lossKF{0};
  std::atomic<int64_t> plis{0};

 private:
  void log(const std::string& line);

  std::mutex mu_;
  std::shared_ptr<rtcChannel> ctl_;
  std::shared_ptr<rtcChannel> screen_;
  std::string reason_;
  Time lastInput_;
  uint32_t frameID_ = 0;
  std::optional<SteadyTime> statsAt_;
  Quality q_;
  Quality applied_;
  uint8_t lastCodec_ = 0;
  std::optional<SteadyTime> lastPLI_, lastLossKF_, lastVlog_, lastVideo_;
  std::string cursor_;
  std::vector<std::jthread> helpers_;
  // Set by joinHelpers: a reply started later could hold the last reference
  // and destroy the session on its own thread, which cannot join itself.
  bool helpersClosed_ = false;

  friend struct Runner;
};

}  // namespace tendra
