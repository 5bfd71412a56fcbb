/*
 * Parses the arguments against one option table, which also produces the usage text, so both agree
 * on names and kinds. Each argument is split into a name and an optional value, looked up,
 * completed from the next argument or an implied "true", and then stored by setOption. Parsing
 * stops at the first problem, which comes back as the Usage action with a one-line text; a request
 * for help also returns at once.
 */
#include "app/cmdline.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string_view>

namespace tendra {
namespace {

enum class Kind { Text, Bool, Duration };

// defaultText is only printed in the usage. The defaults that take effect are the member
// initializers of Options, so both must be changed together.
struct optionDef {
  const char* name;
  Kind kind;
  const char* help;
  const char* defaultText;
};

// In the order the usage lists them (alphabetical, like most tools).
const optionDef kOptions[] = {
    {"answer", Kind::Text, "test mode: answer the permission question with allow, deny or none", "\"allow\""},
    {"end-after", Kind::Duration, "test mode: press End session this long after connecting (0 = never)", "0"},
    {"render", Kind::Bool, "only render sample screens to --svg and exit", "false"},
    {"server", Kind::Text, "CRM address (test builds only)", "\"\""},
    {"svg", Kind::Text, "write every screen the app shows to this folder as SVG (test mode / screenshots)", "\"\""},
    {"test", Kind::Bool, "Linux test mode: console instead of a window, synthetic screen", "false"},
};

const optionDef* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// The boolean spellings that are commonly accepted after "=".
std::optional<bool> parseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Stores value into the option; returns a problem text when it is malformed.
std::string setOption(Options& o, const optionDef& def, const std::string& value) {
  std::string_view name = def.name;
  switch (def.kind) {
    case Kind::Bool: {
      auto b = parseBool(value);
      if (!b) return fmt::format("invalid boolean value \"{}\" for --{}", value, name);
      // Options are matched by name here, so a new Bool entry in the table needs its own line;
      // without one it would be accepted and have no effect.
      if (name == "test") o.Test = *b;
      if (name == "render") o.Render = *b;
      return {};
    }
    case Kind::Duration: {
      auto d = ParseDuration(value);
      if (!d.ok()) return fmt::format("invalid duration \"{}\" for --{}: {}", value, name, d.error().Message());
      // The table has a single Duration option, so the name is not checked; a second one would
      // need that check.
      o.EndAfter = *d;
      return {};
    }
    case Kind::Text:
      if (name == "answer") {
        if (value != "allow" && value != "deny" && value != "none") {
          return fmt::format("invalid value \"{}\" for --answer: use allow, deny or none", value);
        }
        o.Answer = value;
      }
      if (name == "server") o.Server = value;
      if (name == "svg") o.SVG = value;
      return {};
  }
  return {};
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  auto fail = [&](std::string problem) {
    out.Action = CommandAction::Usage;
    out.Problem = std::move(problem);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // The program takes no positional arguments, so "--" is accepted only as the last argument.
      if (i + 1 < args.size()) return fail(fmt::format("unexpected argument \"{}\"", args[i + 1]));
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') return fail(fmt::format("unexpected argument \"{}\"", arg));
    const std::string dashes = arg.starts_with("--") ? "--" : "-";
    std::string_view body = std::string_view(arg).substr(dashes.size());
    // Refuses forms such as "---test" and "--=x" before the table lookup.
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(fmt::format("bad option syntax: {}", arg));

    std::string_view name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      // Only the first "=" splits, so "--server=a=b" gives the value "a=b".
      value = std::string(body.substr(eq + 1));
    }
    if (name == "h" || name == "help") {
      out.Action = CommandAction::Help;
      return out;
    }
    const optionDef* def = findOption(name);
    if (def == nullptr) return fail(fmt::format("unknown option: {}{}", dashes, name));
    if (!value) {
      // A Bool never consumes the next argument: "--test false" sets Test and then fails on
      // "false" as unexpected; "--test=false" is the form that works.
      if (def->kind == Kind::Bool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, so "--svg --test" names a folder
        // "--test".
        value = args[++i];
      } else {
        return fail(fmt::format("option needs a value: --{}", name));
      }
    }
    if (auto problem = setOption(out.Opts, *def, *value); !problem.empty()) return fail(problem);
  }
  return out;
}

std::string UsageText() {
  std::string text = "Usage: tendra [options]\n\nOptions (one or two dashes; --name=value or --name value):\n";
  for (const auto& o : kOptions) {
    const char* type = o.kind == Kind::Text ? " text" : o.kind == Kind::Duration ? " duration" : "";
    text += fmt::format("  --{}{}\n        {} (default {})\n", o.name, type, o.help, o.defaultText);
  }
  text += "Durations are written like 90s, 2m or 1h30m.\n";
  return text;
}

}  // namespace tendra
