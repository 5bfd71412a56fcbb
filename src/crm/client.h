// The CRM client: JSON over HTTPS to Base + "/api/tendra/v1/" + Brand + path.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/timeutil.h"
#include "crm/records.h"
#include "crm/transport.h"

namespace tendra {

// The CRM no longer knows the support code (a 401 reply). Compare with Is.
extern const Error ErrCodeUnknown;

// A registration reply without a valid nine-digit code, a token that a header
// can carry or a positive expiry: "the CRM sent an unusable code".
extern const Error ErrUnusableCode;

// A failure reply: "CRM replied %d: %s".
class StatusError : public ErrorBase {
 public:
  StatusError(int code, std::string message) : Code(code), Msg(std::move(message)) {}
  std::string Message() const override;
  int Code;
  std::string Msg;
};

// The outcome of a registration: the nine-digit code and when it expires.
struct Registration {
  std::string Code;
  Time ExpiresAt;
};

class HTTPClient;

struct HTTPOptions {
  Duration Timeout{};     // overall time per request; zero means 45 s
  std::string CAFile;     // extra trusted roots (tests); empty: the system store only
};

class Client : public Transport {
 public:
  Client(std::string base, std::string brand, std::string version, HTTPOptions http = {});
  ~Client() override;

  const std::string Base;
  const std::string Brand;
  const std::string Version;

  Result<Registration> Register(const Context& ctx, Time now, const ClientInfo& info);
  Result<PollReply> Poll(const Context& ctx, int wait);
  Error Close(const Context& ctx, const std::string& reason);

  Result<RemoteOfferReply> Offer(const Context& ctx, const std::string& id) override;
  Result<RemoteReply> Answer(const Context& ctx, const std::string& id, const RemoteAnswer& answer) override;
  Result<RemoteReply> Event(const Context& ctx, const std::string& id, const RemoteEvent& event) override;

  std::string bearer() const;

 private:
  // POSTs request (no body when null) to the operation's path and returns the
  // reply body of a 2xx reply; 401 and other failures become errors.
  Result<std::string> post(const Context& ctx, const std::string& path, const Json* request);

  std::unique_ptr<HTTPClient> http_;
  mutable std::mutex mu_;
  std::string token_;
};

}  // namespace tendra
