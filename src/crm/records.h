// The CRM's wire records. Keys are read without regard to letter case; keys
// marked "omitted when empty" are left out when sending.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace tendra {

struct ClientInfo {
  std::string Computer;
  std::string User;
  std::string OS;
  std::string Version;
};

struct RegisterReply {
  std::string Code;
  std::string Token;
  // Starts at 0, which is not the positive expiry that a usable registration needs.
  double ExpiresIn = 0;
};

struct SessionOffer {
  std::string ID;
  std::string Fingerprint;
  std::string Viewer;
};

struct PollReply {
  std::string State;
  double ExpiresIn = 0;
  // Empty when the reply has no session or a null one, which differs from a session whose fields
  // are empty.
  std::optional<SessionOffer> Session;
};

struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

struct RemoteOfferReply {
  // Starts as false, so a reply record that nothing filled does not read as a success.
  bool OK = false;
  bool End = false;
  std::string Reason;
  std::string Offer;
  std::vector<ICEServer> ICEServers;
};

// Each field is left out of the JSON when empty, so one can be sent without the others.
struct RemoteAnswer {
  std::string Answer;
  std::string Consent;
  std::string Failed;
};

struct RemoteReply {
  bool OK = false;
  bool End = false;
  std::string Reason;
};

struct RemoteEvent {
  std::string Type;
  std::string Route;
  std::string Dir;
  std::string Name;
  std::string Path;
  // 64 bits wide, so sizes of 2 GiB and more fit.
  int64_t Size = 0;
  bool OK = false;
  std::string Reason;
  std::string Error;
  Json Diag;  // any JSON value; null when absent
};

// These overloads stand in the records' own namespace so that they are found by argument type. A
// new field needs a line in both functions of its pair.
void to_json(Json& j, const ClientInfo& v);
void from_json(const Json& j, ClientInfo& v);
void to_json(Json& j, const RegisterReply& v);
void from_json(const Json& j, RegisterReply& v);
void to_json(Json& j, const SessionOffer& v);
void from_json(const Json& j, SessionOffer& v);
void to_json(Json& j, const PollReply& v);
void from_json(const Json& j, PollReply& v);
void to_json(Json& j, const ICEServer& v);
void from_json(const Json& j, ICEServer& v);
void to_json(Json& j, const RemoteOfferReply& v);
void from_json(const Json& j, RemoteOfferReply& v);
void to_json(Json& j, const RemoteAnswer& v);
void from_json(const Json& j, RemoteAnswer& v);
void to_json(Json& j, const RemoteReply& v);
void from_json(const Json& j, RemoteReply& v);
void to_json(Json& j, const RemoteEvent& v);
void from_json(const Json& j, RemoteEvent& v);

}  // namespace tendra
