// The CRM client against the development CRM on loopback.
#include "crm/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "crm/http.h"
#include "devcrm/server.h"

namespace tendra {
namespace {

using devcrm::ScriptedReply;

const ClientInfo testInfo{"desk-7", "ann", "Debian GNU/Linux 12 (bookworm)", "1.0.0"};

// Gives each test a fresh server and a client that holds no token yet. Tests reach a registered
// state through registerCode or openSession, either for real or with replies scripted on the
// server, and then inspect the requests the server recorded.
class ClientTest : public ::testing::Test {
 protected:
  // The server has to run first because the client is built from its URL. A failed assertion here
  // makes the framework skip the test body, so no test works with null pointers.
  void SetUp() override {
    auto srv = devcrm::Server::Start(devcrm::Options{});
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server = std::move(*srv);
    client = std::make_unique<Client>(server->URL(), "velto", "1.0.0");
  }

  // Registers for real and returns the code.
  std::string registerCode() {
    // An EXPECT is used because the fatal ASSERT macros do not compile in a function that returns
    // a value. On failure the caller gets an empty code and goes on.
    auto reg = client->Register(ctx, Clock::now(), testInfo);
    EXPECT_TRUE(reg.ok()) << reg.error().Message();
    return reg.ok() ? reg->Code : "";
  }

  // A registered code with a session opened on it; returns the session id.
  std::string openSession(const std::string& offer = "v=0\r\na=fingerprint:sha-256 AA:BB\r\n") {
    std::string code = registerCode();
    // The session is opened from the server's side, under the code the client has just obtained,
    // as a technician would do it.
    auto id = server->OpenSession(code, "Tech Tom", offer);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.ok() ? *id : "";
  }

  Context ctx = Context::Background();
  // Declared before client, so it is destroyed after it and the server outlives the client that
  // talks to it.
  std::unique_ptr<devcrm::Server> server;
  std::unique_ptr<Client> client;
};

TEST_F(ClientTest, EveryRequestCarriesTheListedHeadersAndPath) {
  registerCode();
  ASSERT_TRUE(client->Poll(ctx, 0).ok());
  // Close returns a bare Error, which is false when nothing went wrong; the assertion therefore
  // demands success.
  ASSERT_FALSE(client->Close(ctx, "closed"));

  auto reqs = server->Requests();
  // Fatal on purpose: the loop below uses the request index on an array of three targets, and a
  // fourth request would read past its end.
  ASSERT_EQ(reqs.size(), 3u);
  const char* targets[] = {"/api/tendra/v1/velto/register", "/api/tendra/v1/velto/poll?wait=0",
                           "/api/tendra/v1/velto/close"};
  for (size_t i = 0; i < reqs.size(); ++i) {
    const auto& r = reqs[i];
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Target, targets[i]);
    EXPECT_EQ(r.Header("User-Agent"), "Tendra/1.0.0 (velto)");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << "also on the bodyless poll";
    // With an Expect header a client may hold back its body until the server sends an interim
    // reply.
    EXPECT_FALSE(r.HasHeader("Expect"));
  }
  EXPECT_EQ(reqs[0].Body, R"j({"computer":"desk-7","os":"Debian GNU/Linux 12 (bookworm)","user":"ann","version":"1.0.0"})j");
  // Registration is what brings the token, so this request goes out without one, while the later
  // poll carries it.
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[1].Body, "");
  EXPECT_EQ(reqs[1].Header("Content-Length"), "0");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer " + client->bearer());
  EXPECT_EQ(reqs[2].Body, R"({"reason":"closed"})");
}

TEST_F(ClientTest, RegistrationIsNeverAuthorizedEvenAfterAnEarlierOne) {
  registerCode();
  std::string first = client->bearer();
  ASSERT_FALSE(first.empty());
  registerCode();
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The client holds the first token when it sends this second registration and must still leave
  // it out.
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
  EXPECT_NE(client->bearer(), first) << "each registration brings a new token";
}

