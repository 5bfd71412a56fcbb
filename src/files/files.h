// The file service on the "files" data channel: browsing, resumable verified
// uploads, downloads and zip archives built while they stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/result.h"
#include "files/sha256.h"

namespace tendra {

// 8 GiB per transfer.
inline constexpr int64_t kMaxTransfer = int64_t(8) << 30;
// The largest deflated zip entry that libarchive writes without zip64 (below
// 4 GiB, to leave room for deflate's growth).
inline constexpr int64_t kZipPlainMax = 0xFF000000;
inline constexpr size_t kMaxListing = 5000;
inline constexpr size_t kMaxZipItems = 500;
inline constexpr uint64_t kDefaultHighWater = 1 << 20;
inline constexpr size_t kFrameData = 32768;
inline constexpr size_t kZipWriteBuffer = 4096;
inline constexpr size_t kMaxNameBytes = 200;
inline constexpr size_t kMaxRelParts = 32;
inline constexpr std::chrono::milliseconds kDrainStep{5};
inline constexpr std::chrono::seconds kStalePart{7 * 24 * 3600};
inline constexpr const char* kPartSuffix = ".velto-part";

// The data channel as the file service sees it.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual uint64_t BufferedAmount() const = 0;
  virtual Error Send(std::span<const uint8_t> data) = 0;
  virtual Error SendText(const std::string& text) = 0;
};

struct fileMsg {
  std::string T;
  uint32_t N = 0;
  std::string Path;
  std::vector<std::string> Paths;
  std::string Dir;
  std::string Rel;
  std::string Name;
  int64_t Size = 0;
  std::string Key;
  std::string SHA256;
  int64_t Offset = 0;
};
void from_json(const Json& j, fileMsg& v);

struct fileEntry {
  std::string Name;
  bool Dir = false;
  int64_t Size = 0;
  std::string MTime;
};
void to_json(Json& j, const fileEntry& v);

struct Place {
  std::string Name;
  std::string Path;
  bool operator==(const Place&) const = default;
};
void to_json(Json& j, const Place& v);
void from_json(const Json& j, Place& v);

struct FileEvent {
  std::string Dir;
  std::string Name;
  std::string Path;
  int64_t Size = 0;
  bool OK = false;
  std::string Err;
};

// A file-system failure: the operation, the path and the system's errno.
class pathError : public ErrorBase {
 public:
  pathError(std::string op, std::string path, int errnum);
  std::string Message() const override;
  std::string Op, Path;
  int Errno;
};
Error PathError(std::string op, std::string path, int errnum);

// Validates one file or folder name; returns it trimmed of folder parts and
// surrounding white space.
Result<std::string> CleanName(std::string_view name);
// The viewer's text for a file-system error: the system's message without
// the path, in lower case.
std::string errText(const Error& err);
// Lexical cleaning of a slash-separated path: no duplicate separators, no
// "." elements, ".." resolved; "." when nothing is left.
std::string cleanPath(std::string_view path);
// After cleanPath.
bool isAbs(std::string_view cleaned);
// False, with errno set to EINVAL, when the path holds a NUL byte: the system
// would see it cut short there, so another file than the one named.
bool nulFree(const std::string& path);
// Resolves and creates an upload's target folder.
Result<std::string> targetDir(std::string_view dir, std::string_view rel);
// A name's stem and extension: the extension from its last dot on, searched
// back from the end and never past a slash or backslash ("v1.0\\notes" has none).
std::pair<std::string, std::string> splitExtension(const std::string& name);
// The first free name for a finished upload.
std::string uniquePath(const std::string& folder, const std::string& name);
// Renames from to to unless to exists (then an error with EEXIST): a file
// that appeared after uniquePath chose the name is never replaced.
Error moveNoReplace(const std::string& from, const std::string& to);
// Removes partial uploads older than kStalePart.
void cleanStaleParts(const std::string& folder);
// ASCII lower case; lower case of UTF-8 text (bytes that are not UTF-8 kept
// as they are); folder joined with a name.
std::string lowerASCII(std::string_view s);
std::string lowerText(std::string_view s);
std::string joinPath(const std::string& dir, std::string_view name);
// Why a thread could not be started, in the viewer's words.
std::string threadError(const std::system_error& e);
// The top-level name of an archive item.
std::string driveName(std::string_view path);

