#include "app/interrupt.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace tendra {
namespace {

// A signal that is still pending when the handling is released (here one sent
// to this very thread, which the watcher never reads) is drained, not
// delivered with its default action: the clean-up after the release runs.
TEST(InterruptDeathTest, ASignalPendingAtReleaseDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          {
            InterruptHandler handler([] {});
            if (!handler.Active()) std::_Exit(3);
            pthread_kill(pthread_self(), sig);
          }
          std::fputs("cleaned up\n", stderr);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "cleaned up")
        << sig;
  }
}

}  // namespace
}  // namespace tendra