TEST_F(ClientTest, RegistrationReplies) {
  struct registerCase {
    const char* name;
    std::string body;
    std::string wantCode;  // empty: "the CRM sent an unusable code"
    // Distance from the time passed to Register; stays zero in rows that expect a refusal.
    Duration wantExpiry{};
  };
  // A usable code has nine digits once hyphens, spaces and no-break spaces are removed, so
  // "123-456 789" becomes "123456789". Eight or ten digits, a letter, a missing or unprintable
  // token, and an expiry that is not above zero each make the whole reply unusable.
  const registerCase cases[] = {
      {"hyphens and spaces", R"({"code":"123-456 789","token":"t","expiresIn":600})", "123456789", 600s},
      {"no-break spaces", "{\"code\":\"123\u00a0456\u00a0789\",\"token\":\"t\",\"expiresIn\":1}", "123456789", 1s},
      {"fraction kept to the nanosecond, cut toward zero",
       R"({"code":"000000001","token":"t","expiresIn":1.0000000019})", "000000001", 1000000001ns},
      {"eight digits", R"({"code":"12345678","token":"t","expiresIn":600})", ""},
      {"a letter", R"({"code":"12345678a","token":"t","expiresIn":600})", ""},
      {"ten digits", R"({"code":"1234567890","token":"t","expiresIn":600})", ""},
      {"empty token", R"({"code":"123456789","token":"","expiresIn":600})", ""},
      {"no token", R"({"code":"123456789","expiresIn":600})", ""},
      // A token that cannot go into a header would fail every later request.
      {"token with a line break", R"({"code":"123456789","token":"t\r\nX-Injected: 1","expiresIn":600})", ""},
      {"token with a NUL", R"({"code":"123456789","token":"t\u0000","expiresIn":600})", ""},
      {"token with DEL", R"({"code":"123456789","token":"t\u007f","expiresIn":600})", ""},
      {"zero expiry", R"({"code":"123456789","token":"t","expiresIn":0})", ""},
      {"negative expiry", R"({"code":"123456789","token":"t","expiresIn":-5})", ""},
      {"no expiry", R"({"code":"123456789","token":"t"})", ""},
  };
  // Taken once and handed to Register, so that ExpiresAt - now gives the exact lifetime, to the
  // nanosecond, with no clock drift between two readings.
  const Time now = Clock::now();
  for (const auto& c : cases) {
    // A good registration first, so that a bad one is seen to drop its token.
    registerCode();
    // A scripted reply answers one request only: the next round's registerCode reaches the
    // server's real handler again.
    server->Script("/register", ScriptedReply{.Body = c.body});
    auto reg = client->Register(ctx, now, testInfo);
    if (c.wantCode.empty()) {
      ASSERT_FALSE(reg.ok()) << c.name;
      EXPECT_TRUE(Is(reg.error(), ErrUnusableCode)) << c.name;
      EXPECT_EQ(reg.error().Message(), "the CRM sent an unusable code") << c.name;
      // The token of the good registration just before must be gone too, or later calls would go
      // on under the old code.
      EXPECT_EQ(client->bearer(), "") << c.name;
    } else {
      ASSERT_TRUE(reg.ok()) << c.name << ": " << reg.error().Message();
      EXPECT_EQ(reg->Code, c.wantCode) << c.name;
      EXPECT_EQ(reg->ExpiresAt - now, c.wantExpiry) << c.name;
      EXPECT_EQ(client->bearer(), "t") << c.name;
    }
  }
}

TEST_F(ClientTest, CloseWithoutATokenSendsNothing) {
  // Without a token there is nothing to close on the CRM, so the call succeeds and stays silent.
  EXPECT_FALSE(client->Close(ctx, "closed"));
  server->Script("/register", ScriptedReply{.Body = R"({"code":"1","token":"t","expiresIn":9})"});
  EXPECT_FALSE(client->Register(ctx, Clock::now(), testInfo).ok());
  EXPECT_FALSE(client->Close(ctx, "closed")) << "an unusable registration leaves no token";
  auto reqs = server->Requests();
  // Two closes and one registration were made; only the registration may show up.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/api/tendra/v1/velto/register");
}

