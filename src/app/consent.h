// The one consent question of a session: put once, answered by the user's
// click, by the time-out or by cancellation, whichever comes first.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/chan.h"
#include "core/context.h"
#include "core/timeutil.h"

namespace tendra {

inline constexpr const char* kConsentIdle = "idle";
inline constexpr const char* kConsentAsking = "asking";

class Consent {
 public:
  // Called once, outside the lock, when the question is put.
  std::function<void(const std::string& viewer)> OnAsk;

  // "idle", "asking", "allowed", "denied" or "no-answer".
  std::string State();
  // "allowed", "denied" or "no-answer". A question already put is not put
  // again: a pending one gives "no-answer", a settled one its result.
  std::string Ask(const Context& ctx, const std::string& viewer, Duration timeout);
  // Answers a pending question; false (and no change) when none is pending.
  bool Answer(bool allow);

 private:
  std::mutex mu_;
  std::string state_;
  Chan<std::string> answer_;
};

}  // namespace tendra
