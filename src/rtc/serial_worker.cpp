#include "rtc/serial_worker.h"

namespace tendra {

SerialWorker::SerialWorker() : s_(std::make_shared<state>()), thread_(loop, s_) {}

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

bool SerialWorker::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopping) return false;
    s_->tasks.push_back(std::move(fn));
  }
  s_->cv.notify_one();
  return true;
}

bool SerialWorker::OnWorker() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialWorker::loop(std::shared_ptr<state> s) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->stopping || !s->tasks.empty(); });
      if (s->tasks.empty()) return;
      task = std::move(s->tasks.front());
      s->tasks.pop_front();
    }
    task();
  }
}

}  // namespace tendra
