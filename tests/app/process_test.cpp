// The built program, run as a process: its command line, exit codes, the
// console of the test mode, interrupts and the temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "records/text.h"
#include "core/timeutil.h"
#include "devcrm/server.h"
#include "desktop/xvfb.h"
#include "session/fakes.h"

// POSIX leaves the declaration of environ to the program. Child copies it to build the environment
// of the new process.
extern char** environ;

namespace tendra {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// A child process with its standard output and error on pipes.
class Child {
 public:
  // Starts the binary with three pipes as its standard streams. Values in env replace inherited
  // variables of the same name. Unless keepStdinOpen is set, the input is closed at once and the
  // child reads an end of file.
  Child(const std::string& binary, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        bool keepStdinOpen = false) {
    int out[2], err[2], in[2];
    // Close-on-exec keeps the original pipe ends out of the child; only the copies that dup2 makes
    // at 0, 1 and 2 survive. Otherwise the child would hold the write end of its own input and
    // never see it end.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);

    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    // An inherited entry is left out when env has the same name, so that no variable appears
    // twice. "DISPLAY=:0" is compared as "DISPLAY".
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    // These arrays point into the strings of argv and envs, which must not change until
    // posix_spawn has returned. Both lists end with a null pointer.
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    // posix_spawn returns the error number itself, so 0 is the value to test for, not -1 with
    // errno.
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &fa, nullptr, av.data(), ev.data()), 0) << binary;
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends. If it kept the write ends, reading the output would
    // never reach an end of file.
    close(out[1]);
    close(err[1]);
    close(in[0]);
    out_ = out[0];
    err_ = err[0];
    in_ = in[1];
    if (!keepStdinOpen) closeStdin();
  }
  // A test that stops early on a failed assertion still leaves no process behind: the child is
  // killed and reaped. Once wait() has reaped it this is skipped, as its process number may belong
  // to another process by then.
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_, in_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Needs keepStdinOpen; otherwise in_ is -1, the write fails and so does the assertion.
  void type(const std::string& text) { ASSERT_EQ(write(in_, text.data(), text.size()), ssize_t(text.size())); }
  void closeStdin() {
    close(in_);
    in_ = -1;
  }
  void signal(int sig) { kill(pid_, sig); }

  // Reads standard output until a whole line matches re; that line, or "".
  std::string waitLine(const std::regex& re, Duration timeout = 5s) {
    auto until = steady_clock::now() + timeout;
    for (;;) {
      // Every whole line taken from the buffer is added to lines_, whether it matches or not, and
      // text after the match stays for the next call. With "starting\ncode: ...\n" and a pattern
      // for the code, "starting" is recorded and passed over, then the second line is returned.
      for (size_t nl; (nl = outBuf_.find('\n')) != std::string::npos;) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        lines_.push_back(line);
        if (std::regex_match(line, re)) return line;
      }
      // Less than a millisecond left rounds down to 0 and counts as a time-out. Only standard
      // output is read here; err() stays empty until wait() has seen the exit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now());
      if (left <= 0ms || !readSome(out_, outBuf_, left)) return "";
    }
  }
  // Waits for the exit; the exit code, or -1 on a time-out or a signal.
  int wait(Duration timeout = 10s) {
    // Polls without blocking every 2 ms, so that the time-out can be kept. The child is not
    // stopped when the time runs out; the destructor does that.
    auto until = steady_clock::now() + timeout;
    while (steady_clock::now() < until) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Marks the child as reaped before anything else, so that the destructor does not signal
        // it. The pipes are then emptied, because what the child wrote before its end can still be
        // read. Output collected this way reaches out() but is not split into lines().
        exited_ = true;
        killedBy_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(2ms);
    }
    return -1;
  }
  // The signal that ended the process, 0 when it exited by itself.
  int killedBy() const { return killedBy_; }
  std::string out() const { return outAll_; }
  std::string err() const { return errAll_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // Waits for one chunk and appends it to buf. A time-out, an end of file and an error all give
  // false. Standard output is also copied to outAll_, because waitLine() eats up outBuf_; for
  // standard error the buffer is errAll_ itself, so no second copy is needed.
  bool readSome(int fd, std::string& buf, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
    if (fd == out_) outAll_.append(chunk, size_t(n));
    return true;
  }
  // The zero wait ends each loop as soon as nothing is ready or the pipe is at its end.
  void drain() {
    std::string rest;
    while (readSome(out_, outBuf_, 0ms)) {
    }
    while (readSome(err_, errAll_, 0ms)) {
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, in_ = -1;
  bool exited_ = false;
  int killedBy_ = 0;
  std::string outBuf_, outAll_, errAll_;
  std::vector<std::string> lines_;
};

// Matches only a line with the full ten minutes left, so it finds the code as it is first shown,
// with the digits in groups of three.
const std::regex kCodeLine(R"(code: (\d{3} \d{3} \d{3}) \(expires in 10:00\))");

// Gives each test its own temporary folder and, on request, a CRM server. The Child objects are
// locals of the test bodies, so they are killed or reaped before TearDown removes the folder.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test name keep tests that run at the same time apart. A folder
    // left by an earlier run is removed first.
    tmp_ = fs::temp_directory_path() /
           ("tendra-process-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Each call replaces the server with a fresh one, so tests that loop over cases count codes and
  // closes from zero. A failed assertion leaves only this helper.
  void startCRM() {
    auto s = devcrm::Server::Start({});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    crm_ = std::move(s.value());
  }
  // No X display: a run without --test cannot open its window.
  std::map<std::string, std::string> env() { return {{"TMPDIR", tmp_.string()}, {"DISPLAY", ""}}; }
  // The "Tendra-" folders in the temporary directory.
  std::vector<fs::path> tempFolders() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().starts_with("Tendra-")) out.push_back(e.path());
    }
    return out;
  }

  fs::path tmp_;
  std::unique_ptr<devcrm::Server> crm_;
};

