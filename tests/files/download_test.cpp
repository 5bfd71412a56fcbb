/*
 * Runs complete downloads, of single files and of folders or selections packed as zip, and checks
 * messages, data frames and reported events. Most requests go through a helper that waits for the
 * transfer to end, so the results can be read without a race. The cancel and close tests send
 * their requests directly and keep the transfer busy, with a full queue or a lot of work, until
 * they stop it. Archives are unpacked again with libarchive and compared entry by entry. Where
 * lower rights or limits are needed, a forked child takes them on and answers through its exit
 * code.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "fake_channel.h"
#include "files/files.h"

namespace tendra {
namespace {

namespace fs = std::filesystem;
using test::fakeChannel;
using test::tempDir;

struct server {
  std::shared_ptr<fakeChannel> ch = std::make_shared<fakeChannel>();
  std::mutex mu;
  std::vector<FileEvent> events;
  // Declared last and so destroyed first, while the mutex and the list that Report uses still
  // exist.
  FileServer fs;
  server() {
    fs.Ch = ch;
    fs.Report = [this](const FileEvent& ev) {
      // Transfers run on threads of their own and two may report at once. The tests read events
      // without the lock, but only after Wait has returned.
      std::lock_guard lock(mu);
      events.push_back(ev);
    };
  }
  // Runs a request to its end; returns the text replies.
  std::vector<Json> run(const Json& msg) {
    // Also has to drop the frames of an earlier run, which the test with the empty file relies on.
    ch->clear();
    fs.HandleText(DumpJSON(msg));
    // HandleText may return while the transfer is still going, so the texts are complete only
    // after this.
    fs.Wait();
    return ch->texts();
  }
};

// An mtime of 0 also stands for an entry that has no time set.
struct zipEntry {
  std::string data;
  bool dir = false;
  int64_t mtime = 0;
};

// The archive read back with libarchive, in a UTF-8 locale as an unzip tool
// would be, so that names marked UTF-8 are taken as they are.
std::map<std::string, zipEntry> readZip(const std::string& bytes) {
  // uselocale changes the locale of this thread only. The destructor puts the old one back when
  // readZip returns, and does so before freeing the new one, since a locale in use must not be
  // freed.
  struct utf8Locale {
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    locale_t before = ::uselocale(utf8);
    ~utf8Locale() {
      ::uselocale(before);
      ::freelocale(utf8);
    }
  } inUTF8;
  std::map<std::string, zipEntry> out;
  archive* a = archive_read_new();
  // The streamable reader goes through the archive from front to back and does not start from the
  // central directory, so the records in front of the data have to be right by themselves.
  archive_read_support_format_zip_streamable(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    zipEntry z;
    z.dir = archive_entry_filetype(e) == AE_IFDIR;
    z.mtime = archive_entry_mtime_is_set(e) ? archive_entry_mtime(e) : 0;
    char buf[65536];
    // The call returns 0 at the end of an entry and a negative number on an error, so the check
    // after the loop tells the two apart.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) z.data.append(buf, size_t(n));
    EXPECT_EQ(n, 0) << archive_error_string(a);
    // The result is null when a name cannot be converted to UTF-8; the stored bytes serve as the
    // key then.
    const char* name = archive_entry_pathname_utf8(e);
    // A second entry with the same name would replace the first, so a test that counts the entries
    // also finds duplicates.
    out[name != nullptr ? name : archive_entry_pathname(e)] = z;
  }
  // The loop ends on a warning or an error as well as at the end; only a proper end passes.
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

TEST(FileDownload, ResumesFromAnOffsetAndHashesTheWholeFile) {
  tempDir d;
  const std::string body = test::patterned(5000, 3);
  test::writeFile(d / "five.bin", body);
  struct timespec t[2] = {{0, UTIME_OMIT}, {1741356309, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "five.bin").c_str(), t, 0), 0);
  // An offset from 0 up to the size is kept, and 5000 is valid although nothing is left to send.
  // One past the end (6000) or below zero (-5) starts again from 0.
  struct {
    int64_t offset, start;
  } cases[] = {{1000, 1000}, {6000, 0}, {-5, 0}, {5000, 5000}, {0, 0}};
  for (const auto& c : cases) {
    server s;
    auto texts = s.run({{"t", "get"}, {"n", 4}, {"path", d.path() + "/./five.bin"}, {"offset", c.offset}});
    ASSERT_EQ(texts.size(), 2u) << c.offset;
    EXPECT_EQ(texts[0], (Json{{"t", "get-meta"}, {"n", 4}, {"name", "five.bin"}, {"size", 5000},
                              {"mtime", "2025-03-07T14:05:09Z"}, {"offset", c.start}}));
    // Hash and size cover the whole file whatever the offset, so a client can check the part it
    // already had together with the new one.
    EXPECT_EQ(texts[1], (Json{{"t", "get-end"}, {"n", 4}, {"sha256", test::hexSHA(body)}, {"size", 5000}}));
    EXPECT_EQ(s.ch->data(), body.substr(size_t(c.start)));
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_TRUE(s.events[0].OK);
    EXPECT_EQ(s.events[0].Size, 5000);
    // The request had "/./" in its path; the event carries the cleaned path.
    EXPECT_EQ(s.events[0].Path, d / "five.bin");
    EXPECT_EQ(s.events[0].Dir, "down");
  }
}

TEST(FileDownload, FramesOfAtMost32KiB) {
  tempDir d;
  test::writeFile(d / "100k", test::patterned(100000));
  test::writeFile(d / "empty", "");
  server s;
  s.run({{"t", "get"}, {"n", 1}, {"path", d / "100k"}});
  // Three full frames make 98,304 bytes, and the remaining 1,696 go in a shorter last one.
  EXPECT_EQ(s.ch->frames(), (std::vector<size_t>{32768, 32768, 32768, 1696}));
  auto texts = s.run({{"t", "get"}, {"n", 2}, {"path", d / "empty"}});
  // An empty file sends no frame at all, yet both its messages still come.
  EXPECT_TRUE(s.ch->frames().empty());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], (Json{{"t", "get-end"},
                            {"n", 2},
                            {"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                            {"size", 0}}));
}

TEST(FileDownload, Refusals) {
  tempDir d;
  // Sparse: 8 GiB and one byte on disk costs nothing.
  { std::ofstream(d / "huge"); }
  // One byte over the limit, to test the boundary itself.
  fs::resize_file(d / "huge", uint64_t(kMaxTransfer) + 1);
  test::writeFile(d / "f.txt", "x");
  // A pipe without a writer: opening it must not wait for one.
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  // The pipe and /dev/zero are refused for what they are, before anything is read; /dev/zero would
  // never come to an end. The path with the NUL has an explicit length, so that ".jpg" stays part
  // of the request.
  struct {
    std::string path, error;
  } cases[] = {
      {d / "pipe", "that is not a file"},
      {"/dev/zero", "that is not a file"},
      {d / "f.txt" + std::string("\0.jpg", 5), "cannot open that file: invalid argument"},
      {"", "use a full file path"},
      {"rel.txt", "use a full file path"},
      {d / "missing", "cannot open that file: no such file or directory"},
      {d.path(), "that is not a file"},
      {d / "huge", "file is too large"},
  };
  server s;
  for (const auto& c : cases) {
    auto texts = s.run({{"t", "get"}, {"n", 9}, {"path", c.path}});
    ASSERT_EQ(texts.size(), 1u) << c.path;
    EXPECT_EQ(texts[0], (Json{{"t", "err"}, {"n", 9}, {"error", c.error}}));
  }
  // A request refused at the start was never a transfer, so no event is reported for it.
  EXPECT_TRUE(s.events.empty());
}

TEST(FileDownload, CancelStopsAWaitingTransferSilently) {
  tempDir d;
  test::writeFile(d / "f", test::patterned(100000));
  server s;
  // The queue holds 11 bytes against a mark of 10, so the transfer sends its first message and
  // then waits before the first frame.
  s.fs.HighWater = 10;
  s.ch->buffered = 11;  // the queue never drains
  s.fs.HandleText(R"({"t":"get","n":3,"path":")" + d / "f" + R"("})");
  // Without this wait the cancel could arrive before the transfer has announced itself, and the
  // count of texts below would not be certain.
  ASSERT_EQ(s.ch->waitFor("get-meta").value("n", 0), 3);
  s.fs.HandleText(R"({"t":"cancel","n":99})");  // not in use: nothing happens
  s.fs.HandleText(R"({"t":"cancel","n":3})");
  s.fs.Wait();
  // The one text is the get-meta from before: a cancelled transfer sends neither an error nor an
  // end. Only the event tells that it was stopped.
  EXPECT_EQ(s.ch->texts().size(), 1u);
  EXPECT_TRUE(s.ch->frames().empty());
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(std::tie(s.events[0].OK, s.events[0].Err, s.events[0].Size), std::make_tuple(false, std::string("stopped"), int64_t(0)));
}

// A resumed download first reads its offset into the hash, for seconds when
// it is large; a "cancel" sent right behind the request, or meanwhile, stops
// it, and it is not reported as done.
TEST(FileDownload, CancelWhileTheOffsetIsHashedStopsIt) {
  tempDir d;
  std::ofstream(d / "big").close();
  // A sparse file of 3 GiB and 100 bytes. The offset in the request, 3221225472, is exactly 3 GiB,
  // so all of that has to be hashed before the last 100 bytes could go out.
  fs::resize_file(d / "big", (uint64_t(3) << 30) + 100);
  server s;
  s.fs.HandleText(R"({"t":"get","n":4,"offset":3221225472,"path":")" + d / "big" + R"("})");
  s.fs.HandleText(R"({"t":"cancel","n":4})");
  s.fs.Wait();
  // Not even get-meta has gone out, so the cancel must take effect during the hashing and not just
  // before the first frame.
  EXPECT_TRUE(s.ch->texts().empty());
  EXPECT_TRUE(s.ch->frames().empty());
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(std::tie(s.events[0].OK, s.events[0].Err), std::make_tuple(false, std::string("stopped")));
}

TEST(FileDownload, CloseStopsEveryTransfer) {
  tempDir d;
  test::writeFile(d / "f", test::patterned(100000));
  fs::create_directory(d / "dir");
  test::writeFile(d / "dir/a", test::patterned(100000));
  server s;
  // A queue of 1 GiB that never drains keeps both transfers waiting.
  s.ch->buffered = uint64_t(1) << 30;
  s.fs.HandleText(R"({"t":"get","n":1,"path":")" + d / "f" + R"("})");
  s.fs.HandleText(R"({"t":"zip","n":2,"path":")" + d / "dir" + R"("})");
  while (s.ch->texts().size() < 2) s.ch->waitFor("none", std::chrono::seconds(0));
  // Both get-meta messages are out by now, so Close meets two transfers that have really started.
  s.fs.Close();
  s.fs.Wait();
  EXPECT_EQ(s.ch->texts().size(), 2u);
  EXPECT_EQ(s.events.size(), 2u);
  for (const auto& ev : s.events) EXPECT_FALSE(ev.OK);
  // After the close a new download stops before its first frame.
  s.ch->buffered = 0;
  // The queue is empty again, so only the earlier close can be what stops this one.
  s.run({{"t", "get"}, {"n", 3}, {"path", d / "f"}});
  EXPECT_TRUE(s.ch->frames().empty());
}

TEST(FileZip, FolderAndSelection) {
  tempDir d;
  const std::string a = test::patterned(70000, 1), b = "bee";
  test::writeFile(d / "Docs/a.txt", a);
  test::writeFile(d / "Docs/sub/b.txt", b);
  // The link is neither archived nor counted as skipped: the end message below still says 2 files
  // and 0 skipped.
  fs::create_symlink(d / "Docs/a.txt", d / "Docs/link");
  struct timespec t[2] = {{0, UTIME_OMIT}, {1741356309, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "Docs/a.txt").c_str(), t, 0), 0);
  {
    server s;
    auto texts = s.run({{"t", "zip"}, {"n", 1}, {"path", d / "Docs"}});
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]["name"], "Docs.zip");
    // The archive is built while it is sent, so its size is not known yet and -1 is given. The
    // real size follows in get-end.
    EXPECT_EQ(texts[0]["size"], -1);
    EXPECT_EQ(texts[0]["offset"], 0);
    EXPECT_EQ(texts[0]["zip"], true);
    const std::string zip = s.ch->data();
    // Hash and size are those of the archive's own bytes, not of the files in it.
    EXPECT_EQ(texts[1], (Json{{"t", "get-end"}, {"n", 1}, {"sha256", test::hexSHA(zip)},
                              {"size", zip.size()}, {"files", 2}, {"skipped", 0}}));
    auto entries = readZip(zip);
    std::vector<std::string> names;
    for (const auto& [n, e] : entries) names.push_back(n);
    // The map sorts the names, so this says nothing about their order in the archive. The folder
    // asked for by "path" has no entry of its own, only the ones below it.
    EXPECT_EQ(names, (std::vector<std::string>{"Docs/a.txt", "Docs/sub/", "Docs/sub/b.txt"}));
    EXPECT_EQ(entries["Docs/a.txt"].data, a);
    EXPECT_EQ(entries["Docs/a.txt"].mtime, 1741356309);
    EXPECT_EQ(entries["Docs/sub/b.txt"].data, b);
    EXPECT_TRUE(entries["Docs/sub/"].dir);
    for (auto size : s.ch->frames()) EXPECT_LE(size, kFrameData);
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].Path, d / "Docs");
    EXPECT_EQ(s.events[0].Size, int64_t(zip.size()));
  }
  {
    server s;
    // The same folder sent in "paths" counts as a selection. It then gets an entry "Docs/" of its
    // own, four in all, and the event names the items and not a full path.
    auto texts = s.run({{"t", "zip"}, {"n", 2}, {"paths", {d / "Docs"}}});
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]["name"], "Selected files (1).zip");
    auto entries = readZip(s.ch->data());
    EXPECT_EQ(entries.size(), 4u);
    EXPECT_TRUE(entries["Docs/"].dir);
    EXPECT_EQ(s.events[0].Path, "Docs");
  }
}

// A file is archived as far as it reads, not as far as its size said: /proc
// files have content under a size of 0. Small entries stay without zip64.
TEST(FileZip, FilesAreArchivedAsFarAsTheyRead) {
  server s;
  auto texts = s.run({{"t", "zip"}, {"n", 1}, {"paths", {"/proc/self/status"}}});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].value("files", -1), 1);
  const std::string zip = s.ch->data();
  auto entries = readZip(zip);
  ASSERT_EQ(entries.count("status"), 1u);
  EXPECT_TRUE(entries["status"].data.starts_with("Name:")) << entries["status"].data.size();
  ASSERT_GE(zip.size(), 6u);
  // Bytes 4 and 5 of the first local header, low byte first, give the version needed to unpack. 20
  // stands for version 2.0; an entry in zip64 form would need 45.
  EXPECT_EQ(uint8_t(zip[4]) | uint8_t(zip[5]) << 8, 20) << "version needed to extract";
}

TEST(FileZip, SelectionNamesAreNumberedWithoutCase) {
  tempDir d;
  test::writeFile(d / "one/a.txt", "1");
  test::writeFile(d / "two/A.txt", "2");
  test::writeFile(d / "three/a.txt", "3");
  test::writeFile(d / "x/noext", "4");
  test::writeFile(d / "y/noext", "5");
  test::writeFile(d / "p/v1.0\\notes", "6");  // the dot is in a folder's part of the name
  test::writeFile(d / "q/v1.0\\notes", "7");
  server s;
  // The root would be walked whole: the transfer waits on the channel and is
  // cancelled once the names are known.
  s.ch->buffered = uint64_t(1) << 30;
  Json paths = {d / "one/a.txt", d / "two/A.txt", d / "three/a.txt", d / "x/noext", d / "y/noext", d / "p/v1.0\\notes", d / "q/v1.0\\notes", "/"};
  s.fs.HandleText(DumpJSON(Json{{"t", "zip"}, {"n", 1}, {"paths", paths}}));
  // The name counts the eight selected items, and once this message is out the entry names have
  // been settled.
  EXPECT_EQ(s.ch->waitFor("get-meta")["name"], "Selected files (8).zip");
  s.fs.HandleText(R"({"t":"cancel","n":1})");
  s.fs.Wait();
  ASSERT_EQ(s.events.size(), 1u);
  // The number goes before the extension and each name keeps its own case: "A.txt" is the second
  // a.txt and becomes "A (2).txt". With no dot after the last backslash the number goes to the
  // end, so "v1.0\notes" is not split at its dot. The root has no name and is called "drive".
  EXPECT_EQ(s.events[0].Path, "a.txt; A (2).txt; a (3).txt; noext; noext (2); v1.0\\notes; v1.0\\notes (2); drive");
  EXPECT_EQ(s.events[0].Err, "stopped");
}

TEST(FileZip, CancelWhileTheArchiveIsBuiltEndsWithoutAMessage) {
  // The builder is still walking when the cancel comes, so the sender is
  // waiting for its next bytes and sees the builder stop.
  tempDir d;
  // About 6 MB in 3,000 files, to give the builder enough to do.
  for (int i = 0; i < 3000; i++) test::writeFile(d / ("many/" + std::to_string(i)), test::patterned(2048, unsigned(i)));
  server s;
  s.fs.HandleText(DumpJSON(Json{{"t", "zip"}, {"n", 1}, {"path", d / "many"}}));
  s.ch->waitFor("get-meta");
  s.fs.HandleText(R"({"t":"cancel","n":1})");
  s.fs.Wait();
  auto texts = s.ch->texts();
  // Stopping the builder must not turn into a "read failed" error for the client.
  EXPECT_EQ(texts.size(), 1u) << texts.back();
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].Err, "stopped");
}

// The general purpose flags of each entry of the central directory, by name.
std::map<std::string, uint16_t> zipNameFlags(const std::string& zip) {
  std::map<std::string, uint16_t> out;
  // Zip numbers are stored with the low byte first.
  auto u16 = [&](size_t at) { return uint16_t(uint8_t(zip[at]) | uint8_t(zip[at + 1]) << 8); };
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos && at + 46 <= zip.size();
       at = zip.find("PK\x01\x02", at + 4)) {
    // A central directory header has 46 fixed bytes with the name right behind them. The flags are
    // at offset 8 and the length of the name at 28. Headers are found by their signature alone,
    // which will do for the tiny file contents used here.
    out[zip.substr(at + 46, u16(at + 28))] = u16(at + 8);
  }
  return out;
}

TEST(FileZip, NamesAreUTF8AndMarkedSo) {
  tempDir d;
  test::writeFile(d / "Docs/caf\u00e9.txt", "c");
  test::writeFile(d / "Docs/\u65e5\u672c/b.txt", "b");
  test::writeFile(d / "Docs/plain.txt", "p");
  // A name in another encoding (Latin-1 here) is stored with U+FFFD for its
  // stray bytes; two such names that come out alike are numbered, files and
  // folders, so that unpacking loses nothing.
  test::writeFile(d / "Docs/na\xefve.txt", "n");
  // Its byte sorts before the \xef of the file above. This one therefore keeps the plain name and
  // the other gets the number, although it was written first.
  test::writeFile(d / "Docs/na\xe9ve.txt", "n2");
  test::writeFile(d / "Docs/d\xe9j\xe0/x.txt", "x");
  test::writeFile(d / "Docs/d\xe8j\xe0/x.txt", "x2");
  test::writeFile(d / "Docs/d\xe9j\xe0/s\xe9/y.txt", "y");
  test::writeFile(d / "Docs/d\xe9j\xe0/s\xef/y.txt", "y2");
  server s;
  auto texts = s.run({{"t", "zip"}, {"n", 1}, {"path", d / "Docs"}});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1]["files"], 9);
  const std::string zip = s.ch->data();
  auto entries = readZip(zip);
  EXPECT_EQ(entries["Docs/caf\u00e9.txt"].data, "c");
  EXPECT_EQ(entries["Docs/\u65e5\u672c/b.txt"].data, "b");
  // In the order of the names' bytes: \xe8 before \xe9 before \xef.
  EXPECT_EQ(entries["Docs/na\ufffdve.txt"].data, "n2");
  EXPECT_EQ(entries["Docs/na\ufffdve (2).txt"].data, "n");
  EXPECT_TRUE(entries["Docs/d\ufffdj\ufffd/"].dir);
  EXPECT_EQ(entries["Docs/d\ufffdj\ufffd/x.txt"].data, "x2");
  // The number belongs to the folder, and everything below it has to follow. Otherwise both x.txt
  // files would unpack to the same place.
  EXPECT_TRUE(entries["Docs/d\ufffdj\ufffd (2)/"].dir);
  EXPECT_EQ(entries["Docs/d\ufffdj\ufffd (2)/x.txt"].data, "x");
  EXPECT_EQ(entries["Docs/d\ufffdj\ufffd (2)/s\ufffd/y.txt"].data, "y");
  // Numbering works the same way inside a folder that was itself renamed.
  EXPECT_EQ(entries["Docs/d\ufffdj\ufffd (2)/s\ufffd (2)/y.txt"].data, "y2");
  EXPECT_EQ(entries.size(), 14u);  // the nine files and the five folders, each once
  // In its UTF-8 locale readZip would show these names correctly without the mark too, so the bit
  // is read from the raw bytes.
  auto flags = zipNameFlags(zip);
  for (const char* name : {"Docs/caf\u00e9.txt", "Docs/\u65e5\u672c/", "Docs/\u65e5\u672c/b.txt"}) {
    // Asked first because operator[] would add a missing name with flags of 0.
    ASSERT_TRUE(flags.contains(name)) << name;
    EXPECT_TRUE(flags[name] & 0x800) << name;  // bit 11: the name is UTF-8
  }
}

TEST(FileZip, DuplicateFilesReadBack) {
  tempDir d;
  test::writeFile(d / "one/a.txt", "first");
  test::writeFile(d / "two/a.txt", "second");
  test::writeFile(d / "three/a (2).txt", "third");  // the name the second one gets
  server s;
  auto texts = s.run({{"t", "zip"}, {"n", 1}, {"paths", {d / "one/a.txt", d / "two/a.txt", d / "three/a (2).txt"}}});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1]["files"], 3);
  auto entries = readZip(s.ch->data());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["a.txt"].data, "first");
  EXPECT_EQ(entries["a (2).txt"].data, "second");
  // The third file's own name was already given to the second, so it is numbered in turn, in front
  // of the extension.
  EXPECT_EQ(entries["a (2) (2).txt"].data, "third");
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].Path, "a.txt; a (2).txt; a (2) (2).txt");
}

TEST(FileZip, Refusals) {
  tempDir d;
  test::writeFile(d / "file.txt", "x");
  Json many = Json::array();
  // One more than the limit of 500; the end of the test takes one out and expects that to work.
  for (int i = 0; i < 501; i++) many.push_back(d / "file.txt");
  struct {
    Json msg;
    std::string error;
  } cases[] = {
      {{{"t", "zip"}, {"n", 1}, {"path", d / "file.txt"}}, "that is not a folder"},
      {{{"t", "zip"}, {"n", 1}, {"paths", many}}, "select at most 500 items at a time"},
      {{{"t", "zip"}, {"n", 1}, {"path", "rel"}}, "use a full folder path"},
      {{{"t", "zip"}, {"n", 1}}, "use a full folder path"},
      {{{"t", "zip"}, {"n", 1}, {"paths", {d / "file.txt", d / "gone.txt"}}},
       "cannot open gone.txt: no such file or directory"},
      {{{"t", "zip"}, {"n", 1}, {"path", d.path() + std::string("\0/x", 3)}}, "cannot open x: invalid argument"},
  };
  // One missing item refuses the whole selection, even though file.txt could have been sent. The
  // messages name only the last part of a path: "gone.txt", or "x" for the one with the NUL.
  server s;
  for (const auto& c : cases) {
    auto texts = s.run(c.msg);
    ASSERT_EQ(texts.size(), 1u) << c.error;
    EXPECT_EQ(texts[0], (Json{{"t", "err"}, {"n", 1}, {"error", c.error}}));
  }
  many.erase(many.begin());
  auto texts = s.run({{"t", "zip"}, {"n", 2}, {"paths", many}});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1]["files"], 500);
  // The same file 500 times still makes 500 entries, as each repeat gets a number of its own.
  EXPECT_EQ(readZip(s.ch->data()).size(), 500u);
}

TEST(FileZip, OverEightGiBEndsTheArchiveWithAReadError) {
  tempDir d;
  test::writeFile(d / "big/small.txt", "s");
  { std::ofstream(d / "big/zz-huge"); }
  // The file alone is exactly at the limit. Together with the one byte of small.txt the contents
  // go over it by one.
  fs::resize_file(d / "big/zz-huge", uint64_t(kMaxTransfer));
  server s;
  auto texts = s.run({{"t", "zip"}, {"n", 1}, {"path", d / "big"}});
  // The limit is met only after get-meta has gone out, so the error comes second and takes the
  // place of get-end.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], (Json{{"t", "err"}, {"n", 1},
                            {"error", "read failed: that is larger than 8 GB; download smaller parts"}}));
  EXPECT_FALSE(s.events[0].OK);
}

// Runs fn as an ordinary user when we are root, so that permissions bite.
bool asUser(const std::function<bool()>& fn) {
  if (::getuid() != 0) return fn();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first, since after setuid the process no longer has the right to
    // change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // True only for exit code 0. A failed change of user (2) or a child ended by a signal counts as
  // false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A viewer may ask for more transfers than the system has threads: each
// request fails with the system's reason, and the service still winds down.
TEST(FileDownload, NoThreadForATransferFailsItsRequest) {
  tempDir d;
  test::writeFile(d / "f.txt", "x");
  // The limit below could not be lifted again by an ordinary user, so a child takes it on and the
  // other tests keep their threads.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a service that never winds down fails the test instead of hanging it
    // Root is not held to the limit on processes, so the child has to become an ordinary user
    // first.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    // The system counts threads as processes here, so with a limit of zero no new one can start.
    struct rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(3);
    // An exception must not leave this block, or the child would go on running the tests as a
    // second copy of the parent. The exit code tells what went wrong: 1 for wrong replies, 2 for
    // the user, 3 for the limit, 4 for an exception.
    try {
      server s;
      auto texts = s.run({{"t", "get"}, {"n", 1}, {"path", d / "f.txt"}});
      // The second request shows that the server still answers after the first has failed.
      auto zip = s.run({{"t", "zip"}, {"n", 2}, {"path", d.path()}});
      const Json want = {{"t", "err"}, {"n", 1}, {"error", "resource temporarily unavailable"}};
      Json wantZip = want;
      wantZip["n"] = 2;
      ::_exit(texts == std::vector<Json>{want} && zip == std::vector<Json>{wantZip} ? 0 : 1);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The alarm ends the child by a signal, so a server that hangs is reported here.
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileZip, UnreadableEntriesAreSkipped) {
  tempDir d;
  test::writeFile(d / "Docs/ok.txt", "fine");
  test::writeFile(d / "Docs/secret.txt", "hidden");
  test::writeFile(d / "Docs/closed/inner.txt", "hidden");
  // The other user has to get through the temporary folder to reach Docs at all.
  fs::permissions(d.path(), fs::perms::all);
  fs::permissions(d / "Docs", fs::perms::all);
  fs::permissions(d / "Docs/ok.txt", fs::perms::all);
  fs::permissions(d / "Docs/secret.txt", fs::perms::none);
  fs::permissions(d / "Docs/closed", fs::perms::none);
  EXPECT_TRUE(asUser([&] {
    server s;
    auto texts = s.run({{"t", "zip"}, {"n", 1}, {"path", d / "Docs"}});
    if (texts.size() != 2 || texts[1].value("t", "") != "get-end") return false;
    auto entries = readZip(s.ch->data());
    // The closed folder counts as one skipped entry and secret.txt as the other. inner.txt is not
    // counted, as the folder cannot be listed, and the closed folder leaves no entry in the
    // archive.
    return texts[1]["files"] == 1 && texts[1]["skipped"] == 2 && entries.size() == 1 &&
           entries["Docs/ok.txt"].data == "fine";
  }));
}

}  // namespace
}  // namespace tendra
