// The "ctl" channel of a connected session, fed arbitrary text messages: input,
// clipboard, monitor, quality and the rest must stay within their limits on
// the way to the desktop, and nothing may crash or trip a sanitizer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/session_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& session = tendra::fuzzing::sessionFor();
  session.deliver(session.ctl(), std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
