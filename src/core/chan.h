// Chan<T>: a bounded, closable queue shared by handle; Select waits on several
// channels, a context and a timer at once. A default-constructed Chan is
// "none": it never fires and never accepts.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/context.h"
#include "core/timeutil.h"

namespace tendra {

namespace chan_detail {
template <typename T>
struct state {
  explicit state(size_t cap) : capacity(cap < 1 ? 1 : cap) {}
  std::mutex mu;
  std::deque<T> items;
  size_t capacity;
  bool closed = false;
  WaitList readers;  // told when an item arrives or the channel closes
  WaitList writers;  // told when room appears or the channel closes
};
}  // namespace chan_detail

template <typename T>
class Chan {
 public:
  Chan() = default;
  explicit Chan(size_t capacity) : s_(std::make_shared<chan_detail::state<T>>(capacity)) {}

  bool IsNone() const { return s_ == nullptr; }
  bool operator==(const Chan& o) const { return s_ == o.s_; }

  // Queues v if there is room; never waits.
  bool TrySend(T v) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed || s_->items.size() >= s_->capacity) return false;
      s_->items.push_back(std::move(v));
    }
    s_->readers.NotifyAll();
    return true;
  }

  // Waits for room; false when the channel is closed or ctx is done first.
  bool Send(const Context& ctx, T v) const {
    if (!s_) {
      ctx.Wait();
      return false;
    }
    auto w = std::make_shared<Waiter>();
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->closed) return false;
        if (s_->items.size() < s_->capacity) {
          s_->items.push_back(std::move(v));
          break;
        }
      }
      if (ctx.Done()) return false;
      w->Reset();
      s_->writers.Add(w);
      ctx.AddWaiter(w);
      bool full;
      {
        std::lock_guard lock(s_->mu);
        full = !s_->closed && s_->items.size() >= s_->capacity;
      }
      if (full && !ctx.Done()) w->WaitUntil(std::nullopt);
      s_->writers.Remove(w);
      ctx.RemoveWaiter(w);
    }
    s_->readers.NotifyAll();
    return true;
  }

  // An item if one is queued. *closed is set when the channel is closed and empty.
  std::optional<T> TryRecv(bool* closed = nullptr) const {
    if (closed) *closed = false;
    if (!s_) return std::nullopt;
    std::optional<T> v;
    {
      std::lock_guard lock(s_->mu);
      if (s_->items.empty()) {
        if (closed) *closed = s_->closed;
        return std::nullopt;
      }
      v.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    s_->writers.NotifyAll();
    return v;
  }

  // Waits for an item; nothing when the channel is closed and empty or ctx is done.
  std::optional<T> Recv(const Context& ctx) const;

  // Later sends fail; queued items can still be received.
  void Close() const {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
    }
    s_->readers.NotifyAll();
    s_->writers.NotifyAll();
  }

  size_t Size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

  void AddReadWaiter(const std::shared_ptr<Waiter>& w) const {
    if (s_) s_->readers.Add(w);
  }
  void RemoveReadWaiter(const std::shared_ptr<Waiter>& w) const {
    if (s_) s_->readers.Remove(w);
  }

 private:
  std::shared_ptr<chan_detail::state<T>> s_;
};

// Select waits for the first of: an item (or close) on one of its channels,
// the context being done, or its time-out.
//
//   Select sel(ctx);
//   sel.Recv(a, [&](std::optional<int> v) { ... });   // nothing: a was closed
//   sel.Timeout(1s);
//   int which = sel.Wait();   // case index, Select::kDone or Select::kTimeout
class Select {
 public:
  static constexpr int kDone = -1;
  static constexpr int kTimeout = -2;

  explicit Select(Context ctx) : ctx_(std::move(ctx)) {}

  template <typename T>
  Select& Recv(const Chan<T>& ch, std::function<void(std::optional<T>)> fn) {
    if (ch.IsNone()) {
      cases_.push_back(nullptr);  // keeps the indexes of later cases
      return *this;
    }
    cases_.push_back(std::make_unique<recvCase<T>>(ch, std::move(fn)));
    return *this;
  }
  Select& Timeout(std::chrono::nanoseconds d) { return Until(AddSaturating(std::chrono::steady_clock::now(), d)); }
  Select& Until(SteadyTime at) {
    if (!until_ || at < *until_) until_ = at;
    return *this;
  }

  int Wait();

 private:
  struct anyCase {
    virtual ~anyCase() = default;
    virtual bool tryFire() = 0;
    virtual void add(const std::shared_ptr<Waiter>& w) = 0;
    virtual void remove(const std::shared_ptr<Waiter>& w) = 0;
  };
  template <typename T>
  struct recvCase : anyCase {
    recvCase(Chan<T> c, std::function<void(std::optional<T>)> f) : ch(std::move(c)), fn(std::move(f)) {}
    bool tryFire() override {
      bool closed = false;
      auto v = ch.TryRecv(&closed);
      if (!v && !closed) return false;
      if (fn) fn(std::move(v));
      return true;
    }
    void add(const std::shared_ptr<Waiter>& w) override { ch.AddReadWaiter(w); }
    void remove(const std::shared_ptr<Waiter>& w) override { ch.RemoveReadWaiter(w); }
    Chan<T> ch;
    std::function<void(std::optional<T>)> fn;
  };

  int tryAll();

  Context ctx_;
  std::vector<std::unique_ptr<anyCase>> cases_;
  std::optional<SteadyTime> until_;
};

template <typename T>
std::optional<T> Chan<T>::Recv(const Context& ctx) const {
  std::optional<T> out;
  Select(ctx).Recv<T>(*this, [&](std::optional<T> v) { out = std::move(v); }).Wait();
  return out;
}

}  // namespace tendra
