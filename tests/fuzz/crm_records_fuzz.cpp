// Every decoder of a CRM reply body, fed arbitrary bytes: an error is fine,
// a crash or a sanitizer report is not. What decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crm/records.h"

namespace {

template <typename T>
void roundTrip(std::string_view body) {
  auto decoded = tendra::DecodeJSON<T>(body);
  if (decoded.ok()) {
    tendra::Json again = *decoded;
    (void)tendra::DumpJSON(again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  roundTrip<tendra::RegisterReply>(body);
  roundTrip<tendra::PollReply>(body);
  roundTrip<tendra::RemoteOfferReply>(body);
  roundTrip<tendra::RemoteReply>(body);
  roundTrip<tendra::RemoteEvent>(body);
  roundTrip<tendra::RemoteAnswer>(body);
  roundTrip<tendra::ClientInfo>(body);
  return 0;
}
