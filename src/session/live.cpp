#include "session/live.h"

#include <fmt/format.h>

#include "session/sdp.h"
#include "video/quality.h"

namespace tendra {

live::live(liveConfig config, Spec s, std::shared_ptr<Desktop> d, std::shared_ptr<rtcPeer> p,
           std::shared_ptr<videoPacer> pacer, CancelFunc c)
    : cfg_(std::move(config)),
      spec_(std::move(s)),
      desk_(std::move(d)),
      pc_(std::move(p)),
      pace_(std::move(pacer)),
      cancel_(std::move(c)),
      lastInput_(steadyNow()),
      q_(DefaultQuality) {}

void live::log(const std::string& line) {
  if (cfg_.Log) cfg_.Log("remote: " + line);
}

SteadyTime live::steadyNow() const {
  return cfg_.SteadyNow ? cfg_.SteadyNow() : std::chrono::steady_clock::now();
}

void live::end(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (reason_.empty()) reason_ = reason;
  }
  cancel_();
}

std::string live::reasonOr(const std::string& fallback) {
  std::lock_guard lock(mu_);
  return reason_.empty() ? fallback : reason_;
}

void live::touch() {
  SteadyTime now = steadyNow();
  std::lock_guard lock(mu_);
  lastInput_ = now;
}

bool live::idleLongerThan(Duration limit) {
  SteadyTime now = steadyNow();
  std::lock_guard lock(mu_);
  return now - lastInput_ > limit;
}

std::optional<RemoteReply> live::report(const RemoteEvent& event) {
  // Its own time-out, so the final event still goes out while the session winds down.
  Duration timeout = cfg_.ReportTimeout > Duration::zero() ? cfg_.ReportTimeout : kReportTimeout;
  auto [ctx, cancelReport] = WithTimeout(Context::Background(), timeout);
  CancelGuard guard(cancelReport);
  auto reply = cfg_.Transport->Event(ctx, spec_.SessionID, event);
  if (!reply.ok()) {
    log(fmt::format("event {}: {}", event.Type, reply.error()));
    return std::nullopt;
  }
  return *reply;
}

void live::reportEnded(const std::string& reason) {
  RemoteEvent ev;
  ev.Type = "ended";
  ev.Reason = reason;
  ev.Diag = diagnostics();
  report(ev);
}

Diag live::diagnostics() {
  Diag d = desk_->Diagnostics();
  d.AgentVersion = cfg_.Version;
  return d;
}

std::shared_ptr<RateController> live::rateController() {
  std::lock_guard lock(mu_);
  return rc_;
}

void live::useVideo(std::shared_ptr<rtcTrack> track) {
  auto rc = std::make_shared<RateController>(DefaultVideoQuality.MaxKbps);
  rc->Log = [logf = cfg_.Log](const std::string& line) {
    if (logf) logf("remote: " + line);
  };
  {
    std::lock_guard lock(mu_);
    track_ = std::move(track);
    rc_ = std::move(rc);
    q_ = DefaultVideoQuality;
  }
  applyQuality();
}

bool live::hasVideo() {
  std::lock_guard lock(mu_);
  return track_ != nullptr;
}

std::string live::route() {
  auto pair = pc_->SelectedCandidatePair();
  if (!pair.ok()) return "";
  return routeOfPair(*pair);
}

live::~live() { joinHelpers(); }

void live::stop() {
  std::vector<std::shared_ptr<FileServer>> files;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    files = files_;
  }
  for (const auto& f : files) f->Close();
}

void live::joinHelpers() {
  std::jthread diag;
  std::vector<std::shared_ptr<FileServer>> files;
  {
    std::lock_guard lock(mu_);
    diag.swap(diag_);
    files = files_;
  }
  // Transfers report through the session, so they end before it does.
  for (const auto& f : files) f->Wait();
}  // joins here, outside the lock

void live::startDiag() {
  std::jthread finished;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (diagBusy_) {
    // The reply being made may describe the desktop from before this
    // request: one more follows it, however many came meanwhile.
    diagAgain_ = true;
    return;
  }
  finished.swap(diag_);  // done (it cleared diagBusy_); joined once the lock is released
  try {
    // Made under the lock, so stop and joinHelpers cannot miss it.
    diag_ = std::jthread([this] {
      for (;;) {
        {
          std::lock_guard lock(mu_);
          diagAgain_ = false;
        }
        try {
          sendCtl(Json{{"t", "diag"}, {"diag", diagnostics()}});
        } catch (const std::exception& e) {
          log(fmt::format("diag: {}", e.what()));
        }
        std::lock_guard lock(mu_);
        if (!diagAgain_ || stopped_) {
          diagBusy_ = false;
          return;
        }
      }
    });
    diagBusy_ = true;
  } catch (const std::system_error& e) {
    log(fmt::format("diag: {}", e.what()));  // no thread to spare: no reply
  }
}

}  // namespace tendra
