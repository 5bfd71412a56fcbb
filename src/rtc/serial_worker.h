// A thread of our own that runs posted tasks one after another, in order.
// WebRTC callbacks arrive on the stack's one internal thread, which must never
// block; they post their work here instead.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tendra {

class SerialWorker {
 public:
  SerialWorker();
  // Runs what is queued, then stops. Safe to destroy from one of its own
  // tasks: the thread then finishes by itself.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues fn; false once the worker is stopping.
  bool Post(std::function<void()> fn);
  // Whether the caller runs on this worker's thread.
  bool OnWorker() const;

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  static void loop(std::shared_ptr<state> s);
  std::shared_ptr<state> s_;
  std::thread thread_;
};

}  // namespace tendra
