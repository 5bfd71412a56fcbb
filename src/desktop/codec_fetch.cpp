/*
 * Wraps an HTTP client as a codec fetch function and fills the encoder fields of a diagnostics
 * record.
 */
#include "desktop/codec_fetch.h"

#include "crm/http.h"
#include "video/encoders.h"

namespace tendra {

FetchFunc CodecFetch() {
  HTTPOptions opts;
  opts.Timeout = OpenH264DownloadTimeout;
  HTTPClient client(opts);
  // The client is captured by value, since the local one ends when CodecFetch returns.
  return [client](const Context& ctx, const std::string& url, size_t maxBody) -> Result<FetchReply> {
    auto res = client.Get(ctx, url, maxBody);
    if (!res.ok()) return res.error();
    // The HTTP status is handed on unjudged, so callers must check it.
    return FetchReply{res->Status, std::move(res->Body)};
  };
}

void DescribeEncoders(Diag& d, EncoderListing listed) {
  d.MFHardware = std::move(listed.Hardware);
  d.MFSoftware = std::move(listed.Software);
  d.OpenH264 = OpenH264Status(CodecSource{}, CodecDir().string());
}

}  // namespace tendra
