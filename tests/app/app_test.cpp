// The controller against the development CRM on loopback, with a fake window
// and short durations.
#include "app/app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "devcrm/server.h"
#include "session/fakes.h"

namespace tendra {
namespace {

using std::chrono::steady_clock;

// Views are compared with these two texts word for word. A 429 reply calls for the first and each
// other failure tried here for the second, which contains the Brand.Short that startCRM sets, so
// the two have to change together.
const char* kRateLimited = "Too many support codes were requested from this network. We'll try again in a moment.";
const char* kUnreachable =
    "We can't reach Velto Networks right now. Check your internet connection; we'll keep trying.";

// A window that records what it was shown and sends the words it is given.
class FakeUI : public UI {
 public:
  // Runs on the thread that start() launches while the test thread reads, hence the lock. The
  // notification wakes a waitScreen that is already waiting.
  void Show(const View& v) override {
    std::lock_guard lock(mu_);
    views_.push_back(v);
    cv_.notify_all();
  }
  Chan<std::string> Events() override { return events_; }

  // The assertion only returns from press itself: a full channel marks the test as failed, but the
  // calling test carries on.
  void press(const std::string& word) { ASSERT_TRUE(events_.TrySend(word)); }
  void clear() {
    std::lock_guard lock(mu_);
    views_.clear();
  }
  // Hands out a copy, so callers can loop over it without the lock while Run goes on adding views.
  std::vector<View> views() {
    std::lock_guard lock(mu_);
    return views_;
  }
  std::vector<std::string> screens() {
    std::vector<std::string> out;
    for (const auto& v : views()) out.push_back(v.Screen);
    return out;
  }
  // Waits until n views have been shown with the screen; returns the last of them.
  std::optional<View> waitScreen(const std::string& screen, int n = 1, Duration timeout = 5s) {
    std::unique_lock lock(mu_);
    std::optional<View> found;
    // The predicate runs before the first wait, so a view shown earlier counts too. It recounts
    // from the start of views_ each time: with n = 2 and the screens starting, code, starting,
    // code, it picks index 3. Views dropped by clear() no longer count, and on timeout found stays
    // empty.
    cv_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (const auto& v : views_) {
        if (v.Screen == screen && ++seen == n) found = v;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<View> views_;
  Chan<std::string> events_{8};
};

// Waits up to timeout for cond.
template <typename F>
bool eventually(F cond, Duration timeout = 5s) {
  auto until = steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once, and one that comes true
  // during the last sleep still counts.
  while (!cond()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { startCRM({}); }
  void TearDown() override {
    // The future is valid only if the test never took the outcome. Run still uses the fixture's
    // members then, so it has to be cancelled and finished before they are destroyed.
    if (run_.valid()) {
      cancel_();
      run_.wait();
    }
  }

  // Starts a new server, so requests, codes and closes begin empty, but ui_ and log_ keep what
  // they hold. It also puts RetryEvery and PollWait back to the values below, so a test that wants
  // others sets them after this call. An earlier run has to be finished first, because the client
  // it uses is replaced here.
  void startCRM(devcrm::Options opts) {
    crm_.reset();
    auto s = devcrm::Server::Start(std::move(opts));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    crm_ = std::move(s.value());
    client_ = std::make_unique<Client>(crm_->URL(), "velto", "1.0.0");
    app_.API = client_.get();
    app_.UI = &ui_;
    app_.Brand.ID = "velto";
    app_.Brand.Short = "Velto Networks";
    app_.Info = ClientInfo{"host-1", "ann", "Test OS 1", "1.0.0"};
    app_.Logf = [this](const std::string& line) {
      std::lock_guard lock(logMu_);
      log_.push_back(line);
    };
    app_.RetryEvery = 20ms;
    app_.PollWait = 1;
  }

  // The task holds its own copy of the context, since the local one ends with this function.
  // cancel_ is set before run_, so a valid run_ always has a cancel function to go with it.
  void start() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    run_ = std::async(std::launch::async, [this, ctx = ctx] { return app_.Run(ctx); });
  }
  // The outcome of Run, which must come within timeout.
  RunOutcome outcome(Duration timeout = 5s) {
    // A late Run is recorded as a failure and then cancelled, so that get() below has a chance to
    // return. get() leaves run_ invalid: TearDown then skips it, and neither outcome() nor
    // running() may be called again before another start().
    if (run_.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return within the time allowed";
      cancel_();
    }
    return run_.get();
  }
  bool running() { return run_.wait_for(0s) != std::future_status::ready; }

  size_t count(const std::string& op) {
    size_t n = 0;
    for (const auto& r : crm_->Requests()) {
      // Looks for a substring, so a target with a query such as /poll?wait=20 still counts as
      // "/poll". The prefix is the brand ID given to the client.
      if (r.Target.find("/velto" + op) != std::string::npos) ++n;
    }
    return n;
  }
  Json closes() { return crm_->State()["closes"]; }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return log_;
  }
  static devcrm::ScriptedReply reply(int status, std::string body, Duration delay = {}) {
    devcrm::ScriptedReply r;
    r.Status = status;
    r.Body = std::move(body);
    r.Delay = delay;
    return r;
  }

  // Order matters here: members are destroyed from the bottom up. run_ goes first, and the future
  // of a std::async task waits for that task; app_ goes before the client and the window it points
  // to.
  std::unique_ptr<devcrm::Server> crm_;
  std::unique_ptr<Client> client_;
  FakeUI ui_;
  App app_;
  std::mutex logMu_;
  std::vector<std::string> log_;
  CancelFunc cancel_;
  std::future<RunOutcome> run_;
};

// A code counts as expired once two seconds or less remain: with 2 s + 1 ns left it is still good,
// with exactly 2 s it is not.
TEST(CodeTicket, ExpiresTwoSecondsEarly) {
  const Time at = Clock::from_time_t(1'800'000'000);
  CodeTicket t{"123456789", at};
  struct {
    Duration before;
    bool expired;
  } cases[] = {{10s, false}, {2s + 1ns, false}, {2s, true}, {1s, true}, {0s, true}, {-5s, true}};
  for (const auto& c : cases) EXPECT_EQ(t.Expired(at - c.before), c.expired) << c.before.count();
}

TEST_F(AppTest, RegistersShowsTheCodeAndCloseEndsALongPollAtOnce) {
  app_.PollWait = 20;
  // Registration happens somewhere between the two clock readings, so the expiry must lie between
  // each reading plus the code's lifetime. That checks the value without knowing the exact moment.
  const Time before = Clock::now();
  start();
  auto code = ui_.waitScreen("code");
  ASSERT_TRUE(code);
  const Time after = Clock::now();
  EXPECT_EQ(ui_.screens(), (std::vector<std::string>{"starting", "code"}));

  Json state = crm_->State();
  ASSERT_EQ(state["codes"].size(), 1u);
  EXPECT_EQ(code->Code, state["codes"][0]["code"]);
  EXPECT_EQ(state["codes"][0]["computer"], "host-1");
  EXPECT_EQ(state["codes"][0]["user"], "ann");
  EXPECT_EQ(state["codes"][0]["os"], "Test OS 1");
  EXPECT_GE(code->ExpiresAt, before + devcrm::DefaultCodeLifetime);
  EXPECT_LE(code->ExpiresAt, after + devcrm::DefaultCodeLifetime);

  ASSERT_TRUE(eventually([&] { return count("/poll") == 1; }));
  EXPECT_NE(crm_->Requests().back().Target.find("/poll?wait=20"), std::string::npos);
  std::this_thread::sleep_for(50ms);  // the poll is held by the CRM now
  auto pressed = steady_clock::now();
  ui_.press("close");
  RunOutcome out = outcome();
  EXPECT_LT(steady_clock::now() - pressed, 1s);
  EXPECT_EQ(out.Reason, "closed");
  EXPECT_FALSE(out.Connected);
  // The doubled braces are fmt's escape for single ones. Comparing the whole array also proves
  // that exactly one close was recorded.
  EXPECT_EQ(closes(), Json::parse(fmt::format(R"([{{"code":"{}","reason":"closed"}}])", code->Code)));
}

TEST_F(AppTest, EndAndCancelOnTheCodeScreenAlsoClose) {
  for (const char* how : {"end", "cancel"}) {
    SCOPED_TRACE(how);
    startCRM({});
    app_.PollWait = 20;
    start();
    // The window is not cleared between the two rounds, so the second round has to wait for the
    // second code screen; waiting for the first would return the view left over from "end".
    auto code = ui_.waitScreen("code", std::string(how) == "end" ? 1 : 2);
    ASSERT_TRUE(code);
    ASSERT_TRUE(eventually([&] { return count("/poll") == 1; }));
    if (std::string(how) == "end") {
      ui_.press("end");
    } else {
      // Cancelling the context must not suppress the final close request: the CRM is expected to
      // record it here just as it does for the button.
      cancel_();
    }
    RunOutcome out = outcome(1s);
    EXPECT_EQ(out.Reason, "closed");
    ASSERT_EQ(closes().size(), 1u);
    EXPECT_EQ(closes()[0]["reason"], "closed");
  }
}

TEST_F(AppTest, RegistrationProblemsShowTheirTextAndAreRetried) {
  struct Case {
    devcrm::ScriptedReply failure;
    const char* message;
    const char* logged;
  };
  // A 429 whose body is not JSON is logged with the standard status text instead. The last three
  // cases are replies with status 200 that still count as failures: an eight-digit code, a cut-off
  // body, and a token whose JSON escape decodes to a line break.
  const Case cases[] = {
      {reply(429, R"({"error":"slow down"})"), kRateLimited, "tendra: register: CRM replied 429: slow down"},
      {reply(429, "not json"), kRateLimited, "tendra: register: CRM replied 429: Too Many Requests"},
      {reply(500, ""), kUnreachable, "tendra: register: CRM replied 500: Internal Server Error"},
      {reply(200, R"({"code":"12345678","token":"t","expiresIn":600})"), kUnreachable,
       "tendra: register: the CRM sent an unusable code"},
      {reply(200, "{"), kUnreachable, "tendra: register: unreadable reply from the CRM: "},
      // A token that no request could carry would show a code that never leads to a session.
      {reply(200, R"({"code":"123456789","token":"t\nX: 1","expiresIn":600})"), kUnreachable,
       "tendra: register: the CRM sent an unusable code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    startCRM({});
    ui_.clear();
    {
      std::lock_guard lock(logMu_);
      log_.clear();
    }
    // Two scripted failures, after which the server answers normally: this gives three register
    // requests, two problem screens and two log lines.
    crm_->Script("/register", c.failure);
    crm_->Script("/register", c.failure);
    start();
    ASSERT_TRUE(ui_.waitScreen("code"));
    // "starting" only before the first try; each failure shows the problem.
    EXPECT_EQ(ui_.screens(), (std::vector<std::string>{"starting", "problem", "problem", "code"}));
    for (const auto& v : ui_.views()) {
      if (v.Screen != "problem") continue;
      EXPECT_EQ(v.Title, "Can't get a support code");
      EXPECT_EQ(v.Message, c.message);
    }
    EXPECT_EQ(count("/register"), 3u);
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the beginning is compared, because the line for an unreadable reply goes on after the
    // colon with details that the test does not fix.
    EXPECT_TRUE(lines[0].starts_with(c.logged)) << lines[0];
    ui_.press("close");
    EXPECT_EQ(outcome().Reason, "closed");
  }
}

TEST_F(AppTest, CloseOnTheProblemScreenSkipsTheRetryPause) {
  // Thirty seconds is beyond both the one-second limit below and the five seconds outcome()
  // allows, so a run that sat out the pause could not pass.
  app_.RetryEvery = 30s;
  crm_->Script("/register", reply(500, ""));
  start();
  ASSERT_TRUE(ui_.waitScreen("problem"));
  auto pressed = steady_clock::now();
  ui_.press("close");
  RunOutcome out = outcome();
  EXPECT_LT(steady_clock::now() - pressed, 1s);
  EXPECT_EQ(out.Reason, "closed");
  EXPECT_EQ(count("/close"), 0u) << "no code was held, so there is nothing to close";
}

TEST_F(AppTest, RegistersAnewWhenTheCRMForgetsOrExpiresTheCode) {
  for (const char* poll : {"401", R"({"state":"expired"})"}) {
    SCOPED_TRACE(poll);
    startCRM({});
    ui_.clear();
    // Only the first poll is scripted, so the second code is polled normally and stays on the
    // screen until close is pressed.
    crm_->Script("/poll", std::string(poll) == "401" ? reply(401, "") : reply(200, poll));
    start();
    auto second = ui_.waitScreen("code", 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(ui_.screens(), (std::vector<std::string>{"starting", "code", "starting", "code"}));
    EXPECT_NE(ui_.views()[1].Code, second->Code);
    EXPECT_EQ(count("/register"), 2u);
    ui_.press("close");
    EXPECT_EQ(outcome().Reason, "closed");
    // The close carries the token of the second code.
    ASSERT_EQ(closes().size(), 1u);
    EXPECT_EQ(closes()[0]["code"], second->Code);
  }
}

TEST_F(AppTest, PollErrorsAreLoggedAndPollingResumes) {
  crm_->Script("/poll", reply(500, R"({"error":"database down"})"));
  crm_->Script("/poll", reply(200, "not json"));
  start();
  // The third poll shows that neither the error status nor the unreadable body stopped the loop.
  // The code is kept as well: there is one registration and no further screen.
  ASSERT_TRUE(eventually([&] { return count("/poll") == 3; }));
  EXPECT_EQ(count("/register"), 1u);
  EXPECT_EQ(ui_.screens(), (std::vector<std::string>{"starting", "code"}));
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "tendra: poll: CRM replied 500: database down");
  EXPECT_TRUE(lines[1].starts_with("tendra: poll: unreadable reply from the CRM: ")) << lines[1];
}

TEST_F(AppTest, IgnoresConnectWithoutASessionAndStrayAnswers) {
  // Three forms of a connect without a usable session: the field missing, null, and with an empty
  // id. A fourth poll proves that all three were passed over.
  crm_->Script("/poll", reply(200, R"({"state":"connect"})"));
  crm_->Script("/poll", reply(200, R"({"state":"connect","session":null})"));
  crm_->Script("/poll", reply(200, R"({"state":"connect","session":{"id":"","viewer":"Dana"}})"));
  start();
  ASSERT_TRUE(ui_.waitScreen("code"));
  ui_.press("allow");
  ui_.press("deny");
  ASSERT_TRUE(eventually([&] { return count("/poll") == 4; }));
  // Gives a wrong reaction to the stray words time to show before the run is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(running());
  EXPECT_EQ(count("/register"), 1u);
  EXPECT_EQ(ui_.screens(), (std::vector<std::string>{"starting", "code"}));
}

TEST_F(AppTest, ASessionThatCannotStartShowsCouldntConnect) {
  crm_->Script("/poll", reply(200, R"({"state":"connect","session":{"id":"s-1","fingerprint":"AA","viewer":"Dana Scully"}})"));
  app_.Linger = 30ms;
  start();
  RunOutcome out = outcome();
  EXPECT_EQ(out.Reason, "failed-to-start");
  EXPECT_FALSE(out.Connected);
  EXPECT_EQ(ui_.screens(), (std::vector<std::string>{"starting", "code", "starting", "ended"}));
  auto views = ui_.views();
  // Only the first name of "Dana Scully" reaches the window, both in the title and in Viewer.
  EXPECT_EQ(views[2].Title, "Dana is connecting\u2026");
  EXPECT_EQ(views[2].Viewer, "Dana");
  EXPECT_EQ(views[3].Title, "Couldn't connect");
  EXPECT_EQ(views[3].Message, "The connection could not be set up. Your technician can ask you to try again.");
  ASSERT_EQ(closes().size(), 1u);
  EXPECT_EQ(closes()[0]["reason"], "failed-to-start");
}

// The consent question in the window, for a session the technician opens.
TEST_F(AppTest, ConsentIsAskedInTheWindow) {
  struct {
    const char* name;
    const char* word;  // pressed on the consent screen; null: no answer
    const char* reason;
    const char* title;
    bool lingers;
  } cases[] = {
      {"deny", "deny", "denied", "Request declined", true},
      {"close", "close", "denied", "Request declined", false},
      {"no answer", nullptr, "no-answer", "No answer", true},
  };
  for (auto& c : cases) {
    startCRM({});
    ui_.clear();
    auto desk = std::make_shared<testing::fakeDesktop>();
    // The test keeps its own reference to the desktop, so it can still read the closed count after
    // the run has ended.
    app_.NewDesktop = [desk](const Context&) { return Result<std::shared_ptr<Desktop>>(std::shared_ptr<Desktop>(desk)); };
    // With a word to press, the limit is long enough not to interfere; without one, 50 ms lets the
    // question run out quickly.
    app_.ConsentTimeout = c.word ? 5s : 50ms;
    app_.Linger = 300ms;
    start();
    auto code = ui_.waitScreen("code");
    ASSERT_TRUE(code) << c.name;
    auto id = crm_->OpenSession(code->Code, "  Dana  ", testing::offerSDP(testing::kFingerprint));
    ASSERT_TRUE(id.ok()) << id.error().Message();
    auto consent = ui_.waitScreen("consent");
    ASSERT_TRUE(consent) << c.name;
    EXPECT_EQ(consent->Viewer, "Dana") << c.name;
    auto asked = steady_clock::now();
    if (c.word) ui_.press(c.word);
    RunOutcome out = outcome();
    auto took = steady_clock::now() - asked;
    EXPECT_EQ(out.Reason, c.reason) << c.name;
    EXPECT_FALSE(out.Connected) << c.name;
    auto ended = ui_.waitScreen("ended");
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ(ended->Title, c.title) << c.name;
    // The time is measured from the consent screen. Deny takes at least the 300 ms linger, no
    // answer about 50 + 300 ms, and close must end in less than 300 ms.
    EXPECT_EQ(took >= 300ms, c.lingers) << c.name << ": closing the window skips the linger";
    auto record = crm_->SessionRecord(*id);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ((*record)["consent"], c.reason) << c.name;
    EXPECT_EQ(desk->closed, 1) << c.name;
    run_ = {};
  }
}

// An error status or an unreadable body is logged and polled again, but a readable reply with an
// unknown state ends the run, and the code is closed at the CRM.
TEST_F(AppTest, UnknownPollStateEndsTheRun) {
  crm_->Script("/poll", reply(200, R"({"state":"gone-fishing"})"));
  start();
  RunOutcome out = outcome();
  EXPECT_EQ(out.Reason, "closed");
  EXPECT_FALSE(out.Connected);
  ASSERT_EQ(closes().size(), 1u);
  EXPECT_EQ(closes()[0]["reason"], "closed");
}

// Real time with fractions of a second: the CRM's codes live 2.2 s, so by the
// two-second rule each one counts as expired 0.2 s after it was registered.
TEST_F(AppTest, WaitingWithExpiresInMovesOnlyTheRenewal) {
  devcrm::Options opts;
  opts.Expires = 2200ms;
  startCRM(opts);
  // Both replies come well after the first code counted as expired.
  crm_->Script("/poll", reply(200, R"({"state":"waiting","expiresIn":600})", 600ms));
  // The first reply arrives at about 0.6 s and moves the renewal some 600 s ahead. This one, at
  // about 0.9 s, names no expiry and must leave the renewal there: falling back to the first
  // expiry would cause a second registration.
  crm_->Script("/poll", reply(200, R"({"state":"waiting"})", 300ms));
  const Time before = Clock::now();
  start();
  ASSERT_TRUE(eventually([&] { return count("/poll") == 3; }));
  const Time after = Clock::now();
  EXPECT_EQ(count("/register"), 1u);
  auto views = ui_.views();
  ASSERT_EQ(ui_.screens(), (std::vector<std::string>{"starting", "code"}));
  // The screen still counts down to the first expiry.
  EXPECT_GE(views[1].ExpiresAt, before + 2200ms);
  EXPECT_LT(views[1].ExpiresAt, after + 2200ms);
}

TEST_F(AppTest, ACodeWithLessThanTwoSecondsLeftIsRenewed) {
  struct {
    const char* poll;
    size_t registers;
  } cases[] = {
      {R"({"state":"waiting","expiresIn":1.9})", 2},
      {R"({"state":"waiting","expiresIn":30})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.poll);
    startCRM({});
    ui_.clear();
    crm_->Script("/poll", reply(200, c.poll));
    // The delay holds the count of polls at two for several of eventually's 2 ms checks; with an
    // immediate reply a third poll could arrive before the test saw exactly two.
    crm_->Script("/poll", reply(200, R"({"state":"waiting"})", 10ms));
    start();
    ASSERT_TRUE(eventually([&] { return count("/poll") == 2; }));
    EXPECT_EQ(count("/register"), c.registers);
    ui_.press("close");
    EXPECT_EQ(outcome().Reason, "closed");
  }
}

// An expiry too large for the clock keeps the code: the phase goes on polling
// instead of taking a wrapped-around time for an expired code.
TEST_F(AppTest, AHugeExpiresInKeepsTheCode) {
  // 1e300 seconds do not fit a 64-bit count of nanoseconds at all. 9e9 seconds do, as 9e18 against
  // a limit of about 9.22e18, but adding them to the present time overflows. The two values
  // therefore test the conversion and the addition separately.
  for (const char* expiresIn : {"1e300", "9e9"}) {
    SCOPED_TRACE(expiresIn);
    startCRM({});
    ui_.clear();
    crm_->Script("/poll", reply(200, fmt::format(R"({{"state":"waiting","expiresIn":{}}})", expiresIn)));
    crm_->Script("/poll", reply(200, R"({"state":"waiting"})", 10ms));
    start();
    ASSERT_TRUE(eventually([&] { return count("/poll") == 2; }));
    EXPECT_EQ(count("/register"), 1u);
    ui_.press("close");
    EXPECT_EQ(outcome().Reason, "closed");
  }
}

// A CRM whose codes are born expired, or that answers "expired" at once, gets
// registrations no closer together than the retry pause.
TEST_F(AppTest, RegistrationsAreSpacedByTheRetryPause) {
  struct {
    const char* name;
    Duration lifetime;    // of the CRM's codes; zero: its default
    bool expiredAtOnce;   // every poll answers "expired"
  } cases[] = {
      {"codes that live 1.5 s", 1500ms, false},
      {"polls that answer expired", {}, true},
  };
  constexpr Duration pause = 100ms;
  constexpr size_t registrations = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devcrm::Options opts;
    opts.Expires = c.lifetime;
    startCRM(opts);
    if (c.expiredAtOnce) {
      // One expired reply for each of the registrations that are waited for, since every code is
      // polled before it is replaced.
      for (size_t i = 0; i < registrations; ++i) crm_->Script("/poll", reply(200, R"({"state":"expired"})"));
    }
    app_.RetryEvery = pause;
    const auto started = steady_clock::now();
    start();
    ASSERT_TRUE(eventually([&] { return count("/register") >= registrations; }));
    // Four registrations have three pauses between them, so at least 300 ms must pass. A slow
    // machine only adds to the time and cannot break this lower bound.
    EXPECT_GE(steady_clock::now() - started, (registrations - 1) * pause);
    EXPECT_TRUE(running());
    ui_.press("close");
    EXPECT_EQ(outcome().Reason, "closed");
  }
}

}  // namespace
}  // namespace tendra
