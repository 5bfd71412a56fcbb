// The "mv" pointer channel of a connected session, fed arbitrary messages: only
// positions on the captured monitor may reach the desktop.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/session_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& session = tendra::fuzzing::sessionFor();
  session.deliver(session.mv(), std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
