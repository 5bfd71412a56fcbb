#include "rtc/serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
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
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(seen[i], i);
  EXPECT_NE(ran, std::this_thread::get_id());
}

TEST(SerialWorker, CanBeDestroyedFromItsOwnTask) {
  auto w = std::make_shared<std::unique_ptr<SerialWorker>>(std::make_unique<SerialWorker>());
  std::promise<bool> done;
  (*w)->Post([w, &done] {
    bool onWorker = (*w)->OnWorker();
    w->reset();  // the last owner lets go from inside
    done.set_value(onWorker);
  });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace tendra
