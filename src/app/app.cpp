#include "app/app.h"

#include <optional>
#include <thread>

namespace tendra {
namespace {

const char* kReasonClosed = "closed";

const char* kProblemTitle = "Can't get a support code";
const char* kRateLimitedMessage = "Too many support codes were requested from this network. We'll try again in a moment.";

std::string unreachableMessage(const std::string& brandShort) {
  return "We can't reach " + brandShort + " right now. Check your internet connection; we'll keep trying.";
}

View screenView(std::string screen) {
  View v;
  v.Screen = std::move(screen);
  return v;
}

bool isRateLimited(const Error& err) {
  const auto* status = As<StatusError>(err);
  return status != nullptr && status->Code == 429;
}

}  // namespace

Time App::now() const { return Now ? Now() : Clock::now(); }

void App::show(const View& v) {
  {
    std::lock_guard lock(mu);
    view = v;
  }
  if (UI != nullptr) UI->Show(v);
}

RunOutcome App::Run(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  QuitSignal quit;
  std::jthread events([&, ctx = ctx, cancel = cancel] { eventLoop(ctx, cancel, quit); });

  RunOutcome out = visit(ctx, quit);

  // The code is closed even when ctx was cancelled: a fresh, bounded context.
  {
    auto [closeCtx, closeCancel] = WithTimeout(Context::Background(), kCloseTimeout);
    CancelGuard guard(closeCancel);
    (void)API->Close(closeCtx, out.Reason);
  }
  cancel();
  events.join();
  return out;
}

void App::eventLoop(const Context& ctx, const CancelFunc& cancel, QuitSignal& quit) {
  if (UI == nullptr) return;
  auto events = UI->Events();
  for (;;) {
    auto word = events.Recv(ctx);
    if (!word) return;  // cancelled, or the window's stream is gone
    handleEvent(*word, cancel, quit);
  }
}

void App::handleEvent(const std::string& word, const CancelFunc& cancel, QuitSignal& quit) {
  std::string screen;
  std::shared_ptr<Consent> question;
  Chan<bool> disconnect;
  {
    std::lock_guard lock(mu);
    screen = view.Screen;
    question = consent;
    disconnect = disc;
  }
  if (word == kEventAllow || word == kEventDeny) {
    if (question) question->Answer(word == kEventAllow);
    return;
  }
  if (word != kEventEnd && word != kEventClose) return;

  if (question && question->State() == kConsentAsking) question->Answer(false);
  bool inSession = screen == "connected" || screen == "consent";
  if (inSession) disconnect.TrySend(true);  // a pending signal is enough
  // End on the bar ends only the session; the run goes on to the "ended" screen.
  if (word == kEventEnd && screen == "connected") return;
  quit.Close();
  // In a session the runner winds down by itself; the quit signal skips the linger.
  if (inSession) return;
  cancel();
}

RunOutcome App::visit(const Context& ctx, QuitSignal& quit) {
  const int pollWait = PollWait > 0 ? PollWait : kDefaultPollWait;
  const Duration retry = RetryEvery > 0ns ? RetryEvery : kDefaultRetryEvery;
  const RunOutcome closed{kReasonClosed, false};

  // When the last registration began: a CRM whose codes are born expired (or
  // that answers "expired" at once) gets new registrations no closer together
  // than the retry pause.
  std::optional<std::chrono::steady_clock::time_point> lastRegistration;

  for (;;) {
    show(screenView("starting"));

    CodeTicket ticket;
    for (;;) {
      if (lastRegistration) {
        const Duration since = std::chrono::steady_clock::now() - *lastRegistration;
        if (since < retry && ctx.SleepFor(retry - since)) return closed;
      }
      lastRegistration = std::chrono::steady_clock::now();
      auto reg = API->Register(ctx, now(), Info);
      if (reg.ok()) {
        ticket = CodeTicket{reg->Code, reg->ExpiresAt};
        break;
      }
      if (ctx.Done()) return closed;
      Log(Logf, "tendra: register: {}", reg.error());
      View problem = screenView("problem");
      problem.Title = kProblemTitle;
      problem.Message = isRateLimited(reg.error()) ? kRateLimitedMessage : unreachableMessage(Brand.Short);
      show(problem);
      if (ctx.SleepFor(retry)) return closed;
    }

    View code = screenView("code");
    code.Code = ticket.Code;
    code.ExpiresAt = ticket.ExpiresAt;
    show(code);

    while (!ticket.Expired(now())) {
      auto reply = API->Poll(ctx, pollWait);
      if (ctx.Done()) return closed;
      if (!reply.ok()) {
        if (Is(reply.error(), ErrCodeUnknown)) break;  // register anew
        Log(Logf, "tendra: poll: {}", reply.error());
        if (ctx.SleepFor(retry)) return closed;
        continue;
      }
      const PollReply& p = *reply;
      if (p.State == "connect") {
        if (p.Session && !p.Session->ID.empty()) {
          return session(ctx, p.Session->ID, p.Session->Fingerprint, p.Session->Viewer, quit);
        }
        continue;
      }
      if (p.State == "expired") break;
      if (p.State == "waiting") {
        // Only the moment of re-registering moves; the screen keeps its expiry.
        if (p.ExpiresIn > 0) ticket.ExpiresAt = AddSaturating(now(), SecondsToDuration(p.ExpiresIn));
        continue;
      }
      return closed;
    }
  }
}

}  // namespace tendra