TEST_F(ProgramTest, TestModeShowsTheCodeAndAnInterruptClosesIt) {
  struct Case {
    int sig;
    std::string urlSuffix;
  };
  // Each signal must lead to the same orderly end. The last case adds "//" to the server address,
  // which must not break the request paths.
  for (const Case& c : {Case{SIGINT, ""}, Case{SIGTERM, ""}, Case{SIGHUP, ""}, Case{SIGINT, "//"}}) {
    SCOPED_TRACE(fmt::format("signal {} url suffix \"{}\"", c.sig, c.urlSuffix));
    startCRM();
    Child child(TENDRA_BIN, {"--test", "--server", crm_->URL() + c.urlSuffix}, env());
    std::string line = child.waitLine(kCodeLine);
    ASSERT_FALSE(line.empty()) << child.out();
    EXPECT_EQ(child.lines().front(), "starting");

    Json state = crm_->State();
    ASSERT_EQ(state["codes"].size(), 1u);
    const std::string code = state["codes"][0]["code"];
    // The CRM holds the plain digits and the console shows them grouped, so the expected line is
    // built with FormatCode.
    EXPECT_EQ(line, "code: " + FormatCode(code) + " (expires in 10:00)");

    // The private folder exists while the program runs, for its owner only.
    auto folders = tempFolders();
    ASSERT_EQ(folders.size(), 1u);
    // An exact comparison: one permission bit for the group or others would fail it.
    EXPECT_EQ(fs::status(folders[0]).permissions(), fs::perms::owner_all);

    // What the run keeps there goes with it; a link out of it is removed, not followed.
    fs::create_directories(folders[0] / "codecs");
    { std::ofstream(folders[0] / "codecs" / "libopenh264.so") << "library"; }
    { std::ofstream(tmp_ / "outside.txt") << "keep"; }
    fs::create_symlink(tmp_ / "outside.txt", folders[0] / "link");

    // Standard input is at its end already: that is no reason to stop.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(child.wait(0s), -1) << "the program ended on its own";

    auto sent = steady_clock::now();
    child.signal(c.sig);
    EXPECT_EQ(child.wait(), 0) << child.err();
    EXPECT_LT(steady_clock::now() - sent, 1s);
    // Compares the whole list, so a second close or another reason fails too. The doubled braces
    // are how fmt writes a literal brace.
    EXPECT_EQ(crm_->State()["closes"], Json::parse(fmt::format(R"([{{"code":"{}","reason":"closed"}}])", code)));
    EXPECT_TRUE(tempFolders().empty());
    EXPECT_TRUE(fs::exists(tmp_ / "outside.txt"));
  }
}

