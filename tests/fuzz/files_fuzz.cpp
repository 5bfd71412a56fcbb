// The viewer's requests on the "files" channel, fed arbitrary bytes: the
// decoder, the name and path rules, and binary frames for transfers that do
// not exist. Requests that would touch the disk are kept out: a fuzzer must
// not write where its input points.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "files/files.h"

namespace {

class nullChannel : public tendra::Channel {
 public:
  uint64_t BufferedAmount() const override { return 0; }
  tendra::Error Send(std::span<const uint8_t>) override { return {}; }
  tendra::Error SendText(const std::string&) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tendra;
  static FileServer server;
  static bool wired = [] {
    server.Ch = std::make_shared<nullChannel>();
    server.Roots = [] { return std::vector<std::string>{"/"}; };
    return true;
  }();
  (void)wired;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  server.HandleBinary(std::span(data, size));

  auto m = DecodeJSON<fileMsg>(text);
  if (m.ok()) {
    // Only the top-level listing and the requests that end before any file
    // work are dispatched; the rest is checked through the pure rules.
    if ((m->T == "ls" && m->Path.empty()) || m->T == "cancel" || m->T == "put-end") server.HandleText(text);
    for (const auto& p : m->Paths) (void)cleanPath(p);
  }
  auto name = CleanName(text);
  if (name.ok() && (name->find('/') != std::string::npos || name->find('\\') != std::string::npos ||
                    name->empty() || name->size() > kMaxNameBytes)) {
    std::abort();
  }
  const std::string clean = cleanPath(text);
  if (clean.find("//") != std::string::npos || clean.find("/./") != std::string::npos ||
      (isAbs(clean) && clean.find("/../") != std::string::npos) || clean != cleanPath(clean)) {
    std::abort();
  }
  (void)driveName(clean);
  return 0;
}