// "/" and the mounted volumes the user can read; the XDG user folders.
std::vector<std::string> DefaultRoots();
std::vector<Place> DefaultPlaces();
// The parts of those two that read text, for tests.
std::vector<std::string> mountedRoots(std::string_view mounts, std::string_view user,
                                      const std::function<bool(const std::string&)>& readable);
std::vector<Place> userDirPlaces(std::string_view userDirs, const std::string& home,
                                 const std::function<bool(const std::string&)>& isDir);

// A one-shot stop signal that a waiter can sleep on.
class stopSignal {
 public:
  // Returns whether this call fired it.
  bool fire();
  bool fired() const { return fired_.load(); }
  // Sleeps for d or until fired; returns whether fired.
  bool waitFor(std::chrono::nanoseconds d);

 private:
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

class byteSource;

class FileServer {
 public:
  std::shared_ptr<Channel> Ch;
  std::function<void(const FileEvent&)> Report;
  std::function<std::vector<std::string>()> Roots;
  std::function<std::vector<Place>()> Places;
  uint64_t HighWater = 0;

  FileServer() = default;
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  // Closes the service and waits for its download tasks.
  ~FileServer();

  void HandleText(std::string_view text);
  void HandleBinary(std::span<const uint8_t> data);
  // A data frame that never reached HandleBinary (the channel's queue was
  // full). Nothing more of its upload is written, so the partial file stays
  // the file's unbroken beginning: "put-end" finds it incomplete, and a
  // resume goes on from there instead of saving a file with a hole.
  void DroppedFrame(std::span<const uint8_t> data);
  void Close();
  // Blocks until no download or archive task runs (tests, teardown).
  void Wait();

 private:
  struct upload {
    // Guards fd against Close, which runs on the channel's closing thread.
    std::mutex io;
    int fd = -1;
    std::string tmp;
    std::string final;
    std::string name;
    int64_t size = 0;
    int64_t got = 0;
    std::string want;
    sha256 h;
    bool resumes = false;
    bool broken = false;  // a frame was dropped: no more data is taken (under mu_)
  };

  void reply(const Json& msg);
  void fail(uint32_t n, const std::string& text);
  void report(const FileEvent& ev);
  void list(const fileMsg& m);
  void replyListing(uint32_t n, const std::string& path, const std::vector<fileEntry>& entries);
  void put(const fileMsg& m);
  void putEnd(const fileMsg& m);
  void abortUpload(uint32_t n, const std::string& text, bool discard);
  // Both run on a task of their own, with the stop signal that "cancel" and
  // Close fire: registered before the task starts, so that a "cancel" right
  // behind the request, or during the hashing of a resumed download, counts.
  void get(const fileMsg& m, const std::shared_ptr<stopSignal>& sig);
  void zipFolder(const fileMsg& m, const std::shared_ptr<stopSignal>& sig);
  struct streamResult {
    int64_t sent = 0;
    bool completed = false;
  };
  streamResult stream(uint32_t n, byteSource& src, stopSignal& stop);
  std::shared_ptr<stopSignal> track(uint32_t n);
  void untrack(uint32_t n, const std::shared_ptr<stopSignal>& sig);
  void cancelTransfer(uint32_t n);
  bool isClosed();
  // Runs fn on a thread of its own; the system's reason, in lower case, when
  // no thread can be started.
  std::string startTask(std::function<void()> fn);

  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<upload>> uploads_;
  std::map<uint32_t, std::shared_ptr<stopSignal>> cancel_;
  std::set<uint32_t> droppedBeforePut_;  // transfers whose frame was dropped while their "put" waited
  bool closed_ = false;

  // Download and archive tasks; finished ones are joined when the next starts.
  struct task {
    std::jthread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  std::vector<task> tasks_;
  std::atomic<int> running_{0};
};

}  // namespace tendra
