// How requests travel: HTTPS verification, cancellation, time-outs and broken
// connections, against the development CRM on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "crm/client.h"
#include "crm/http.h"
#include "devcrm/server.h"

namespace tendra {
namespace {

using devcrm::ScriptedReply;

const ClientInfo testInfo{"desk-7", "ann", "Debian", "1.0.0"};

// Owns a directory of its own and removes it with its contents on destruction. The tests declare
// it before the server, so the server is destroyed first and its CA directory outlasts it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string
    // and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tendra-crm-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Records a failed start as a test failure and returns null, because gtest's ASSERT macros cannot
// be used in a function that returns a value. Callers therefore assert on the pointer before they
// use it.
std::unique_ptr<devcrm::Server> startServer(devcrm::Options opts) {
  auto srv = devcrm::Server::Start(std::move(opts));
  EXPECT_TRUE(srv.ok()) << srv.error().Message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

TEST(Transport, HTTPSWithTheTestAuthority) {
  TempDir dir;
  auto server = startServer({.ServeHTTP = false, .ServeHTTPS = true, .CADir = dir.path()});
  ASSERT_TRUE(server);
  // rfind with position 0 can match only at the start, which makes this a prefix test that leaves
  // the port open.
  ASSERT_EQ(server->URL().rfind("https://127.0.0.1:", 0), 0u);
  Client client(server->URL(), "velto", "1.0.0", {.CAFile = server->CAFile()});
  auto ctx = Context::Background();
  auto reg = client.Register(ctx, Clock::now(), testInfo);
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  auto poll = client.Poll(ctx, 0);
  ASSERT_TRUE(poll.ok()) << poll.error().Message();
  EXPECT_EQ(poll->State, "waiting");
  // One request for Register and one for Poll. The count is taken before the second client below
  // adds its own.
  EXPECT_EQ(server->Requests().size(), 2u);

  // The certificate also names localhost.
  std::string byName = server->URL();
  byName.replace(byName.find("127.0.0.1"), 9, "localhost");
  Client named(byName, "velto", "1.0.0", {.CAFile = server->CAFile()});
  auto again = named.Register(ctx, Clock::now(), testInfo);
  EXPECT_TRUE(again.ok()) << again.error().Message();
}

TEST(Transport, ServersTheClientCannotVerifyAreRefused) {
  struct refusalCase {
    const char* name;
    bool untrustedCert;  // the server shows a certificate the test CA did not sign
    bool trustCA;        // the client trusts the test CA
    std::string host;    // the address the server listens on and the client uses
  };
  // Each row breaks one thing only: the signature, the client's trust, or the host name. In the
  // last row the signature and the trust are right, so only the name check can refuse the
  // connection.
  const refusalCase cases[] = {
      {"certificate not signed by the trusted CA", true, true, "127.0.0.1"},
      {"test CA not trusted: the system store alone", false, false, "127.0.0.1"},
      {"trusted certificate for another host name", false, true, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto server = startServer(
        {.Host = c.host, .ServeHTTP = false, .ServeHTTPS = true, .CADir = dir.path(), .UntrustedCert = c.untrustedCert});
    ASSERT_TRUE(server) << c.name;
    HTTPOptions http;
    if (c.trustCA) http.CAFile = server->CAFile();
    Client client(server->URL(), "velto", "1.0.0", http);
    auto reg = client.Register(Context::Background(), Clock::now(), testInfo);
    ASSERT_FALSE(reg.ok()) << c.name;
    // A StatusError would mean that an HTTP reply had been read, which a refused handshake must
    // never reach.
    EXPECT_EQ(As<StatusError>(reg.error()), nullptr) << c.name << ": " << reg.error().Message();
    EXPECT_TRUE(server->Requests().empty()) << c.name << ": nothing was sent over the refused connection";
    EXPECT_EQ(client.bearer(), "");
  }
}

TEST(Transport, CancellingAbortsALongPollAtOnce) {
  TempDir dir;
  auto server = startServer({.ServeHTTP = true, .ServeHTTPS = true, .CADir = dir.path()});
  ASSERT_TRUE(server);
  // The same cancel is tried over plain HTTP and over TLS.
  for (const auto& base : {server->HTTPURL(), server->HTTPSURL()}) {
    Client client(base, "velto", "1.0.0", {.CAFile = server->CAFile()});
    ASSERT_TRUE(client.Register(Context::Background(), Clock::now(), testInfo).ok()) << base;

    auto [ctx, cancel] = WithCancel(Context::Background());
    // The init-capture gives the thread its own copy of cancel. The jthread joins at the end of
    // each pass, also when an ASSERT leaves the test early.
    std::jthread canceller([cancel = cancel] {
      // The wait lets the poll get under way first, so the cancel hits a request in flight and not
      // one still to be sent.
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto poll = client.Poll(ctx, 20);  // the devcrm holds it for 20 s
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(poll.ok()) << base;
    EXPECT_TRUE(Is(poll.error(), ErrCanceled)) << base << ": " << poll.error().Message();
    // 5 s lies far above the 300 ms before the cancel and far below the 20 s hold, so a slow
    // machine passes but a poll that ignored the cancel fails.
    EXPECT_LT(took, 5s) << base << ": the poll ran on after the cancel";
  }
}

TEST(Transport, ContextEndsTheRequest) {
  auto server = startServer({});
  ASSERT_TRUE(server);
  Client client(server->URL(), "velto", "1.0.0");
  ASSERT_TRUE(client.Register(Context::Background(), Clock::now(), testInfo).ok());

  // The context runs out after 200 ms while the poll asks for 20 s, so the deadline is what ends
  // it.
  auto [short_, cancelShort] = WithTimeout(Context::Background(), 200ms);
  CancelGuard guard(cancelShort);
  auto poll = client.Poll(short_, 20);
  EXPECT_TRUE(Is(poll.error(), ErrDeadlineExceeded)) << poll.error().Message();

  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  // Earlier calls have already been counted, so the check compares with this value and not with
  // zero.
  size_t before = server->Requests().size();
  EXPECT_TRUE(Is(client.Poll(done, 0).error(), ErrCanceled));
  EXPECT_EQ(server->Requests().size(), before) << "a cancelled context sends nothing";
}

TEST(Transport, BrokenConnectionsAndSlowServers) {
  struct brokenCase {
    const char* name;
    ScriptedReply reply;
    Duration timeout;
    bool wantTimeout;
  };
  // The first row has a generous time-out, so its failure can come only from the drop. In the
  // third the drop is due after 3 s but the time-out strikes at 200 ms, so the time-out must be
  // the reported reason.
  const brokenCase cases[] = {
      {"dropped connection", {.Drop = true}, 5s, false},
      {"slow reply past the time-out", {.Body = R"({"state":"waiting"})", .Delay = 3s}, 200ms, true},
      {"dropped after a delay past the time-out", {.Delay = 3s, .Drop = true}, 200ms, true},
  };
  auto server = startServer({});
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    Client client(server->URL(), "velto", "1.0.0", {.Timeout = c.timeout});
    // Register runs under the row's time-out too, and before the script is set, so the bad reply
    // meets only the poll.
    ASSERT_TRUE(client.Register(Context::Background(), Clock::now(), testInfo).ok()) << c.name;
    server->Script("/poll", c.reply);
    auto poll = client.Poll(Context::Background(), 0);
    ASSERT_FALSE(poll.ok()) << c.name;
    EXPECT_EQ(As<StatusError>(poll.error()), nullptr) << c.name;
    // Compared both ways: a time-out must be reported as one, and a plain drop must not be.
    EXPECT_EQ(Is(poll.error(), ErrHTTPTimeout), c.wantTimeout) << c.name << ": " << poll.error().Message();
    EXPECT_EQ(poll.error().Message().find("unreadable"), std::string::npos) << c.name;
    // Searching for an empty string finds it at 0, so this also fails if Register left the client
    // without a token.
    EXPECT_EQ(poll.error().Message().find(client.bearer()), std::string::npos) << "no token in error texts";
  }

  // A slow reply within the time-out is simply waited for.
  Client patient(server->URL(), "velto", "1.0.0", {.Timeout = 5s});
  ASSERT_TRUE(patient.Register(Context::Background(), Clock::now(), testInfo).ok());
  server->Script("/poll", {.Body = R"({"state":"waiting"})", .Delay = 300ms});
  auto slow = patient.Poll(Context::Background(), 0);
  ASSERT_TRUE(slow.ok()) << slow.error().Message();
  EXPECT_EQ(slow->State, "waiting");
}

// A connection lost in the middle of the reply body is a failed read: the
// status stands and the part that arrived is what the client reads.
TEST(Transport, RepliesCutInTheMiddleOfTheBody) {
  auto server = startServer({});
  ASSERT_TRUE(server);
  Client client(server->URL(), "velto", "1.0.0");
  auto ctx = Context::Background();
  ASSERT_TRUE(client.Register(ctx, Clock::now(), testInfo).ok());
  const std::string waiting = R"({"state":"waiting","expiresIn":300})";

  // Ten bytes are {"state":" and so end inside the JSON, which makes the record impossible to
  // parse.
  server->Script("/poll", {.Body = waiting, .DropAfter = 10});
  auto poll = client.Poll(ctx, 0);
  ASSERT_FALSE(poll.ok());
  EXPECT_EQ(poll.error().Message().rfind("unreadable reply from the CRM: ", 0), 0u) << poll.error().Message();

  // Only {"o arrives, yet Close succeeds: an Error that tests false means success.
  server->Script("/close", {.Body = R"({"ok":true})", .DropAfter = 3});
  EXPECT_FALSE(client.Close(ctx, "closed")) << "Close reads no reply record";

  // Twelve bytes are {"error":"sl, so no error text can be taken from the body and the message
  // falls back to the standard phrase for 429.
  server->Script("/poll", {.Status = 429, .Body = R"({"error":"slow down"})", .DropAfter = 12});
  auto limited = client.Poll(ctx, 0);
  const auto* st = As<StatusError>(limited.error());
  ASSERT_NE(st, nullptr) << limited.error().Message();
  EXPECT_EQ(st->Code, 429);
  EXPECT_EQ(st->Msg, "Too Many Requests") << "the error text was cut off";
}

TEST(Transport, NoServerListening) {
  // Declared outside the block so that the address outlives the server, which is destroyed at the
  // closing brace and leaves nothing listening there.
  std::string base;
  {
    auto server = startServer({});
    ASSERT_TRUE(server);
    base = server->URL();
  }
  Client client(base, "velto", "1.0.0");
  auto reg = client.Register(Context::Background(), Clock::now(), testInfo);
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(As<StatusError>(reg.error()), nullptr) << reg.error().Message();
}

}  // namespace
}  // namespace tendra