// The first Ctrl+C winds the run down, which includes closing the code at the
// CRM (up to 5 s); a second one ends the process at once, and the temporary
// folder still goes with it.
TEST_F(ProgramTest, ASecondInterruptEndsAtOnce) {
  startCRM();
  devcrm::ScriptedReply slowClose;
  // Holds the reply back for far longer than the child waits for it, so the second signal arrives
  // while the shut-down is still under way.
  slowClose.Delay = 60s;
  crm_->Script("/close", slowClose);
  Child child(TENDRA_BIN, {"--test", "--server", crm_->URL()}, env());
  ASSERT_FALSE(child.waitLine(kCodeLine).empty()) << child.out();
  ASSERT_EQ(tempFolders().size(), 1u);

  child.signal(SIGINT);
  // The request for the close, as the server sees it, is the sign that the first signal has been
  // handled. Sending the second signal before that would not test a second interrupt.
  auto closing = [&] {
    for (const auto& r : crm_->Requests()) {
      if (r.Target.ends_with("/close")) return true;
    }
    return false;
  };
  for (auto until = steady_clock::now() + 5s; !closing() && steady_clock::now() < until;) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(closing()) << "the first interrupt started the shut-down";
  EXPECT_EQ(child.wait(0s), -1) << "still waiting for the CRM";

  child.signal(SIGINT);
  child.wait();
  // wait() gives -1 for a signal and for a time-out alike, so the signal is checked by itself;
  // after a time-out killedBy() would still be 0.
  EXPECT_EQ(child.killedBy(), SIGINT) << "the second interrupt ends the process as the signal does";
  EXPECT_TRUE(tempFolders().empty());
}

TEST_F(ProgramTest, RunsWithoutATemporaryFolderWhenNoneCanBeMade) {
  startCRM();
  // TMPDIR names a folder that does not exist. The run must go on without a temporary folder and,
  // as checked at the end, must not create the missing one.
  Child child(TENDRA_BIN, {"--test", "--server", crm_->URL()}, {{"TMPDIR", (tmp_ / "missing").string()}});
  ASSERT_FALSE(child.waitLine(kCodeLine).empty()) << child.err();
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(crm_->State()["closes"].size(), 1u);
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
}

TEST_F(ProgramTest, CloseTypedOnStandardInputEndsTheRun) {
  startCRM();
  // Also covers the other spelling of the options: one dash, and the value after "=".
  Child child(TENDRA_BIN, {"-test", "-server=" + crm_->URL()}, env(), /*keepStdinOpen=*/true);
  ASSERT_FALSE(child.waitLine(kCodeLine).empty()) << child.out();
  // "allow" arrives while no question is shown. It must neither end the run nor get in the way of
  // the "close" behind it.
  child.type("allow\nclose\n");
  EXPECT_EQ(child.wait(), 0);
  ASSERT_EQ(crm_->State()["closes"].size(), 1u);
  EXPECT_EQ(crm_->State()["closes"][0]["reason"], "closed");
  EXPECT_TRUE(tempFolders().empty());
}

TEST_F(ProgramTest, TheDebugLogGoesToStandardErrorOnlyWhenAsked) {
  // A variable that is set but empty counts as not asked for, so standard error has to stay empty
  // then.
  for (const char* value : {"1", ""}) {
    SCOPED_TRACE(value);
    startCRM();
    auto e = env();
    e["TENDRA_DEBUG_LOG"] = value;
    Child child(TENDRA_BIN, {"--test", "--server", crm_->URL()}, e);
    ASSERT_FALSE(child.waitLine(kCodeLine).empty());
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(), std::string(value) == "1" ? "tendra finished: closed (connected: false)\n" : "");
  }
}

TEST_F(ProgramTest, ATestBuildTakesTheConsentWaitFromTheEnvironment) {
  startCRM();
  auto e = env();
  // Together with --answer none this leaves the question unanswered, so only the shortened wait
  // can end it.
  e["TENDRA_CONSENT_TIMEOUT"] = "300ms";
  Child child(TENDRA_BIN, {"--test", "--server", crm_->URL(), "--answer", "none"}, e);
  ASSERT_FALSE(child.waitLine(kCodeLine).empty()) << child.out();
  const std::string code = crm_->State()["codes"][0]["code"];
  // Plays the technician's side: it opens a session on the code that the CRM handed out, which
  // makes the program ask for consent.
  auto id = crm_->OpenSession(code, "Dana", testing::offerSDP(testing::kFingerprint));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  ASSERT_FALSE(child.waitLine(std::regex("consent: Dana wants to connect"), 10s).empty()) << child.out();
  // Without the variable the question would stay up for 55 s.
  ASSERT_FALSE(child.waitLine(std::regex("ended: No answer \u2014 .*"), 10s).empty()) << child.out();
  auto record = crm_->SessionRecord(*id);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ((*record)["consent"], "no-answer");
  EXPECT_EQ(child.wait(15s), 0) << child.err();
}

