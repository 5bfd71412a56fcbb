// Cancellation contexts: cancel, deadline and children, on std::stop_token.
// A Context is a cheap handle; copies share one state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/error.h"

namespace tendra {

using SteadyTime = std::chrono::steady_clock::time_point;

// The error of a context cancelled by its cancel function (or its parent's).
extern const Error ErrCanceled;
// The error of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;

// Something a thread sleeps on until one of the things it watches fires.
class Waiter {
 public:
  void Notify();
  // Waits until notified or until the deadline; returns whether notified.
  bool WaitUntil(std::optional<SteadyTime> deadline);
  void Reset();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The waiters of one event source.
class WaitList {
 public:
  void Add(const std::shared_ptr<Waiter>& w);
  void Remove(const std::shared_ptr<Waiter>& w);
  void NotifyAll();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

struct contextState;

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  bool Done() const;
  // Null while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;
  std::stop_token StopToken() const;

  // Sleeps for d or until cancelled; returns true when cancelled.
  bool SleepFor(std::chrono::nanoseconds d) const;
  // Blocks until cancelled.
  void Wait() const;

  // For waiting primitives (Select): be told when this context is done.
  void AddWaiter(const std::shared_ptr<Waiter>& w) const;
  void RemoveWaiter(const std::shared_ptr<Waiter>& w) const;

 private:
  friend struct contextState;
  friend class ContextFactory;
  explicit Context(std::shared_ptr<contextState> s) : s_(std::move(s)) {}
  std::shared_ptr<contextState> s_;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, SteadyTime deadline);
};

using CancelFunc = std::function<void()>;

// A child that is cancelled with its parent or by the returned function.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also cancelled at the deadline (or at its parent's, if sooner).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// Cancels the context when its owner goes out of scope.
class CancelGuard {
 public:
  explicit CancelGuard(CancelFunc f) : f_(std::move(f)) {}
  ~CancelGuard() {
    if (f_) f_();
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace tendra
