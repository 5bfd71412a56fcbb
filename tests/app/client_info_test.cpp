#include "app/client_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

class OSRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tendra-osrelease-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& text) {
    auto path = dir_ / ("os-release-" + std::to_string(n_++));
    std::ofstream(path) << text;
    return path.string();
  }
  std::filesystem::path dir_;
  int n_ = 0;
};

TEST_F(OSRelease, PrettyNameOrFallback) {
  struct {
    const char* file;  // null: no file
    const char* want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Fedora Linux 40'\n", "Fedora Linux 40"},
      {"PRETTY_NAME=Alpine\n", "Alpine"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ OS\"\n", "Say \"hi\" \\ OS"},
      {"PRETTY_NAME=\"Ubuntu 24.04 LTS\"\r\n", "Ubuntu 24.04 LTS"},
      {"PRETTY_NAME=\"First\"\nPRETTY_NAME=\"Second\"\n", "Second"},
      {"NAME=Something\n", "Linux 6.1.0-test"},
      {"PRETTY_NAME=\"\"\n", "Linux 6.1.0-test"},
      {"#PRETTY_NAME=\"Commented\"\n", "Linux 6.1.0-test"},
      {"", "Linux 6.1.0-test"},
      {nullptr, "Linux 6.1.0-test"},
  };
  for (const auto& c : cases) {
    std::string path = c.file ? write(c.file) : (dir_ / "missing").string();
    EXPECT_EQ(osDescriptionFrom(path, "6.1.0-test"), c.want) << (c.file ? c.file : "(no file)");
  }
  EXPECT_EQ(osDescriptionFrom((dir_ / "missing").string(), ""), "Linux");
}

}  // namespace
}  // namespace tendra
