// An Xvfb of the tests' own on a free display number, for as long as the
// object lives; DISPLAY names it meanwhile.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tendra {

class Xvfb {
 public:
  explicit Xvfb(const std::string& size = "1920x1080x24") {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      // -noreset keeps virtual monitors when the last client leaves.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", size.c_str(), "-noreset", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (num.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + num;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& Display() const { return display_; }
  // Runs a shell command against this display; its exit status.
  int Run(const std::string& cmd) const {
    int st = std::system(("DISPLAY=" + display_ + " " + cmd + " 2>/dev/null").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tendra
