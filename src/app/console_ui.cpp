/*
 * Plays the window's part on a terminal: Show prints each view as one line, may write it as SVG
 * and may queue the preset answer, while a reader thread turns input lines into event words. Show,
 * the reader and the end timer all feed the one channel that Events hands out. mu_ keeps printed
 * lines in order; life_ and the wake pipe let Close stop the timer and the reader before joining
 * them.
 */
#include "app/console_ui.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "records/text.h"

namespace tendra {
namespace {

// Texts from the CRM end up on a terminal: control characters (C0, DEL and
// the UTF-8 encoded C1 range) become spaces so that they can neither break the
// one-line form nor send escape sequences to the terminal.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // The two bytes count as one character: C2 9B becomes a single space, while C2 A9 is copied
      // unchanged.
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A screen name as part of a file name: lower-case letters only.
std::string fileWord(std::string_view screen) {
  std::string out;
  for (char c : screen) {
    if (c >= 'a' && c <= 'z') out += c;
  }
  // Without the substitute, a view with an empty Screen would be written as "01-.svg".
  return out.empty() ? "blank" : out;
}

void printStdout(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string ConsoleLine(const View& v, Time now) {
  const std::string viewer = printable(v.Viewer);
  const std::string title = printable(v.Title);
  const std::string message = printable(v.Message);
  if (v.Screen == "starting") return title.empty() ? "starting" : "starting: " + title;
  if (v.Screen == "code") {
    return fmt::format("code: {} (expires in {})", printable(FormatCode(v.Code)), Countdown(v.ExpiresAt - now));
  }
  if (v.Screen == "problem" || v.Screen == "ended") return fmt::format("{}: {} \u2014 {}", v.Screen, title, message);
  if (v.Screen == "consent") return fmt::format("consent: {} wants to connect", viewer);
  if (v.Screen == "connected") {
    return fmt::format("connected: {} since {} ({})", viewer, FormatRFC3339(v.Since), Elapsed(now - v.Since));
  }
  return printable(v.Screen);
}

ConsoleUI::ConsoleUI(ConsoleUIOptions opts) : opts_(std::move(opts)), life_(WithCancel(Context::Background())) {
  if (!opts_.Print) opts_.Print = printStdout;
  // The reader starts only once the wake pipe exists, because Close could not otherwise end a
  // thread blocked in poll.
  if (opts_.InputFD >= 0 && pipe2(wakeFD_, O_CLOEXEC) == 0) {
    reader_ = std::jthread([this] { readInput(); });
  }
}

ConsoleUI::~ConsoleUI() { Close(); }

Time ConsoleUI::now() const { return opts_.Now ? opts_.Now() : Clock::now(); }

void ConsoleUI::Close() {
  // Cancelled first, so that a sleeping end timer wakes up and a later Show arms no new one.
  life_.second();
  if (wakeFD_[1] >= 0) {
    char b = 0;
    (void)!write(wakeFD_[1], &b, 1);
  }
  if (reader_.joinable()) reader_.join();
  std::jthread timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(endTimer_);
  }
  if (timer.joinable()) timer.join();
  // Closed only after the reader is joined, since it polls wakeFD_[0]; the -1 makes a second Close
  // skip both descriptors.
  for (int& fd : wakeFD_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void ConsoleUI::Show(const View& v) {
  const Time t = now();
  std::lock_guard lock(mu_);
  opts_.Print(ConsoleLine(v, t));
  if (!opts_.SVGDir.empty()) writeSVG(v, t);

  // Any other Answer queues nothing and leaves the question to typed input.
  if (v.Screen == "consent" && (opts_.Answer == kEventAllow || opts_.Answer == kEventDeny)) {
    events_.TrySend(opts_.Answer);
  }
  // endArmed_ lets only the first "connected" view start the timer, so repeated ones do not
  // restart it.
  if (v.Screen == "connected" && opts_.EndAfter > 0ns && !endArmed_ && !life_.first.Done()) {
    endArmed_ = true;
    endTimer_ = std::jthread([ctx = life_.first, after = opts_.EndAfter, events = events_] {
      if (!ctx.SleepFor(after)) events.TrySend(kEventEnd);
    });
  }
}

void ConsoleUI::Print(const std::string& line) {
  std::lock_guard lock(mu_);
  opts_.Print(line);
}

void ConsoleUI::writeSVG(const View& v, Time now) {
  // Counted before anything can fail, so a failed view uses up its number: after a failed 02 the
  // next file is 03.
  ++svgCount_;
  const auto path = std::filesystem::path(opts_.SVGDir) / fmt::format("{:02d}-{}.svg", svgCount_, fileWord(v.Screen));
  auto fail = [&](const std::string& why) { Log(opts_.Logf, "tendra: svg {}: {}", path.string(), why); };
  if (!opts_.SVG) return fail("no SVG renderer in this build");
  auto doc = opts_.SVG(v, now);
  if (!doc.ok()) return fail(doc.error().Message());
  std::error_code ec;
  // ec is not examined, because a folder that could not be made shows up as a failed write below.
  std::filesystem::create_directories(opts_.SVGDir, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << *doc;
  // Closed before the check, so that an error while flushing is reported too.
  out.close();
  if (!out) fail("cannot write the file");
}

void ConsoleUI::readInput() {
  std::string pending;
  // The line being read grew past its limit: it is dropped up to its end.
  bool overLong = false;
  char buf[512];
  auto limitOf = [&](std::string_view line) {
    return !opts_.CommandPrefix.empty() && line.starts_with(opts_.CommandPrefix) ? kMaxCommandLine : kMaxConsoleLine;
  };
  for (;;) {
    pollfd fds[2] = {{opts_.InputFD, POLLIN, 0}, {wakeFD_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the input, so that Close ends the loop even while input keeps arriving.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    ssize_t n = read(opts_.InputFD, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The end of the input is not a close: the user may still press Ctrl+C.
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    // One read can bring several lines or part of one; an unfinished rest stays in pending for the
    // next read.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string word = trimmed(std::string_view(pending).substr(0, nl));
      if (overLong || nl > limitOf(pending)) word.clear();
      overLong = false;
      pending.erase(0, nl + 1);
      // Command sees the trimmed line first, and a line it takes never becomes an event word.
      if (word.empty() || (opts_.Command && opts_.Command(word))) continue;
      events_.TrySend(word);
    }
    // A line without an end that keeps growing is not an event word, and
    // neither is what remains of it once its end arrives.
    if (pending.size() > limitOf(pending)) {
      pending.clear();
      overLong = true;
    }
  }
}

}  // namespace tendra
