// The window contract on a terminal, for the test mode: every view is printed
// as one line on standard output, event words are read from standard input.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "records/view.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/log.h"
#include "core/result.h"
#include "core/timeutil.h"

namespace tendra {

inline constexpr size_t kConsoleEventCapacity = 8;
// The longest line read as an event word; a longer one is no word at all.
inline constexpr size_t kMaxConsoleLine = 512;
// The longest command line (one that starts with CommandPrefix): room for a
// copied text of the clipboard's full length.
inline constexpr size_t kMaxCommandLine = size_t(4) << 20;

// Renders a view as an SVG document, for --svg.
using ViewSVGFunc = std::function<Result<std::string>(const View& v, Time now)>;

struct ConsoleUIOptions {
  std::function<void(const std::string& line)> Print;  // default: standard output, flushed
  int InputFD = -1;             // event words, one a line; -1: none
  std::string Answer;           // "allow", "deny", or "none"/empty: never answer
  Duration EndAfter{};          // press End this long after connecting; 0: never
  std::string SVGDir;           // write every shown view here as NN-<screen>.svg
  ViewSVGFunc SVG;              // needed with SVGDir
  NowFunc Now;                  // default: the system clock
  // Takes the lines it knows (test mode's "copy TEXT") before they are read
  // as event words; returns whether it took the line.
  std::function<bool(const std::string& line)> Command;
  // Lines that start with this may be as long as kMaxCommandLine.
  std::string CommandPrefix;
  tendra::Logf Logf;
};

// One readable line for a view, as the console shows it.
std::string ConsoleLine(const View& v, Time now);

class ConsoleUI : public UI {
 public:
  explicit ConsoleUI(ConsoleUIOptions opts);
  ~ConsoleUI() override;
  ConsoleUI(const ConsoleUI&) = delete;
  ConsoleUI& operator=(const ConsoleUI&) = delete;

  void Show(const View& v) override;
  // Prints one line of its own, in order with the views.
  void Print(const std::string& line);
  Chan<std::string> Events() override { return events_; }
  // Stops reading input and the End timer. Safe to call twice.
  void Close();

 private:
  void readInput();
  void writeSVG(const View& v, Time now);
  Time now() const;

  ConsoleUIOptions opts_;
  Chan<std::string> events_{kConsoleEventCapacity};
  std::pair<Context, CancelFunc> life_;
  std::mutex mu_;  // guards the fields below and the order of printed lines
  int svgCount_ = 0;
  bool endArmed_ = false;
  std::jthread endTimer_;
  int wakeFD_[2] = {-1, -1};  // wakes the input reader at Close
  std::jthread reader_;
};

}  // namespace tendra
