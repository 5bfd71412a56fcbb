// Uploads: written under a dot-name partial file, hashed as they arrive and
// moved to a free final name only once the checksum matched.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "files/files.h"

namespace tendra {

namespace {

constexpr const char* kBusy = "that file is already being sent";
constexpr const char* kDamaged = "file arrived damaged (checksum mismatch); nothing was saved";
constexpr size_t kResumeKeyName = 16;
// Picking a new final name when another file took the chosen one in between.
constexpr int kSaveAttempts = 16;

bool validKey(const std::string& key) {
  return key.size() >= 16 && key.size() <= 64 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string folderOf(const std::string& path) {
  auto cut = path.find_last_of('/');
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

// A failed lookup for any reason but absence counts as taken.
bool taken(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

Error moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return PathError("rename", from, errno);
  // File systems without the flag: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) return PathError("rename", from, errno);
  // Nor hard links (FAT, many FUSE mounts): the name is claimed by creating
  // it exclusively, and the file then takes the place of that empty claim.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("rename", from, errno);
  ::close(fd);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int e = errno;
    ::unlink(to.c_str());
    return PathError("rename", from, e);
  }
  return {};
}

std::pair<std::string, std::string> splitExtension(const std::string& name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') break;
    if (name[i] == '.') return {name.substr(0, i), name.substr(i)};
  }
  return {name, ""};
}

std::string uniquePath(const std::string& folder, const std::string& name) {
  std::string first = joinPath(folder, name);
  if (!taken(first)) return first;
  auto [stem, ext] = splitExtension(name);
  for (int k = 2; k <= 999; k++) {
    std::string p = joinPath(folder, fmt::format("{} ({}){}", stem, k, ext));
    if (!taken(p)) return p;
  }
  return joinPath(folder, fmt::format("{}-{}{}", stem, nowNanos(), ext));
}

void cleanStaleParts(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n.starts_with('.') && n.ends_with(kPartSuffix)) names.emplace_back(n);
  }
  ::closedir(d);
  // In seconds, not as clock times: a file may be dated centuries away.
  const int64_t staleBefore =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() - kStalePart)
          .count();
  for (const auto& name : names) {
    std::string p = joinPath(folder, name);
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < staleBefore) ::unlink(p.c_str());
  }
}

void FileServer::put(const fileMsg& m) {
  bool dropped = false;  // a frame of this upload was dropped while this waited
  {
    std::lock_guard lock(mu_);
    dropped = droppedBeforePut_.erase(m.N) != 0;
  }
  auto name = CleanName(m.Name);
  if (!name.ok()) return fail(m.N, name.error().Message());
  if (m.Size < 0 || m.Size > kMaxTransfer) return fail(m.N, "file is too large");
  const std::string want = lowerASCII(m.SHA256);
  if (!want.empty() && want.size() != 64) return fail(m.N, "bad checksum");
  auto dir = targetDir(m.Dir, m.Rel);
  if (!dir.ok()) return fail(m.N, dir.error().Message());
  cleanStaleParts(*dir);
  const std::string key = lowerASCII(m.Key);
  const bool resumes = validKey(key);
  const std::string tmp =
      joinPath(*dir, resumes ? fmt::format(".{}.{}{}", *name, key.substr(0, kResumeKeyName), kPartSuffix)
                         : fmt::format(".{}.{}.{}{}", *name, m.N, nowNanos(), kPartSuffix));
  {
    std::lock_guard lock(mu_);
    if (uploads_.contains(m.N)) return fail(m.N, kBusy);
    for (const auto& [n, up] : uploads_) {
      if (up->tmp == tmp) return fail(m.N, kBusy);
    }
  }
  auto up = std::make_shared<upload>();
  // The user's default permissions: 0666 less the umask. The name of a
  // resumable partial file is known in advance: a link planted under it in a
  // folder others can write must not lead the upload into another file.
  up->fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (up->fd < 0) return fail(m.N, "cannot write in that folder: " + errText(PathError("open", tmp, errno)));
  int64_t offset = 0;
  struct stat st{};
  if (resumes && ::fstat(up->fd, &st) == 0 && st.st_size >= 1 && st.st_size <= m.Size) {
    std::vector<uint8_t> buf(1 << 20);
    bool bad = false;
    for (;;) {
      ssize_t r = ::pread(up->fd, buf.data(), buf.size(), offset);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        bad = true;
        break;
      }
      if (r == 0) break;
      up->h.Update(std::span(buf.data(), size_t(r)));
      offset += r;
    }
    if (bad) offset = 0;
  }
  if (offset == 0) {
    up->h.Reset();
    if (::ftruncate(up->fd, 0) != 0) {
      int e = errno;
      ::close(up->fd);
      return fail(m.N, PathError("truncate", tmp, e).Message());
    }
  }
  if (::lseek(up->fd, offset, SEEK_SET) < 0) {
    int e = errno;
    ::close(up->fd);
    return fail(m.N, PathError("seek", tmp, e).Message());
  }
  up->tmp = tmp;
  up->final = joinPath(*dir, *name);
  up->name = *name;
  up->size = m.Size;
  up->got = offset;
  up->want = want;
  up->resumes = resumes;
  {
    std::lock_guard lock(mu_);
    // Another "put" cannot have slipped in: they all run on this thread. But
    // the session's teardown may have closed the service meanwhile, and then
    // nothing would ever close this file: it goes as Close would take it.
    if (!closed_) {
      up->broken = dropped;
      uploads_[m.N] = std::move(up);
      up = nullptr;
    }
  }
  if (up) {
    ::close(up->fd);
    if (!resumes) ::unlink(tmp.c_str());
    return;
  }
  reply(Json{{"t", "put-ok"}, {"n", m.N}, {"offset", offset}});
}

