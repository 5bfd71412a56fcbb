#include "app/client_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tendra {
namespace {

TEST(ClientInfo, UserNameCutAfterLastBackslash) {
  struct {
    const char* username;
    const char* user;
    const char* want;
  } cases[] = {
      {"ann", "bob", "ann"},
      {"CORP\\ann", "", "ann"},
      {"CORP\\EU\\ann", "bob", "ann"},  // two backslashes: after the second
      {"", "CORP\\bob", "bob"},         // USER gets the same cut
      {"", "bob", "bob"},
      {"", "", ""},
      {"CORP\\", "bob", ""},  // USERNAME is set, so USER is not consulted
  };
  for (const auto& c : cases) {
    EXPECT_EQ(userName(c.username, c.user), c.want) << c.username << " / " << c.user;
  }
}

TEST(ClientInfo, OSDescriptionFallsBackToTheKernel) {
  struct {
    const char* pretty;
    const char* release;
    const char* want;
  } cases[] = {
      {"Debian GNU/Linux 12 (bookworm)", "6.1.0-test", "Debian GNU/Linux 12 (bookworm)"},
      {"", "6.1.0-test", "Linux 6.1.0-test"},
      {"", "", "Linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(osDescriptionFrom(c.pretty, c.release), c.want) << c.pretty;
}

// The machine's own os-release, read here by the plainest means: its
// PRETTY_NAME line carries the description, quotes and all.
TEST(ClientInfo, OSDescriptionIsThePrettyNameOfThisMachine) {
  std::ifstream in("/etc/os-release");
  std::string line, prettyLine;
  while (std::getline(in, line)) {
    if (line.starts_with("PRETTY_NAME=") && prettyLine.empty()) prettyLine = line;
  }
  if (prettyLine.empty()) GTEST_SKIP() << "no PRETTY_NAME on this machine";
  const std::string os = osDescription();
  EXPECT_FALSE(os.empty());
  EXPECT_NE(prettyLine.find(os), std::string::npos) << prettyLine << " / " << os;
}

}  // namespace
}  // namespace tendra
