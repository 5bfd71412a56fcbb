/*
 * Drives uploads through FileServer as a viewer would: "put" announces a file, binary frames carry
 * its bytes and "put-end" asks for the save. The server struct joins a FileServer to a fakeChannel
 * and turns each request into one call that returns the reply, so tests compare replies, reported
 * events and the folder's content. Its helpers read the channel as soon as the handler returns, so
 * they rely on replies being sent during the call. Own definitions of renameat2 and link stand
 * before the system's and fail on request, steered by a process-wide switch that must return to
 * native.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "fake_channel.h"
#include "files/files.h"

namespace tendra {
namespace {

namespace fs = std::filesystem;
using test::fakeChannel;
using test::tempDir;

// Twenty hex digits, of which the first 16 go into the partial file's name; keys that differ only
// after those share one partial file.
const std::string kKey = "0123456789abcdef0123";
const std::string kEmptySHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct server {
  std::shared_ptr<fakeChannel> ch = std::make_shared<fakeChannel>();
  std::vector<FileEvent> events;
  FileServer fs;
  server() {
    fs.Ch = ch;
    // The callback holds this, so a server must stay where it was built. fs is declared after
    // events and so is destroyed first, while events can still take a report.
    fs.Report = [this](const FileEvent& ev) { events.push_back(ev); };
  }
  // The one reply to msg, or null when there was none.
  Json ask(const Json& msg) {
    // Drops earlier replies, so that what is read below answers this message alone.
    ch->clear();
    fs.HandleText(DumpJSON(msg));
    auto t = ch->texts();
    EXPECT_LE(t.size(), 1u);
    return t.empty() ? Json() : t[0];
  }
  Json put(uint32_t n, const std::string& dir, const std::string& name, int64_t size, const std::string& sha = "",
           const std::string& key = "") {
    Json m{{"t", "put"}, {"n", n}, {"dir", dir}, {"name", name}, {"size", size}};
    // An empty sha or key leaves the field out of the message altogether, which is how the tests
    // announce a file without one.
    if (!sha.empty()) m["sha256"] = sha;
    if (!key.empty()) m["key"] = key;
    return ask(m);
  }
  // A frame that is accepted or ignored gets no reply, so null is the usual result; anything else
  // is the error that ended the upload.
  Json send(uint32_t n, std::string_view data) {
    ch->clear();
    fs.HandleBinary(test::frame(n, data));
    auto t = ch->texts();
    return t.empty() ? Json() : t[0];
  }
  Json end(uint32_t n, const std::string& sha = "") {
    Json m{{"t", "put-end"}, {"n", n}};
    if (!sha.empty()) m["sha256"] = sha;
    return ask(m);
  }
};

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no set order, and the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileUpload, SavesAfterTheChecksumAndReportsIt) {
  tempDir d;
  server s;
  const std::string body = test::patterned(70000);
  const std::string sum = test::hexSHA(body);
  Json ok = s.put(1, d.path(), "  report.txt ", int64_t(body.size()), sum);
  EXPECT_EQ(ok, (Json{{"t", "put-ok"}, {"n", 1}, {"offset", 0}}));
  // Nothing exists under the final name until the checksum matched.
  auto names = listNames(d.path());
  ASSERT_EQ(names.size(), 1u);
  // Without a key the part after the name starts with the transfer's number, here 1. The spaces
  // around the announced name are already gone.
  EXPECT_TRUE(names[0].starts_with(".report.txt.1.") && names[0].ends_with(".velto-part")) << names[0];
  struct stat st{};
  ASSERT_EQ(::stat((d / names[0]).c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the file must have mode 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  EXPECT_TRUE(s.send(1, body.substr(0, 30000)).is_null());
  EXPECT_TRUE(s.send(1, body.substr(30000)).is_null());
  Json done = s.end(1);
  EXPECT_EQ(done, (Json{{"t", "put-done"}, {"n", 1}, {"path", d / "report.txt"}}));
  EXPECT_EQ(test::readFile(d / "report.txt"), body);
  EXPECT_EQ(listNames(d.path()), std::vector<std::string>{"report.txt"});
  ASSERT_EQ(s.events.size(), 1u);
  const auto& ev = s.events[0];
  EXPECT_EQ(std::tie(ev.Dir, ev.Name, ev.Path, ev.Size, ev.OK, ev.Err),
            std::make_tuple(std::string("up"), std::string("report.txt"), d / "report.txt", int64_t(70000), true,
                            std::string()));
}

TEST(FileUpload, EmptyFileAndUpperCaseChecksum) {
  tempDir d;
  server s;
  EXPECT_EQ(s.put(1, d.path(), "empty", 0, kEmptySHA).value("offset", -1), 0);
  EXPECT_EQ(s.end(1).value("t", ""), "put-done");
  EXPECT_TRUE(fs::exists(d / "empty"));
  EXPECT_EQ(fs::file_size(d / "empty"), 0u);

  std::string upper = test::hexSHA("abc");
  // Upper-case hex digits must match as well, both in "put" and in "put-end".
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  s.put(2, d.path(), "abc.txt", 3, upper);
  s.send(2, "abc");
  EXPECT_EQ(s.end(2, upper).value("t", ""), "put-done");
  EXPECT_EQ(test::readFile(d / "abc.txt"), "abc");
}

TEST(FileUpload, StartIsRefused) {
  tempDir d;
  test::writeFile(d / "plain", "");
  server s;
  // Each row breaks one rule: one byte over the limit, a negative size (which gets the same
  // message), checksums one character short of and one beyond 64, a forbidden character, no
  // folder, and a file in the folder's place.
  struct {
    std::string name;
    int64_t size;
    std::string sha, dir, error;
  } cases[] = {
      {"big", kMaxTransfer + 1, "", d.path(), "file is too large"},
      {"neg", -1, "", d.path(), "file is too large"},
      {"sum", 1, std::string(63, 'a'), d.path(), "bad checksum"},
      {"sum", 1, std::string(65, 'a'), d.path(), "bad checksum"},
      {"a<b", 1, "", d.path(), "that is not a file name Windows accepts"},
      {"x", 1, "", "", "open a folder first"},
      {"x", 1, "", d / "plain", "that folder does not exist"},
  };
  for (const auto& c : cases) {
    Json r = s.put(5, c.dir, c.name, c.size, c.sha);
    EXPECT_EQ(r, (Json{{"t", "err"}, {"n", 5}, {"error", c.error}})) << c.name;
  }
  // A refused "put" must not leave a partial file behind.
  EXPECT_EQ(listNames(d.path()), std::vector<std::string>{"plain"});
  // Exactly 8 GiB is accepted: only announced, never written here.
  EXPECT_EQ(s.put(6, d.path(), "huge", kMaxTransfer).value("t", ""), "put-ok");
}

TEST(FileUpload, ChecksumMissingOrWrongDeletesThePartialFile) {
  tempDir d;
  server s;
  // In order: no checksum at all, a wrong one only at the start, a wrong one only at the end, a
  // right one at the start contradicted at the end, and 64 characters that are not hex. The last
  // is still accepted by "put" and fails only at the end.
  struct {
    std::string atPut, atEnd;
  } cases[] = {
      {"", ""},
      {test::hexSHA("other"), ""},
      {"", test::hexSHA("other")},
      {test::hexSHA("hello"), test::hexSHA("other")},
      {std::string(64, 'z'), ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(s.put(1, d.path(), "h.txt", 5, c.atPut, kKey).value("t", ""), "put-ok");
    s.send(1, "hello");
    EXPECT_EQ(s.end(1, c.atEnd),
              (Json{{"t", "err"}, {"n", 1}, {"error", "file arrived damaged (checksum mismatch); nothing was saved"}}));
    // The partial goes although the upload had a key: a resume would otherwise build on damaged
    // bytes.
    EXPECT_TRUE(listNames(d.path()).empty()) << c.atPut << "/" << c.atEnd;
  }
  EXPECT_FALSE(s.events.back().OK);
  EXPECT_EQ(s.events.back().Size, 5);
}

TEST(FileUpload, FinalNamesAreRenumbered) {
  tempDir d;
  test::writeFile(d / "report.txt", "1");
  test::writeFile(d / "report (2).txt", "2");
  test::writeFile(d / ".profile", "p");
  server s;
  s.put(1, d.path(), "report.txt", 1, test::hexSHA("3"));
  s.send(1, "3");
  // The plain name and (2) are both taken, so the first free number is 3.
  EXPECT_EQ(s.end(1).value("path", ""), d / "report (3).txt");
  s.put(2, d.path(), ".profile", 1, test::hexSHA("q"));
  s.send(2, "q");
  // The leading dot counts as the start of the extension, so the stem is empty and the number
  // lands in front of it.
  EXPECT_EQ(s.end(2).value("path", ""), d / " (2).profile");
  EXPECT_EQ(test::readFile(d / "report.txt"), "1");
  EXPECT_EQ(test::readFile(d / "report (3).txt"), "3");
  EXPECT_EQ(uniquePath(d.path(), "new"), d / "new");
}

// This machine's file system, one without the rename that never replaces,
// and one without hard links either (FAT, many FUSE mounts).
enum class fileSystem { native, noNoReplace, noLinks };
std::atomic<fileSystem> simulated{fileSystem::native};

template <typename Fn>
Fn* real(const char* name) {
  // RTLD_NEXT looks only in the objects after this one, so it finds the system's function; finding
  // the definition below instead would make it call itself without end.
  return reinterpret_cast<Fn*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace tendra

// It has C linkage and sits outside the namespace so that calls to renameat2 by the code under
// test land here first.
extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
  // Only a rename that asks not to replace fails, with the error Linux gives for a flag the file
  // system lacks; plain renames pass through.
  if (tendra::simulated != tendra::fileSystem::native && (flags & RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  static auto* next = tendra::real<int(int, const char*, int, const char*, unsigned)>("renameat2");
  return next(fromDir, from, toDir, to, flags);
}

extern "C" int link(const char* from, const char* to) noexcept {
  // Hard links fail only in the poorest of the three settings; with noNoReplace they still work,
  // so each setting leaves moveNoReplace one way fewer.
  if (tendra::simulated == tendra::fileSystem::noLinks) {
    errno = EPERM;
    return -1;
  }
  static auto* next = tendra::real<int(const char*, const char*)>("link");
  return next(from, to);
}

namespace tendra {
namespace {

TEST(FileUpload, TheMoveNeverReplacesAFileThatAppeared) {
  for (fileSystem kind : {fileSystem::native, fileSystem::noNoReplace, fileSystem::noLinks}) {
    SCOPED_TRACE(int(kind));
    tempDir d;
    test::writeFile(d / ".part", "new");
    test::writeFile(d / "taken.txt", "someone else's");
    simulated = kind;
    Error err = moveNoReplace(d / ".part", d / "taken.txt");
    // Moves the same source again, which works only if the refused move left it in place.
    Error second = moveNoReplace(d / ".part", d / "free.txt");
    // Set back before the first ASSERT, which would leave the test early and let later tests run
    // with the simulated file system.
    simulated = fileSystem::native;
    auto* pe = As<pathError>(err);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Errno, EEXIST);
    EXPECT_EQ(test::readFile(d / "taken.txt"), "someone else's");
    EXPECT_FALSE(second) << second.Message();
    EXPECT_EQ(test::readFile(d / "free.txt"), "new");
    EXPECT_FALSE(fs::exists(d / ".part"));
  }
}

// The folder went away while the bytes came: the viewer and the CRM both
// hear that nothing was saved.
TEST(FileUpload, AFailedSaveIsReported) {
  tempDir d;
  server s;
  const std::string dir = d / "gone";
  fs::create_directory(dir);
  s.put(1, dir, "a.txt", 3, test::hexSHA("abc"));
  s.send(1, "abc");
  fs::remove_all(dir);
  EXPECT_EQ(s.end(1), (Json{{"t", "err"}, {"n", 1}, {"error", "could not save: no such file or directory"}}));
  ASSERT_EQ(s.events.size(), 1u);
  const auto& ev = s.events[0];
  EXPECT_EQ(std::tie(ev.Dir, ev.Name, ev.Path, ev.Size, ev.OK, ev.Err),
            std::make_tuple(std::string("up"), std::string("a.txt"), dir + "/a.txt", int64_t(3), false,
                            std::string("could not save: no such file or directory")));
}

TEST(FileUpload, ResumesFromThePartialFile) {
  tempDir d;
  const std::string body = test::patterned(3000, 7);
  const std::string sum = test::hexSHA(body);
  {
    server s;
    ASSERT_EQ(s.put(1, d.path(), "r.bin", 3000, sum, kKey).value("offset", -1), 0);
    s.send(1, body.substr(0, 1000));
    // Closing keeps the partial because the upload has a key. The second server below shares no
    // memory with this one and has only the file on disk to go by.
    s.fs.Close();  // the channel went away
  }
  const std::string part = d / (".r.bin." + kKey.substr(0, 16) + ".velto-part");
  EXPECT_EQ(test::readFile(part), body.substr(0, 1000));
  server s;
  // A key in upper case names the same partial file.
  std::string upperKey = kKey;
  std::transform(upperKey.begin(), upperKey.end(), upperKey.begin(), ::toupper);
  EXPECT_EQ(s.put(2, d.path(), "r.bin", 3000, sum, upperKey), (Json{{"t", "put-ok"}, {"n", 2}, {"offset", 1000}}));
  s.send(2, body.substr(1000));
  // The checksum covers all 3000 bytes, so this passes only if the 1000 bytes from the earlier
  // server are counted in with the 2000 sent here.
  EXPECT_EQ(s.end(2).value("t", ""), "put-done");
  EXPECT_EQ(test::readFile(d / "r.bin"), body);
  EXPECT_FALSE(fs::exists(part));
}

// A frame that the channel's full queue dropped would leave a hole in the
// partial file, and a resume would then build on it. Instead nothing more of
// that upload is written: it ends incomplete, and its resume completes the
// file. The same holds when the frame was dropped before its "put" was read.
TEST(FileUpload, ADroppedFrameEndsTheUploadWithoutAHole) {
  const std::string body = test::patterned(3000, 9);
  const std::string sum = test::hexSHA(body);
  for (bool beforePut : {false, true}) {
    SCOPED_TRACE(beforePut);
    tempDir d;
    server s;
    if (beforePut) s.fs.DroppedFrame(test::frame(1, body.substr(1000, 1000)));
    ASSERT_EQ(s.put(1, d.path(), "r.bin", 3000, sum, kKey).value("offset", -1), 0);
    s.send(1, body.substr(0, 1000));
    if (!beforePut) s.fs.DroppedFrame(test::frame(1, body.substr(1000, 1000)));
    s.send(1, body.substr(2000));
    // Bytes 1000 to 1999 are the dropped ones. If they were lost after the first frame, its 1000
    // bytes stay and the third frame is ignored; if they were lost before the "put", the first
    // frame is ignored too and nothing is kept.
    const int64_t kept = beforePut ? 0 : 1000;
    EXPECT_EQ(s.end(1)["error"], fmt::format("file arrived incomplete ({} of 3000 bytes)", kept));
    EXPECT_EQ(test::readFile(d / (".r.bin." + kKey.substr(0, 16) + ".velto-part")), body.substr(0, size_t(kept)));
    EXPECT_EQ(s.put(2, d.path(), "r.bin", 3000, sum, kKey).value("offset", -1), kept);
    s.send(2, body.substr(size_t(kept)));
    EXPECT_EQ(s.end(2).value("t", ""), "put-done");
    EXPECT_EQ(test::readFile(d / "r.bin"), body);
  }
}

TEST(FileUpload, ALinkUnderThePartialNameIsNotFollowed) {
  tempDir d;
  test::writeFile(d / "other.txt", "keep me");
  // With a key the partial's name is known beforehand, so the link can be put in its place before
  // the upload starts.
  const std::string part = d / (".r.bin." + kKey.substr(0, 16) + ".velto-part");
  fs::create_symlink(d / "other.txt", part);
  server s;
  EXPECT_EQ(s.put(1, d.path(), "r.bin", 3000, "", kKey),
            (Json{{"t", "err"}, {"n", 1}, {"error", "cannot write in that folder: too many levels of symbolic links"}}));
  EXPECT_EQ(test::readFile(d / "other.txt"), "keep me");
}

TEST(FileUpload, ResumeStartsOverWhenThePartialIsLargerThanAnnounced) {
  tempDir d;
  const std::string part = d / (".s.bin." + kKey.substr(0, 16) + ".velto-part");
  test::writeFile(part, std::string(1000, 'x'));
  server s;
  // The partial holds 1000 bytes but only 500 are announced, so it cannot be a beginning of this
  // file: the offset is 0 and the old content is cut away.
  EXPECT_EQ(s.put(1, d.path(), "s.bin", 500, "", kKey).value("offset", -1), 0);
  EXPECT_EQ(fs::file_size(part), 0u);
  // A key that is not valid makes the upload start afresh under its own name.
  EXPECT_EQ(s.put(2, d.path(), "s.bin", 500, "", "not-a-key").value("offset", -1), 0);
  // Fifteen digits are one too few for a key. Upload 1 is still open under the same name, yet this
  // one is accepted because it does not share its partial.
  EXPECT_EQ(s.put(3, d.path(), "s.bin", 500, "", "0123456789abcde").value("offset", -1), 0);
}

TEST(FileUpload, OverSizeDataEndsTheUploadAndLaterFramesAreIgnored) {
  tempDir d;
  server s;
  s.put(1, d.path(), "o.txt", 4, "", kKey);
  EXPECT_TRUE(s.send(1, "abc").is_null());
  // 3 + 2 = 5 bytes exceed the 4 announced. The upload ends here and its partial is removed
  // despite the key, so the later "put-end" finds no such transfer.
  EXPECT_EQ(s.send(1, "de"), (Json{{"t", "err"}, {"n", 1}, {"error", "more data than announced"}}));
  EXPECT_TRUE(s.send(1, "x").is_null());
  EXPECT_TRUE(listNames(d.path()).empty());
  EXPECT_EQ(s.end(1), (Json{{"t", "err"}, {"n", 1}, {"error", "unknown transfer"}}));
}

TEST(FileUpload, IncompleteEndKeepsOnlyAResumablePartial) {
  tempDir d;
  server s;
  s.put(1, d.path(), "k.txt", 20, "", kKey);
  s.send(1, "0123456789");
  EXPECT_EQ(s.end(1), (Json{{"t", "err"}, {"n", 1}, {"error", "file arrived incomplete (10 of 20 bytes)"}}));
  EXPECT_EQ(listNames(d.path()), std::vector<std::string>{".k.txt.0123456789abcdef.velto-part"});
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].Size, 10);
  // The event names the path the file would have had, although nothing was saved there.
  EXPECT_EQ(s.events[0].Path, d / "k.txt");
  EXPECT_EQ(s.events[0].Err, "file arrived incomplete (10 of 20 bytes)");
  fs::remove(d / ".k.txt.0123456789abcdef.velto-part");

  s.put(2, d.path(), "u.txt", 20);
  s.send(2, "0123456789");
  s.end(2);
  EXPECT_TRUE(listNames(d.path()).empty());
}

TEST(FileUpload, BusyNumbersAndNames) {
  tempDir d;
  server s;
  ASSERT_EQ(s.put(1, d.path(), "b.txt", 5, "", kKey).value("t", ""), "put-ok");
  const Json busy{{"t", "err"}, {"n", 1}, {"error", "that file is already being sent"}};
  EXPECT_EQ(s.put(1, d.path(), "other.txt", 5), busy);
  // The longer key has the same first 16 digits and so the same partial file, which two uploads
  // must not write at once.
  Json same = s.put(2, d.path(), "b.txt", 5, "", kKey + "ff");
  EXPECT_EQ(same.value("error", ""), "that file is already being sent");
  // Without a key each upload has its own partial file.
  EXPECT_EQ(s.put(3, d.path(), "b.txt", 5).value("t", ""), "put-ok");
}

TEST(FileUpload, StalePartialFilesGoAfterSevenDays) {
  tempDir d;
  const auto now = std::chrono::system_clock::now();
  auto dated = [&](const std::string& name, time_t secs) {
    test::writeFile(d / name, "p");
    // Leaves the access time as it is and sets only the modification time.
    struct timespec t[2] = {{0, UTIME_OMIT}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / name).c_str(), t, 0), 0);
  };
  auto age = [&](const std::string& name, int days) {
    dated(name, std::chrono::system_clock::to_time_t(now - std::chrono::hours(24 * days)));
  };
  // Only .x is both old enough and named like a partial: .y is too young, z has no leading dot,
  // and .w ends in another extension.
  age(".x.1234567890abcdef.velto-part", 8);
  age(".y.1234567890abcdef.velto-part", 6);
  age("z.velto-part", 8);
  age(".w.velto-part.txt", 8);
  dated(".v.1234567890abcdef.velto-part", 10413792000);  // 2300: not stale, whatever the clock's range
  server s;
  // Starting an upload is what clears its folder. The new upload adds a partial of its own, so the
  // checks below look for single names and not for an exact list.
  s.put(1, d.path(), "new.txt", 1);
  auto names = listNames(d.path());
  EXPECT_EQ(std::count(names.begin(), names.end(), ".x.1234567890abcdef.velto-part"), 0);
  for (auto keep : {".y.1234567890abcdef.velto-part", ".v.1234567890abcdef.velto-part", "z.velto-part", ".w.velto-part.txt"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), keep), 1) << keep;
  }
}

TEST(FileUpload, CancelAndCloseDecideWhichPartialsStay) {
  tempDir d;
  auto partials = [&] {
    auto n = listNames(d.path());
    return std::count_if(n.begin(), n.end(), [](const std::string& x) { return x.ends_with(".velto-part"); });
  };
  {
    server s;
    s.put(1, d.path(), "c.txt", 10, "", kKey);
    s.send(1, "abc");
    // A cancel removes the partial even though the key would allow a resume; the second cancel
    // finds no transfer and gets no answer.
    EXPECT_EQ(s.ask({{"t", "cancel"}, {"n", 1}}), (Json{{"t", "err"}, {"n", 1}, {"error", "canceled"}}));
    EXPECT_EQ(partials(), 0);
    EXPECT_TRUE(s.ask({{"t", "cancel"}, {"n", 1}}).is_null());
  }
  {
    server s;
    s.put(1, d.path(), "keep.txt", 10, "", kKey);
    s.put(2, d.path(), "drop.txt", 10);
    s.send(1, "abc");
    s.send(2, "abc");
    // Emptied first, so that the check after Close() would see a message sent by the closing
    // itself.
    s.ch->clear();
    s.fs.Close();
    EXPECT_TRUE(s.ch->texts().empty());
    EXPECT_EQ(listNames(d.path()), std::vector<std::string>{".keep.txt.0123456789abcdef.velto-part"});
    // Frames after the close reach nothing.
    EXPECT_TRUE(s.send(1, "def").is_null());
    EXPECT_EQ(fs::file_size(d / ".keep.txt.0123456789abcdef.velto-part"), 3u);
    // A "put" that the teardown overtook leaves nothing open or behind.
    EXPECT_TRUE(s.put(3, d.path(), "late.txt", 10).is_null());
    EXPECT_EQ(listNames(d.path()), std::vector<std::string>{".keep.txt.0123456789abcdef.velto-part"});
  }
}

}  // namespace
}  // namespace tendra
