// A private X server for the window tests: Xvfb on a free display number,
// optionally with a compositing manager, ended with the test.
#pragma once

#include <sys/types.h>

#include <string>

namespace tendra::testing {

class XServer {
 public:
  // Starts Xvfb (black root, 1280x800x24); with compositor, xcompmgr too.
  explicit XServer(bool compositor = false);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"
  const std::string& problem() const { return problem_; }

 private:
  std::string name_;
  std::string problem_;
  pid_t server_ = -1;
  pid_t compositor_ = -1;
};

}  // namespace tendra::testing