TEST_F(ProgramTest, OnlyATestBuildReadsTheTestVariables) {
  struct Case {
    const char* name;
    const char* value;
    const char* err;
  };
  const Case cases[] = {
      {"TENDRA_CONSENT_TIMEOUT", "soon", "tendra: TENDRA_CONSENT_TIMEOUT: invalid duration \"soon\"\n"},
      {"TENDRA_BEAT_EVERY", "often", "tendra: TENDRA_BEAT_EVERY: invalid duration \"often\"\n"},
      {"TENDRA_TEST_SCREEN", "1920x0", "tendra: TENDRA_TEST_SCREEN: sides must lie within 1 to 8192\n"},
  };
  for (const Case& c : cases) {
    auto e = env();
    e[c.name] = c.value;
    Child test(TENDRA_BIN, {}, e);
    // Exit code 2 stands for a refused setting, as it does for a bad command line below; 1 stands
    // for a window that cannot be opened.
    EXPECT_EQ(test.wait(), 2) << c.name;
    EXPECT_EQ(test.err(), c.err);
    // A release build goes on as if the variable were not there: no window, exit 1.
    Child release(TENDRA_RELEASE_BIN, {}, e);
    EXPECT_EQ(release.wait(), 1) << c.name;
    EXPECT_EQ(release.err(), "");
    EXPECT_EQ(release.out(), "");
  }
}

