// Cisco's OpenH264 encoder: the published binary of a fixed release, fetched
// on first use, checked against two pinned SHA-256 digests, kept in the codec
// folder, loaded at run time and driven through its function table.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "video/encoder.h"

namespace tendra {

// The environment switch that turns the download and the encoder off ("1" only).
inline constexpr const char* kNoOpenH264Env = "VELTO_REMOTE_NO_OPENH264";
// Cisco's binary download host; the table's URLs are paths on it.
inline constexpr char OpenH264Host[] = "https://ciscobinary.openh264.org";
// The whole download (request and body) may take this long.
inline constexpr std::chrono::seconds OpenH264DownloadTimeout{60};
// At most this much of the compressed download is read ...
inline constexpr size_t MaxOpenH264Download = 8u << 20;
// ... and at most this much is unpacked from it.
inline constexpr size_t MaxOpenH264Library = 16u << 20;

// What a plain GET brought back.
struct FetchReply {
  int Status = 0;
  std::string Body;
};

// Sends a GET for url with no headers of its own and reads at most maxBody
// bytes of the body (a longer one is cut there). A request that failed or
// got no answer is an error; any status is a reply. The HTTP client lives in
// a module above this one, which hands it in.
using FetchFunc = std::function<Result<FetchReply>(const Context& ctx, const std::string& url, size_t maxBody)>;

// One downloadable build: the URL path on the host, the file name in the
// codec folder, and the SHA-256 of the download and of the unpacked library
// (64 lower-case hex digits each).
struct codecBinary {
  std::string URL;
  std::string File;
  std::string SHA256BZ2;
  std::string SHA256;
};

// Rows keyed "system/processor".
using codecTable = std::map<std::string, codecBinary>;

// The published 2.7.0 binaries whose digests are known.
const codecTable& DefaultCodecTable();

// The key of the running build, such as "linux/amd64".
std::string BuildKey();

// Where the library comes from. Empty fields mean the product's choices;
// tests name their own host and table.
struct CodecSource {
  FetchFunc Fetch;                // none: every download fails
  std::string Base;               // empty: OpenH264Host
  std::optional<codecTable> Table;  // none: DefaultCodecTable()
  std::string Key;                // empty: BuildKey()
};

// Makes sure a verified copy of the library is in dir and returns its path;
// downloads, checks and unpacks it when needed.
Result<std::string> FetchOpenH264(const Context& ctx, const CodecSource& src, const std::string& dir);

// SHA-256 of a file's content in lower-case hex, or "" when it cannot be read.
std::string fileSHA256(const std::string& path);

// One line for the diagnostics report.
std::string OpenH264Status(const CodecSource& src, const std::string& dir);

// A loaded library: its two exports. Never unloaded.
struct h264lib {
  void* create = nullptr;   // WelsCreateSVCEncoder
  void* destroy = nullptr;  // WelsDestroySVCEncoder
};

// Loads the library at path and finds its two exports.
Result<std::shared_ptr<const h264lib>> openH264Library(const std::string& path);

// Fetches and loads the library once; every call returns the result of the
// first, a failure included. The process has one (openH264Loader::Process);
// tests make their own.
class openH264Loader {
 public:
  Result<std::shared_ptr<const h264lib>> Load(const Context& ctx, const CodecSource& src, const std::string& dir);
  static openH264Loader& Process();

 private:
  std::once_flag once_;
  std::shared_ptr<const h264lib> lib_;
  Error err_;
};

// openH264Loader::Process().Load.
Result<std::shared_ptr<const h264lib>> loadOpenH264(const Context& ctx, const CodecSource& src,
                                                    const std::string& dir);

// Opens an encoder on a loaded library. Its Name() is "h264 openh264 (software, Cisco)".
Result<std::unique_ptr<VideoEncoder>> newOpenH264(std::shared_ptr<const h264lib> lib, const VideoConfig& c);

}  // namespace tendra
