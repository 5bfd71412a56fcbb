/*
 * Runs ParseCommandLine over tables of argument lists and checks which action comes back: Run with
 * the options filled in, Usage with a problem text, or Help. Accepted lines are compared field by
 * field with an expected Options, refused ones by a fragment of their message. The last test holds
 * the usage text to the exact wording, layout and defaults of its entries, so a changed option or
 * default has to be changed here too.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

namespace tendra {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, ParsesAcceptedForms) {
  struct Case {
    Args args;
    Options want;
  };
  // Starts from default options and lets fill change just the fields a case names, so a parser
  // that also touched another field would fail the comparison.
  auto opts = [](auto fill) {
    Options o;
    fill(o);
    return o;
  };
  // An option that needs a value takes the next argument even if it begins with a dash, so
  // "--server -test" sets the server and leaves Test off. The repeated --answer expects plain
  // defaults because "allow" is the default answer.
  const Case cases[] = {
      {{}, Options{}},
      {{"-test"}, opts([](Options& o) { o.Test = true; })},
      {{"--test"}, opts([](Options& o) { o.Test = true; })},
      {{"--test=true"}, opts([](Options& o) { o.Test = true; })},
      {{"--test=false"}, Options{}},
      {{"-test=0", "--render=1"}, opts([](Options& o) { o.Render = true; })},
      // A bare boolean never takes the next argument as its value.
      {{"--test", "--server", "http://127.0.0.1:8080"},
       opts([](Options& o) { o.Test = true, o.Server = "http://127.0.0.1:8080"; })},
      {{"-server=http://a/b=c"}, opts([](Options& o) { o.Server = "http://a/b=c"; })},
      {{"--server="}, Options{}},
      {{"--server", "-test"}, opts([](Options& o) { o.Server = "-test"; })},
      {{"--answer", "deny"}, opts([](Options& o) { o.Answer = "deny"; })},
      {{"-answer=none"}, opts([](Options& o) { o.Answer = "none"; })},
      {{"--end-after", "90s"}, opts([](Options& o) { o.EndAfter = 90s; })},
      {{"--end-after=2m"}, opts([](Options& o) { o.EndAfter = 2min; })},
      {{"-end-after", "1h30m"}, opts([](Options& o) { o.EndAfter = 90min; })},
      {{"--svg", "out dir", "--render"}, opts([](Options& o) { o.SVG = "out dir", o.Render = true; })},
      // The last of repeated options wins.
      {{"--answer=deny", "--answer=allow"}, Options{}},
      {{"--test", "--"}, opts([](Options& o) { o.Test = true; })},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    CommandLine got = ParseCommandLine(c.args);
    // Stops the test at a refused line and prints its problem, since comparing the options would
    // tell nothing more.
    ASSERT_EQ(got.Action, CommandAction::Run) << label << ": " << got.Problem;
    EXPECT_EQ(got.Opts.Server, c.want.Server) << label;
    EXPECT_EQ(got.Opts.Test, c.want.Test) << label;
    EXPECT_EQ(got.Opts.Answer, c.want.Answer) << label;
    EXPECT_EQ(got.Opts.EndAfter, c.want.EndAfter) << label;
    EXPECT_EQ(got.Opts.SVG, c.want.SVG) << label;
    EXPECT_EQ(got.Opts.Render, c.want.Render) << label;
  }
}

TEST(CommandLine, RefusesMalformedOnes) {
  struct Case {
    Args args;
    const char* problemHas;
  };
  // An unknown option is reported with its dashes as typed but without its value: "-x=1" gives
  // "-x". Names are case-sensitive, a duration needs a unit, and a lone dash counts as an
  // argument, not as an option.
  const Case cases[] = {
      {{"--bogus"}, "unknown option: --bogus"},
      {{"-x=1"}, "unknown option: -x"},
      {{"--Test"}, "unknown option: --Test"},
      {{"--server"}, "needs a value"},
      {{"--test", "--end-after"}, "needs a value"},
      {{"--test=yes"}, "invalid boolean"},
      {{"--end-after=10"}, "invalid duration"},
      {{"--end-after", "soon"}, "invalid duration"},
      {{"--answer=maybe"}, "allow, deny or none"},
      {{"---test"}, "bad option syntax"},
      {{"--=x"}, "bad option syntax"},
      {{"-"}, "unexpected argument"},
      {{"extra"}, "unexpected argument \"extra\""},
      {{"--test", "extra"}, "unexpected argument"},
      {{"--", "extra"}, "unexpected argument"},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    CommandLine got = ParseCommandLine(c.args);
    EXPECT_EQ(got.Action, CommandAction::Usage) << label;
    EXPECT_NE(got.Problem.find(c.problemHas), std::string::npos) << label << ": " << got.Problem;
  }
}

TEST(CommandLine, HelpWinsWherever) {
  // Each of the spellings asks for help, and so does -h after another valid option.
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-help"}, Args{"--test", "-h"}}) {
    EXPECT_EQ(ParseCommandLine(args).Action, CommandAction::Help) << ::testing::PrintToString(args);
  }
}

TEST(CommandLine, UsageListsEveryOptionWithHelpAndDefault) {
  const std::string usage = UsageText();
  const char* lines[] = {
      "--server text\n        CRM address (test builds only) (default \"\")",
      "--test\n        Linux test mode: console instead of a window, synthetic screen (default false)",
      "--answer text\n        test mode: answer the permission question with allow, deny or none (default \"allow\")",
      "--end-after duration\n        test mode: press End session this long after connecting (0 = never) (default 0)",
      "--svg text\n        write every screen the app shows to this folder as SVG (test mode / screenshots) (default \"\")",
      "--render\n        only render sample screens to --svg and exit (default false)",
  };
  // Each entry is searched for on its own, line break and indentation included, so their order is
  // free but their text is not.
  for (const char* line : lines) EXPECT_NE(usage.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace tendra
