// The development CRM: the technician's side of a session, long polls, expiry
// and the standalone tool, driven by the real agent client over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "crm/client.h"
#include "devcrm/server.h"

namespace tendra {
namespace {

// The first value comes back as "computer" in /tech/state, where
// ClosesAreRecordedAndForgetTheToken compares it with "desk-7", so change both together.
const ClientInfo testInfo{"desk-7", "ann", "Debian", "1.0.0"};
// Tests that post no fingerprint of their own rely on the a=fingerprint line here: the server is
// expected to hand the agent "ab:cd:ef", without the hash name in front.
const std::string offerSDP = "v=0\r\na=fingerprint:SHA-256 ab:cd:ef\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";

using Clock_ = std::chrono::steady_clock;

class DevCRM : public ::testing::Test {
 protected:
  // SetUp has already run this with default options, so a test that calls it again replaces the
  // server and both clients, and codes from the first server are gone. The server is assigned
  // first because both clients take their URL from it.
  void start(devcrm::Options opts = {}) {
    auto srv = devcrm::Server::Start(std::move(opts));
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server = std::move(*srv);
    client = std::make_unique<Client>(server->URL(), "velto", "1.0.0");
    tech = std::make_unique<httplib::Client>(server->URL());
    // Must stay above the longest wait a test asks of the technician API, now 20 seconds. A
    // shorter timeout could cut off a held request, and techGet would then report status 0.
    tech->set_read_timeout(30, 0);
  }
  void SetUp() override { start(); }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed
  // registration is recorded and yields an empty code, and the test carries on.
  std::string registerCode(Client& c) {
    auto reg = c.Register(ctx, Clock::now(), testInfo);
    EXPECT_TRUE(reg.ok()) << reg.error().Message();
    return reg.ok() ? reg->Code : "";
  }

  // POST to the technician API; returns status and parsed body.
  std::pair<int, Json> techPost(const std::string& path, const Json& body) {
    auto res = tech->Post(path.c_str(), DumpJSON(body), "application/json");
    if (!res) return {0, Json()};
    auto parsed = ParseJSON(res->body);
    return {res->status, parsed.ok() ? *parsed : Json()};
  }
  // As in techPost, status 0 means that no HTTP response came at all, so comparisons with 200 or
  // 404 fail. A body that does not parse becomes a null Json.
  std::pair<int, Json> techGet(const std::string& path) {
    auto res = tech->Get(path.c_str());
    if (!res) return {0, Json()};
    auto parsed = ParseJSON(res->body);
    return {res->status, parsed.ok() ? *parsed : Json()};
  }

  Context ctx = Context::Background();
  // Members are destroyed in reverse order, so both clients go before the server they talk to.
  std::unique_ptr<devcrm::Server> server;
  std::unique_ptr<Client> client;
  std::unique_ptr<httplib::Client> tech;
};

TEST_F(DevCRM, AWaitingPollIsAnsweredAtOnceWhenATechnicianConnects) {
  std::string code = registerCode(*client);
  auto started = Clock_::now();
  // The poll blocks, so it runs on its own thread while this one plays the technician. The future
  // from std::async joins in its destructor, which keeps the captured references valid even if an
  // ASSERT below returns early.
  auto poll = std::async(std::launch::async, [&] { return client->Poll(ctx, 20); });
  // Gives the poll time to reach the server first. If the session were opened earlier, the poll
  // would find it ready and the waking of a held poll would go untested.
  std::this_thread::sleep_for(200ms);
  // The code is sent with a space after its third digit, so 123456789 would go as "123 456789".
  // The server has to accept that form too.
  auto [status, opened] = techPost("/tech/sessions", {{"code", code.substr(0, 3) + " " + code.substr(3)},
                                                      {"viewer", "Tom"}, {"offer", offerSDP}});
  ASSERT_EQ(status, 200) << opened;
  auto reply = poll.get();
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  // Ten seconds sits between an immediate answer and the 20 second wait, which leaves room for a
  // slow machine.
  EXPECT_LT(Clock_::now() - started, 10s) << "the poll waited for its full time";
  EXPECT_EQ(reply->State, "connect");
  ASSERT_TRUE(reply->Session.has_value());
  EXPECT_EQ(reply->Session->ID, opened["id"]);
  EXPECT_EQ(reply->Session->Fingerprint, "ab:cd:ef") << "taken from the offer";
  EXPECT_EQ(reply->Session->Viewer, "Tom");
  EXPECT_GT(reply->ExpiresIn, 0);

  auto next = client->Poll(ctx, 0);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->State, "waiting") << "a session is announced once";
}

TEST_F(DevCRM, PollsHonourTheirWait) {
  registerCode(*client);
  auto started = Clock_::now();
  auto reply = client->Poll(ctx, 1);
  auto took = Clock_::now() - started;
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->State, "waiting");
  // Slightly under the requested second, to tolerate timer differences.
  EXPECT_GE(took, 900ms);
  // With default options a fresh code has at most 600 seconds left. The lower bound only shows
  // that the lifetime is of that order.
  EXPECT_GT(reply->ExpiresIn, 500);
  EXPECT_LE(reply->ExpiresIn, 600);
}

