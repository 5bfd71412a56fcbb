// The session phase: the consent question in the support window, the
// connected state, one session with the runner, and why it ended.
#include <fmt/format.h>

#include "app/app.h"
#include "session/runner.h"

namespace tendra {

namespace {

// Passed to the runner in the Spec: 1800 s is 30 minutes, 14400 s is 4 hours.
inline constexpr int kSessionIdleSeconds = 1800;
inline constexpr int kSessionMaxSeconds = 14400;
inline constexpr const char* kDefaultDisplayName = "Your technician";

// The first word of the viewer text, or "Your technician".
std::string displayName(const std::string& viewer) {
  const char* space = " \t\r\n\v\f";
  // For "  Alex B" start is 2 and stop is 6, which gives "Alex"; an empty text or one of nothing
  // but white space gives the default.
  size_t start = viewer.find_first_not_of(space);
  if (start == std::string::npos) return kDefaultDisplayName;
  size_t stop = viewer.find_first_of(space, start);
  return viewer.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

struct endScreen {
  std::string title;
  std::string message;
};

// Picks the closing text by exact match on the reason. An unlisted or empty reason falls through
// to the neutral last line, so a new reason still gets a screen.
endScreen endScreenFor(const std::string& reason, const std::string& brandShort) {
  if (reason == "idle" || reason == "max") return {"Session ended", "The session ended after a period of no activity."};
  if (reason == "denied") return {"Request declined", "You said no, so nothing was shared. You can close this window."};
  if (reason == "no-answer") {
    return {"No answer", "The request timed out before anyone answered, so nothing was shared."};
  }
  if (reason == "crm-ended" || reason == "viewer-ended") {
    return {"Session ended", "Your technician ended the session. Thanks for choosing " + brandShort + "."};
  }
  if (reason == "user-ended") {
    return {"Session ended", "You ended the session. " + brandShort + " can no longer see this computer."};
  }
  if (reason == "no-connection" || reason == "failed-to-start") {
    return {"Couldn't connect", "The connection could not be set up. Your technician can ask you to try again."};
  }
  return {"Session ended", brandShort + " is no longer connected to this computer."};
}

}  // namespace

// The desktop that the runner gets: the local desktop, with the consent
// question, the live indication and the end request taken over by the window.
class sessionDesktop : public Desktop {
 public:
  // app is kept by reference and so must outlive this object; consent and disc are the same ones
  // that App::session stores in the App.
  sessionDesktop(std::shared_ptr<Desktop> inner, App& app, std::shared_ptr<Consent> consent, Chan<bool> disc)
      : inner_(std::move(inner)), app_(app), consent_(std::move(consent)), disc_(std::move(disc)) {}

  // Goes to the shared Consent and not to the inner desktop; its OnAsk, set in App::session, shows
  // the question.
  std::string Ask(const Context& ctx, const std::string& viewer, Duration timeout) override {
    return consent_->Ask(ctx, viewer, timeout);
  }
  // Serves only as the sign that the session is live: the text itself is not displayed, and an
  // empty one changes nothing.
  void Banner(const std::string& text) override {
    if (text.empty()) return;
    View shown;
    {
      std::lock_guard lock(app_.mu);
      shown = app_.view;
    }
    // A repeated banner must not show the view again, as that would restart Since.
    if (shown.Screen == "connected") return;
    View v;
    v.Screen = "connected";
    v.Viewer = shown.Viewer;
    v.Since = app_.now();
    app_.show(v);
  }
  Chan<bool> UserDisconnect() override { return disc_; }

  Chan<std::string> ClipboardChanges() override { return inner_->ClipboardChanges(); }
  Error Close() override { return inner_->Close(); }
  Diag Diagnostics() override { return inner_->Diagnostics(); }
  Chan<DeskInfo> Events() override { return inner_->Events(); }
  DeskInfo Info() override { return inner_->Info(); }
  // The type is spelled out in full because Input alone names this method inside the class.
  Error Input(const ::tendra::Input& event) override { return inner_->Input(event); }
  Result<std::optional<Frame>> NextFrame(const Context& ctx) override { return inner_->NextFrame(ctx); }
  void RequestKeyframe() override { inner_->RequestKeyframe(); }
  Error SecureAttention() override { return inner_->SecureAttention(); }
  Error SetClipboard(const std::string& text) override { return inner_->SetClipboard(text); }
  Error SetMonitor(int index) override { return inner_->SetMonitor(index); }
  void SetQuality(const Quality& q) override { inner_->SetQuality(q); }