namespace {

// The transfer number at the head of a data frame.
std::optional<uint32_t> frameNumber(std::span<const uint8_t> data) {
  if (data.size() < 4) return std::nullopt;
  return uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
}

// Dropped frames remembered for uploads not yet begun: a viewer that never
// sends their "put" must not make the set grow for ever.
constexpr size_t kMaxDroppedBeforePut = 1024;

}  // namespace

void FileServer::HandleBinary(std::span<const uint8_t> data) {
  const auto n = frameNumber(data);
  if (!n) return;
  data = data.subspan(4);
  std::shared_ptr<upload> up;
  {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(*n);
    if (it == uploads_.end() || it->second->broken) return;
    up = it->second;
  }
  if (up->got + int64_t(data.size()) > up->size) return abortUpload(*n, "more data than announced", true);
  int writeErr = 0;
  {
    std::lock_guard io(up->io);
    if (up->fd < 0) return;  // closed with the channel
    size_t done = 0;
    while (done < data.size()) {
      ssize_t w = ::write(up->fd, data.data() + done, data.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        writeErr = errno;
        break;
      }
      done += size_t(w);
    }
  }
  if (writeErr != 0) return abortUpload(*n, "write failed: " + errText(PathError("write", up->tmp, writeErr)), false);
  up->h.Update(data);
  up->got += int64_t(data.size());
}

void FileServer::DroppedFrame(std::span<const uint8_t> data) {
  const auto n = frameNumber(data);
  if (!n) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto it = uploads_.find(*n);
  if (it != uploads_.end()) {
    it->second->broken = true;
    return;
  }
  // Its "put" may still wait in the queue, ahead of the dropped frame.
  if (droppedBeforePut_.size() >= kMaxDroppedBeforePut) droppedBeforePut_.erase(droppedBeforePut_.begin());
  droppedBeforePut_.insert(*n);
}

void FileServer::putEnd(const fileMsg& m) {
  std::shared_ptr<upload> up;
  {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(m.N);
    if (it != uploads_.end()) up = it->second;
  }
  if (up == nullptr) return fail(m.N, "unknown transfer");
  if (up->got != up->size) {
    return abortUpload(m.N, fmt::format("file arrived incomplete ({} of {} bytes)", up->got, up->size), false);
  }
  const std::string sum = up->h.Hex();
  std::string expect = lowerASCII(m.SHA256);
  if (expect.empty()) expect = up->want;
  const bool sound = expect.size() == 64 && expect == sum && (up->want.empty() || up->want == sum);
  if (!sound) return abortUpload(m.N, kDamaged, true);
  {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(m.N);
    if (it == uploads_.end()) return;  // closed meanwhile
    uploads_.erase(it);
  }
  const auto& owned = up;
  int closed;
  {
    std::lock_guard io(owned->io);
    closed = ::close(owned->fd);
    owned->fd = -1;
  }
  // A file that could not be saved is a failed transfer, and the CRM hears
  // of it like any other.
  auto failSave = [&](const std::string& text) {
    ::unlink(owned->tmp.c_str());
    fail(m.N, text);
    report(FileEvent{"up", owned->name, owned->final, owned->got, false, text});
  };
  if (closed != 0) return failSave(PathError("close", owned->tmp, errno).Message());
  // The name is checked free, then taken without replacing: a file that
  // appeared in between makes us choose again instead of being overwritten.
  std::string final;
  Error err;
  for (int i = 0; i < kSaveAttempts; i++) {
    final = uniquePath(folderOf(owned->final), owned->name);
    err = moveNoReplace(owned->tmp, final);
    auto* pe = As<pathError>(err);
    if (!err || pe == nullptr || pe->Errno != EEXIST) break;
  }
  if (err) return failSave("could not save: " + errText(err));
  reply(Json{{"t", "put-done"}, {"n", m.N}, {"path", final}});
  report(FileEvent{"up", owned->name, final, owned->size, true, ""});
}

void FileServer::abortUpload(uint32_t n, const std::string& text, bool discard) {
  std::shared_ptr<upload> up;
  {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(n);
    if (it == uploads_.end()) return;
    up = std::move(it->second);
    uploads_.erase(it);
  }
  {
    std::lock_guard io(up->io);
    ::close(up->fd);
    up->fd = -1;
  }
  if (discard || !up->resumes) ::unlink(up->tmp.c_str());
  fail(n, text);
  report(FileEvent{"up", up->name, up->final, up->got, false, text});
}

}  // namespace tendra