TEST_F(DevCRM, CodesExpire) {
  start({.Expires = 300ms});
  auto reg = client->Register(ctx, Clock::now(), testInfo);
  ASSERT_TRUE(reg.ok());
  // The 5 second wait outlasts the 300 ms lifetime, so the code runs out during the poll. Expiry
  // arrives as a normal reply with its own state, not as an error.
  auto reply = client->Poll(ctx, 5);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->State, "expired");
  auto [status, body] = techPost("/tech/sessions", {{"code", reg->Code}, {"viewer", "Tom"}, {"offer", offerSDP}});
  EXPECT_EQ(status, 404) << "an expired code takes no sessions";
}

TEST_F(DevCRM, SessionsForCodesItDoesNotHoldAreRefused) {
  std::string closed = registerCode(*client);
  ASSERT_FALSE(client->Close(ctx, "closed"));
  struct openCase {
    const char* name;
    Json body;
  };
  // All four get the same status and message, so a technician cannot tell a closed code from one
  // never issued. A missing code also counts as unknown, not as a malformed request.
  const openCase cases[] = {
      {"never issued", {{"code", "000000000"}, {"viewer", "Tom"}, {"offer", offerSDP}}},
      {"closed", {{"code", closed}, {"viewer", "Tom"}, {"offer", offerSDP}}},
      {"not a code", {{"code", "12345678x"}, {"viewer", "Tom"}, {"offer", offerSDP}}},
      {"no code", {{"viewer", "Tom"}}},
  };
  for (const auto& c : cases) {
    auto [status, body] = techPost("/tech/sessions", c.body);
    EXPECT_EQ(status, 404) << c.name;
    EXPECT_EQ(body["error"], "unknown code") << c.name;
  }
  // An array is valid JSON but not an object, which gives 400 instead of the 404 for unknown
  // codes.
  auto [status, body] = techPost("/tech/sessions", Json::array());
  EXPECT_EQ(status, 400);
}