// One operation of the client, reduced to its error.
struct operation {
  const char* name;
  const char* op;  // the path the devcrm scripts
  // Results of different types are cut down to their Error, so one loop can run every operation
  // through the same replies.
  std::function<Error(Client&, const Context&)> call;
};

// The session id s1 was never opened on the server. The scripted path answers in its place, so no
// real session is needed.
const operation operations[] = {
    {"Register", "/register",
     [](Client& c, const Context& ctx) { return c.Register(ctx, Clock::now(), testInfo).error(); }},
    {"Poll", "/poll", [](Client& c, const Context& ctx) { return c.Poll(ctx, 20).error(); }},
    {"Close", "/close", [](Client& c, const Context& ctx) { return c.Close(ctx, "closed"); }},
    {"Offer", "/session/s1/offer", [](Client& c, const Context& ctx) { return c.Offer(ctx, "s1").error(); }},
    {"Answer", "/session/s1/answer",
     [](Client& c, const Context& ctx) { return c.Answer(ctx, "s1", RemoteAnswer{.Answer = "v=0"}).error(); }},
    {"Event", "/session/s1/event",
     [](Client& c, const Context& ctx) { return c.Event(ctx, "s1", RemoteEvent{.Type = "beat"}).error(); }},
};

TEST_F(ClientTest, FailureRepliesMapToErrors) {
  struct statusCase {
    const char* name;
    ScriptedReply reply;
    // The status expected in a StatusError. A 401 is the exception: it has its own error, whatever
    // its body says.
    int wantStatus;  // 0: ErrCodeUnknown
    std::string wantMessage;
  };
  // The error text comes from the body's "error" key, in any letter case. When the body is
  // missing, is not JSON, or holds an empty or wrongly typed text, the standard phrase of the
  // status takes its place, such as "Not Found" for 404.
  const statusCase cases[] = {
      {"401 with an error body", {.Status = 401, .Body = R"({"error":"who are you"})"}, 0, ""},
      {"401 with junk", {.Status = 401, .Body = "<html>", .ContentType = "text/html"}, 0, ""},
      {"429 with an error text", {.Status = 429, .Body = R"({"error":"slow down"})"}, 429, "slow down"},
      {"429 with a body that is not JSON", {.Status = 429, .Body = "busy", .ContentType = "text/plain"}, 429,
       "Too Many Requests"},
      {"429 with an empty error text", {.Status = 429, .Body = R"({"error":""})"}, 429, "Too Many Requests"},
      {"429 with no body", {.Status = 429}, 429, "Too Many Requests"},
      {"500 with no body", {.Status = 500}, 500, "Internal Server Error"},
      {"503 with an error text in other letter case", {.Status = 503, .Body = R"({"Error":"maintenance"})"}, 503,
       "maintenance"},
      {"404 with an error of the wrong type", {.Status = 404, .Body = R"({"error":7})"}, 404, "Not Found"},
  };
  // Runs every operation against every reply, 6 times 9 combinations, so that no operation handles
  // failures in a way of its own.
  for (const auto& op : operations) {
    for (const auto& c : cases) {
      // Register is left out because it needs no token; for the others a fresh one also removes
      // any effect of the round before.
      if (std::string(op.name) != "Register") registerCode();  // a token, so that Close sends
      server->Script(op.op, c.reply);
      Error err = op.call(*client, ctx);
      ASSERT_TRUE(err) << op.name << ", " << c.name;
      if (c.wantStatus == 0) {
        EXPECT_TRUE(Is(err, ErrCodeUnknown)) << op.name << ", " << c.name << ": " << err.Message();
        EXPECT_EQ(err.Message(), "the CRM does not know this support code any more");
        if (std::string(op.name) != "Register") {
          EXPECT_FALSE(client->bearer().empty()) << "a 401 keeps the token";
        }
        // A 401 is not a StatusError, so the checks below would fail on it.
        continue;
      }
      const auto* st = As<StatusError>(err);
      ASSERT_NE(st, nullptr) << op.name << ", " << c.name << ": " << err.Message();
      EXPECT_EQ(st->Code, c.wantStatus) << op.name << ", " << c.name;
      EXPECT_EQ(st->Msg, c.wantMessage) << op.name << ", " << c.name;
      EXPECT_EQ(err.Message(), fmt::format("CRM replied {}: {}", c.wantStatus, c.wantMessage));
    }
  }
}

