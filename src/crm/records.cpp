/*
 * Converts the CRM records to and from JSON, one to_json and from_json pair per record. Writers
 * start from a new object, put the required keys in directly and pass optional ones through
 * PutOmitEmpty. Readers check that the value is an object before they read its keys into the
 * record. A key's spelling has to agree between the two halves of a pair.
 */
#include "crm/records.h"

namespace tendra {

void to_json(Json& j, const ClientInfo& v) {
  j = Json::object();
  j["computer"] = v.Computer;
  j["user"] = v.User;
  j["os"] = v.OS;
  j["version"] = v.Version;
}

void from_json(const Json& j, ClientInfo& v) {
  RequireObject(j, "ClientInfo");
  ReadKey(j, "computer", v.Computer);
  ReadKey(j, "user", v.User);
  ReadKey(j, "os", v.OS);
  ReadKey(j, "version", v.Version);
}

void to_json(Json& j, const RegisterReply& v) {
  j = Json::object();
  j["code"] = v.Code;
  j["token"] = v.Token;
  j["expiresIn"] = v.ExpiresIn;
}

void from_json(const Json& j, RegisterReply& v) {
  RequireObject(j, "RegisterReply");
  ReadKey(j, "code", v.Code);
  ReadKey(j, "token", v.Token);
  ReadKey(j, "expiresIn", v.ExpiresIn);
}

// Only id is written unconditionally; it is the same kind of identifier-first layout on the way
// in.
void to_json(Json& j, const SessionOffer& v) {
  j = Json::object();
  j["id"] = v.ID;
  PutOmitEmpty(j, "fingerprint", v.Fingerprint);
  PutOmitEmpty(j, "viewer", v.Viewer);
}

void from_json(const Json& j, SessionOffer& v) {
  RequireObject(j, "SessionOffer");
  ReadKey(j, "id", v.ID);
  ReadKey(j, "fingerprint", v.Fingerprint);
  ReadKey(j, "viewer", v.Viewer);
}

void to_json(Json& j, const PollReply& v) {
  j = Json::object();
  j["state"] = v.State;
  PutOmitEmpty(j, "expiresIn", v.ExpiresIn);
  // Written only when a session is held, so the key is left out rather than sent as null.
  if (v.Session) j["session"] = *v.Session;
}

void from_json(const Json& j, PollReply& v) {
  RequireObject(j, "PollReply");
  ReadKey(j, "state", v.State);
  ReadKey(j, "expiresIn", v.ExpiresIn);
  // Cleared first so that a record used again does not keep the session of an earlier reply. A
  // missing key and an explicit null both leave it empty.
  v.Session.reset();
  if (const Json* s = FindKey(j, "session"); s != nullptr && !s->is_null()) {
    // Filled as a local first: if reading it throws, v.Session stays empty instead of half filled.
    SessionOffer offer;
    from_json(*s, offer);
    v.Session = std::move(offer);
  }
}

void to_json(Json& j, const ICEServer& v) {
  j = Json::object();
  // Written even when there are no URLs, as an empty array.
  j["urls"] = v.URLs;
  PutOmitEmpty(j, "username", v.Username);
  PutOmitEmpty(j, "credential", v.Credential);
}

void from_json(const Json& j, ICEServer& v) {
  RequireObject(j, "ICEServer");
  ReadKey(j, "urls", v.URLs);
  ReadKey(j, "username", v.Username);
  ReadKey(j, "credential", v.Credential);
}

void to_json(Json& j, const RemoteOfferReply& v) {
  j = Json::object();
  // Written directly, so a refusal carries an explicit false.
  j["ok"] = v.OK;
  PutOmitEmpty(j, "end", v.End);
  PutOmitEmpty(j, "reason", v.Reason);
  PutOmitEmpty(j, "offer", v.Offer);
  PutOmitEmpty(j, "iceServers", v.ICEServers);
}

void from_json(const Json& j, RemoteOfferReply& v) {
  RequireObject(j, "RemoteOfferReply");
  ReadKey(j, "ok", v.OK);
  ReadKey(j, "end", v.End);
  ReadKey(j, "reason", v.Reason);
  ReadKey(j, "offer", v.Offer);
  ReadKey(j, "iceServers", v.ICEServers);
}

void to_json(Json& j, const RemoteAnswer& v) {
  // With all three fields empty this still sends an empty object, not null.
  j = Json::object();
  PutOmitEmpty(j, "answer", v.Answer);
  PutOmitEmpty(j, "consent", v.Consent);
  PutOmitEmpty(j, "failed", v.Failed);
}

void from_json(const Json& j, RemoteAnswer& v) {
  RequireObject(j, "RemoteAnswer");
  ReadKey(j, "answer", v.Answer);
  ReadKey(j, "consent", v.Consent);
  ReadKey(j, "failed", v.Failed);
}

void to_json(Json& j, const RemoteReply& v) {
  j = Json::object();
  j["ok"] = v.OK;
  PutOmitEmpty(j, "end", v.End);
  PutOmitEmpty(j, "reason", v.Reason);
}

void from_json(const Json& j, RemoteReply& v) {
  RequireObject(j, "RemoteReply");
  ReadKey(j, "ok", v.OK);
  ReadKey(j, "end", v.End);
  ReadKey(j, "reason", v.Reason);
}

void to_json(Json& j, const RemoteEvent& v) {
  j = Json::object();
  j["type"] = v.Type;
  PutOmitEmpty(j, "route", v.Route);
  PutOmitEmpty(j, "dir", v.Dir);
  PutOmitEmpty(j, "name", v.Name);
  PutOmitEmpty(j, "path", v.Path);
  PutOmitEmpty(j, "size", v.Size);
  // Unlike in the replies, ok is an optional key here and goes through PutOmitEmpty.
  PutOmitEmpty(j, "ok", v.OK);
  PutOmitEmpty(j, "reason", v.Reason);
  PutOmitEmpty(j, "error", v.Error);
  PutOmitEmpty(j, "diag", v.Diag);
}

void from_json(const Json& j, RemoteEvent& v) {
  RequireObject(j, "RemoteEvent");
  ReadKey(j, "type", v.Type);
  ReadKey(j, "route", v.Route);
  ReadKey(j, "dir", v.Dir);
  ReadKey(j, "name", v.Name);
  ReadKey(j, "path", v.Path);
  ReadKey(j, "size", v.Size);
  ReadKey(j, "ok", v.OK);
  ReadKey(j, "reason", v.Reason);
  ReadKey(j, "error", v.Error);
  // Takes the value whole, whatever its JSON type. Without the key v.Diag keeps what it had, so
  // read into a fresh record.
  if (const Json* d = FindKey(j, "diag"); d != nullptr) v.Diag = *d;
}

}  // namespace tendra
