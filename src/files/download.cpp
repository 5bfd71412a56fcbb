// Downloads and zip archives: one sending loop with back-pressure, fed by a
// file or by an archive builder through a small in-memory pipe.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>

#include "core/timeutil.h"
#include "core/utf8.h"
#include "files/files.h"

namespace tendra {

class byteSource {
 public:
  virtual ~byteSource() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<size_t> read(uint8_t* buf, size_t n) = 0;
};

namespace {

constexpr const char* kStopped = "stopped";

std::string baseName(const std::string& cleaned) {
  if (cleaned == "/") return "/";
  return cleaned.substr(cleaned.find_last_of('/') + 1);
}

Result<size_t> readFd(int fd, uint8_t* buf, size_t n, const std::string& path) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return size_t(r);
    if (errno != EINTR) return PathError("read", path, errno);
  }
}

class fileSource : public byteSource {
 public:
  fileSource(int fd, std::string path, sha256& h) : fd_(fd), path_(std::move(path)), h_(h) {}
  Result<size_t> read(uint8_t* buf, size_t n) override {
    auto r = readFd(fd_, buf, n, path_);
    if (r.ok()) h_.Update(std::span<const uint8_t>(buf, *r));
    return r;
  }

 private:
  int fd_;
  std::string path_;
  sha256& h_;
};

// A synchronous pipe holding at most one frame: the builder blocks until the
// sender has taken what it wrote.
class zipPipe : public byteSource {
 public:
  explicit zipPipe(sha256& h) : h_(h) {}

  // False once the reading end is closed.
  bool write(const uint8_t* data, size_t n) {
    std::unique_lock lock(mu_);
    while (n > 0) {
      cv_.wait(lock, [&] { return readerClosed_ || buf_.size() < kFrameData; });
      if (readerClosed_) return false;
      size_t take = std::min(n, kFrameData - buf_.size());
      buf_.insert(buf_.end(), data, data + take);
      data += take;
      n -= take;
      cv_.notify_all();
    }
    return true;
  }

  void closeWrite(Error err) {
    std::lock_guard lock(mu_);
    writerClosed_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }

  void closeRead() {
    std::lock_guard lock(mu_);
    readerClosed_ = true;
    cv_.notify_all();
  }

  Result<size_t> read(uint8_t* out, size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !buf_.empty() || writerClosed_; });
    if (buf_.empty()) {
      if (err_) return err_;
      return size_t(0);
    }
    size_t take = std::min(n, buf_.size());
    std::memcpy(out, buf_.data(), take);
    buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(take));
    cv_.notify_all();
    lock.unlock();
    h_.Update(std::span<const uint8_t>(out, take));
    return take;
  }

 private:
  sha256& h_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> buf_;
  bool writerClosed_ = false;
  bool readerClosed_ = false;
  Error err_;
};

struct zipItem {
  std::string path;
  struct stat info;
  std::string name;
};

// Writes the archive of items into the pipe; counts files and skipped items.
class zipBuilder {
 public:
  zipBuilder(zipPipe& pipe, stopSignal& stop, bool selection) : pipe_(pipe), stop_(stop), selection_(selection) {}
  int64_t files = 0, skipped = 0;

  void run(const std::vector<zipItem>& items) {
    // Names are UTF-8. libarchive marks them so in the archive (general
    // purpose flag bit 11) only when the thread's character set is UTF-8;
    // unmarked, readers take them as code page 437.
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    locale_t before = utf8 != locale_t(0) ? ::uselocale(utf8) : locale_t(0);
    build(items);
    if (utf8 != locale_t(0)) {
      ::uselocale(before);
      ::freelocale(utf8);
    }
  }

 private:
  void build(const std::vector<zipItem>& items) {
    Error err = open();
    for (size_t i = 0; !err && i < items.size(); i++) {
      if ((err = endedError())) break;
      const auto& it = items[i];
      if (S_ISDIR(it.info.st_mode)) {
        err = walk(it.path, it.name, "");
      } else if (!S_ISREG(it.info.st_mode)) {
        skipped++;
      } else {
        err = addFile(it.path, it.info, it.name);
      }
    }
    // Closed on every path, which also ends an entry that an error cut short;
    // after an error what the close writes goes nowhere.
    if (err) ended_ = true;
    if (archive_write_close(a_) != ARCHIVE_OK && !err) err = archiveError();
    archive_write_free(a_);
    pipe_.closeWrite(err);
  }