TEST_F(DevCRM, RelaysAnswerAndEventsToTheTechnician) {
  std::string code = registerCode(*client);
  auto [status, opened] = techPost("/tech/sessions", {{"code", code}, {"viewer", "Tom"}, {"offer", offerSDP},
                                                      {"fingerprint", "11:22"}});
  ASSERT_EQ(status, 200);
  const std::string id = opened["id"];
  auto poll = client->Poll(ctx, 0);
  ASSERT_TRUE(poll.ok() && poll->Session);
  EXPECT_EQ(poll->Session->Fingerprint, "11:22") << "a given fingerprint wins";

  auto [s0, first] = techGet("/tech/sessions/" + id);
  ASSERT_EQ(s0, 200);
  uint64_t version = first["version"];

  // A technician waiting for news is answered when the answer arrives.
  auto waiting = std::async(std::launch::async, [&, version] {
    // The request is held until the record moves past the version in "since" or the wait in
    // seconds runs out. Only this thread uses the technician client until waiting.get() returns.
    return techGet(fmt::format("/tech/sessions/{}?since={}&wait=20", id, version));
  });
  std::this_thread::sleep_for(100ms);
  auto started = Clock_::now();
  ASSERT_TRUE(client->Answer(ctx, id, RemoteAnswer{.Answer = "v=0 answer", .Consent = "allowed"}).ok());
  auto [s1, record] = waiting.get();
  EXPECT_LT(Clock_::now() - started, 10s);
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(record["answer"], "v=0 answer");
  EXPECT_EQ(record["consent"], "allowed");
  // The version must grow with each change the technician should see, since it is what the next
  // request passes as "since".
  EXPECT_GT(record["version"].get<uint64_t>(), version);

  Json diag = {{"encoder", "x264"}, {"fps", 30}};
  RemoteEvent ended{.Type = "ended", .Reason = "viewer-left"};
  ended.Diag = diag;
  ASSERT_TRUE(client->Event(ctx, id, RemoteEvent{.Type = "connected", .Route = "direct"}).ok());
  ASSERT_TRUE(client->Event(ctx, id, ended).ok());
  auto [s2, after] = techGet("/tech/sessions/" + id);
  ASSERT_EQ(s2, 200);
  ASSERT_EQ(after["events"].size(), 2u);
  // Compares the whole object, so fields the agent left unset must be absent from the event, not
  // present and empty.
  EXPECT_EQ(after["events"][0], (Json{{"type", "connected"}, {"route", "direct"}}));
  EXPECT_EQ(after["events"][1]["diag"], diag);
  // An "ended" event is kept in the list and also sets the end flag and reason on the record
  // itself.
  EXPECT_TRUE(after["ended"].get<bool>());
  EXPECT_EQ(after["reason"], "viewer-left");
  EXPECT_EQ(after["code"], code);
  EXPECT_EQ(after["viewer"], "Tom");

  // With nothing new, the wait runs out and the same record comes back.
  auto [s3, unchanged] = techGet(fmt::format("/tech/sessions/{}?since={}&wait=1", id, after["version"].get<uint64_t>()));
  ASSERT_EQ(s3, 200);
  // Equality covers the version too: a wait that times out must not count as a change.
  EXPECT_EQ(unchanged, after);
}

TEST_F(DevCRM, TheTechniciansEndReachesTheAgent) {
  struct endCase {
    const char* name;
    std::string body;
    std::string wantReason;
  };
  const endCase cases[] = {
      {"with a reason", R"({"reason":"technician ended"})", "technician ended"},
      {"empty reason", R"({"reason":""})", ""},
      {"no body", "", ""},
  };
  for (const auto& c : cases) {
    std::string code = registerCode(*client);
    // Opens the session directly on the server object, without the HTTP route the other tests use.
    auto id = server->OpenSession(code, "Tom", offerSDP);
    ASSERT_TRUE(id.ok());
    auto res = tech->Post(("/tech/sessions/" + *id + "/end").c_str(), c.body, "application/json");
    ASSERT_TRUE(res) << c.name;
    ASSERT_EQ(res->status, 200) << c.name;

    // The agent learns of the end from the reply to whatever it sends next. Event, Answer and
    // Offer are tried in turn, so the flag must persist after it has first been reported.
    auto ev = client->Event(ctx, *id, RemoteEvent{.Type = "beat"});
    ASSERT_TRUE(ev.ok()) << c.name;
    EXPECT_TRUE(ev->End) << c.name;
    EXPECT_EQ(ev->Reason, c.wantReason) << c.name;
    auto ans = client->Answer(ctx, *id, RemoteAnswer{.Consent = "denied"});
    ASSERT_TRUE(ans.ok());
    EXPECT_TRUE(ans->End) << c.name;
    auto offer = client->Offer(ctx, *id);
    ASSERT_TRUE(offer.ok());
    EXPECT_TRUE(offer->End) << c.name;
    EXPECT_EQ(offer->Offer, "") << c.name;
  }
  auto res = tech->Post("/tech/sessions/nosuch/end", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(DevCRM, SessionPathsNeedTheTokenOfTheirCode) {
  std::string code = registerCode(*client);
  auto id = server->OpenSession(code, "Tom", offerSDP);
  ASSERT_TRUE(id.ok());
  Client other(server->URL(), "velto", "1.0.0");
  // This client holds a valid token, but for a different code, so the refusal below shows that
  // tokens are tied to their own code's sessions.
  registerCode(other);
  auto refused = other.Offer(ctx, *id);
  const auto* st = As<StatusError>(refused.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Code, 404) << "another code's token does not reach this session";

  Client none(server->URL(), "velto", "1.0.0");
  EXPECT_TRUE(Is(none.Offer(ctx, *id).error(), ErrCodeUnknown));
  EXPECT_TRUE(Is(none.Poll(ctx, 0).error(), ErrCodeUnknown));
}

TEST_F(DevCRM, ClosesAreRecordedAndForgetTheToken) {
  std::string code = registerCode(*client);
  ASSERT_FALSE(client->Close(ctx, "closed"));
  EXPECT_TRUE(Is(client->Poll(ctx, 0).error(), ErrCodeUnknown));
  auto [status, state] = techGet("/tech/state");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(state["closes"].size(), 1u);
  EXPECT_EQ(state["closes"][0], (Json{{"code", code}, {"reason", "closed"}}));
  // A closed code stays in the list, marked closed, instead of disappearing.
  ASSERT_EQ(state["codes"].size(), 1u);
  EXPECT_EQ(state["codes"][0]["computer"], "desk-7");
  EXPECT_TRUE(state["codes"][0]["closed"].get<bool>());
  EXPECT_EQ(DumpJSON(state).find(client->bearer()), std::string::npos) << "tokens are not shown";
}

TEST_F(DevCRM, ServesTheViewerFiles) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tendra-web-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the server is asked for it.
  std::ofstream(dir + "/index.html") << "<p>viewer</p>";
  start({.WebDir = dir});
  auto res = tech->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "<p>viewer</p>");
  std::filesystem::remove_all(dir);
}

