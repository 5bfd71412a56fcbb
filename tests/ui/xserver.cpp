/*
 * Starts an Xvfb process on an unused display number and, on request, an xcompmgr on top of it.
 * The constructor blocks until the server accepts a connection and, with a compositor, until that
 * one owns its selection. Success is signalled through name_, which is set only after a connection
 * succeeded and cleared again if the compositor fails. The destructor ends both child processes.
 */
#include "ui/xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare environ; it is passed on so that the children inherit
// the test's environment.
extern char** environ;

namespace tendra::testing {

namespace {

constexpr int kFirstDisplay = 140;
constexpr int kLastDisplay = 400;
constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(20);

// Returns the child's pid, or -1 when it could not be started. The arguments are taken by value
// because argv needs mutable, null-terminated strings that live until the spawn call returns.
pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Quiet, and holding no pipe of the test's open.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  // A pid of -1 means nothing was started; passed to kill, it would signal every process the user
  // may signal.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Waiting reaps the child, so no zombie stays behind.
  waitpid(pid, nullptr, 0);
}

bool exited(pid_t pid) {
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child is still running, so this never blocks.
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

XServer::XServer(bool compositor) {
  // The pid spreads parallel test processes over different starting numbers: pid 1000 gives 1000 %
  // 97 = 30, so its search begins at display 170.
  for (int n = kFirstDisplay + static_cast<int>(getpid() % 97); n < kLastDisplay; ++n) {
    if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
        std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
      continue;
    const std::string name = ":" + std::to_string(n);
    server_ = spawn({"Xvfb", name, "-screen", "0", "1280x800x24", "-br", "-nolisten", "tcp", "-noreset"});
    if (server_ < 0) {
      problem_ = "cannot start Xvfb";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    Display* d = nullptr;
    while (std::chrono::steady_clock::now() < deadline && !exited(server_)) {
      if ((d = XOpenDisplay(name.c_str())) != nullptr) break;
      std::this_thread::sleep_for(kPoll);
    }
    if (d == nullptr) {  // lost a race for the number: try the next one
      stop(server_);
      server_ = -1;
      continue;
    }
    XCloseDisplay(d);
    name_ = name;
    break;
  }
  if (name_.empty()) {
    problem_ = "no free X display number";
    return;
  }
  if (!compositor) return;
  // Without a root picture xcompmgr paints grey; a black one keeps the
  // screen as the plain server shows it.
  Display* d = XOpenDisplay(name_.c_str());
  const Window root = DefaultRootWindow(d);
  const Pixmap black = XCreatePixmap(d, root, 1, 1, static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
  GC gc = XCreateGC(d, black, 0, nullptr);
  XSetForeground(d, gc, 0);
  XFillRectangle(d, black, gc, 0, 0, 1, 1);
  XFreeGC(d, gc);
  // Xlib takes format 32 data as an array of longs, which is the width of a Pixmap, so its address
  // can be passed directly.
  XChangeProperty(d, root, XInternAtom(d, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&black), 1);
  // The pixmap must outlive this connection, since the root property goes on naming it after
  // XCloseDisplay.
  XSetCloseDownMode(d, RetainPermanent);
  XSync(d, False);
  compositor_ = spawn({"xcompmgr", "-d", name_});
  // A compositor owns the _NET_WM_CM_S0 selection once it runs.
  const Atom cm = XInternAtom(d, "_NET_WM_CM_S0", False);
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (XGetSelectionOwner(d, cm) == None && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kPoll);
  if (XGetSelectionOwner(d, cm) == None) problem_ = "xcompmgr did not start";
  XCloseDisplay(d);
  // ok() looks only at name_, so clearing it turns a compositor failure into a failed start.
  if (!problem_.empty()) name_.clear();
}

XServer::~XServer() {
  // The compositor is a client of the server, so it goes first.
  stop(compositor_);
  stop(server_);
}

}  // namespace tendra::testing