  // Once the reader is gone the bytes are dropped and the builder stops at
  // its next step; failing here instead would leave libarchive in a state
  // where it never releases its deflate stream.
  static la_ssize_t onWrite(struct archive*, void* self, const void* buf, size_t n) {
    auto* b = static_cast<zipBuilder*>(self);
    if (!b->ended_ && !b->pipe_.write(static_cast<const uint8_t*>(buf), n)) b->ended_ = true;
    return la_ssize_t(n);
  }

  Error endedError() const { return ended_ ? NewError("the download ended") : Error(); }

  Error archiveError() {
    const char* s = archive_error_string(a_);
    return NewError(s != nullptr ? s : "cannot write the archive");
  }

  Error open() {
    a_ = archive_write_new();
    if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        archive_write_set_options(a_, "zip:compression=deflate") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a_, int(kZipWriteBuffer)) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        archive_write_open2(a_, this, nullptr, onWrite, nullptr, nullptr) != ARCHIVE_OK) {
      return archiveError();
    }
    return {};
  }

  // The name an entry gets in the archive. Names in another encoding than
  // UTF-8 are rewritten, and two of them can come out alike (a Latin-1 and a
  // Latin-9 name in one folder): a rewritten name that is taken is numbered,
  // so that no file is lost when the archive is unpacked. A folder's new name
  // stays the prefix of what is inside it.
  std::string entryName(const std::string& name, bool folder) {
    // Inside a numbered folder: its new name, then the rest of the path.
    const std::pair<std::string, std::string>* in = nullptr;
    for (const auto& r : renamedFolders_) {
      if (name.compare(0, r.first.size(), r.first) == 0 && (in == nullptr || r.first.size() > in->first.size())) in = &r;
    }
    std::string path = in != nullptr ? in->second + ValidUTF8(name.substr(in->first.size())) : ValidUTF8(name);
    if (path != name && used_.count(path) != 0) {
      const std::string trimmed = folder ? path.substr(0, path.size() - 1) : path;
      const size_t slash = trimmed.find_last_of('/');
      const std::string dir = slash == std::string::npos ? "" : trimmed.substr(0, slash + 1);
      auto [stem, ext] = splitExtension(trimmed.substr(dir.size()));
      if (folder) stem += ext, ext.clear();
      std::string numbered;
      for (int k = 2;; k++) {
        numbered = fmt::format("{}{} ({}){}{}", dir, stem, k, ext, folder ? "/" : "");
        if (used_.count(numbered) == 0) break;
      }
      if (folder) renamedFolders_.emplace_back(name, numbered);
      path = numbered;
    }
    used_.insert(path);
    return path;
  }

  Error addFolder(const std::string& name) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, entryName(name, true).c_str());
    archive_entry_set_filetype(e, AE_IFDIR);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, 0);
    int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    return rc < ARCHIVE_WARN ? archiveError() : Error();
  }

  Error addFile(const std::string& path, const struct stat& st, const std::string& name) {
    if (int64_t(st.st_size) + total_ > kMaxTransfer) return NewError("that is larger than 8 GB; download smaller parts");
    // A file replaced by a named pipe since the walk saw it must not block.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat now{};
    if (fd >= 0 && (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode))) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      skipped++;
      return {};
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, entryName(name, false).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, st.st_mode & 0777);
    // The size is a bound, not a promise: libarchive writes no more of an
    // entry than its size, while a file may have grown since the walk (a log)
    // or have content under a size of 0 (/proc). Deflated entries carry their
    // real sizes after the data, so the bound decides only zip64, which a file
    // below the plain limit does not need.
    archive_entry_set_size(e, st.st_size <= kZipPlainMax ? kZipPlainMax : kMaxTransfer);
    archive_entry_set_mtime(e, st.st_mtim.tv_sec, 0);
    int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    if (rc < ARCHIVE_WARN) {
      ::close(fd);
      return archiveError();
    }
    std::vector<uint8_t> buf(kFrameData);
    Error err;
    for (;;) {
      auto r = readFd(fd, buf.data(), buf.size(), path);
      if (!r.ok()) {
        err = NewError(fmt::format("{}: {}", name, errText(r.error())));
        break;
      }
      if (*r == 0) break;
      if (archive_write_data(a_, buf.data(), *r) < 0) {
        err = NewError(fmt::format("{}: {}", name, errText(archiveError())));
        break;
      }
      total_ += int64_t(*r);
      if ((err = endedError())) break;
    }
    ::close(fd);
    if (!err) files++;
    return err;
  }

  // The folder at dir, named name + "/" + rel in the archive; rel is empty
  // for the item's own folder.
  Error walk(const std::string& dir, const std::string& name, const std::string& rel) {
    if (stop_.fired()) return NewError("canceled");
    if (Error err = endedError()) return err;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      skipped++;
      return {};
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    if (!rel.empty() || selection_) {
      if (Error err = addFolder(name + "/" + (rel.empty() ? "" : rel + "/"))) return err;
    }
    for (const auto& child : names) {
      if (stop_.fired()) return NewError("canceled");
      if (Error err = endedError()) return err;
      const std::string path = joinPath(dir, child);
      const std::string childRel = rel.empty() ? child : rel + "/" + child;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) {
        skipped++;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (Error err = walk(path, name, childRel)) return err;
      } else if (S_ISREG(st.st_mode)) {
        if (Error err = addFile(path, st, name + "/" + childRel)) return err;
      }
      // Links and special files are passed over without counting.
    }
    return {};
  }

  zipPipe& pipe_;
  stopSignal& stop_;
  const bool selection_;
  struct archive* a_ = nullptr;
  int64_t total_ = 0;
  bool ended_ = false;
  std::set<std::string> used_;  // entry names written so far
  std::vector<std::pair<std::string, std::string>> renamedFolders_;  // numbered folders: name as found, in the archive
};

}  // namespace

