#include "app/entry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/app.h"
#include "records/brand.h"
#include "app/client_info.h"
#include "app/cmdline.h"
#include "app/console_ui.h"
#include "app/interrupt.h"
#include "app/temp_folder.h"
#include "app/test_desktop.h"
#include "crm/client.h"
#include "desktop/desktop_x11.h"
#include "desktop/local_desktop.h"
#include "desktop/synthetic_desktop.h"
#include "ui/image.h"
#include "ui/samples.h"
#include "ui/window_ui.h"

namespace tendra {
namespace {

void printErr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The process log is discarded; test builds can send it to standard error.
Logf processLog(const BuildInfo& build) {
  const char* env = std::getenv(kDebugLogEnv);
  if (!build.IsTestBuild() || env == nullptr || std::string(env) != "1") return {};
  auto mu = std::make_shared<std::mutex>();
  return [mu](const std::string& line) {
    std::lock_guard lock(*mu);
    printErr(line + "\n");
  };
}

// Reads the duration in the environment variable name into out (test builds
// only; release builds never read it). False, said on standard error, when it
// is no duration.
bool testDuration(const BuildInfo& build, const char* name, Duration& out) {
  const char* env = std::getenv(name);
  if (!build.IsTestBuild() || env == nullptr || *env == 0) return true;
  auto d = ParseDuration(env);
  if (!d.ok()) {
    printErr(fmt::format("tendra: {}: {}\n", name, d.error().Message()));
    return false;
  }
  out = *d;
  return true;
}

int renderOnly(const Options& opts) {
  if (opts.SVG.empty()) {
    printErr("--render needs --svg <dir>\n");
    return kExitUsage;
  }
  return renderSamples(opts.SVG);
}

// The synthetic desktop of the session in progress, for the console's "copy".
class currentDesktop {
 public:
  void set(std::shared_ptr<SyntheticDesktop> d) {
    std::lock_guard lock(mu_);
    desk_ = d;
  }
  std::shared_ptr<SyntheticDesktop> get() {
    std::lock_guard lock(mu_);
    return desk_.lock();
  }