TEST_F(ClientTest, UnreadableSuccessReplies) {
  struct bodyCase {
    const char* name;
    ScriptedReply reply;
  };
  // The last body is wrong for all record types at once: state for Poll, ok for the session
  // replies, and code, token and expiresIn for Register.
  const bodyCase cases[] = {
      {"empty 200", {.Body = ""}},
      {"cut off", {.Body = R"({"state":"wait)"}},
      {"not JSON", {.Body = "OK", .ContentType = "text/plain"}},
      {"a list", {.Body = "[]"}},
      {"a field of the wrong type", {.Body = R"({"state":5,"ok":"yes","code":[],"token":{},"expiresIn":"x"})"}},
  };
  for (const auto& op : operations) {
    for (const auto& c : cases) {
      if (std::string(op.name) != "Register") registerCode();
      server->Script(op.op, c.reply);
      Error err = op.call(*client, ctx);
      // Only the status counts for Close, so a body that fails every other operation is still a
      // success here.
      if (std::string(op.name) == "Close") {
        EXPECT_FALSE(err) << "Close reads no reply record, " << c.name;
        continue;
      }
      ASSERT_TRUE(err) << op.name << ", " << c.name;
      // A search from position 0 that must hit at 0 is a starts-with test; the text after the
      // prefix depends on the decoder.
      EXPECT_EQ(err.Message().rfind("unreadable reply from the CRM: ", 0), 0u) << op.name << ": " << err.Message();
      EXPECT_TRUE(err.Cause()) << "the decoder's error stays reachable";
      EXPECT_EQ(err.Message(), "unreadable reply from the CRM: " + err.Cause().Message());
    }
  }
}

TEST_F(ClientTest, SessionRepliesComeBackWithTheirErrors) {
  registerCode();
  // The body holds a perfectly good offer, but the status is 500. The record must come back empty,
  // as checked below, and not filled from a failed reply.
  server->Script("/session/s1/offer", ScriptedReply{.Status = 500, .Body = R"({"ok":true,"offer":"x"})"});
  auto offer = client->Offer(ctx, "s1");
  EXPECT_FALSE(offer.ok());
  // has_value() is true although ok() is false. Callers may read the record's fields after a
  // failure, which would abort on a Result that held only an error.
  ASSERT_TRUE(offer.has_value()) << "the record is returned with the error";
  EXPECT_EQ(offer->Offer, "");

  server->Script("/session/s1/event", ScriptedReply{.Status = 401});
  auto ev = client->Event(ctx, "s1", RemoteEvent{.Type = "beat"});
  EXPECT_TRUE(Is(ev.error(), ErrCodeUnknown));
  EXPECT_TRUE(ev.has_value());

  server->Script("/session/s1/answer", ScriptedReply{.Body = "{"});
  auto ans = client->Answer(ctx, "s1", RemoteAnswer{.Failed = "x"});
  EXPECT_FALSE(ans.ok());
  EXPECT_TRUE(ans.has_value());
}

TEST_F(ClientTest, RepliesAreReadUpToOneMebibyte) {
  registerCode();
  // Exactly 1,048,576 bytes of valid JSON followed by junk: only the JSON is
  // read, so the reply decodes.
  std::string exact = R"({"state":"waiting"})";
  // Spaces after a value are valid JSON. The object is 19 bytes long, so 1,048,557 spaces bring it
  // to the cap exactly, and reading a single byte more would take in the "j" of the junk.
  exact.append(MaxReplyBody - exact.size(), ' ');
  server->Script("/poll", ScriptedReply{.Body = exact + "junk that would not parse"});
  auto fits = client->Poll(ctx, 0);
  ASSERT_TRUE(fits.ok()) << fits.error().Message();
  EXPECT_EQ(fits->State, "waiting");

  // A valid object longer than the cap is cut, and the cut body is unreadable.
  std::string big = R"({"state":"waiting","pad":")" + std::string(MaxReplyBody, 'x') + R"("})";
  // The cut falls inside the pad string, so its closing quote and the brace are lost.
  server->Script("/poll", ScriptedReply{.Body = big});
  auto cut = client->Poll(ctx, 0);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().Message().rfind("unreadable reply from the CRM: ", 0), 0u) << cut.error().Message();

  // The same cut applies to an error reply: its text is lost with the cut.
  std::string bigError = R"({"error":")" + std::string(2 * MaxReplyBody, 'e') + R"("})";
  server->Script("/poll", ScriptedReply{.Status = 429, .Body = bigError});
  auto err = client->Poll(ctx, 0);
  const auto* st = As<StatusError>(err.error());
  ASSERT_NE(st, nullptr);
  // With the body cut the error text cannot be parsed, and the status phrase stands in for it. The
  // status itself is unaffected by the cap.
  EXPECT_EQ(st->Msg, "Too Many Requests");
}

