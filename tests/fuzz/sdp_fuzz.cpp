// The viewer's offer text: the checks made on it before answering.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtc/sdp_text.h"
#include "session/sdp.h"

// Beyond not crashing, two results are checked: a fingerprint is empty or exactly 95 characters
// long, and a chosen payload type is not negative. The other two calls only have to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sdp(reinterpret_cast<const char*>(data), size);
  std::string fp = tendra::SDPFingerprint(sdp);
  if (!fp.empty() && fp.size() != 95) __builtin_trap();
  (void)tendra::offerWantsH264(sdp);
  if (auto choice = tendra::chooseH264(sdp); choice && choice->PayloadType < 0) __builtin_trap();
  (void)tendra::adjustAnswer(sdp, tendra::AnswerVideo{1, 102, "velto", "screen"});
  return 0;
}
