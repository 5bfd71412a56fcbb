// Every decoder of a CRM reply body, fed arbitrary bytes: an error is fine,
// a crash or a sanitizer report is not. What decodes must encode again.
// The body is parsed once and read into each record, as DecodeJSON would do
// for each, so that most inputs (not JSON at all) cost one failed parse.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "crm/records.h"

namespace {

template <typename T>
void roundTrip(const tendra::Json& body) {
  T decoded{};
  try {
    if (!body.is_null()) from_json(body, decoded);
  } catch (const std::exception&) {
    return;
  }
  tendra::Json again = decoded;
  (void)tendra::DumpJSON(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = tendra::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  roundTrip<tendra::RegisterReply>(*parsed);
  roundTrip<tendra::PollReply>(*parsed);
  roundTrip<tendra::RemoteOfferReply>(*parsed);
  roundTrip<tendra::RemoteReply>(*parsed);
  roundTrip<tendra::RemoteEvent>(*parsed);
  roundTrip<tendra::RemoteAnswer>(*parsed);
  roundTrip<tendra::ClientInfo>(*parsed);
  return 0;
}
