// A small HTTP client on libcurl: POST with headers and a body, one overall
// time-out, certificate and host verification always on, a capped reply body,
// and cancellation through a Context that aborts a request at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/timeutil.h"
#include "crm/client.h"

namespace tendra {

// The overall time one request may take, when HTTPOptions leaves it zero.
inline constexpr Duration DefaultHTTPTimeout = 45s;
// Reply bodies are read up to this many bytes; the rest is never read.
inline constexpr size_t MaxReplyBody = 1 << 20;

// The cause of a request that ran out of its overall time.
extern const Error ErrHTTPTimeout;

struct HTTPResponse {
  int Status = 0;
  std::string Body;  // at most MaxReplyBody bytes (a GET names its own cap)
};

// The standard reason phrase of an HTTP status ("Too Many Requests" for 429),
// or "" for a code without one.
std::string StatusText(int code);

class HTTPClient {
 public:
  explicit HTTPClient(HTTPOptions opts = {});

  // Sends a POST and reads the reply. Transport failures (no connection, TLS,
  // time-out) come back as errors; a cancelled context returns ctx.Err().
  // Safe to call from several threads at once.
  Result<HTTPResponse> Post(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                            std::string_view body) const;

  // Sends a GET with no headers of its own and reads at most maxBody bytes
  // of the reply (a longer body is cut there).
  Result<HTTPResponse> Get(const Context& ctx, const std::string& url, size_t maxBody) const;

 private:
  Result<HTTPResponse> perform(const Context& ctx, std::string_view method, const std::string& url,
                               const std::vector<std::string>& headers, std::string_view body, size_t maxBody) const;

  HTTPOptions opts_;
};

}  // namespace tendra
