/*
 * Fixes the JSON form of the records exchanged with the CRM, in both directions. Encoding turns
 * each record into a Json value and compares the printed text byte for byte, which shows the keys
 * that are left out when empty. Decoding checks that key case and unknown keys do not matter,
 * while wrong types, trailing data and cut-off bodies are errors. The last test runs every listed
 * decoder over every prefix of a set of valid bodies.
 */
#include "crm/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace tendra {
namespace {

struct encodeCase {
  const char* name;
  // Records of different types are converted to Json as the table is built, so one table can hold
  // them all.
  Json value;
  const char* want;
};

TEST(Records, EncodeOmitsEmptyKeysAsTheWireExpects) {
  RemoteEvent full;
  full.Type = "file";
  full.Route = "relay";
  full.Dir = "down";
  full.Name = "a.txt";
  full.Path = "/home/u/a.txt";
  // Larger than 32 bits can hold, so a narrower field or cast on the way to the text would show.
  full.Size = 5000000000;
  full.OK = true;
  full.Reason = "r";
  full.Error = "e";
  // Free-form JSON: the record passes it through and does not know its keys.
  full.Diag = Json{{"fps", 30}};

  RemoteEvent zeroDiag{.Type = "ended"};
  zeroDiag.Diag = 0;  // a value, not absent
  // An empty object is present too; only a null Diag, the default, leaves the key out.
  RemoteEvent emptyDiag{.Type = "ended"};
  emptyDiag.Diag = Json::object();

  // Whether an empty field is sent depends on the record: ClientInfo always sends its four keys
  // and RemoteEvent its type, while an empty RemoteAnswer is just {}. A number follows the same
  // rule, so the poll with a session and an ExpiresIn of 0 prints no expiresIn.
  const encodeCase cases[] = {
      {"client info sends all four keys even when empty", ClientInfo{},
       R"({"computer":"","os":"","user":"","version":""})"},
      {"client info", ClientInfo{"pc", "ann", "Debian", "1.0.0"},
       R"({"computer":"pc","os":"Debian","user":"ann","version":"1.0.0"})"},
      {"beat event is the type alone", RemoteEvent{.Type = "beat"}, R"({"type":"beat"})"},
      {"event type is sent even when empty", RemoteEvent{}, R"({"type":""})"},
      {"full event", full,
       R"({"diag":{"fps":30},"dir":"down","error":"e","name":"a.txt","ok":true,"path":"/home/u/a.txt","reason":"r","route":"relay","size":5000000000,"type":"file"})"},
      {"diag zero is a value", zeroDiag, R"({"diag":0,"type":"ended"})"},
      {"diag empty object is a value", emptyDiag, R"({"diag":{},"type":"ended"})"},
      {"answer with only failed", RemoteAnswer{.Failed = "viewer fingerprint mismatch"},
       R"({"failed":"viewer fingerprint mismatch"})"},
      {"empty answer", RemoteAnswer{}, "{}"},
      {"answer and consent", RemoteAnswer{.Answer = "v=0", .Consent = "allowed"},
       R"({"answer":"v=0","consent":"allowed"})"},
      {"stun server", ICEServer{.URLs = {"stun:stun.example.com:3478"}}, R"({"urls":["stun:stun.example.com:3478"]})"},
      {"turn server", ICEServer{{"turn:t.example.com"}, "u", "p"},
       R"({"credential":"p","urls":["turn:t.example.com"],"username":"u"})"},
      {"reply", RemoteReply{.OK = true}, R"({"ok":true})"},
      {"end reply", RemoteReply{true, true, "technician"}, R"({"end":true,"ok":true,"reason":"technician"})"},
      {"poll without session", PollReply{.State = "waiting", .ExpiresIn = 12.5},
       R"({"expiresIn":12.5,"state":"waiting"})"},
      {"poll with session", PollReply{"connect", 0, SessionOffer{"s1", "AB:CD", "Bob"}},
       R"({"session":{"fingerprint":"AB:CD","id":"s1","viewer":"Bob"},"state":"connect"})"},
  };
  // Keys print in alphabetical order, whatever order the record's fields have, so the expected
  // texts are sorted too. Comparing text instead of parsed values also catches a changed number
  // format.
  for (const auto& c : cases) EXPECT_EQ(DumpJSON(c.value), c.want) << c.name;
}

TEST(Records, PollReplyReadsKeysInAnyCaseAndSessionWhenPresent) {
  // The keys differ in case at both levels, and an unknown one sits in each object, so the
  // session's own decoder is covered along with the outer one.
  auto r = DecodeJSON<PollReply>(
      R"({"STATE":"connect","ExpiresIn":42.25,"Session":{"ID":"s1","Fingerprint":"AB","VIEWER":"Ann","x":[1]},"more":{}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->State, "connect");
  // 42.25 has an exact binary form, so comparing with == is sound here.
  EXPECT_EQ(r->ExpiresIn, 42.25);
  ASSERT_TRUE(r->Session.has_value());
  EXPECT_EQ(r->Session->ID, "s1");
  EXPECT_EQ(r->Session->Fingerprint, "AB");
  EXPECT_EQ(r->Session->Viewer, "Ann");

  // A missing session and a null one mean the same: none.
  for (const char* body : {R"({"state":"waiting"})", R"({"state":"waiting","session":null})"}) {
    auto w = DecodeJSON<PollReply>(body);
    ASSERT_TRUE(w.ok()) << body;
    EXPECT_FALSE(w->Session.has_value()) << body;
    EXPECT_EQ(w->ExpiresIn, 0) << body;
  }
  auto empty = DecodeJSON<PollReply>(R"({"state":"connect","session":{}})");
  ASSERT_TRUE(empty.ok());
  // Presence of the object decides, not its content, so code that uses a session must cope with an
  // empty ID.
  ASSERT_TRUE(empty->Session.has_value()) << "an empty object is a session with an empty id";
  EXPECT_EQ(empty->Session->ID, "");
}

TEST(Records, RepliesReadEveryField) {
  auto reg = DecodeJSON<RegisterReply>(R"({"code":"123-456 789","token":"t0k","expiresIn":599.5})");
  ASSERT_TRUE(reg.ok());
  // Decoding keeps the code as it was sent, hyphen and space included. Tidying it up is left to
  // the client's Register.
  EXPECT_EQ(reg->Code, "123-456 789");
  EXPECT_EQ(reg->Token, "t0k");
  EXPECT_EQ(reg->ExpiresIn, 599.5);

  // The first server has no username or credential and the second spells its key "URLs", so
  // optional fields and key case are tested inside a list as well.
  auto offer = DecodeJSON<RemoteOfferReply>(
      R"({"ok":true,"end":false,"offer":"v=0\r\n","iceServers":[{"urls":["stun:a"]},{"URLs":["turn:b","turns:c"],"username":"u","credential":"p"}]})");
  ASSERT_TRUE(offer.ok()) << offer.error().Message();
  EXPECT_TRUE(offer->OK);
  EXPECT_EQ(offer->Offer, "v=0\r\n");
  ASSERT_EQ(offer->ICEServers.size(), 2u);
  EXPECT_EQ(offer->ICEServers[1].URLs, (std::vector<std::string>{"turn:b", "turns:c"}));
  EXPECT_EQ(offer->ICEServers[1].Username, "u");
  EXPECT_EQ(offer->ICEServers[1].Credential, "p");

  auto ended = DecodeJSON<RemoteReply>(R"({"ok":true,"end":true,"reason":"crm"})");
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->End);
  EXPECT_EQ(ended->Reason, "crm");

  auto ev = DecodeJSON<RemoteEvent>(R"({"type":"ended","size":12,"diag":{"a":[1,2]}})");
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->Size, 12);
  EXPECT_EQ(ev->Diag, (Json{{"a", {1, 2}}}));
  auto noDiag = DecodeJSON<RemoteEvent>(R"({"type":"beat"})");
  ASSERT_TRUE(noDiag.ok());
  // An absent diag reads as null, which is the value that encoding leaves out, so the absence
  // survives a round trip.
  EXPECT_TRUE(noDiag->Diag.is_null());
}

