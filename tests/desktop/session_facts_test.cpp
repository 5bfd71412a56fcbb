/*
 * Checks what a session reports about itself against independent sources: a table of texts for the
 * session id parser, the passwd entry of the real uid, and the release text the Linux kernel shows
 * under /proc.
 */
#include "desktop/session_facts.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>

namespace tendra {
namespace {

TEST(SessionFacts, ParseSessionIDTakesOnlyPlainDecimals) {
  struct Case {
    const char* text;
    uint32_t want;
  };
  // 4294967295 is the largest uint32_t, so one more must give 0 rather than wrap round.
  const Case cases[] = {
      {"3", 3},
      {"4294967295", 4294967295u},
      {"4294967296", 0},  // does not fit
      {"c2", 0},          // a logind id for a greeter or a seat-less session
      {"", 0},
      {"-1", 0},
      {"+5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"12x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSessionID(c.text), c.want) << '"' << c.text << '"';
}

TEST(SessionFacts, ProcessUserNamesTheRunningUser) {
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(ProcessUser(), pw->pw_name);
}

TEST(SessionFacts, OSNameIsTheKernelAndItsRelease) {
  std::ifstream release("/proc/sys/kernel/osrelease");
  std::string want;
  std::getline(release, want);
  EXPECT_EQ(OSName(), "Linux " + want);
}

}  // namespace
}  // namespace tendra