 private:
  std::shared_ptr<Desktop> inner_;
  App& app_;
  std::shared_ptr<Consent> consent_;
  Chan<bool> disc_;
};

// The local desktop's cursor shapes reach the viewer too.
class sessionDesktopWithCursor : public sessionDesktop, public CursorSource {
 public:
  sessionDesktopWithCursor(std::shared_ptr<Desktop> inner, CursorSource* cursor, App& app,
                           std::shared_ptr<Consent> consent, Chan<bool> disc)
      : sessionDesktop(std::move(inner), app, std::move(consent), std::move(disc)), cursor_(cursor) {}
  Chan<std::string> CursorChanges() override { return cursor_->CursorChanges(); }

 private:
  CursorSource* cursor_;  // the wrapped desktop, kept alive by the base
};

// Takes one session from the starting view to the end screen: stores the consent and the end
// channel, blocks in the runner until it returns, then shows the outcome and lingers. The reason
// returned is the one that chose the end screen.
RunOutcome App::session(const Context& ctx, const std::string& id, const std::string& fingerprint,
                        const std::string& viewer, QuitSignal& quit) {
  const std::string name = displayName(viewer);

  auto question = std::make_shared<Consent>();
  question->OnAsk = [this, name](const std::string&) {
    View v;
    v.Screen = "consent";
    v.Viewer = name;
    show(v);
  };
  Chan<bool> endRequest(1);
  {
    // The App and the desktop made below hold handles to the same question and channel, so what is
    // done through one is seen by the other.
    std::lock_guard lock(mu);
    consent = question;
    disc = endRequest;
  }

  Runner runner;
  runner.Transport = API;
  // Captures the question and the channel by value, which keeps both alive for as long as the
  // runner holds this function.
  runner.NewDesktop = [this, question, endRequest](const Context& c) -> Result<std::shared_ptr<Desktop>> {
    if (!NewDesktop) return NewError("no desktop in this build");
    auto made = NewDesktop(c);
    if (!made.ok()) return made.error();
    std::shared_ptr<Desktop> inner = *made;
    // The wrapper is a CursorSource only when the inner desktop is one, so a cast on the wrapper
    // gives the true answer.
    if (auto* cursor = dynamic_cast<CursorSource*>(inner.get())) {
      return std::shared_ptr<Desktop>(
          std::make_shared<sessionDesktopWithCursor>(inner, cursor, *this, question, endRequest));
    }
    return std::shared_ptr<Desktop>(std::make_shared<sessionDesktop>(inner, *this, question, endRequest));
  };
  runner.Logf = Logf;
  runner.Version = "tendra/" + Info.Version;
  runner.ConsentTimeout = ConsentTimeout > Duration::zero() ? ConsentTimeout : kDefaultConsentTimeout;
  runner.SettingEngine = SettingEngine;
  runner.BeatEvery = BeatEvery;

  View starting;
  starting.Screen = "starting";
  starting.Viewer = name;
  starting.Title = name + " is connecting\u2026";
  show(starting);

  Spec spec;
  spec.SessionID = id;
  spec.Fingerprint = fingerprint;
  spec.Viewer = name;
  spec.Brand = Brand.Name;
  spec.Ask = true;
  spec.IdleSeconds = kSessionIdleSeconds;
  spec.MaxSeconds = kSessionMaxSeconds;
  RunResult result = runner.Run(ctx, spec);

  // A refusal or a missing answer outranks the runner's own reason, so that the end screen speaks
  // of the request.
  std::string reason = result.Consent == kAskDenied || result.Consent == kAskNoAnswer ? result.Consent : result.Reason;
  endScreen screen = endScreenFor(reason, Brand.Short);
  View ended;
  ended.Screen = "ended";
  ended.Title = screen.title;
  ended.Message = screen.message;
  show(ended);

  // Keeps the end screen up until quit fires, the time runs out or ctx is done, whichever is
  // first. With ctx already canceled, Wait returns at once. The case needs no handler, as only the
  // wake-up counts.
  Select linger(ctx);
  linger.Recv<char>(quit.Done(), nullptr);
  linger.Timeout(Linger > Duration::zero() ? Linger : kDefaultLinger);
  linger.Wait();
  return {reason, result.Connected};
}

}  // namespace tendra
