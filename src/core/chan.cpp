#include "core/chan.h"

#include <atomic>

namespace tendra {

int Select::tryAll() {
  // Start at a rotating case so that a busy channel cannot starve the others.
  static std::atomic<unsigned> rotor{0};
  const size_t n = cases_.size();
  if (n == 0) return kTimeout;
  const size_t start = rotor.fetch_add(1, std::memory_order_relaxed) % n;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    if (cases_[i] && cases_[i]->tryFire()) return static_cast<int>(i);
  }
  return kTimeout;
}

int Select::Wait() {
  auto w = std::make_shared<Waiter>();
  for (;;) {
    int got = tryAll();
    if (got >= 0) return got;
    if (ctx_.Done()) return kDone;
    if (until_ && std::chrono::steady_clock::now() >= *until_) return kTimeout;

    w->Reset();
    for (auto& c : cases_) {
      if (c) c->add(w);
    }
    ctx_.AddWaiter(w);
    // Anything that arrived between the check and the registration is seen here.
    got = tryAll();
    if (got < 0 && !ctx_.Done()) w->WaitUntil(until_);
    for (auto& c : cases_) {
      if (c) c->remove(w);
    }
    ctx_.RemoveWaiter(w);
    if (got >= 0) return got;
  }
}

}  // namespace tendra
