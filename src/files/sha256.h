// A running SHA-256 (OpenSSL), copyable into a fresh state by Reset.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tendra {

class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(sha256&&) noexcept;
  sha256& operator=(sha256&&) noexcept;
  void Reset();
  void Update(std::span<const uint8_t> data);
  // 64 lower-case hexadecimal digits of the bytes so far; the state goes on.
  std::string Hex() const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

std::string sha256Hex(std::span<const uint8_t> data);

}  // namespace tendra
