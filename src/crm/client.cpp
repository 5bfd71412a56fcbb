/*
 * Talks to the CRM over HTTP: registers for a support code, polls, and exchanges offers, answers
 * and events for a session. The requests go through post, which adds headers, sends, and turns
 * status codes into errors; the callers then decode the body it returns. Register obtains the
 * bearer token that later requests carry, so it comes first. That token is shared state behind
 * mu_, which is held just to copy or change it, not during a request.
 */
#include "crm/client.h"

#include "records/text.h"
#include "crm/http.h"

namespace tendra {

// post returns this very object on a 401, so callers can recognise it with Is, which compares
// identity and not text.
const Error ErrCodeUnknown = NewError("the CRM does not know this support code any more");
const Error ErrUnusableCode = NewError("the CRM sent an unusable code");

std::string StatusError::Message() const { return fmt::format("CRM replied {}: {}", Code, Msg); }

namespace {

constexpr const char* apiPrefix = "/api/tendra/v1/";

// The body of a failure reply.
struct errorReply {
  std::string Error;
};

void from_json(const Json& j, errorReply& v) {
  RequireObject(j, "error reply");
  ReadKey(j, "error", v.Error);
}

// A body of JSON null decodes without error into a default T, so callers must check the fields
// they depend on.
template <typename T>
Result<T> decodeReply(const std::string& body) {
  auto reply = DecodeJSON<T>(body);
  if (!reply.ok()) return Wrap("unreadable reply from the CRM", reply.error());
  return reply;
}

// Header values must not carry control characters (other than tab): a CR or
// LF from the CRM's token would otherwise add headers of its own.
bool validHeaderValue(std::string_view v) {
  // Taken as unsigned, bytes from 0x80 up stay above 0x20 and pass; as negative chars they would
  // count as controls.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Session ids come from the CRM; they are percent-encoded so that one can
// never reach another path ("..", "/", "?").
std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The dot is left out on purpose, since ".." would otherwise pass unchanged. "a.b/c" becomes
    // "a%2Eb%2Fc".
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string sessionPath(const std::string& id, const char* op) {
  return "/session/" + escapePathSegment(id) + "/" + op;
}

}  // namespace

Client::Client(std::string base, std::string brand, std::string version, HTTPOptions http)
    : Base(std::move(base)),
      Brand(std::move(brand)),
      Version(std::move(version)),
      http_(std::make_unique<HTTPClient>(std::move(http))) {}

// Defined here because unique_ptr needs the complete HTTPClient type to delete it.
Client::~Client() = default;

std::string Client::bearer() const {
  std::lock_guard lock(mu_);
  return token_;
}

// Returns the raw body of a 2xx reply, or an error. A null request sends an empty body. The path
// must begin with a slash, as it is appended directly to the brand.
Result<std::string> Client::post(const Context& ctx, const std::string& path, const Json* request) {
  std::string body = request != nullptr ? DumpJSON(*request) : std::string();

  // One copy serves the whole request, so a Register on another thread cannot change the token
  // between the check and the header.
  std::string token = bearer();
  std::vector<std::string> headers = {
      fmt::format("User-Agent: Tendra/{} ({})", Version, Brand),
      "Accept: application/json",
      "Content-Type: application/json",
  };
  for (const auto& h : headers) {
    if (!validHeaderValue(h)) return NewError("invalid header value in the CRM request");
  }
  // Without a token, as during Register, the Authorization header is left out altogether.
  if (!token.empty()) {
    if (!validHeaderValue(token)) return NewError("invalid header value in the CRM request");
    headers.push_back("Authorization: Bearer " + token);
  }

  auto res = http_->Post(ctx, Base + apiPrefix + Brand + path, headers, body);
  if (!res.ok()) return res.error();

  int status = res->Status;
  // Tested before the general range, which would turn it into a StatusError.
  if (status == 401) return ErrCodeUnknown;
  if (status < 200 || status > 299) {
    std::string message;
    // A failure body need not be JSON, so a decoding error is dropped here and the standard text
    // for the status stands in.
    if (auto er = DecodeJSON<errorReply>(res->Body); er.ok()) message = er->Error;
    if (message.empty()) message = StatusText(status);
    return MakeError<StatusError>(status, std::move(message));
  }
  return std::move(res->Body);
}

// The old token is cleared before the request, so registration goes out without it. If any later
// step fails, the client stays without a token.
Result<Registration> Client::Register(const Context& ctx, Time now, const ClientInfo& info) {
  {
    std::lock_guard lock(mu_);
    token_.clear();
  }
  Json request = info;
  auto body = post(ctx, "/register", &request);
  if (!body.ok()) return body.error();
  auto reply = decodeReply<RegisterReply>(*body);
  if (!reply.ok()) return reply.error();

  // The code, token and lifetime must all be usable before the token is stored; an absent field is
  // left at its default and ends up refused here.
  auto [code, valid] = NormalizeCode(reply->Code);
  // A token that no header can carry would fail every later request here,
  // behind a code that can never lead to a session.
  if (!valid || reply->Token.empty() || !validHeaderValue(reply->Token) || !(reply->ExpiresIn > 0)) {
    return ErrUnusableCode;
  }
  {
    std::lock_guard lock(mu_);
    token_ = reply->Token;
  }
  // The expiry counts from the caller's now, and a huge lifetime stops at the clock's end instead
  // of wrapping into the past.
  return Registration{code, AddSaturating(now, SecondsToDuration(reply->ExpiresIn))};
}

Result<PollReply> Client::Poll(const Context& ctx, int wait) {
  auto body = post(ctx, fmt::format("/poll?wait={}", wait), nullptr);
  if (!body.ok()) return body.error();
  return decodeReply<PollReply>(*body);
}

Error Client::Close(const Context& ctx, const std::string& reason) {
  // Without a token there is no registration to close, so this succeeds without sending anything.
  if (bearer().empty()) return {};
  Json request = {{"reason", reason}};
  return post(ctx, "/close", &request).error();
}

Result<RemoteOfferReply> Client::Offer(const Context& ctx, const std::string& id) {
  auto body = post(ctx, sessionPath(id, "offer"), nullptr);
  // Failures carry an empty reply next to the error, so reading value() does not abort the
  // program. Answer and Event do the same, while Poll returns the error alone.
  if (!body.ok()) return {RemoteOfferReply{}, body.error()};
  auto reply = decodeReply<RemoteOfferReply>(*body);
  if (!reply.ok()) return {RemoteOfferReply{}, reply.error()};
  return reply;
}

Result<RemoteReply> Client::Answer(const Context& ctx, const std::string& id, const RemoteAnswer& answer) {
  Json request = answer;
  // The id enters the path through sessionPath, which encodes it.
  auto body = post(ctx, sessionPath(id, "answer"), &request);
  if (!body.ok()) return {RemoteReply{}, body.error()};
  auto reply = decodeReply<RemoteReply>(*body);
  if (!reply.ok()) return {RemoteReply{}, reply.error()};
  return reply;
}

Result<RemoteReply> Client::Event(const Context& ctx, const std::string& id, const RemoteEvent& event) {
  Json request = event;
  auto body = post(ctx, sessionPath(id, "event"), &request);
  if (!body.ok()) return {RemoteReply{}, body.error()};
  // A 2xx status is not enough: a body that cannot be decoded makes the call fail, even though the
  // CRM has answered the event.
  auto reply = decodeReply<RemoteReply>(*body);
  if (!reply.ok()) return {RemoteReply{}, reply.error()};
  return reply;
}

}  // namespace tendra
