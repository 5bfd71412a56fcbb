// One remote-support session, from the CRM's offer to its end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "crm/transport.h"
#include "records/desktop.h"
#include "rtc/api.h"
#include "session/live.h"
#include "session/peer.h"
#include "video/sendpacer.h"

namespace tendra {

inline constexpr const char* kConsentNotAsked = "not-asked";

inline constexpr Duration kDefaultBeatEvery = std::chrono::seconds(10);
inline constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(45);
inline constexpr Duration kDefaultGatherTimeout = std::chrono::seconds(5);
inline constexpr Duration kDefaultConsentTimeout = std::chrono::seconds(55);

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
  // The file service's top level; DefaultRoots and DefaultPlaces when empty.
  std::function<std::vector<std::string>()> Roots;
  std::function<std::vector<Place>()> Places;
  // Tests: the WebRTC stack to use instead of the real one.
  StackFactory testStack;
  // Tests: called with each new file service.
  std::function<void(FileServer&)> testFiles;

  RunResult Run(const Context& ctx, const Spec& spec);

 private:
  struct attempt;  // the state of one run; tears it down when it goes

  // The steps of a run, in order. A step that returns a result ends the run
  // with it.
  std::optional<RunResult> fetchOffer(attempt& a);
  std::optional<RunResult> openDesktop(attempt& a);
  std::optional<RunResult> setUpWebRTC(attempt& a);
  std::optional<RunResult> gatherAndAnswer(attempt& a);
  std::optional<RunResult> connect(attempt& a);
  void runUntilEnd(attempt& a);
  RunResult reportEnd(attempt& a);

  void log(const std::string& line) const;
};

}  // namespace tendra
