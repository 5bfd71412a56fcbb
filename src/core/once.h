// A once guard: the first Do runs its function, later ones do nothing.
#pragma once

#include <atomic>
#include <mutex>

namespace tendra {

class Once {
 public:
  // Returns true when this call ran fn.
  template <typename F>
  bool Do(F&& fn) {
    bool ran = false;
    std::call_once(flag_, [&] {
      ran = true;
      fn();
      done_.store(true, std::memory_order_release);
    });
    return ran;
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::once_flag flag_;
  std::atomic<bool> done_{false};
};

}  // namespace tendra
