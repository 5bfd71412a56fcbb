#include "app/interrupt.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace tendra {
namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal hangs its programs up: that, too, is the user ending the
  // run, and the code and the temporary folder must not outlive it.
  sigaddset(&set, SIGHUP);
  return set;
}

// Takes every signal of set that is pending for this thread or the process,
// so that unblocking them delivers none.
void drainPending(const sigset_t& set) {
  const timespec none{};
  for (;;) {
    int got = sigtimedwait(&set, nullptr, &none);
    if (got < 0 && errno != EINTR) return;  // EAGAIN: nothing left
  }
}

}  // namespace

InterruptHandler::InterruptHandler(CancelFunc cancel, std::function<void()> beforeExit)
    : cancel_(std::move(cancel)), beforeExit_(std::move(beforeExit)) {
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
  // A signal that came after the watcher stopped would otherwise end the
  // process on unblocking, before the clean-up that follows the release.
  sigset_t set = interruptSignals();
  drainPending(set);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void InterruptHandler::watch() {
  bool interrupted = false;
  for (;;) {
    pollfd fds[2] = {{signalFD_, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    if (read(signalFD_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (interrupted) exitBySignal(static_cast<int>(info.ssi_signo));
    interrupted = true;
    cancel_();
  }
}

void InterruptHandler::exitBySignal(int sig) {
  if (beforeExit_) beforeExit_();
  // Ends as the signal itself would have, so that a shell sees the interrupt:
  // the default action, unblocked for this thread only, then raised here.
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached while the default action ends the process
}

}  // namespace tendra
