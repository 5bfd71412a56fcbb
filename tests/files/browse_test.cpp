/*
 * Sends JSON requests to a FileServer over a fake channel and compares the replies left there,
 * then calls the name, path and place helpers directly with tables of inputs. The listing tests
 * build real folders under a temporary one, so order, times and error texts come from the running
 * file system. The channel is cleared before each question, so a reply cannot be mistaken for an
 * earlier one. The mount and user-folder tests pass in both the configuration text and the check
 * for a usable folder, and so do not depend on what the machine has mounted.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "fake_channel.h"
#include "files/files.h"

namespace tendra {
namespace {

using test::fakeChannel;
using test::tempDir;

// The channel is held in common with the FileServer, so a test can change its limits between two
// questions to the same server.
struct server {
  std::shared_ptr<fakeChannel> ch = std::make_shared<fakeChannel>();
  FileServer fs;
  server() { fs.Ch = ch; }
  // Reads the texts as soon as HandleText returns, so it suits only requests that are answered
  // before that. Unless there is exactly one text the result is a null Json, which none of the
  // tests here accepts as a reply.
  Json ask(const Json& msg) {
    ch->clear();
    fs.HandleText(DumpJSON(msg));
    auto t = ch->texts();
    return t.size() == 1 ? t[0] : Json();
  }
};

TEST(FileBrowse, TopLevelListsRootsInOrderAndPlaces) {
  server s;
  // Roots and Places are replaced by fixed lists, otherwise the expected text would depend on the
  // machine's drives and home folder.
  s.fs.Roots = [] { return std::vector<std::string>{"/", "/media/u/stick"}; };
  s.fs.Places = [] { return std::vector<Place>{{"Documents", "/home/u/Documents"}}; };
  // Only white space, also the kind that takes several bytes, is the top level.
  for (const char* blank : {"  ", " \t", "\u00a0", " \u3000\u2028"}) {
    // The blank path comes back as an empty one. The whole text is compared, so the empty mtime
    // and zero size of a root are part of what is checked.
    Json r = s.ask({{"t", "ls"}, {"n", 1}, {"path", blank}});
    EXPECT_EQ(DumpJSON(r),
              R"({"entries":[{"dir":true,"mtime":"","name":"/","size":0},{"dir":true,"mtime":"","name":"/media/u/stick","size":0}],)"
              R"("n":1,"path":"","places":[{"name":"Documents","path":"/home/u/Documents"}],"t":"ls-ok"})")
        << blank;
  }
  s.fs.Places = nullptr;
  // A request with no path at all also means the top level. The key must be there with a null
  // value, and contains is asked first because operator[] would add a missing key as null and hide
  // the difference.
  Json r = s.ask({{"t", "ls"}, {"n", 2}});
  EXPECT_TRUE(r.contains("places"));
  EXPECT_TRUE(r["places"].is_null());
}

TEST(FileBrowse, ListingErrors) {
  tempDir d;
  test::writeFile(d / "f.txt", "x");
  server s;
  // The last path is built with an explicit length of 7, the NUL and the six characters of
  // "/f.txt", since a plain literal would end at the NUL.
  struct {
    std::string path, error;
  } cases[] = {
      {"rel/dir", "use a full folder path"},
      {"../x", "use a full folder path"},
      {d / "f.txt", "cannot open that folder: not a directory"},
      {d / "missing", "cannot open that folder: no such file or directory"},
      // The system would read the path only up to the NUL: the folder d.
      {d.path() + std::string("\0/f.txt", 7), "cannot open that folder: invalid argument"},
  };
  for (const auto& c : cases) {
    // The number 7 has to come back in the error too, as it ties a refusal to its request.
    Json r = s.ask({{"t", "ls"}, {"n", 7}, {"path", c.path}});
    EXPECT_EQ(r.value("t", ""), "err") << c.path;
    EXPECT_EQ(r.value("n", 0), 7);
    EXPECT_EQ(r.value("error", ""), c.error) << c.path;
  }
}

TEST(FileBrowse, ListingSortsFoldersFirstWithoutCaseAndCleansThePath) {
  tempDir d;
  for (auto n : {"b.txt", "A.txt", "C.txt", "\u00c9z.txt", "\u00e9a.txt"}) test::writeFile(d / n, "12345");
  std::filesystem::create_directory(d / "zdir");
  std::filesystem::create_directory(d / "Ydir");
  // A link whose target does not exist. It is missing from the names expected below: a listing
  // leaves it out and does not fail because of it.
  std::filesystem::create_symlink(d / "gone", d / "broken");
  // UTIME_OMIT leaves the access time alone; only the second element, the modification time, is
  // set.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1741356309, 0}};  // 2025-03-07T14:05:09Z
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "b.txt").c_str(), times, 0), 0);
  server s;
  // The doubled slash and the dot drop out and "zdir/.." cancels itself, so the reply must name d
  // without a slash at the end.
  Json r = s.ask({{"t", "ls"}, {"n", 3}, {"path", d.path() + "//./zdir/../"}});
  ASSERT_EQ(r.value("t", ""), "ls-ok");
  EXPECT_EQ(r["path"], d.path());
  std::vector<std::string> names;
  for (const auto& e : r["entries"]) names.push_back(e["name"]);
  // Lower-cased beyond ASCII too: \u00e9a before \u00c9z.
  EXPECT_EQ(names, (std::vector<std::string>{"Ydir", "zdir", "A.txt", "b.txt", "C.txt", "\u00e9a.txt", "\u00c9z.txt"}));
  // Two folders and A.txt come before it, hence index 3. The size is that of the text "12345".
  EXPECT_EQ(r["entries"][3], (Json{{"name", "b.txt"}, {"dir", false}, {"size", 5}, {"mtime", "2025-03-07T14:05:09Z"}}));
  EXPECT_EQ(r["entries"][0]["dir"], true);

  // A date past the clock's nanosecond range (2262) is still written as it is.
  times[1] = {10413792000, 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "C.txt").c_str(), times, 0), 0);
  r = s.ask({{"t", "ls"}, {"n", 5}, {"path", d.path()}});
  EXPECT_EQ(r["entries"][4]["mtime"], "2300-01-01T00:00:00Z");

  // An empty folder must give an empty array, which is not equal to null or to a missing key.
  std::filesystem::create_directory(d / "empty");
  r = s.ask({{"t", "ls"}, {"n", 4}, {"path", d / "empty"}});
  EXPECT_EQ(r["entries"], Json::array());
}

TEST(FileBrowse, ListingStopsAtFiveThousandOfTheFirstNames) {
  tempDir d;
  // Even numbers get "F" and odd ones "f", 3,000 of each. The folders are 999, 1999 and so on to
  // 5999, all odd, so each of the six has an "f" name. Four padded digits make byte order and
  // number order the same within one letter.
  for (int i = 0; i < 6000; i++) {
    std::string name = fmt::format("{}{:04d}", i % 2 ? "f" : "F", i);
    if (i % 1000 == 999) {
      std::filesystem::create_directory(d / name);
    } else {
      test::writeFile(d / name, "");
    }
  }
  server s;
  Json r = s.ask({{"t", "ls"}, {"n", 5}, {"path", d.path()}});
  const auto& e = r["entries"];
  ASSERT_EQ(e.size(), 5000u);
  // Taken in the file system's byte order (F... before f...), then sorted.
  int dirs = 0;
  for (size_t i = 0; i < e.size(); i++) {
    if (e[i]["dir"]) {
      dirs++;
      // The count of folders equals the position plus one only as long as no file has come before.
      EXPECT_EQ(i + 1, size_t(dirs)) << "folders come first";
    }
    // Neighbours of the same kind are compared without their first letter, because the order
    // ignores case: F0000, f0001, F0002. The numbers are unique, so the order is strict.
    if (i > 0 && e[i]["dir"] == e[i - 1]["dir"]) {
      std::string a = e[i - 1]["name"], b = e[i]["name"];
      EXPECT_LT(a.substr(1), b.substr(1));
    }
  }
  // The 3,000 F names and the first 2,000 f names (up to f3999): folders
  // f0999 to f3999 are in, f4999 and f5999 are not.
  EXPECT_EQ(dirs, 4);
  int small = 0;
  for (const auto& x : e) {
    std::string n = x["name"];
    if (n[0] == 'f') {
      small++;
      EXPECT_LT(std::stoi(n.substr(1)), 4000) << n;
    }
  }
  // 5,000 places less the 3,000 F names leave 2,000, which is just the count of odd numbers below
  // 4000.
  EXPECT_EQ(small, 2000);

  // A channel that takes less gets the start of the same listing, as much of
  // it as fits: the size our answer offers, or else the least every peer takes.
  for (size_t limit : {size_t(262144), size_t(100000)}) {
    s.ch->maxText = limit;
    Json cut = s.ask({{"t", "ls"}, {"n", 6}, {"path", d.path()}});
    // A limit of 262144 is used in full. With 100000 the answer falls back to 65536 and does not
    // fill what the channel would take.
    const size_t fits = limit == 262144 ? 262144 : 65536;
    ASSERT_TRUE(cut.contains("entries")) << limit;
    // The limit holds for the whole serialised reply, with its path and number, not for the
    // entries alone.
    EXPECT_LE(DumpJSON(cut).size(), fits);
    const auto& part = cut["entries"];
    ASSERT_GT(part.size(), 0u);
    ASSERT_LT(part.size(), e.size());
    // The shortened listing must be a prefix of the full one. Here e still refers into r, so r
    // must not be assigned again before the loop ends.
    for (size_t i = 0; i < part.size(); i++) EXPECT_EQ(part[i], e[i]) << i;
    // One more entry would not have fitted.
    Json more = cut;
    // The index is in range because part was asserted to be shorter than e. Without this step a
    // reply with a single entry would pass as well.
    more["entries"].push_back(e[part.size()]);
    EXPECT_GT(DumpJSON(more).size(), fits);
  }
}

TEST(FileBrowse, DropsMalformedAndUnknownMessagesWithoutReply) {
  tempDir d;
  server s;
  for (std::string text : {"not json", "[1,2]", R"({"t":"what","n":1})", R"({"t":"ls","n":-1})",
                           R"({"t":"ls","n":4294967296})", R"({"t":"put","n":1,"size":"big"})",
                           R"({"t":"ls","n":1,"path":5})", ""}) {
    // Each text fails in its own way: no JSON, no object, an unknown type, or a value of the wrong
    // kind. The numbers -1 and 4294967296 (2 to the 32nd) lie just outside what 32 unsigned bits
    // hold.
    s.ch->clear();
    s.fs.HandleText(text);
    // Neither a frame of three bytes nor one for number 9, under which nothing was started, may
    // bring a reply.
    s.fs.HandleBinary(std::vector<uint8_t>{0, 0, 1});
    s.fs.HandleBinary(test::frame(9, "data for nothing"));
    EXPECT_TRUE(s.ch->texts().empty()) << text;
  }
  // Keys are matched without case.
  Json r = s.ask(Json::parse(R"({"T":"ls","N":3,"PATH":")" + d.path() + R"("})"));
  EXPECT_EQ(r.value("t", ""), "ls-ok");
  EXPECT_EQ(r.value("n", 0), 3);
}

TEST(FileNames, CleanName) {
  const std::string bad = "that is not a file name Windows accepts";
  // An empty out marks a name that must be refused. Only the part after the last slash or
  // backslash counts, so "dir/" leaves nothing. Device names are refused with an extension too, as
  // in "com1.log", while "com10" and "console" are merely similar and pass. The longest accepted
  // name here has 200 letters.
  struct {
    std::string in, out;
  } cases[] = {
      {"  a/b\\report.txt  ", "report.txt"},
      {"console", "console"},
      {"nul", ""},
      {"CON", ""},
      {"com1.log", ""},
      {"LPT9", ""},
      {"com10", "com10"},
      {"nul.txt", ""},
      {"a:b", ""},
      {"a\"b", ""},
      {"a\tb", ""},
      {"a?", ""},
      {"name.", ""},
      {"..", ""},
      {".", ""},
      {"dir/", ""},
      {"   ", ""},
      {".profile", ".profile"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), ""},
      {"naïve.txt", "naïve.txt"},
      {"\u00a0name.txt\u3000", "name.txt"},  // Unicode white space is trimmed too
      {"\u2003\u2028", ""},
  };
  for (const auto& c : cases) {
    auto r = CleanName(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), bad);
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(FileNames, CleanPathAndDriveName) {
  struct {
    std::string in, clean, drive;
  } cases[] = {
      {"/", "/", "drive"},
      {"//a//b/./c/..", "/a/b", "b"},
      {"/../..", "/", "drive"},
      {"a/../../b", "../b", "b"},
      {"", ".", "drive"},
      {"/x/C:", "/x/C:", "drive"},
      {"/home/u/", "/home/u", "u"},
  };
  // In "//a//b/./c/.." the empty parts and the dot go and "c/.." cancels, which leaves "/a/b".
  // Going up from the root stays at the root, but a relative path keeps what it cannot cancel:
  // "a/../../b" becomes "../b".
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
    // driveName is given the cleaned path and takes its last part. The root, "." and "C:" yield no
    // usable name and fall back to "drive".
    EXPECT_EQ(driveName(cleanPath(c.in)), c.drive) << c.in;
  }
}

TEST(FileNames, TargetDir) {
  tempDir d;
  test::writeFile(d / "file", "");
  std::string deep32, deep33;
  // Builds 32 parts, the deepest path accepted, with a slash at the end that the expected result
  // lacks; deep33 has one part more.
  for (int i = 0; i < 32; i++) deep32 += "p" + std::to_string(i) + "/";
  deep33 = deep32 + "last";
  // An empty error marks a path that must work. Slashes and backslashes at the ends are dropped,
  // so "///" means dir itself, but an empty part in the middle is refused.
  struct {
    std::string dir, rel, want, error;
  } cases[] = {
      {d.path(), "a/b/", d / "a/b", ""},
      {d.path() + "/./", "\\\\x\\y\\\\", d / "x/y", ""},
      {d.path(), "///", d.path(), ""},
      {d.path(), deep32, d / deep32.substr(0, deep32.size() - 1), ""},
      {d.path(), deep33, "", "folder too deep"},
      {d.path(), "fresh/ b", "", "\" b\" is not a folder name Windows accepts"},
      {d.path(), "fresh//b", "", "\"\" is not a folder name Windows accepts"},
      {d.path(), "con/x", "", "\"con\" is not a folder name Windows accepts"},
      {d.path(), "..", "", "\"..\" is not a folder name Windows accepts"},
      {d.path(), "fresh/a\u00a0", "", "\"a\\u00a0\" is not a folder name Windows accepts"},
      {d.path(), "x\x01y", "", "\"x\\x01y\" is not a folder name Windows accepts"},
      {d.path() + std::string("\0/fresh", 7), "", "", "that folder does not exist"},
      {"", "a", "", "open a folder first"},
      {"relative", "", "", "open a folder first"},
      {d / "missing", "", "", "that folder does not exist"},
      {d / "file", "", "", "that folder does not exist"},
      {d.path(), "file/sub", "", "cannot create the folder: not a directory"},
  };
  // Several refused paths start with "fresh", a valid name. The check after the loop therefore
  // shows that all parts are examined before the first folder is made.
  for (const auto& c : cases) {
    auto r = targetDir(c.dir, c.rel);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
      EXPECT_TRUE(std::filesystem::is_directory(*r));
    } else {
      ASSERT_FALSE(r.ok()) << c.rel;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // A refused path leaves no folder behind.
  EXPECT_FALSE(std::filesystem::exists(d / "fresh"));
}

// errText also looks through a wrapping error and drops its context, so a reply shows neither path
// nor operation. An error without a system cause keeps its own text.
TEST(FileNames, ErrTextIsTheSystemsMessageWithoutThePath) {
  EXPECT_EQ(errText(PathError("open", "/secret/place", ENOENT)), "no such file or directory");
  EXPECT_EQ(errText(PathError("open", "/x", EACCES)), "permission denied");
  EXPECT_EQ(errText(Wrap("context", PathError("open", "/x", ENOTDIR))), "not a directory");
  EXPECT_EQ(errText(NewError("plain text")), "plain text");
  // Elsewhere the error keeps its operation and path, with the cause in lower case too.
  EXPECT_EQ(PathError("truncate", "/x", EACCES).Message(), "truncate /x: permission denied");
}

TEST(FilePlaces, MountedRootsUnderTheUsersMountFolders) {
  const std::string mounts =
      "/dev/sda1 / ext4 rw 0 0\n"
      "/dev/sdb1 /media/ann/USB\\040STICK vfat rw 0 0\n"
      "/dev/sdc1 /media/bob/theirs vfat rw 0 0\n"
      "/dev/sdd1 /run/media/ann/disk ext4 rw 0 0\n"
      "/dev/sde1 /mnt/backup ext4 rw 0 0\n"
      "/dev/sdf1 /mnt/locked ext4 rw 0 0\n"
      "/dev/sdg1 /mnt ext4 rw 0 0\n"
      "/dev/sdh1 /mntx ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sde1 /mnt/backup ext4 rw 0 0\n";
  // In the table "\040" is an octal escape for a space. Bob's stick is not Ann's, the callback
  // turns down /mnt/locked, /mntx only shares its first letters with /mnt, and the second line for
  // /mnt/backup adds nothing.
  auto roots = mountedRoots(mounts, "ann", [](const std::string& p) { return p != "/mnt/locked"; });
  EXPECT_EQ(roots, (std::vector<std::string>{"/", "/media/ann/USB STICK", "/run/media/ann/disk", "/mnt/backup", "/mnt"}));
  // The root is there even when the table is empty.
  EXPECT_EQ(mountedRoots("", "ann", [](const std::string&) { return true; }), std::vector<std::string>{"/"});
}

TEST(FilePlaces, UserDirsAsXdgDefinesThem) {
  const std::string dirs =
      "# comment\n"
      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"
      "XDG_DOCUMENTS_DIR=\"/data/docs\"\n"
      "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
      "XDG_MUSIC_DIR=\"$HOME/Musik\"\n";
  auto all = [](const std::string&) { return true; };
  // The check accepts every folder, so what is missing was dropped for another reason: "$HOME/" is
  // the home folder itself, and music is not among the places offered.
  EXPECT_EQ(userDirPlaces(dirs, "/home/ann", all),
            (std::vector<Place>{{"Desktop", "/home/ann/Schreibtisch"},
                                {"Documents", "/data/docs"},
                                {"Pictures", "/home/ann/Bilder"}}));
  // With no configuration the usual name under the home folder is tried, and it is offered only if
  // the check accepts it.
  auto onlyDesktop = [](const std::string& p) { return p == "/home/ann/Desktop"; };
  EXPECT_EQ(userDirPlaces("", "/home/ann", onlyDesktop), (std::vector<Place>{{"Desktop", "/home/ann/Desktop"}}));
  EXPECT_TRUE(userDirPlaces(dirs, "/home/ann", [](const std::string&) { return false; }).empty());

  // Names with shell escapes, as xdg-user-dirs-update writes them, and a line
  // that ends in white space (or a carriage return).
  const std::string escaped =
      "XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\" \\$1 \\\\ \\`x\\`\"  \r\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/a\"b\"\n";
  // The backslash goes from each escaped quote, dollar, backslash and backtick. The Documents line
  // has a bare quote inside its value and is left out whole.
  EXPECT_EQ(userDirPlaces(escaped, "/home/ann", all),
            (std::vector<Place>{{"Desktop", "/home/ann/My \"Desk\" $1 \\ `x`"}}));
}

}  // namespace
}  // namespace tendra
