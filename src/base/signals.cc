/*
 * Turns signals into context cancellation through a pipe: the handler writes one byte, and a
 * watcher thread reads it and cancels. The handler can reach no object, so the pipe's write end is
 * shared through a global atomic, which also enforces one notifier at a time. A zero byte is
 * reserved for telling the watcher to stop.
 */
#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/error.h"

namespace emberline::base {

namespace {

// The write end of the active notifier's pipe; -1 when none is active. Read by the handler.
std::atomic<int> g_signal_fd{-1};
std::mutex g_release_mu;  // serialises Release between threads

void OnSignal(int signo) {
  // write may change errno under the code that the signal interrupted.
  const int saved = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(signo);
    (void)!::write(fd, &byte, 1);  // a full pipe already holds a wake-up
  }
  errno = saved;
}

}  // namespace

SignalContext::SignalContext(const Context& parent, std::initializer_list<int> signals)
    : ctx_(WithCancel(parent)), signals_(signals) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw ErrnoError("signals: pipe", "", errno);
  int expected = -1;
  // Claims the global slot atomically. The destructor does not run when a constructor throws, so
  // the failure path closes both pipe ends itself.
  if (!g_signal_fd.compare_exchange_strong(expected, pipe_[1])) {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    throw Error("signals: another notifier is active");
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // Installed after the descriptor is published, so a signal arriving before the watcher starts
  // waits in the pipe.
  for (const int s : signals_) ::sigaction(s, &sa, nullptr);
  watcher_ = std::thread([this, cancel = ctx_.cancel] {
    for (;;) {
      pollfd p{pipe_[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
      char buf[16];
      const ssize_t n = ::read(pipe_[0], buf, sizeof buf);
      if (n == 0) return;  // Release closed the write end
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == 0) return;  // Release's own wake-up
        }
        cancel();
      }
    }
  });
}

SignalContext::~SignalContext() {
  Release();
  ctx_.cancel();
}

void SignalContext::Release() {
  std::lock_guard lock(g_release_mu);
  if (released_) return;
  released_ = true;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  // Defaults return before the descriptor is cleared; in the other order a signal in between would
  // be swallowed.
  for (const int s : signals_) ::sigaction(s, &sa, nullptr);
  g_signal_fd.store(-1);
  const char stop = 0;
  (void)!::write(pipe_[1], &stop, 1);
  if (watcher_.joinable()) watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace emberline::base