 private:
  std::mutex mu_;
  std::weak_ptr<SyntheticDesktop> desk_;
};

inline constexpr std::string_view kCopyWord = "copy ";

}  // namespace

int RunEntry(const std::vector<std::string>& args, const BuildInfo& build) {
  CommandLine cl = ParseCommandLine(args);
  if (cl.Action == CommandAction::Help) {
    std::fputs(UsageText().c_str(), stdout);
    std::fflush(stdout);
    return kExitOK;
  }
  if (cl.Action == CommandAction::Usage) {
    printErr("tendra: " + cl.Problem + "\n" + UsageText());
    return kExitUsage;
  }
  const Options& opts = cl.Opts;

  // The logo, decoded once for both windows; without it they show no logo.
  std::shared_ptr<const DecodedImage> logo;
  if (auto decoded = DecodePNG(BuiltinBrand().Logo); decoded.ok())
    logo = std::make_shared<DecodedImage>(std::move(decoded).value());

  if (opts.Render) return renderOnly(opts);

  std::string base = build.DefaultCRM;
  if (!opts.Server.empty()) {
    if (!build.IsTestBuild()) {
      printErr("this build only talks to " + build.DefaultCRM + "\n");
      return kExitUsage;
    }
    base = opts.Server;
  }
  // Test builds can shorten the consent wait, so that tests of an unanswered
  // question need not wait out the real one; release builds never read it.
  Duration consentTimeout{};
  if (!testDuration(build, kConsentTimeoutEnv, consentTimeout)) return kExitUsage;
  // And the heartbeat, so that tests of the statistics after the second beat
  // need not wait twenty seconds.
  Duration beatEvery{};
  if (!testDuration(build, kBeatEveryEnv, beatEvery)) return kExitUsage;
  // Test builds can give the synthetic primary monitor another size (the
  // latency harness streams 1920x1080).
  std::vector<Monitor> monitors;
  if (const char* env = std::getenv(kTestScreenEnv); build.IsTestBuild() && env != nullptr && *env != 0) {
    auto m = TestMonitors(env);
    if (!m.ok()) {
      printErr(fmt::format("tendra: {}: {}\n", kTestScreenEnv, m.error().Message()));
      return kExitUsage;
    }
    monitors = std::move(m).value();
  }

  Logf logf = processLog(build);

  // Declared in this order so that they are released in the reverse one:
  // the UI, then the interrupt handling, then the temporary folder.
  std::optional<TempFolder> temp;
  if (auto created = TempFolder::Create(); created.ok()) {
    temp.emplace(std::move(created.value()));
    setenv("ProgramData", temp->Path().c_str(), 1);
  } else {
    Log(logf, "tendra: temporary folder: {}", created.error());
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  CancelGuard cancelAtEnd(cancel);
  std::optional<InterruptHandler> interrupts;
  // A second interrupt ends the process at once; the folder still goes.
  interrupts.emplace(cancel, [path = temp ? temp->Path() : std::string()] {
    if (!path.empty()) TempFolder::RemoveAll(path);
  });
  // A lost X display (the server ended, the user logged out) ends the run as
  // an interrupt does: the session and the code are closed at the CRM, and
  // the clean-up runs.
  OnDisplayLost([cancel = cancel, logf] {
    Log(logf, "tendra: the X display is gone");
    cancel();
  });

  HTTPOptions http;
  http.Timeout = kCRMRequestTimeout;
  Client client(withoutTrailingSlashes(base), kBrandID, kAppVersion, http);

  App app;
  app.API = &client;
  app.Brand = BuiltinBrand();
  app.Info = clientInfo();
  app.Logf = logf;
  app.ConsentTimeout = consentTimeout;
  app.BeatEvery = beatEvery;

  if (!opts.Test) {
    auto window = newWindowUI(logo, app.Brand);
    if (!window.ok()) {
      Log(logf, "tendra: window: {}", window.error());
      return kExitNoWindow;
    }
    // X11 cannot keep the bar out of a screen capture; the diagnostics say so.
    app.UI = window->get();
    app.NewDesktop = [logf](const Context&) -> Result<std::shared_ptr<Desktop>> {
      LocalOptions desk;
      desk.Log = logf;
      return NewUserDesktop(std::move(desk));
    };
    RunOutcome out = app.Run(ctx);
    Log(logf, "tendra finished: {} (connected: {})", out.Reason, out.Connected);
    (*window)->Close();
    interrupts.reset();
    temp.reset();
    return kExitOK;
  }

  // A closed standard output must not end the run before the clean-up.
  signal(SIGPIPE, SIG_IGN);

  const tendra::Brand brand = BuiltinBrand();
  ConsoleUIOptions console;
  console.InputFD = STDIN_FILENO;
  console.Answer = opts.Answer;
  console.EndAfter = opts.EndAfter;
  console.SVGDir = opts.SVG;
  console.SVG = [brand](const View& v, Time now) { return ViewSVG(brand, v, now); };
  console.Logf = logf;
  // "copy TEXT" on the console: the local user copies TEXT on the session's desktop.
  auto current = std::make_shared<currentDesktop>();
  console.CommandPrefix = std::string(kCopyWord);
  console.Command = [current](const std::string& line) {
    if (!line.starts_with(kCopyWord)) return false;
    if (auto desk = current->get()) desk->PushLocalClipboard(line.substr(std::string_view(kCopyWord).size()));
    return true;
  };
  ConsoleUI ui(std::move(console));
  app.UI = &ui;
  // Test mode serves a generated screen; input and clipboard are only recorded.
  const std::string os = app.Info.OS;
  const char* deskEnv = std::getenv(kTestDesktopEnv);
  if (build.IsTestBuild() && deskEnv != nullptr && std::string_view(deskEnv) == kTestDesktopX11) {
    // Or the real display, performed as well as printed.
    app.NewDesktop = [logf, &ui](const Context&) -> Result<std::shared_ptr<Desktop>> {
      LocalOptions desk;
      desk.Log = logf;
      auto made = NewUserDesktop(std::move(desk));
      if (!made.ok()) return made.error();
      return std::shared_ptr<Desktop>(
          std::make_shared<ConsoleDesktop>(*made, [&ui](const std::string& line) { ui.Print(line); }));
    };
  } else {
    app.NewDesktop = [os, monitors, current, &ui](const Context&) -> Result<std::shared_ptr<Desktop>> {
      SyntheticOptions desk;
      desk.OS = os;
      desk.Monitors = monitors;
      auto made = NewSyntheticDesktop(std::move(desk));
      if (!made.ok()) return made.error();
      current->set(std::dynamic_pointer_cast<SyntheticDesktop>(*made));
      return std::shared_ptr<Desktop>(
          std::make_shared<ConsoleDesktop>(*made, [&ui](const std::string& line) { ui.Print(line); }));
    };
  }
  RunOutcome out = app.Run(ctx);
  Log(logf, "tendra finished: {} (connected: {})", out.Reason, out.Connected);

  ui.Close();
  interrupts.reset();
  temp.reset();
  return kExitOK;
}

}  // namespace tendra
