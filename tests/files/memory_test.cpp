// A download and an archive hold at most a frame ahead: the process's peak
// resident memory stays flat while a 1 GiB file streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fake_channel.h"
#include "files/files.h"

namespace tendra {
namespace {

// Far below the 1 GiB that a buffered file would take.
constexpr int64_t kAllowedGrowth = 32 << 20;

int64_t statusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

// Resets the peak so that only what follows counts.
int64_t resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusKiB("VmRSS") * 1024;
}

int64_t peak() { return statusKiB("VmHWM") * 1024; }

TEST(FileMemory, OneGiBStreamsWithFlatMemory) {
  test::tempDir d;
  const uint64_t size = uint64_t(1) << 30;
  { std::ofstream(d / "big"); }
  std::filesystem::resize_file(d / "big", size);
  std::filesystem::create_directory(d / "dir");
  { std::ofstream(d / "dir/big"); }
  std::filesystem::resize_file(d / "dir/big", size / 4);

  auto ch = std::make_shared<test::fakeChannel>();
  ch->keepData = false;
  FileServer fs;
  fs.Ch = ch;

  int64_t base = resetPeak();
  fs.HandleText(R"({"t":"get","n":1,"path":")" + d / "big" + R"("})");
  fs.Wait();
  EXPECT_EQ(ch->bytes(), int64_t(size));
  EXPECT_EQ(ch->waitFor("get-end")["size"], size);
  EXPECT_LT(peak() - base, kAllowedGrowth) << "download";

  ch->clear();
  base = resetPeak();
  fs.HandleText(R"({"t":"zip","n":2,"path":")" + d / "dir" + R"("})");
  fs.Wait();
  EXPECT_EQ(ch->waitFor("get-end")["files"], 1);
  EXPECT_LT(peak() - base, kAllowedGrowth) << "archive";
}

}  // namespace
}  // namespace tendra