std::shared_ptr<stopSignal> FileServer::track(uint32_t n) {
  auto sig = std::make_shared<stopSignal>();
  std::lock_guard lock(mu_);
  // Closed already: the transfer stops at its first step.
  if (closed_) sig->fire();
  else cancel_[n] = sig;
  return sig;
}

void FileServer::untrack(uint32_t n, const std::shared_ptr<stopSignal>& sig) {
  std::lock_guard lock(mu_);
  auto it = cancel_.find(n);
  if (it != cancel_.end() && it->second == sig) cancel_.erase(it);
}

void FileServer::cancelTransfer(uint32_t n) {
  std::shared_ptr<stopSignal> sig;
  {
    std::lock_guard lock(mu_);
    auto it = cancel_.find(n);
    if (it != cancel_.end()) sig = it->second;
  }
  if (sig) sig->fire();
  abortUpload(n, "canceled", true);
}

FileServer::streamResult FileServer::stream(uint32_t n, byteSource& src, stopSignal& stop) {
  const uint64_t high = HighWater != 0 ? HighWater : kDefaultHighWater;
  streamResult r;
  std::vector<uint8_t> frame(4 + kFrameData);
  frame[0] = uint8_t(n >> 24);
  frame[1] = uint8_t(n >> 16);
  frame[2] = uint8_t(n >> 8);
  frame[3] = uint8_t(n);
  for (;;) {
    while (Ch->BufferedAmount() > high) {
      if (stop.waitFor(kDrainStep) || isClosed()) return r;
    }
    if (stop.fired()) return r;
    size_t got = 0;
    bool ended = false;
    Error err;
    while (got < kFrameData) {
      auto rr = src.read(frame.data() + 4 + got, kFrameData - got);
      if (!rr.ok()) {
        err = rr.error();
        break;
      }
      if (*rr == 0) {
        ended = true;
        break;
      }
      got += *rr;
    }
    if (got > 0) {
      if (Ch->Send(std::span<const uint8_t>(frame.data(), 4 + got))) return r;
      r.sent += int64_t(got);
    }
    if (ended) {
      r.completed = true;
      return r;
    }
    if (err) {
      // An archive whose builder saw the stop signal ends its pipe with an
      // error; a cancelled or closed transfer ends without a message.
      if (stop.fired() || isClosed()) return r;
      fail(n, "read failed: " + errText(err));
      return r;
    }
  }
}

