#include "app/interrupt.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tendra {
namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

InterruptHandler::InterruptHandler(CancelFunc cancel) : cancel_(std::move(cancel)) {
  sigset_t set = interruptSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  signalFD_ = signalfd(-1, &set, SFD_CLOEXEC);
  wakeFD_ = eventfd(0, EFD_CLOEXEC);
  if (signalFD_ < 0 || wakeFD_ < 0) {
    if (signalFD_ >= 0) close(signalFD_);
    if (wakeFD_ >= 0) close(wakeFD_);
    signalFD_ = wakeFD_ = -1;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  watcher_ = std::jthread([this] { watch(); });
}

InterruptHandler::~InterruptHandler() {
  if (signalFD_ < 0) return;
  uint64_t one = 1;
  (void)!write(wakeFD_, &one, sizeof one);
  watcher_.join();
  close(signalFD_);
  close(wakeFD_);
  sigset_t set = interruptSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void InterruptHandler::watch() {
  for (;;) {
    pollfd fds[2] = {{signalFD_, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (read(signalFD_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) cancel_();
    }
  }
}

}  // namespace tendra
