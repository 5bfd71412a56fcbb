/*
 * Checks the default rule for letting a message into a channel's waiting queue, at and just past
 * its message and byte limits.
 */
#include "rtc/data_channel.h"

#include <gtest/gtest.h>

namespace tendra {
namespace {

TEST(DataChannel, DefaultAdmissionBoundsMessagesAndBytes) {
  const std::string small(100, 'x');
  // Larger than the whole byte limit, so it can get in only through the exception for an empty
  // queue; with 10 bytes waiting it is refused.
  const std::string huge(kChannelQueueBytes + 1, 'x');
  struct {
    const char* name;
    QueueLoad waiting;
    const std::string& data;
    bool take;
  } cases[] = {
      {"an empty queue takes even a huge message", {0, 0}, huge, true},
      {"room for one more", {kChannelQueueMessages - 1, 1000}, small, true},
      {"full in messages", {kChannelQueueMessages, 1000}, small, false},
      {"fits the bytes exactly", {1, kChannelQueueBytes - 100}, small, true},
      {"one byte over", {1, kChannelQueueBytes - 99}, small, false},
      {"a huge one behind another", {1, 10}, huge, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(DefaultAdmit(DataChannelMessage{true, c.data}, c.waiting), c.take) << c.name;
  }
}

}  // namespace
}  // namespace tendra
