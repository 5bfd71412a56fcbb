// A data channel that keeps what the file service sends, for tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "files/files.h"

namespace tendra::test {

// Both send methods record under mu_ and then notify, so a test may read or wait while another
// thread sends. The readers hand out copies, which stay valid after a later send or clear().
class fakeChannel : public Channel {
 public:
  // A test stores the queue length here that BufferedAmount() reports; sending leaves it alone. It
  // is atomic because it is read without mu_.
  std::atomic<uint64_t> buffered{0};
  // Frames' data are kept unless only counted (large transfers).
  bool keepData = true;

  uint64_t BufferedAmount() const override { return buffered.load(); }
  Error Send(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (keepData) {
      // The first 4 bytes are the number that frame() writes, so a 10-byte frame counts as 6. A
      // frame needs at least those 4 bytes, or the unsigned subtraction would wrap.
      frames_.push_back(data.size() - 4);
      data_.insert(data_.end(), data.begin() + 4, data.end());
    }
    bytes_ += data.size() - 4;
    cv_.notify_all();
    return {};
  }
  // The largest text message the peer takes; 0: any.
  size_t maxText = 0;
  Error SendText(const std::string& text) override {
    std::lock_guard lock(mu_);
    // Refused before it is recorded, so texts() holds only what the peer took; a text of exactly
    // maxText bytes still passes.
    if (maxText > 0 && text.size() > maxText) return NewError("send: message too large");
    texts_.push_back(ParseJSON(text).value());
    cv_.notify_all();
    return {};
  }

  // Waits for a text message of type t and returns it.
  Json waitFor(const std::string& t, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    Json found;
    // The scan starts at the oldest text, so a reply that came before the call is found too and
    // the first match wins. After a timeout found is still null.
    cv_.wait_for(lock, limit, [&] {
      for (const auto& m : texts_) {
        if (m.value("t", "") == t) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Json> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<size_t> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::string data() {
    std::lock_guard lock(mu_);
    return std::string(data_.begin(), data_.end());
  }
  int64_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    texts_.clear();
    frames_.clear();
    data_.clear();
    bytes_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> texts_;
  std::vector<size_t> frames_;
  std::vector<uint8_t> data_;
  int64_t bytes_ = 0;
};

class tempDir {
 public:
  tempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tendra-files-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~tempDir() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing when the removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A frame of the binary format: big-endian n, then data.
inline std::vector<uint8_t> frame(uint32_t n, std::string_view data) {
  std::vector<uint8_t> f{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

inline std::string patterned(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    // Unsigned arithmetic wraps, so the same n and seed give the same bytes. Bits 16 to 23 are
    // taken because the low bits of such a generator repeat after few steps.
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

inline std::string hexSHA(std::string_view s) {
  return sha256Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace tendra::test