TEST_F(ProgramTest, CommandLinesThatEndAtOnce) {
  const std::string def = TENDRA_DEFAULT_CRM;
  struct Case {
    const char* binary;
    std::vector<std::string> args;
    int exit;
    std::string outHas;  // "" : standard output is empty
    std::string errIs;   // exactly, unless errHas is set
    std::string errHas;
  };
  // The rows fall into three groups by exit code: 0 for help, 2 for a refused command line and 1
  // for a run that gets as far as the missing window. The release build refuses --server even with
  // its own default address.
  const Case cases[] = {
      {TENDRA_BIN, {"--help"}, 0, "Linux test mode: console instead of a window, synthetic screen", "", ""},
      {TENDRA_BIN, {"-h"}, 0, "--end-after duration", "", ""},
      {TENDRA_BIN, {"--nope"}, 2, "", "", "tendra: unknown option: --nope\nUsage: tendra"},
      {TENDRA_BIN, {"--end-after=5"}, 2, "", "", "invalid duration"},
      {TENDRA_BIN, {"--render"}, 2, "", "--render needs --svg <dir>\n", ""},
      {TENDRA_RELEASE_BIN, {"--server", "http://127.0.0.1:1"}, 2, "", "this build only talks to " + def + "\n", ""},
      {TENDRA_RELEASE_BIN, {"--server=" + def}, 2, "", "this build only talks to " + def + "\n", ""},
      {TENDRA_RELEASE_BIN, {"--test", "--server", def}, 2, "", "this build only talks to " + def + "\n", ""},
      // No window UI in this build: exit 1, printing nothing. An empty
      // --server counts as not given; --answer and --end-after change nothing.
      {TENDRA_BIN, {}, 1, "", "", ""},
      {TENDRA_RELEASE_BIN, {"--server="}, 1, "", "", ""},
      {TENDRA_BIN, {"--answer", "deny", "--end-after", "1h30m"}, 1, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", fs::path(c.binary).filename().string(), fmt::join(c.args, " ")));
    Child child(c.binary, c.args, env());
    EXPECT_EQ(child.wait(), c.exit);
    // An empty outHas is a strict check, not a skipped one: nothing may be printed.
    if (c.outHas.empty()) {
      EXPECT_EQ(child.out(), "");
    } else {
      EXPECT_NE(child.out().find(c.outHas), std::string::npos) << child.out();
    }
    // errHas, when set, replaces the exact comparison, for messages followed by a long usage text.
    if (c.errHas.empty()) {
      EXPECT_EQ(child.err(), c.errIs);
    } else {
      EXPECT_NE(child.err().find(c.errHas), std::string::npos) << child.err();
    }
    EXPECT_TRUE(tempFolders().empty());
  }
}

TEST_F(ProgramTest, HelpListsEveryOptionWithItsHelpText) {
  Child child(TENDRA_BIN, {"--help"}, env());
  ASSERT_EQ(child.wait(), 0);
  // The line break and the eight spaces are part of each text, so a change to the help layout
  // breaks this test as well as a change of wording.
  for (const char* text : {
           "--server text\n        CRM address (test builds only)",
           "--test\n        Linux test mode: console instead of a window, synthetic screen",
           "--answer text\n        test mode: answer the permission question with allow, deny or none",
           "--end-after duration\n        test mode: press End session this long after connecting (0 = never)",
           "--svg text\n        write every screen the app shows to this folder as SVG (test mode / screenshots)",
           "--render\n        only render sample screens to --svg and exit",
       }) {
    EXPECT_NE(child.out().find(text), std::string::npos) << text;
  }
}

TEST_F(ProgramTest, WithoutADisplayTheRunEndsWithCodeOneAndLeavesNothing) {
  // One run has no display name at all, the other names a display where no X server is expected.
  // Both must end alike.
  for (const char* display : {"", ":4711"}) {
    auto e = env();
    e["DISPLAY"] = display;
    Child child(TENDRA_BIN, {}, e);
    EXPECT_EQ(child.wait(), 1) << display;
    EXPECT_EQ(child.err(), "") << display;
    EXPECT_EQ(child.out(), "") << display;
    EXPECT_TRUE(tempFolders().empty()) << display;
  }
}

// The X server ends while the window shows the code (a logout): the run
// winds down as after an interrupt instead of dying with the connection.
TEST_F(ProgramTest, ALostDisplayEndsTheRunInOrder) {
  startCRM();
  // Held by pointer so that the test can end the X server with reset() while the child still runs.
  auto x = std::make_unique<Xvfb>("800x600x24");
  auto e = env();
  e["DISPLAY"] = x->Display();
  // Under LeakSanitizer the window's font library counts as leaking at every
  // exit, whatever ends the run; that would turn the exit status into 1.
  e["ASAN_OPTIONS"] = "detect_leaks=0";
  Child child(TENDRA_BIN, {"--server", crm_->URL()}, e);
  // Polling for a technician: the code is shown.
  auto polling = [&] {
    // Without --test there is no console line to wait for, so a poll request at the CRM serves as
    // the sign that the code is up.
    for (const auto& r : crm_->Requests()) {
      if (r.Target.find("/poll") != std::string::npos) return true;
    }
    return false;
  };
  for (auto until = steady_clock::now() + 10s; !polling() && steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(polling()) << child.err();
  ASSERT_EQ(tempFolders().size(), 1u);
  x.reset();
  // Exit code 0 sets a display lost during the run apart from one that was missing at the start,
  // which gives 1.
  EXPECT_EQ(child.wait(), 0) << child.err();
  ASSERT_EQ(crm_->State()["closes"].size(), 1u) << child.err();
  EXPECT_EQ(crm_->State()["closes"][0]["reason"], "closed");
  EXPECT_TRUE(tempFolders().empty());
}

TEST_F(ProgramTest, RenderWritesTheSamplesWithoutATemporaryFolder) {
  // Two levels that do not exist yet, so the renderer has to create the parent folder too.
  const fs::path out = tmp_ / "samples" / "deeper";
  Child child(TENDRA_BIN, {"--render", "--svg", out.string()}, env());
  EXPECT_EQ(child.wait(), 0) << child.err();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"velto-1-starting.svg", "velto-2-code.svg", "velto-3-consent.svg",
                                             "velto-4-connected.svg", "velto-5-ended.svg", "velto-6-problem.svg"}));
  EXPECT_TRUE(tempFolders().empty());

  // A folder that cannot be made: the renderer's own exit code.
  fs::path blocked = tmp_ / "file";
  { std::ofstream(blocked) << "x"; }
  // No folder can be made below a regular file. The run must end with 1, not with the 2 of a wrong
  // command line.
  Child failing(TENDRA_BIN, {"-render", "-svg", (blocked / "sub").string()}, env());
  EXPECT_EQ(failing.wait(), 1);
}

TEST_F(ProgramTest, TestModeWritesEveryShownScreenAsSVG) {
  startCRM();
  const fs::path out = tmp_ / "shots";
  Child child(TENDRA_BIN, {"--test", "--server", crm_->URL(), "--svg", out.string()}, env());
  ASSERT_FALSE(child.waitLine(kCodeLine).empty());
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Exactly two files: the shut-down after the signal must not write a third screen.
  EXPECT_EQ(names, (std::vector<std::string>{"01-starting.svg", "02-code.svg"}));
  std::ifstream in(out / "02-code.svg");
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find("<svg"), std::string::npos) << first;
}

}  // namespace
}  // namespace tendra
