#include <fmt/format.h>

#include "session/runner.h"
#include "session/sdp.h"
#include "video/quality.h"

namespace tendra {

live::live(const Runner& runner, Spec s, std::shared_ptr<Desktop> d, std::shared_ptr<rtcPeer> p,
           std::shared_ptr<videoPacer> pacer, CancelFunc c)
    : r(runner),
      spec(std::move(s)),
      desk(std::move(d)),
      pc(std::move(p)),
      pace(std::move(pacer)),
      cancel(std::move(c)),
      lastInput_(Clock::now()),
      q_(DefaultQuality) {}

void live::log(const std::string& line) {
  if (r.Logf) r.Logf("remote: " + line);
}

void live::end(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (reason_.empty()) reason_ = reason;
  }
  cancel();
}

std::string live::reasonOr(const std::string& fallback) {
  std::lock_guard lock(mu_);
  return reason_.empty() ? fallback : reason_;
}

void live::touch() {
  std::lock_guard lock(mu_);
  lastInput_ = now();
}

Time live::lastInputAt() {
  std::lock_guard lock(mu_);
  return lastInput_;
}

std::optional<RemoteReply> live::report(const RemoteEvent& event) {
  // Its own time-out, so the final event still goes out while the session winds down.
  auto [ctx, cancelReport] = WithTimeout(Context::Background(), kReportTimeout);
  CancelGuard guard(cancelReport);
  auto reply = r.Transport->Event(ctx, spec.SessionID, event);
  if (!reply.ok()) {
    log(fmt::format("event {}: {}", event.Type, reply.error()));
    return std::nullopt;
  }
  return *reply;
}

Diag live::diagnostics() {
  Diag d = desk->Diagnostics();
  d.AgentVersion = r.Version;
  return d;
}

std::string live::route() {
  auto pair = pc->SelectedCandidatePair();
  if (!pair.ok()) return "";
  return routeOfPair(*pair);
}

void live::joinHelpers() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(helpers_);
    helpersClosed_ = true;
  }
  threads.clear();  // joins
}

}  // namespace tendra
