/*
 * Carries cancellation, with an error that tells why, from parent to child contexts and wakes the
 * threads that wait for it. Copies of a context share one state; its stop request runs the
 * callbacks that children placed on it, so a whole tree is canceled in the calling thread.
 * Deadlines sit in one ordered queue served by a single background thread. A sleeper registers its
 * waiter before it checks Done, so that a cancel between the two steps still wakes it.
 */
#include "core/context.h"

#include <map>
#include <thread>

#include "core/timeutil.h"

namespace tendra {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

// The flag stays set until Reset, so a notification that comes before WaitUntil is not lost.
void Waiter::Notify() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Waiter::WaitUntil(std::optional<SteadyTime> deadline) {
  std::unique_lock lock(mu_);
  if (deadline) {
    cv_.wait_until(lock, *deadline, [&] { return fired_; });
  } else {
    cv_.wait(lock, [&] { return fired_; });
  }
  return fired_;
}

void Waiter::Reset() {
  std::lock_guard lock(mu_);
  fired_ = false;
}

void WaitList::Add(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

// Takes out one entry only: a waiter added twice must be removed twice.
void WaitList::Remove(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (*it == w) {
      waiters_.erase(it);
      return;
    }
  }
}

void WaitList::NotifyAll() {
  std::vector<std::shared_ptr<Waiter>> copy;
  {
    std::lock_guard lock(mu_);
    // Waiters are notified from a copy, outside the lock, so one may still fire just after its
    // Remove; the shared pointer keeps it alive until then.
    copy = waiters_;
  }
  for (auto& w : copy) w->Notify();
}

struct contextState {
  std::stop_source source;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<contextState> parent;  // keeps the parent's error readable
  std::mutex mu;
  Error err;
  WaitList waiters;
  std::unique_ptr<std::stop_callback<std::function<void()>>> onParentStop;

  // The first cancel wins and fixes the error, which is stored before the stop request so that
  // whoever sees Done can read why. The lock must be released by then: request_stop runs the
  // children's callbacks in this thread, and they lock mu through error().
  void cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
    }
    source.request_stop();
    waiters.NotifyAll();
  }
  Error error() {
    std::lock_guard lock(mu);
    return err;
  }
};

namespace {

// One thread cancels every context whose deadline has passed.
class deadlineService {
 public:
  static deadlineService& get() {
    static deadlineService* service = new deadlineService();  // lives for the process
    return *service;
  }
  void add(SteadyTime at, const std::shared_ptr<contextState>& s) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(at, s);
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto weak = first->second;
      pending_.erase(first);
      // Canceling runs callbacks, and one that added a deadline would need mu_.
      lock.unlock();
      if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Weak pointers, so that a pending deadline does not keep an abandoned context alive.
  std::multimap<SteadyTime, std::weak_ptr<contextState>> pending_;
  std::thread thread_;
};

}  // namespace

Context Context::Background() {
  static auto background = std::make_shared<contextState>();
  return Context(background);
}

bool Context::Done() const { return s_->source.stop_requested(); }
Error Context::Err() const { return s_->error(); }
std::optional<SteadyTime> Context::Deadline() const { return s_->deadline; }
std::stop_token Context::StopToken() const { return s_->source.get_token(); }

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  auto w = std::make_shared<Waiter>();
  AddWaiter(w);
  if (!Done()) w->WaitUntil(AddSaturating(std::chrono::steady_clock::now(), d));
  RemoveWaiter(w);
  return Done();
}

void Context::Wait() const {
  auto w = std::make_shared<Waiter>();
  AddWaiter(w);
  while (!Done()) w->WaitUntil(std::nullopt);
  RemoveWaiter(w);
}

void Context::AddWaiter(const std::shared_ptr<Waiter>& w) const { s_->waiters.Add(w); }
void Context::RemoveWaiter(const std::shared_ptr<Waiter>& w) const { s_->waiters.Remove(w); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<contextState>();
  s->parent = parent.s_;
  s->deadline = parent.s_->deadline;
  contextState* raw = s.get();
  contextState* par = parent.s_.get();
  // If the parent has already stopped, the callback runs at once, inside this constructor. Raw
  // pointers are enough: s holds the parent, and destroying the callback waits for a run in
  // progress on another thread.
  s->onParentStop = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent.s_->source.get_token(), std::function<void()>([raw, par] {
        Error why = par->error();
        raw->cancel(why ? why : ErrCanceled);
      }));
  std::weak_ptr<contextState> weak = s;
  return {Context(s), [weak] {
            if (auto st = weak.lock()) st->cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // Only an earlier deadline counts. With the parent due in 5 s and 10 s asked for here, the child
  // keeps the 5 s and is canceled through the parent.
  if (!ctx.s_->deadline || deadline < *ctx.s_->deadline) {
    ctx.s_->deadline = deadline;
    if (std::chrono::steady_clock::now() >= deadline) {
      ctx.s_->cancel(ErrDeadlineExceeded);
    } else {
      deadlineService::get().add(deadline, ctx.s_);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, AddSaturating(std::chrono::steady_clock::now(), timeout));
}

}  // namespace tendra
