/*
 * Puts one question and waits for its outcome: Ask blocks its caller while Answer comes from
 * another thread, and both change state_ under mu_. The settled state_ is what Ask returns; the
 * channel serves to wake it.
 */
#include "app/consent.h"

#include "records/desktop.h"

namespace tendra {

std::string Consent::State() {
  std::lock_guard lock(mu_);
  return state_.empty() ? kConsentIdle : state_;
}

std::string Consent::Ask(const Context& ctx, const std::string& viewer, Duration timeout) {
  Chan<std::string> answer;
  {
    std::lock_guard lock(mu_);
    if (!state_.empty() && state_ != kConsentIdle) return state_ == kConsentAsking ? kAskNoAnswer : state_;
    state_ = kConsentAsking;
    answer_ = Chan<std::string>(1);
    // The wait below uses this copy without holding mu_, which Answer needs.
    answer = answer_;
  }
  if (OnAsk) OnAsk(viewer);

  std::string result = kAskNoAnswer;
  Select sel(ctx);
  sel.Recv<std::string>(answer, [&](std::optional<std::string> v) {
    if (v) result = *v;
  });
  sel.Timeout(timeout);
  sel.Wait();

  std::lock_guard lock(mu_);
  // An answer that arrived just as the time-out fired wins.
  if (state_ == kConsentAsking) state_ = result;
  return state_;
}

bool Consent::Answer(bool allow) {
  std::lock_guard lock(mu_);
  if (state_ != kConsentAsking) return false;
  state_ = allow ? kAskAllowed : kAskDenied;
  answer_.TrySend(state_);
  return true;
}

}  // namespace tendra