TEST_F(ClientTest, SessionRecordsTravelBothWays) {
  devcrm::Options opts;
  opts.ICEServers = {ICEServer{{"stun:stun.example.com:3478"}, "", ""},
                     ICEServer{{"turn:turn.example.com"}, "tom", "secret"}};
  auto srv = devcrm::Server::Start(opts);
  ASSERT_TRUE(srv.ok());
  // Replaces the server made by SetUp, as the ICE servers are set when a server starts. The client
  // must be rebuilt after it, since the old one points to the former URL.
  server = std::move(*srv);
  client = std::make_unique<Client>(server->URL(), "velto", "1.0.0");
  const std::string offerSDP = "v=0\r\na=fingerprint:sha-256 AA:BB\r\n";
  std::string id = openSession(offerSDP);

  auto poll = client->Poll(ctx, 0);
  ASSERT_TRUE(poll.ok()) << poll.error().Message();
  EXPECT_EQ(poll->State, "connect");
  ASSERT_TRUE(poll->Session.has_value());
  EXPECT_EQ(poll->Session->ID, id);
  // Taken from the a=fingerprint line of the offer, without the name of the hash in front.
  EXPECT_EQ(poll->Session->Fingerprint, "AA:BB");
  EXPECT_EQ(poll->Session->Viewer, "Tech Tom");

  auto offer = client->Offer(ctx, id);
  ASSERT_TRUE(offer.ok()) << offer.error().Message();
  EXPECT_TRUE(offer->OK);
  EXPECT_EQ(offer->Offer, offerSDP);
  ASSERT_EQ(offer->ICEServers.size(), 2u);
  EXPECT_EQ(offer->ICEServers[1].Credential, "secret");

  auto ans = client->Answer(ctx, id, RemoteAnswer{.Failed = "viewer fingerprint mismatch"});
  ASSERT_TRUE(ans.ok());
  EXPECT_TRUE(ans->OK);
  // Reporting a failed answer does not end the session by itself; the beat that follows still
  // succeeds.
  EXPECT_FALSE(ans->End);
  auto beat = client->Event(ctx, id, RemoteEvent{.Type = "beat"});
  ASSERT_TRUE(beat.ok());

  auto reqs = server->Requests();
  // Guards the index below: size() is unsigned, so size() - 2 would wrap to a huge number with
  // fewer than two requests.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[reqs.size() - 2].Body, R"({"failed":"viewer fingerprint mismatch"})");
  EXPECT_EQ(reqs.back().Body, R"({"type":"beat"})");

  ASSERT_FALSE(server->EndSession(id, "the technician ended the session"));
  auto after = client->Event(ctx, id, RemoteEvent{.Type = "beat"});
  // The call itself succeeds after the end. A caller learns of it from End and Reason in the
  // record, not from an error.
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->End);
  EXPECT_EQ(after->Reason, "the technician ended the session");
}

