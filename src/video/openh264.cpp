// OpenH264: the table of binaries, the download and its checks, the status
// line, and loading the library.
#include "video/openh264.h"

#include <bzlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tendra {

namespace {

// SHA-256 in lower-case hex, fed piece by piece.
class sha256 {
 public:
  sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~sha256() { EVP_MD_CTX_free(ctx_); }
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  void Add(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finishes the digest, so it is called once, after the last Add. Two digits per byte keep
  // leading zeros: 0x0a becomes "0a", and 32 bytes give 64 characters to compare with the table.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string out;
    out.reserve(2 * n);
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string bytesSHA256(std::string_view b) {
  sha256 h;
  h.Add(b.data(), b.size());
  return h.Hex();
}

bool switchedOff() {
  const char* v = std::getenv(kNoOpenH264Env);
  return v != nullptr && std::string_view(v) == "1";
}

const codecTable& tableOf(const CodecSource& src) { return src.Table ? *src.Table : DefaultCodecTable(); }
std::string keyOf(const CodecSource& src) { return src.Key.empty() ? BuildKey() : src.Key; }

// The result points into the table itself, so src and its table must outlive its use. Null means
// the table has no row for this platform.
const codecBinary* rowOf(const CodecSource& src) {
  const auto& t = tableOf(src);
  auto it = t.find(keyOf(src));
  return it == t.end() ? nullptr : &it->second;
}

// Unpacks a bzip2 stream, reading at most limit bytes of output; anything
// beyond is left unread (and then fails the digest check).
Result<std::string> bunzip(std::string_view in, size_t limit) {
  bz_stream s{};
  if (int rc = BZ2_bzDecompressInit(&s, 0, 0); rc != BZ_OK) return Errorf("bzip2 error {}", rc);
  std::string out;
  s.next_in = const_cast<char*>(in.data());
  s.avail_in = static_cast<unsigned>(in.size());
  constexpr size_t step = 1 << 20;
  int rc = BZ_OK;
  while (rc != BZ_STREAM_END && out.size() < limit) {
    size_t at = out.size();
    // With a limit of 2.5 MiB, full passes offer 1, 1 and then 0.5 MiB, so the output cannot pass
    // the limit.
    size_t room = std::min(step, limit - at);
    out.resize(at + room);
    // Set anew on each pass, since the resize may have moved the string's storage.
    s.next_out = out.data() + at;
    s.avail_out = static_cast<unsigned>(room);
    rc = BZ2_bzDecompress(&s);
    // Cuts off the part bzip2 did not fill, so that out.size() is the true output length and the
    // next pass continues there.
    out.resize(at + room - s.avail_out);
    if (rc != BZ_OK && rc != BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&s);
      return rc == BZ_DATA_ERROR || rc == BZ_DATA_ERROR_MAGIC ? NewError("not bzip2 data or corrupt")
                                                              : Errorf("bzip2 error {}", rc);
    }
    // All input is used and there was room to write more, yet the stream has not ended: it is
    // truncated, and without this check the loop would spin. A full output buffer is no such sign,
    // as bzip2 may still hold data for the next pass.
    if (rc == BZ_OK && s.avail_in == 0 && s.avail_out > 0) {
      BZ2_bzDecompressEnd(&s);
      return NewError("unexpected end of bzip2 data");
    }
  }
  BZ2_bzDecompressEnd(&s);
  return out;
}

// Reads errno, so call it before close, unlink or anything else that may overwrite the value.
Error errnoError(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// Creates dir and its missing parents, each readable by the owner only;
// folders that exist are left as they are.
Error makeDirs(const std::string& dir) {
  std::filesystem::path at;
  for (const auto& part : std::filesystem::path(dir)) {
    at /= part;
    // For "/a/b" this tries "/", "/a" and "/a/b" in turn.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("create", at.string());
  }
  return {};
}

// Writes data to path + ".tmp" and renames it over path, so the library is
// never seen half-written under its own name.
Error writeByRename(const std::string& path, std::string_view data) {
  // Beside the target on purpose: rename replaces a file in one step only within the same file
  // system.
  const std::string tmp = path + ".tmp";
  // O_TRUNC clears whatever an interrupted earlier write left under this name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("create", tmp);
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than it is offered, so the loop goes on from done until all are
    // out.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = errnoError("write", tmp);
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that was delayed until now, so it is checked before the file
  // gets its final name.
  if (::close(fd) != 0) return errnoError("write", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = errnoError("rename", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

}  // namespace

// Keys are spelled the way BuildKey spells them. A platform without a row is refused by
// FetchOpenH264 before any download.
const codecTable& DefaultCodecTable() {
  // No digests of the published 32-bit Windows file are known, so it has no
  // row: a guessed digest would only ever refuse the file.
  static const codecTable table{
      {"windows/amd64",
       {"/openh264-2.7.0-win64.dll.bz2", "openh264-2.7.0-win64.dll",
        "7073fda55e904ac515f787d9728c4bcf9965ec7c91c9f84eae3f260ef9b9b37c",
        "0ef5e7f3b38753b15c13afa0418d4d7805fa228e6adfd3e425bbf758cff1c288"}},
      {"linux/amd64",
       {"/libopenh264-2.7.0-linux64.8.so.bz2", "libopenh264-2.7.0-linux64.8.so",
        "44ad0dd2c5af2bac84d26f89f2eb4e268708b8739323d15d33837f7221ce4980",
        "1522f873a482923c5ec018a4415e1866898197528828c50f90fd300c94620df3"}},
  };
  return table;
}

// Settled when compiling, so it names the build and not the machine: a 32-bit build on a 64-bit
// system still says "386", which is the kind of library its process can load.
std::string BuildKey() {
#if defined(_WIN32)
  const char* os = "windows";
#elif defined(__APPLE__)
  const char* os = "darwin";
#else
  const char* os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  const char* cpu = "amd64";
#elif defined(__i386__) || defined(_M_IX86)
  const char* cpu = "386";
#elif defined(__aarch64__)
  const char* cpu = "arm64";
#else
  const char* cpu = "unknown";
#endif
  return fmt::format("{}/{}", os, cpu);
}

// An empty result means the file could not be read. It equals no real digest, so a comparison with
// a pinned one simply fails.
std::string fileSHA256(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  sha256 h;
  char buf[1 << 16];
  while (f) {
    f.read(buf, sizeof buf);
    // The last read usually falls short and sets the failure state, yet its bytes count: a
    // 70000-byte file comes as 65536 and then 4464.
    if (f.gcount() > 0) h.Add(buf, static_cast<size_t>(f.gcount()));
  }
  if (f.bad()) return "";
  return h.Hex();
}

Result<std::string> FetchOpenH264(const Context& ctx, const CodecSource& src, const std::string& dir) {
  // Tested before the disk is looked at, so the switch also rules out a library that is already
  // there.
  if (switchedOff()) return NewError("openh264 download turned off on this computer");
  const codecBinary* row = rowOf(src);
  if (row == nullptr) {
    std::string key = keyOf(src);
    auto slash = key.find('/');
    return Errorf("no openh264 build for {}/{}", key.substr(0, slash),
                  slash == std::string::npos ? std::string() : key.substr(slash + 1));
  }
  if (dir.empty()) return NewError("no codec folder");

  const std::string path = (std::filesystem::path(dir) / row->File).string();
  // The stored file is hashed on each call. A missing or altered one falls through to the download
  // and is replaced.
  if (fileSHA256(path) == row->SHA256) return path;

  // Made before the download, so that an unusable folder fails without any network traffic.
  if (Error err = makeDirs(dir)) return err;

  const std::string url = (src.Base.empty() ? std::string(OpenH264Host) : src.Base) + row->URL;
  // Checked this late so that a source without Fetch still works when the stored library matches.
  if (!src.Fetch) return Wrap("download openh264 from Cisco", NewError("no HTTP client"));
  auto [dctx, cancel] = WithTimeout(ctx, OpenH264DownloadTimeout);
  CancelGuard guard(cancel);
  auto reply = src.Fetch(dctx, url, MaxOpenH264Download);
  if (!reply.ok()) return Wrap("download openh264 from Cisco", reply.error());
  if (reply->Status != 200) return Errorf("download openh264 from Cisco: HTTP {}", reply->Status);

  // Holds even if Fetch returns more than it was asked for; a body cut here then fails the digest
  // check. The view points into reply, which has to stay alive through bunzip.
  const std::string_view body = std::string_view(reply->Body).substr(0, MaxOpenH264Download);
  // The archive is checked before unpacking, so bunzip sees just the pinned bytes. The second
  // digest, further down, covers what is written to disk and is the one later calls compare.
  if (bytesSHA256(body) != row->SHA256BZ2) {
    return NewError("openh264 download does not match the pinned hash; not used");
  }
  auto lib = bunzip(body, MaxOpenH264Library);
  if (!lib.ok()) return Wrap("unpack openh264", lib.error());
  if (bytesSHA256(*lib) != row->SHA256) {
    return NewError("unpacked openh264 does not match the pinned hash; not used");
  }
  if (Error err = writeByRename(path, *lib)) return err;
  return path;
}

// Goes by the file on disk and downloads nothing; it does not tell whether this process has loaded
// the library.
std::string OpenH264Status(const CodecSource& src, const std::string& dir) {
  if (switchedOff()) return fmt::format("turned off on this computer ({}=1)", kNoOpenH264Env);
  const codecBinary* row = rowOf(src);
  if (row == nullptr || dir.empty()) return "not available for this platform";
  std::string sum = fileSHA256((std::filesystem::path(dir) / row->File).string());
  if (sum.empty()) return "not downloaded yet (fetched from Cisco on first use)";
  if (sum == row->SHA256) return "ready: " + row->File;
  return "present but does not match the pinned hash (will be re-fetched)";
}

// Checks no digest itself: Load hands it the path that FetchOpenH264 has just verified. The caller
// gets a library with both entry points set, or an error.
Result<std::shared_ptr<const h264lib>> openH264Library(const std::string& path) {
  // RTLD_LOCAL: its symbols stay out of the way of any other H.264 code in
  // the process. The handle is never closed.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    return Wrap("load openh264", NewError(why != nullptr ? why : path));
  }
  auto lib = std::make_shared<h264lib>();
  for (auto [name, slot] : {std::pair{"WelsCreateSVCEncoder", &lib->create},
                            std::pair{"WelsDestroySVCEncoder", &lib->destroy}}) {
    // Clears any older error, so that the message read after a failed dlsym belongs to this
    // symbol.
    dlerror();
    *slot = dlsym(h, name);
    if (*slot == nullptr) {
      const char* why = dlerror();
      return NewError(why != nullptr ? why : fmt::format("{}: undefined symbol: {}", path, name));
    }
  }
  return std::shared_ptr<const h264lib>(std::move(lib));
}

Result<std::shared_ptr<const h264lib>> openH264Loader::Load(const Context& ctx, const CodecSource& src,
                                                            const std::string& dir) {
  // The first call settles the outcome for this loader, errors included: later calls get the same
  // result whatever ctx, src and dir they bring. Calls arriving meanwhile wait here until it is
  // done.
  std::call_once(once_, [&] {
    auto path = FetchOpenH264(ctx, src, dir);
    if (!path.ok()) {
      err_ = path.error();
      return;
    }
    auto lib = openH264Library(*path);
    if (!lib.ok()) {
      err_ = lib.error();
      return;
    }
    lib_ = *lib;
  });
  // No lock is needed to read these: call_once returns after the first run has finished writing
  // them, and nothing here changes them later.
  if (err_) return err_;
  return lib_;
}

openH264Loader& openH264Loader::Process() {
  // Built on first use, once even when threads race for it, so callers of loadOpenH264 share one
  // download and one library handle.
  static openH264Loader loader;
  return loader;
}

Result<std::shared_ptr<const h264lib>> loadOpenH264(const Context& ctx, const CodecSource& src,
                                                    const std::string& dir) {
  return openH264Loader::Process().Load(ctx, src, dir);
}

}  // namespace tendra
