/*
 * Exercises a worker that runs posted tasks one after another on a thread of its own. Promises
 * tell the test when a task has started or finished. Plain locals written by tasks are read only
 * after the worker has been destroyed, which makes a lock for reading them unnecessary.
 */
#include "rtc/serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tendra {
namespace {

TEST(SerialWorker, RunsTasksInOrderOffTheCallersThread) {
  std::vector<int> seen;
  std::thread::id ran;
  {
    SerialWorker w;
    for (int i = 0; i < 100; i++) w.Post([&seen, i] { seen.push_back(i); });
    w.Post([&] { ran = std::this_thread::get_id(); });
  }  // runs what is queued before it stops
  // The worker's destructor has run every queued task by now, the one that stored the thread id
  // included.
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(seen[i], i);
  EXPECT_NE(ran, std::this_thread::get_id());
}

TEST(SerialWorker, CanBeDestroyedFromItsOwnTask) {
  // The task needs a handle to the worker that it can empty itself, hence the unique_ptr inside a
  // shared_ptr; the captured copy keeps that holder alive while the task runs.
  auto w = std::make_shared<std::unique_ptr<SerialWorker>>(std::make_unique<SerialWorker>());
  std::promise<bool> done;
  (*w)->Post([w, &done] {
    // Read before the reset, as the worker object no longer exists after it.
    bool onWorker = (*w)->OnWorker();
    w->reset();  // the last owner lets go from inside
    done.set_value(onWorker);
  });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

using namespace std::chrono_literals;

TEST(SerialWorker, ATaskThatThrowsIsLoggedAndTheNextOneRuns) {
  std::mutex mu;
  std::vector<std::string> logs;
  std::promise<void> next;
  {
    SerialWorker w([&](const std::string& line) {
      std::lock_guard lock(mu);
      logs.push_back(line);
    });
    w.Post([] { throw std::runtime_error("boom"); });
    // 42 is not a std::exception and carries no text, so the expected line is the bare "task
    // failed".
    w.Post([] { throw 42; });
    w.Post([&] { next.set_value(); });
    ASSERT_EQ(next.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(logs, (std::vector<std::string>{"task failed: boom", "task failed"}));
}

TEST(SerialWorker, LoadCountsTheMessagesThatWait) {
  SerialWorker w;
  std::promise<void> started, release;
  auto gate = release.get_future();
  // Occupies the worker until release, so the three posts below stay queued and Load can be read
  // without a race.
  w.Post([&] {
    started.set_value();
    gate.wait();
  });
  started.get_future().wait();
  w.PostMessage(100, [] {});
  w.PostMessage(50, [] {});
  w.Post([] {});  // not a message
  EXPECT_EQ(w.Load().Messages, 2u);
  EXPECT_EQ(w.Load().Bytes, 150u);
  release.set_value();
  std::promise<void> drained;
  // Runs after both messages, as tasks keep their order; by then neither counts as waiting.
  w.Post([&] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(w.Load().Messages, 0u);
  EXPECT_EQ(w.Load().Bytes, 0u);
}

// Stop returns only after the running task ended, and what waited never runs.
TEST(SerialWorker, StopWaitsForTheRunningTaskAndDropsTheRest) {
  SerialWorker w;
  // sawStopped starts true, so the check below fails unless the task got as far as storing what it
  // saw.
  std::atomic<bool> stopping{false}, stopped{false}, sawStopped{true}, queuedRan{false};
  std::promise<void> started;
  w.Post([&] {
    started.set_value();
    while (!stopping) std::this_thread::yield();
    // Long enough for a Stop that does not wait to have returned.
    auto until = std::chrono::steady_clock::now() + 200ms;
    while (!stopped && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    sawStopped = stopped.load();
  });
  w.PostMessage(10, [&] { queuedRan = true; });
  started.get_future().wait();
  stopping = true;
  w.Stop();
  stopped = true;
  EXPECT_FALSE(sawStopped) << "Stop returned while a task was running";
  EXPECT_FALSE(w.Post([] {}));
  EXPECT_EQ(w.Load().Messages, 0u);
  EXPECT_FALSE(queuedRan);
}

}  // namespace
}  // namespace tendra