TEST_F(ClientTest, SessionIdsCannotReachOtherPaths) {
  registerCode();
  // Each id holds a character with a meaning in a URL: slashes and dots would change the path, a
  // question mark would start a query, and a space would break the request line.
  for (const char* id : {"../../close", "a/b", "x?wait=1", "s 1"}) {
    auto r = client->Offer(ctx, id);
    const auto* st = As<StatusError>(r.error());
    ASSERT_NE(st, nullptr) << id << ": " << r.error().Message();
    // The 404 shows that the request was sent and the id was looked up as one unknown name.
    EXPECT_EQ(st->Code, 404) << id;
  }
  auto state = server->State();
  EXPECT_TRUE(state["closes"].empty()) << "no request reached /close";
  for (const auto& req : server->Requests()) {
    // Skips the registration, whose path has no session part.
    if (req.Target.find("/session/") == std::string::npos) continue;
    EXPECT_EQ(req.Target.rfind("/api/tendra/v1/velto/session/", 0), 0u) << req.Target;
    EXPECT_EQ(req.Target.find('?'), std::string::npos) << req.Target;
  }
}

TEST_F(ClientTest, ATokenWithLineBreaksIsNeverSentAsAHeader) {
  server->Script("/register",
                 ScriptedReply{.Body = R"({"code":"123456789","token":"t\r\nX-Injected: 1","expiresIn":600})"});
  auto reg = client->Register(ctx, Clock::now(), testInfo);
  ASSERT_FALSE(reg.ok()) << "a code that can never lead to a session is not shown";
  EXPECT_TRUE(Is(reg.error(), ErrUnusableCode)) << reg.error().Message();
  EXPECT_EQ(client->bearer(), "");
  // Unlike Close, Poll does send its request without a token, and the refusal comes back as the
  // same error as for an unknown code.
  EXPECT_TRUE(Is(client->Poll(ctx, 0).error(), ErrCodeUnknown)) << "the poll goes out without a token";
  auto reqs = server->Requests();
  // One registration and one poll. The exact count matters, because the loop below would prove
  // nothing on an empty list.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.HasHeader("Authorization")) << r.Target;
    EXPECT_FALSE(r.HasHeader("X-Injected")) << r.Target;
  }
}

TEST_F(ClientTest, ConcurrentEventsAllArrive) {
  std::string id = openSession();
  constexpr int threads = 6, perThread = 10;
  std::vector<std::thread> workers;
  // Workers only count their failures; the test thread checks the sum after all of them are
  // joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t) {
    // The thread number t is captured by value, as the loop changes it while the workers run. The
    // client, context and id are shared by reference, so one client serves six threads at once.
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        // The name makes each event unique, for example "3-7" for the eighth event of the fourth
        // thread.
        RemoteEvent ev{.Type = "file", .Name = fmt::format("{}-{}", t, i), .OK = true};
        if (!client->Event(ctx, id, ev).ok()) ++failures;
      }
    });
  }
  // Every worker must have finished before the count and the server's record are read, and before
  // the locals they refer to go away.
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  auto record = server->SessionRecord(id);
  ASSERT_TRUE(record.ok());
  std::set<std::string> names;
  for (const auto& ev : (*record)["events"]) names.insert(ev["name"].get<std::string>());
  // A set drops repeats, so 60 distinct names mean that no event was lost or sent with another
  // one's body.
  EXPECT_EQ(names.size(), static_cast<size_t>(threads * perThread));
}

}  // namespace
}  // namespace tendra
