#include "rtc/serial_worker.h"

namespace tendra {

SerialWorker::SerialWorker(Logf log) : s_(std::make_shared<state>()) {
  s_->log = std::move(log);
  thread_ = std::thread(loop, s_);
}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->cv.notify_all();
  if (OnWorker()) {
    thread_.detach();  // the loop holds its own reference to the state
  } else {
    thread_.join();
  }
}

bool SerialWorker::Post(std::function<void()> fn) { return post({std::move(fn), 0, false}); }

bool SerialWorker::PostMessage(size_t bytes, std::function<void()> fn) { return post({std::move(fn), bytes, true}); }

bool SerialWorker::post(task t) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopping) return false;
    if (t.message) {
      s_->load.Messages++;
      s_->load.Bytes += t.bytes;
    }
    s_->tasks.push_back(std::move(t));
  }
  s_->cv.notify_one();
  return true;
}

QueueLoad SerialWorker::Load() const {
  std::lock_guard lock(s_->mu);
  return s_->load;
}

void SerialWorker::Stop() {
  std::deque<task> dropped;
  {
    std::unique_lock lock(s_->mu);
    s_->stopping = true;
    dropped.swap(s_->tasks);
    s_->load = {};
    if (!OnWorker()) s_->idle.wait(lock, [&] { return !s_->running; });
  }
  s_->cv.notify_all();
  // dropped goes here, outside the lock: the tasks' captures may do anything.
}

bool SerialWorker::OnWorker() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialWorker::loop(std::shared_ptr<state> s) {
  for (;;) {
    task t;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->stopping || !s->tasks.empty(); });
      if (s->tasks.empty()) return;
      t = std::move(s->tasks.front());
      s->tasks.pop_front();
      if (t.message) {
        s->load.Messages--;
        s->load.Bytes -= t.bytes;
      }
      s->running = true;
    }
    // Nothing may escape the thread: it would end the process.
    try {
      t.fn();
    } catch (const std::exception& e) {
      Log(s->log, "task failed: {}", e.what());
    } catch (...) {
      Log(s->log, "task failed");
    }
    t.fn = nullptr;  // its captures go before the worker counts as idle
    {
      std::lock_guard lock(s->mu);
      s->running = false;
    }
    s->idle.notify_all();
  }
}

}  // namespace tendra
