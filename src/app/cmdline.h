// The command line: six options, written with one or two dashes, the value
// after "=" or as the next argument, booleans set by their bare name.
#pragma once

#include <string>
#include <vector>

#include "core/timeutil.h"

namespace tendra {

struct Options {
  std::string Server;
  bool Test = false;
  std::string Answer = "allow";
  Duration EndAfter{};
  std::string SVG;
  bool Render = false;
};

// What the command line asks for.
enum class CommandAction {
  Run,    // go on with Options
  Help,   // print the usage, exit 0
  Usage,  // malformed: print Problem and the usage on standard error, exit 2
};

struct CommandLine {
  CommandAction Action = CommandAction::Run;
  Options Opts;
  std::string Problem;  // one line saying what was wrong, for Usage
};

// Parses the arguments after the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// Each option with its value type, help text and default.
std::string UsageText();

// The exit codes of the program.
inline constexpr int kExitOK = 0;
inline constexpr int kExitNoWindow = 1;
inline constexpr int kExitUsage = 2;

}  // namespace tendra
