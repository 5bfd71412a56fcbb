// The application controller: registers the computer with the CRM, shows the
// support code and keeps it valid, waits for a technician, hands an offered
// session on, and turns the window's event words into decisions.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/consent.h"
#include "records/view.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/log.h"
#include "core/once.h"
#include "core/timeutil.h"
#include "crm/client.h"
#include "crm/records.h"
#include "rtc/api.h"
#include "records/desktop.h"
#include "session/runner.h"  // kDefaultConsentTimeout

namespace tendra {

inline constexpr int kDefaultPollWait = 20;              // seconds, sent with each poll
inline constexpr Duration kDefaultRetryEvery = 5s;       // after a failed registration or poll; also
                                                         // the least time between two registrations
inline constexpr Duration kDefaultLinger = 4s;           // how long the "ended" screen stays
inline constexpr Duration kCloseTimeout = 5s;            // closing the code at the CRM at exit
inline constexpr Duration kExpiryMargin = 2s;            // a code counts as expired this early

// A support code and when it expires.
struct CodeTicket {
  std::string Code;
  Time ExpiresAt{};

  // True from kExpiryMargin before the expiry on.
  bool Expired(Time now) const { return now >= ExpiresAt - kExpiryMargin; }
};

// How a run ended.
struct RunOutcome {
  std::string Reason;
  bool Connected = false;
};

// Closed at most once; tells the session phase that the user wants out.
class QuitSignal {
 public:
  void Close() {
    once_.Do([&] { ch_.Close(); });
  }
  bool Closed() const { return once_.Done(); }
  // Fires (as closed) once Close was called.
  const tendra::Chan<char>& Done() const { return ch_; }

 private:
  tendra::Chan<char> ch_{1};
  Once once_;
};

class App {
 public:
  Client* API = nullptr;
  tendra::UI* UI = nullptr;
  tendra::Brand Brand;
  ClientInfo Info;
  tendra::Logf Logf;
  NowFunc Now;
  Duration ConsentTimeout{};
  Duration BeatEvery{};  // the session's heartbeat period; 0: the runner's default
  Duration Linger{};
  Duration RetryEvery{};
  int PollWait = 0;
  // Makes the local desktop for a session.
  std::function<Result<std::shared_ptr<Desktop>>(const Context&)> NewDesktop;
  // Optional WebRTC settings handed to the session runner.
  const tendra::SettingEngine* SettingEngine = nullptr;

  // Runs until the user closes the window, ctx is cancelled, the CRM ends the
  // phase or the one session has ended; then closes the code at the CRM.
  RunOutcome Run(const Context& ctx);

  // Records v as the view shown last, then shows it (outside the lock).
  void show(const View& v);
  Time now() const;

 private:
  RunOutcome visit(const Context& ctx, QuitSignal& quit);
  void eventLoop(const Context& ctx, const CancelFunc& cancel, QuitSignal& quit);
  void handleEvent(const std::string& word, const CancelFunc& cancel, QuitSignal& quit);
  // The session phase for an offered session; its result ends the run.
  RunOutcome session(const Context& ctx, const std::string& id, const std::string& fingerprint,
                     const std::string& viewer, QuitSignal& quit);

  friend class sessionDesktop;

  std::mutex mu;  // guards view, consent and disc
  View view;      // the view shown last
  std::shared_ptr<Consent> consent;  // the current session's question
  Chan<bool> disc;                   // the current session's end request from the window
};

}  // namespace tendra
