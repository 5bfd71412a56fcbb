// Turns SIGINT and SIGTERM into the cancellation of a context.
#pragma once

#include <thread>

#include "core/context.h"

namespace tendra {

// While it lives, SIGINT and SIGTERM are blocked in every thread and read from
// a signalfd by a thread of its own, which cancels the given context; no code
// runs in a signal handler. Create it before any other thread is started, so
// that all threads inherit the blocked mask.
class InterruptHandler {
 public:
  explicit InterruptHandler(CancelFunc cancel);
  ~InterruptHandler();  // releases the signals to their default action
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

  bool Active() const { return signalFD_ >= 0; }

 private:
  void watch();

  CancelFunc cancel_;
  int signalFD_ = -1;
  int wakeFD_ = -1;
  std::jthread watcher_;
};

}  // namespace tendra
