// A thread of our own that runs posted tasks one after another, in order.
// WebRTC callbacks arrive on the stack's one internal thread, which must never
// block; they post their work here instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace tendra {

// Received messages that wait for their handler.
struct QueueLoad {
  size_t Messages = 0;
  size_t Bytes = 0;
};

class SerialWorker {
 public:
  // A task that throws is logged to log and the worker goes on.
  explicit SerialWorker(Logf log = {});
  // Runs what is queued, then stops. Safe to destroy from one of its own
  // tasks: the thread then finishes by itself.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues fn; false once the worker is stopping.
  bool Post(std::function<void()> fn);
  // Queues fn, which handles one received message of bytes; it counts in
  // Load until it starts.
  bool PostMessage(size_t bytes, std::function<void()> fn);
  QueueLoad Load() const;
  // Takes no more tasks, drops the queued ones and waits for the one that
  // is running, unless called from it.
  void Stop();
  // Whether the caller runs on this worker's thread.
  bool OnWorker() const;

 private:
  struct task {
    std::function<void()> fn;
    size_t bytes = 0;
    bool message = false;
  };
  struct state {
    Logf log;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::condition_variable idle;  // told when a task finishes
    std::deque<task> tasks;
    QueueLoad load;
    bool running = false;
    bool stopping = false;
  };
  bool post(task t);
  static void loop(std::shared_ptr<state> s);
  std::shared_ptr<state> s_;
  std::thread thread_;
};

}  // namespace tendra