TEST(Records, WrongTypesAreErrors) {
  struct badCase {
    const char* name;
    // Holds the whole decoding call, because each row needs its own record type; true means that
    // the body was refused.
    std::function<bool()> fails;
  };
  // No conversion is attempted: "600" is not taken for a number, nor "yes" for a boolean, nor a
  // single text for a list of one. The last row has a complete object in front, yet the extra x
  // spoils it.
  const badCase cases[] = {
      {"state is a number", [] { return !DecodeJSON<PollReply>(R"({"state":5})").ok(); }},
      {"session is a text", [] { return !DecodeJSON<PollReply>(R"({"state":"connect","session":"s1"})").ok(); }},
      {"expiry is a text", [] { return !DecodeJSON<RegisterReply>(R"({"expiresIn":"600"})").ok(); }},
      {"reply is a list", [] { return !DecodeJSON<RegisterReply>(R"([{"code":"1"}])").ok(); }},
      {"ice servers is an object", [] { return !DecodeJSON<RemoteOfferReply>(R"({"iceServers":{"urls":[]}})").ok(); }},
      {"urls is a text", [] { return !DecodeJSON<RemoteOfferReply>(R"({"iceServers":[{"urls":"stun:a"}]})").ok(); }},
      {"ok is a text", [] { return !DecodeJSON<RemoteReply>(R"({"ok":"yes"})").ok(); }},
      {"trailing data", [] { return !DecodeJSON<RemoteReply>(R"({"ok":true} x)").ok(); }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.fails()) << c.name;
}

// Every decoder of a CRM reply, as a function from body to "decoded".
const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>>& decoders() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for every caller.
  static const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> all = {
      {"RegisterReply", [](const std::string& b) { return DecodeJSON<RegisterReply>(b).ok(); }},
      {"PollReply", [](const std::string& b) { return DecodeJSON<PollReply>(b).ok(); }},
      {"RemoteOfferReply", [](const std::string& b) { return DecodeJSON<RemoteOfferReply>(b).ok(); }},
      {"RemoteReply", [](const std::string& b) { return DecodeJSON<RemoteReply>(b).ok(); }},
      {"RemoteEvent", [](const std::string& b) { return DecodeJSON<RemoteEvent>(b).ok(); }},
      {"RemoteAnswer", [](const std::string& b) { return DecodeJSON<RemoteAnswer>(b).ok(); }},
      {"ClientInfo", [](const std::string& b) { return DecodeJSON<ClientInfo>(b).ok(); }},
  };
  return all;
}

