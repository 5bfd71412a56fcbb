// Turns SIGINT, SIGTERM and SIGHUP into the cancellation of a context.
#pragma once

#include <functional>
#include <thread>

#include "core/context.h"

namespace tendra {

// While it lives, those signals are blocked in every thread and read from
// a signalfd by a thread of its own; no code runs in a signal handler. Create
// it before any other thread is started, so that all threads inherit the
// blocked mask.
//
// The first signal cancels the given context and the run winds down by itself.
// A second one, while it does, runs beforeExit (quick clean-up that must not be
// skipped, such as removing the temporary folder) and ends the process with
// that signal's default action at once.
class InterruptHandler {
 public:
  explicit InterruptHandler(CancelFunc cancel, std::function<void()> beforeExit = {});
  // Drains signals still pending, then releases them to their default action.
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

  bool Active() const { return signalFD_ >= 0; }

 private:
  void watch();
  [[noreturn]] void exitBySignal(int sig);

  CancelFunc cancel_;
  std::function<void()> beforeExit_;
  int signalFD_ = -1;
  int wakeFD_ = -1;
  std::jthread watcher_;
};

}  // namespace tendra
