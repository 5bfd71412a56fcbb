// The dispatcher, folder listings, names and paths of the file service.
#include "files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/quote.h"
#include "core/timeutil.h"
#include "core/utf8.h"
#include "rtc/sdp_text.h"

namespace tendra {

// Answers the viewer's text messages on the file channel and holds the rules for names and paths
// that those answers rest on. HandleText decodes a message and picks the handler by its "t";
// listings are answered on the calling thread, while downloads and archives each get a thread from
// startTask. Uploads, stop signals and the closed flag are shared under mu_, the task list and its
// count under tasksMu_. Teardown has a fixed order: Close fires the stop signals, Wait sees the
// count reach zero, and then the threads are joined. System failures travel as pathError, so that
// errText can give the viewer the reason without the path.
void from_json(const Json& j, fileMsg& v) {
  RequireObject(j, "file message");
  ReadKey(j, "t", v.T);
  ReadKey(j, "n", v.N);
  ReadKey(j, "path", v.Path);
  ReadKey(j, "paths", v.Paths);
  ReadKey(j, "dir", v.Dir);
  ReadKey(j, "rel", v.Rel);
  ReadKey(j, "name", v.Name);
  ReadKey(j, "size", v.Size);
  ReadKey(j, "key", v.Key);
  ReadKey(j, "sha256", v.SHA256);
  ReadKey(j, "offset", v.Offset);
}

void to_json(Json& j, const fileEntry& v) {
  j = Json{{"name", v.Name}, {"dir", v.Dir}, {"size", v.Size}, {"mtime", v.MTime}};
}

void to_json(Json& j, const Place& v) { j = Json{{"name", v.Name}, {"path", v.Path}}; }

void from_json(const Json& j, Place& v) {
  ReadKey(j, "name", v.Name);
  ReadKey(j, "path", v.Path);
}

pathError::pathError(std::string op, std::string path, int errnum)
    : Op(std::move(op)), Path(std::move(path)), Errno(errnum) {}

std::string pathError::Message() const {
  // For ENOENT on /x with the operation "open" this reads "open /x: no such file or directory";
  // only the system's part is lowered, as the path must keep its case.
  return fmt::format("{} {}: {}", Op, Path, lowerASCII(std::generic_category().message(Errno)));
}

Error PathError(std::string op, std::string path, int errnum) {
  return MakeError<pathError>(std::move(op), std::move(path), errnum);
}

// Looks for a pathError to rebuild the text from its errno alone; an error of another type keeps
// its whole message.
std::string errText(const Error& err) {
  if (auto* pe = As<pathError>(err)) {
    return lowerASCII(std::generic_category().message(pe->Errno));
  }
  return err.Message();
}

namespace {

constexpr const char* kBadName = "that is not a file name Windows accepts";

// The character at the start of s and its length in bytes; a byte that does
// not begin valid UTF-8 counts as a character of its own that is no space.
std::pair<gunichar, size_t> firstChar(std::string_view s) {
  // s must hold at least one byte, since s[0] is read below; lowerText calls this only while bytes
  // are left.
  gunichar c = g_utf8_get_char_validated(s.data(), gssize(s.size()));
  // GLib returns -1 for an invalid sequence and -2 for one cut short. Stepping one byte in both
  // cases lets the caller pick up again at the next valid character.
  if (c == gunichar(-1) || c == gunichar(-2)) return {0xFFFD, 1};
  return {c, size_t(g_utf8_skip[static_cast<unsigned char>(s[0])])};
}

// Windows reserves device names whatever extension follows, so only the part before the first dot
// counts: "con.txt" and "COM1.tar.gz" are reserved, "com10" and "console" are not.
bool reservedDevice(std::string_view name) {
  std::string base = lowerASCII(name.substr(0, name.find('.')));
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' &&
      base[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // Taking unsigned char matters: a plain char from 0x80 up may be negative, and tolower is
  // undefined for that.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t at = 0; at < s.size();) {
    auto [c, len] = firstChar(s.substr(at));
    // A valid one-byte character is below 0x80, so this pair of conditions singles out the bytes
    // that firstChar could not decode.
    if (len == 1 && static_cast<unsigned char>(s[at]) >= 0x80) {
      out += s[at];  // not UTF-8: kept as it is
    } else {
      char buf[6];
      // g_unichar_to_utf8 writes up to six bytes without a terminator and returns the count. The
      // lower-case form may differ in length from the original, so the output is built separately
      // and not in place.
      out.append(buf, size_t(g_unichar_to_utf8(g_unichar_tolower(c), buf)));
    }
    at += len;
  }
  return out;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  // Keeps "/" joined with "a" from becoming "//a".
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

Result<std::string> CleanName(std::string_view name) {
  // Either kind of slash ends a folder part, so "C:\docs\a.txt" and "docs/a.txt" both give
  // "a.txt". The cut comes before the checks, which therefore judge only the last part.
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  name = TrimSpace(name);
  // The limit counts bytes, not characters, so a name in a non-Latin script reaches it sooner.
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameBytes) return NewError(kBadName);
  for (unsigned char c : name) {
    if (c < 0x20 || std::strchr("<>:|?*\"", c) != nullptr) return NewError(kBadName);
  }
  if (reservedDevice(name) || name.back() == '.' || name.back() == ' ') return NewError(kBadName);
  return std::string(name);
}

std::string cleanPath(std::string_view path) {
  const bool abs = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes path.size() so that the part after the last slash is handled too; i then
  // becomes size + 1 and ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it unless that is itself an unresolved "..". At the root of
      // an absolute path it is dropped, in a relative one it is kept: "/a/../../b" gives "/b",
      // "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool isAbs(std::string_view cleaned) { return cleaned.starts_with('/'); }

bool nulFree(const std::string& path) {
  if (path.find('\0') == std::string::npos) return true;
  // Callers can then report the refusal through errno, just like a failed system call.
  errno = EINVAL;
  return false;
}

Result<std::string> targetDir(std::string_view dir, std::string_view rel) {
  std::string path = cleanPath(dir);
  if (dir.empty() || !isAbs(path)) return NewError("open a folder first");
  struct stat st{};
  if (!nulFree(path) || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return NewError("that folder does not exist");
  }
  std::string r(rel);
  std::replace(r.begin(), r.end(), '\\', '/');
  size_t b = r.find_first_not_of('/');
  if (b == std::string::npos) return path;
  // Slashes at both ends are dropped, so "\a\b\" becomes "a/b". Doubled ones inside stay and yield
  // an empty part, which CleanName refuses below.
  r = r.substr(b, r.find_last_not_of('/') - b + 1);
  std::vector<std::string> parts;
  for (size_t i = 0;;) {
    size_t j = r.find('/', i);
    parts.push_back(r.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (parts.size() > kMaxRelParts) return NewError("folder too deep");
  for (const auto& part : parts) {
    auto clean = CleanName(part);
    // CleanName trims, so a part such as " a" would pass as "a". Comparing the result with the
    // part refuses it instead of creating a folder under a name the viewer did not send. A ".." is
    // refused as well, which keeps rel from climbing out of dir.
    if (!clean.ok() || *clean != part) {
      return NewError(QuoteText(part) + " is not a folder name Windows accepts");
    }
  }
  // Every part is checked before the first folder is made.
  for (const auto& part : parts) {
    path = joinPath(path, part);
    // An existing folder is fine, as several uploads may share one. EEXIST is also what a plain
    // file of that name gives, hence the stat that follows.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
      return NewError("cannot create the folder: " + errText(PathError("mkdir", path, errno)));
    }
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return NewError("cannot create the folder: " + errText(PathError("mkdir", path, ENOTDIR)));
    }
  }
  return path;
}

std::string driveName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The last part names the item: "/mnt/usb/" gives "usb". For "/" nothing is left after the
  // slash, so the fixed word stands in.
  std::string_view last = path;
  if (auto cut = path.find_last_of('/'); cut != std::string_view::npos) last = path.substr(cut + 1);
  if (last.empty() || last == "." || last == "\\" || last.ends_with(':')) return "drive";
  return std::string(last);
}

bool stopSignal::fire() {
  bool was = fired_.exchange(true);
  if (!was) {
    // The flag is set without the lock, so a waiter may have just seen it unset and be about to
    // sleep. Taking mu_ waits until that waiter really sleeps; otherwise the notification could be
    // lost and it would sleep out its full time.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  return !was;
}

bool stopSignal::waitFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  // The condition is tested before sleeping, so a signal that has already fired returns at once,
  // and spurious wake-ups do not end the wait.
  return cv_.wait_for(lock, d, [&] { return fired_.load(); });
}

FileServer::~FileServer() {
  Close();
  Wait();
  // Clearing joins the threads. Doing so under tasksMu_ cannot deadlock, because each task has
  // made its last use of that lock once the count is zero.
  std::lock_guard lock(tasksMu_);
  tasks_.clear();
}

void FileServer::Wait() {
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [&] { return running_.load() == 0; });
}

std::string FileServer::startTask(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  std::erase_if(tasks_, [](const task& t) { return t.done->load(); });  // joins them
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread th;
  try {
    // The task counts itself out under tasksMu_, which is held until it is
    // counted in.
    th = std::jthread([this, fn = std::move(fn), done] {
      fn();
      std::lock_guard lock(tasksMu_);
      done->store(true);
      running_--;
      // Notifying while the lock is held keeps Wait, and with it the destructor, from returning
      // before this call is done with tasksCv_.
      tasksCv_.notify_all();
    });
  } catch (const std::system_error& e) {
    return threadError(e);
  }
  // Reached only when the thread exists, so a failed start leaves the count alone and Wait does
  // not hang on it.
  running_++;
  tasks_.push_back(task{std::move(th), done});
  return {};
}

std::string threadError(const std::system_error& e) { return lowerASCII(e.code().message()); }

void FileServer::reply(const Json& msg) {
  if (Ch) (void)Ch->SendText(DumpJSON(msg));
}

void FileServer::fail(uint32_t n, const std::string& text) { reply(Json{{"t", "err"}, {"n", n}, {"error", text}}); }

void FileServer::report(const FileEvent& ev) {
  if (Report) Report(ev);
}

bool FileServer::isClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void FileServer::HandleText(std::string_view text) {
  auto m = DecodeJSON<fileMsg>(text);
  if (!m.ok()) return;
  const std::string& t = m->T;
  if (t == "ls") {
    list(*m);
  } else if (t == "put") {
    put(*m);
  } else if (t == "put-end") {
    putEnd(*m);
  } else if (t == "cancel") {
    cancelTransfer(m->N);
  } else if (t == "get" || t == "zip") {
    auto sig = track(m->N);
    // The message is copied because m ends with HandleText while the task runs on.
    auto run = [this, msg = *m, sig, zip = t == "zip"] {
      if (zip) {
        zipFolder(msg, sig);
      } else {
        get(msg, sig);
      }
      untrack(msg.N, sig);
    };
    // A viewer can ask for more transfers than the system has threads.
    if (auto err = startTask(std::move(run)); !err.empty()) {
      // The task never ran, so its own untrack will not happen.
      untrack(m->N, sig);
      fail(m->N, err);
    }
  }
}

void FileServer::list(const fileMsg& m) {
  // An empty path asks for the top level: the roots as folder entries, plus the user's places, or
  // null if there are none.
  if (TrimSpace(m.Path).empty()) {
    Json entries = Json::array();
    if (Roots) {
      for (const auto& root : Roots()) entries.push_back(fileEntry{root, true, 0, ""});
    }
    std::vector<Place> places;
    if (Places) places = Places();
    reply(Json{{"t", "ls-ok"},
               {"n", m.N},
               {"path", ""},
               {"entries", entries},
               {"places", places.empty() ? Json() : Json(places)}});
    return;
  }
  const std::string path = cleanPath(m.Path);
  if (!isAbs(path)) return fail(m.N, "use a full folder path");
  DIR* d = nulFree(path) ? ::opendir(path.c_str()) : nullptr;
  if (d == nullptr) return fail(m.N, "cannot open that folder: " + errText(PathError("open", path, errno)));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart. It is saved before closedir, which may change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return fail(m.N, "cannot open that folder: " + errText(PathError("readdir", path, readErr)));
  // Sorting before the cut at kMaxListing makes the choice of kept entries independent of the
  // order in which the file system returns them.
  std::sort(names.begin(), names.end());
  std::vector<fileEntry> entries;
  for (const auto& name : names) {
    if (entries.size() >= kMaxListing) break;
    struct stat st{};
    // Links are followed so that a linked folder can be opened; a broken one is left out.
    if (::stat(joinPath(path, name).c_str(), &st) != 0) continue;
    entries.push_back(fileEntry{name, S_ISDIR(st.st_mode), S_ISDIR(st.st_mode) ? 0 : int64_t(st.st_size),
                                FormatRFC3339Seconds(st.st_mtim.tv_sec)});
  }
  std::sort(entries.begin(), entries.end(), [](const fileEntry& a, const fileEntry& b) {
    if (a.Dir != b.Dir) return a.Dir;
    return lowerText(a.Name) < lowerText(b.Name);
  });
  replyListing(m.N, path, entries);
}

// A message larger than the channel takes is refused whole, and the viewer
// would wait for the listing for ever. A long listing is cut from its end to
// the most the channel may take: first the size our answer offers, then the
// 64 KiB that every peer takes.
void FileServer::replyListing(uint32_t n, const std::string& path, const std::vector<fileEntry>& entries) {
  if (!Ch) return;
  const Json empty{{"t", "ls-ok"}, {"n", n}, {"path", path}, {"entries", Json::array()}};
  const size_t base = DumpJSON(empty).size();
  std::vector<size_t> upTo(entries.size() + 1, base);  // reply size with the first k entries
  // Each entry adds its own JSON and, from the second on, a comma. With a base of 50 and two
  // entries of 60 the sizes are 50, 110 and 171.
  for (size_t k = 0; k < entries.size(); k++) upTo[k + 1] = upTo[k] + DumpJSON(Json(entries[k])).size() + (k > 0);
  for (size_t budget : {size_t(-1), size_t(kMaxMessageSize), size_t(kMinMessageSize)}) {
    // Finds the most entries whose reply fits. With sizes 50, 110 and 171 and a budget of 120, the
    // first larger size is at index 2, so one entry is kept.
    size_t keep = size_t(std::upper_bound(upTo.begin(), upTo.end(), budget) - upTo.begin()) - 1;
    Json out = empty;
    out["entries"] = Json(std::vector<fileEntry>(entries.begin(), entries.begin() + ptrdiff_t(keep)));
    if (!Ch->SendText(DumpJSON(out))) return;
    // On a closed service the refusal has nothing to do with size, so shorter tries are pointless.
    if (isClosed()) return;
  }
}

void FileServer::Close() {
  std::map<uint32_t, std::shared_ptr<upload>> ups;
  std::map<uint32_t, std::shared_ptr<stopSignal>> sigs;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Swapping the maps out lets the file work below run without mu_, and a second Close finds
    // nothing to do.
    ups.swap(uploads_);
    sigs.swap(cancel_);
  }
  for (auto& [n, up] : ups) {
    std::lock_guard io(up->io);
    ::close(up->fd);
    up->fd = -1;
    // A resumable upload keeps its partial file for a later "put"; others have no use for it.
    if (!up->resumes) ::unlink(up->tmp.c_str());
  }
  for (auto& [n, sig] : sigs) sig->fire();
}

}  // namespace tendra