TEST_F(DevCRM, StoppingAnswersHeldPolls) {
  registerCode(*client);
  auto poll = std::async(std::launch::async, [&] { return client->Poll(ctx, 20); });
  // Stop only once the poll is held by the server.
  for (int i = 0; i < 500 && server->Requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The two requests are the registration and the poll. The loop above gives up after 500 × 10 ms,
  // about 5 seconds, and then this check fails.
  ASSERT_EQ(server->Requests().size(), 2u);
  std::this_thread::sleep_for(50ms);
  auto started = Clock_::now();
  server->Stop();
  EXPECT_LT(Clock_::now() - started, 10s);
  auto reply = poll.get();
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  // A poll cut short by the stop still gets an ordinary "waiting" reply, not a broken connection.
  EXPECT_EQ(reply->State, "waiting");
}

// A listening socket on a loopback port, so that nothing else can take it.
class TakenPort {
 public:
  // The port in the address is left at 0, so the system picks a free one and getsockname reads it
  // back. If any step fails, port() stays 0, which callers must check.
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The HTTPS listener is up when the HTTP one finds its port taken: Start
// fails, and what it started is stopped again instead of being waited for.
TEST(DevCRMStart, ASecondListenerThatCannotBindFailsCleanly) {
  TakenPort taken;
  ASSERT_NE(taken.port(), 0);
  std::string tmpl = (std::filesystem::temp_directory_path() / "tendra-devcrm-XXXXXX").string();
  const std::string caDir = mkdtemp(tmpl.data());
  for (int i = 0; i < 5; ++i) {
    // Shared with the detached thread, which may outlive this iteration if Start hangs. For the
    // same reason the thread takes copies of the directory and port.
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    // Detached, so that a hang shows up as a failure rather than as a stuck test.
    std::thread([done, caDir, port = taken.port()] {
      auto srv = devcrm::Server::Start({.HTTPPort = port, .ServeHTTPS = true, .CADir = caDir});
      done->set_value(srv.ok() ? std::string("started") : srv.error().Message());
    }).detach();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "Start never returned (try " << i << ")";
    // The exact text shows that the HTTP port caused the failure, not the HTTPS listener or the CA
    // directory.
    EXPECT_EQ(result.get(), fmt::format("cannot listen on 127.0.0.1:{}", taken.port()));
  }
  std::filesystem::remove_all(caDir);
}

TEST(DevCRMTool, PrintsItsAddressAndStopsOnSIGTERM) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // Port 0 lets the system choose, so the printed line is the only way to learn the address. If
    // exec fails, _exit leaves without running the parent's exit handlers in the child.
    execl(DEVCRM_BINARY, DEVCRM_BINARY, "--listen", "127.0.0.1:0", "--expires", "90", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  // The parent's write end is closed by now, so a child that dies before printing gives end of
  // file here instead of a read that blocks forever.
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  ::close(out[0]);
  ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;

  Client client(line, "velto", "1.0.0");
  auto reg = client.Register(Context::Background(), Clock::now(), testInfo);
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  EXPECT_EQ(reg->Code.size(), 9u);

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // True only if the tool handled SIGTERM and exited by itself. The signal's default action would
  // kill it, and WIFEXITED would be false.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tendra
