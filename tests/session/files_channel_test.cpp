/*
 * Drives the "files" data channel of a live session over fakes for the transport, desktop and
 * peer. Opening the channel on the fake peer fires the callback that hands it to the session;
 * requests and binary frames are then fed in as the viewer would send them. Answers are read back
 * from the channel, finished transfers from the events that the fake transport recorded. The files
 * are real and sit in a temporary directory that lives as long as the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "session/fakes.h"
#include "session/live.h"

namespace tendra {
namespace {

namespace fs = std::filesystem;
using namespace tendra::testing;

struct fixture {
  fakeTransport crm;
  std::shared_ptr<fakeDesktop> desk = std::make_shared<fakeDesktop>();
  std::shared_ptr<fakePeer> peer = std::make_shared<fakePeer>();
  std::pair<Context, CancelFunc> ctx = WithCancel(Context::Background());
  std::shared_ptr<live> l;
  std::string dir;
  int made = 0;

  fixture() {
    // mkdtemp writes the final name over the X's in place, so the template has to be a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "tendra-session-files-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    liveConfig config;
    config.Transport = &crm;
    config.Roots = [] { return std::vector<std::string>{"/"}; };
    config.Places = [this] { return std::vector<Place>{{"Documents", dir}}; };
    config.TestFiles = [this](FileServer& f) {
      // Counts how often a file server is set up; opening one channel must give exactly 1. The
      // Report callback must already be set when this hook runs.
      made++;
      EXPECT_TRUE(f.Report != nullptr);
    };
    l = std::make_shared<live>(std::move(config), Spec{}, desk, peer, std::make_shared<videoPacer>(), ctx.second);
    peer->OnDataChannel([this](std::shared_ptr<rtcChannel> ch) { l->onChannel(ch); });
  }
  ~fixture() {
    // The session is stopped and its helpers joined before the directory goes, because a helper
    // may still be in the middle of a transfer there.
    l->stop();
    l->joinHelpers();
    ctx.second();
    fs::remove_all(dir);
  }
};

TEST(FilesChannel, RequestsReachTheFileServiceAndTransfersAreReported) {
  fixture f;
  auto ch = f.peer->openChannel("files");
  EXPECT_FALSE(ch->closedByUs);
  EXPECT_EQ(f.made, 1);

  // A listing without a path answers with the roots and the places given in the config.
  ch->deliver(R"({"t":"ls","n":1})");
  auto sent = ch->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["entries"][0]["name"], "/");
  EXPECT_EQ(sent[0]["places"][0]["path"], f.dir);

  std::ofstream(f.dir + "/a.txt") << "hello";
  ch->deliver(R"({"t":"get","n":2,"path":")" + f.dir + R"(/a.txt"})");
  f.l->joinHelpers();  // waits for the transfer
  ASSERT_EQ(ch->binaries.size(), 1u);
  auto events = f.crm.eventsSeen();
  ASSERT_EQ(events.size(), 1u);
  const auto& ev = events[0];
  EXPECT_EQ(std::tie(ev.Type, ev.Dir, ev.Name, ev.Path, ev.Size, ev.OK, ev.Error),
            std::make_tuple(std::string("file"), std::string("down"), std::string("a.txt"), f.dir + "/a.txt",
                            int64_t(5), true, std::string()));

  // An upload without a resume key loses its partial file when the channel closes.
  ch->deliver(R"({"t":"put","n":3,"dir":")" + f.dir + R"(","name":"b.txt","size":4})");
  // The first four bytes are the request number, big-endian, here 3 as in the put above. Only two
  // of the four announced bytes follow, so the upload stays unfinished.
  std::vector<uint8_t> frame{0, 0, 0, 3, 'a', 'b'};
  ch->deliverBinary(frame);
  ASSERT_EQ(ch->sent().back()["t"], "put-ok");
  auto partials = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(f.dir)) n += e.path().string().ends_with(".velto-part");
    return n;
  };
  EXPECT_EQ(partials(), 1);
  ch->closeNow();
  EXPECT_EQ(partials(), 0);
}

TEST(FilesChannel, RequestsPassWhereFramesAreDroppedBehindASlowHandler) {
  fixture f;
  auto ch = f.peer->openChannel("files");
  ch->deliver(R"({"t":"put","n":1,"dir":")" + f.dir + R"(","name":"d.bin","size":100000000})");
  ASSERT_EQ(ch->sent().back()["t"], "put-ok");
  // While held, arriving messages pile up instead of being handled, which lets the test reach the
  // channel's bounds.
  ch->hold();
  // Frames of 32 KiB in all fill the channel's byte bound exactly.
  const std::string frame = std::string("\0\0\0\1", 4) + std::string(32764, 'x');
  // The cap of 10000 only keeps the loop finite: that many frames of 32768 bytes would be about
  // 312 MiB.
  int frames = 0;
  while (frames < 10000 && ch->arrive(frame, false)) frames++;
  ASSERT_LT(frames, 10000) << "frames are bounded";
  EXPECT_FALSE(ch->arrive(frame, false));
  EXPECT_TRUE(ch->arrive(R"({"t":"put-end","n":1})")) << "a request beyond the frames' bound";
  // Starts at 1 for the put-end that was accepted just above.
  int requests = 1;
  while (requests < 10000 && ch->arrive(R"({"t":"ls","n":2})")) requests++;
  EXPECT_LT(requests, 10000) << "requests are bounded too";
  // The waiting messages are handled now, and settle() comes before the answers are read.
  ch->release();
  ch->settle();
  // The upload ends with an answer, not with silence.
  bool ended = false;
  // The number 1 picks out the upload; the listings carry 2.
  for (const auto& m : ch->sent()) ended = ended || (m["t"] == "err" && m["n"] == 1);
  EXPECT_TRUE(ended);
  auto events = f.crm.eventsSeen();
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events[0].OK);
  // Once a frame was dropped nothing more of the upload is written, not even
  // what waited behind the slow handler: its partial file never has a hole.
  EXPECT_EQ(events[0].Error, "file arrived incomplete (0 of 100000000 bytes)");
}

TEST(FilesChannel, AFailedUploadIsReportedWithItsError) {
  fixture f;
  auto ch = f.peer->openChannel("files");
  ch->deliver(R"({"t":"put","n":1,"dir":")" + f.dir + R"(","name":"c.txt","size":1})");
  // Ending at once leaves 0 of the 1 announced byte, which is the failure reported below.
  ch->deliver(R"({"t":"put-end","n":1})");
  auto events = f.crm.eventsSeen();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "file");
  EXPECT_FALSE(events[0].OK);
  EXPECT_EQ(events[0].Error, "file arrived incomplete (0 of 1 bytes)");
  EXPECT_EQ(events[0].Dir, "up");
}

}  // namespace
}  // namespace tendra