// Each body is a single object, which the cut-off test relies on: its closing brace is the last
// byte, so no shorter piece is complete JSON. Nested lists, escapes and a negative number give the
// cuts many different places to fall.
const char* const validBodies[] = {
    R"({"code":"123 456 789","token":"abc","expiresIn":600})",
    R"({"state":"connect","expiresIn":10,"session":{"id":"s","fingerprint":"AB:CD","viewer":"V"}})",
    R"({"ok":true,"offer":"v=0\r\na=x\r\n","iceServers":[{"urls":["stun:a"],"username":"u","credential":"c"}]})",
    R"({"ok":true,"end":true,"reason":"technician ended"})",
    R"({"type":"ended","reason":"r","diag":{"enc":"x264","n":[1,2,{"z":null}]},"size":-1})",
};

TEST(Records, CutOffBodiesAreAlwaysErrors) {
  for (const char* body : validBodies) {
    std::string full = body;
    // Runs from the empty text, n = 0, to the body without its last brace. The full body is left
    // out, as it would decode.
    for (size_t n = 0; n < full.size(); ++n) {
      std::string cut = full.substr(0, n);
      // Each cut goes to all decoders, not just the matching one: broken syntax has to be refused
      // before field names or types come into play.
      for (const auto& [name, decode] : decoders()) {
        EXPECT_FALSE(decode(cut)) << name << " accepted a body cut at " << n << ": " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace tendra