void FileServer::get(const fileMsg& m, const std::shared_ptr<stopSignal>& sig) {
  const std::string path = cleanPath(m.Path);
  if (m.Path.empty() || !isAbs(path)) return fail(m.N, "use a full file path");
  // Without waiting: opening a named pipe would block until a writer came,
  // and nothing could stop that wait.
  int fd = nulFree(path) ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
  if (fd < 0) return fail(m.N, "cannot open that file: " + errText(PathError("open", path, errno)));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFile{fd};
  struct stat st{};
  // Pipes, devices and sockets have no size to announce and may never end.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(m.N, "that is not a file");
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (st.st_size > kMaxTransfer) return fail(m.N, "file is too large");
  const int64_t size = st.st_size;
  int64_t offset = m.Offset < 0 || m.Offset > size ? 0 : m.Offset;
  sha256 h;
  std::vector<uint8_t> buf(1 << 20);
  for (int64_t left = offset; left > 0;) {
    // Up to 8 GiB may be read here, for seconds: the viewer may cancel meanwhile.
    if (sig->fired()) return report(FileEvent{"down", baseName(path), path, offset, false, kStopped});
    auto r = readFd(fd, buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))), path);
    if (!r.ok()) return fail(m.N, "read failed: " + errText(r.error()));
    if (*r == 0) return fail(m.N, "read failed: " + errText(PathError("read", path, EIO)));
    h.Update(std::span<const uint8_t>(buf.data(), *r));
    left -= int64_t(*r);
  }
  buf = {};
  const std::string name = baseName(path);
  reply(Json{{"t", "get-meta"},
             {"n", m.N},
             {"name", name},
             {"size", size},
             {"mtime", FormatRFC3339Seconds(st.st_mtim.tv_sec)},
             {"offset", offset}});
  fileSource src(fd, path, h);
  auto res = stream(m.N, src, *sig);
  if (res.completed) {
    reply(Json{{"t", "get-end"}, {"n", m.N}, {"sha256", h.Hex()}, {"size", offset + res.sent}});
    report(FileEvent{"down", name, path, size, true, ""});
  } else {
    report(FileEvent{"down", name, path, offset + res.sent, false, kStopped});
  }
}

void FileServer::zipFolder(const fileMsg& m, const std::shared_ptr<stopSignal>& sig) {
  const bool selection = !m.Paths.empty();
  std::vector<std::string> raw = selection ? m.Paths : std::vector<std::string>{m.Path};
  if (raw.size() > kMaxZipItems) return fail(m.N, fmt::format("select at most {} items at a time", kMaxZipItems));
  std::vector<zipItem> items;
  std::map<std::string, int> seen;  // items by name before numbering
  std::set<std::string> taken;      // names given, compared without case
  for (const auto& p : raw) {
    zipItem it{cleanPath(p), {}, ""};
    if (p.empty() || !isAbs(it.path)) return fail(m.N, "use a full folder path");
    if (!nulFree(it.path) || ::stat(it.path.c_str(), &it.info) != 0) {
      return fail(m.N, fmt::format("cannot open {}: {}", baseName(it.path), errText(PathError("stat", it.path, errno))));
    }
    if (!selection && !S_ISDIR(it.info.st_mode)) return fail(m.N, "that is not a folder");
    const std::string name = driveName(it.path);
    int& k = seen[lowerText(name)];
    auto [stem, ext] = splitExtension(name);
    it.name = ++k == 1 ? name : fmt::format("{} ({}){}", stem, k, ext);
    // A numbered name can be another item's own ("a (2).txt" beside two
    // a.txt): count on, or one entry would overwrite the other when unpacked.
    while (!taken.insert(lowerText(it.name)).second) it.name = fmt::format("{} ({}){}", stem, ++k, ext);
    items.push_back(std::move(it));
  }
  std::string archiveName, reportPath;
  if (selection) {
    archiveName = fmt::format("Selected files ({}).zip", items.size());
    for (size_t i = 0; i < items.size(); i++) reportPath += (i > 0 ? "; " : "") + items[i].name;
  } else {
    archiveName = items[0].name + ".zip";
    reportPath = items[0].path;
  }
  sha256 h;
  zipPipe pipe(h);
  zipBuilder builder(pipe, *sig, selection);
  std::jthread build;
  try {
    build = std::jthread([&] { builder.run(items); });
  } catch (const std::system_error& e) {
    return fail(m.N, threadError(e));
  }
  reply(Json{{"t", "get-meta"},
             {"n", m.N},
             {"name", archiveName},
             {"size", -1},
             {"offset", 0},
             {"zip", true},
             {"mtime", FormatRFC3339(Clock::now())}});
  auto res = stream(m.N, pipe, *sig);
  pipe.closeRead();
  build.join();
  if (res.completed) {
    reply(Json{{"t", "get-end"},
               {"n", m.N},
               {"sha256", h.Hex()},
               {"size", res.sent},
               {"files", builder.files},
               {"skipped", builder.skipped}});
    report(FileEvent{"down", archiveName, reportPath, res.sent, true, ""});
  } else {
    report(FileEvent{"down", archiveName, reportPath, res.sent, false, kStopped});
  }
}

}  // namespace tendra
