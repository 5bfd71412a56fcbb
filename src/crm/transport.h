// The CRM side of a session. The CRM client implements it.
#pragma once

#include <string>

#include "core/context.h"
#include "core/result.h"
#include "crm/records.h"

namespace tendra {

// Each call returns the reply record even when it also returns an error
// (possibly empty), so callers can read both.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<RemoteReply> Answer(const Context& ctx, const std::string& sessionID, const RemoteAnswer& answer) = 0;
  virtual Result<RemoteReply> Event(const Context& ctx, const std::string& sessionID, const RemoteEvent& event) = 0;
  virtual Result<RemoteOfferReply> Offer(const Context& ctx, const std::string& sessionID) = 0;
};

}  // namespace tendra
