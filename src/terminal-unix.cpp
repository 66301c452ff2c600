#include "terminal.h"

#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace terminal {

namespace {

// Lock-free atomics: safe in a signal handler, and the handler may run on
// another thread than the one waiting.
std::atomic<bool> g_interrupted{false};
std::atomic<pthread_t> g_waiter{};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<pthread_t>::is_always_lock_free);

// SIGINT may land on any thread that does not block it; the waiting one
// is woken by passing the signal on to it.
void on_sigint(int) {
  const int saved_errno = errno;
  g_interrupted = true;
  const pthread_t waiter = g_waiter;
  if (!pthread_equal(pthread_self(), waiter)) pthread_kill(waiter, SIGINT);
  errno = saved_errno;
}

// What the interrupt handler writes; chosen before the handler is installed.
std::string_view g_interrupt_text = "\n";

// Only async-signal-safe calls here.
extern "C" void write_and_end(int sig) {
  (void)!write(STDOUT_FILENO, g_interrupt_text.data(), g_interrupt_text.size());
  std::signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

// SIGINT stays blocked on the waiting thread except inside ppoll, so an
// interrupt can never slip in between the check of the flag and the start
// of the wait.
struct InterruptCatcher::State {
  sigset_t old_mask{};
  struct sigaction old_action {};
  sigset_t wait_mask() const {
    sigset_t m = old_mask;
    sigdelset(&m, SIGINT);
    return m;
  }
};

InterruptCatcher::InterruptCatcher() : state_(std::make_unique<State>()) {
  g_interrupted = false;
  g_waiter = pthread_self();
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &state_->old_mask);
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait must end with EINTR
  sigaction(SIGINT, &sa, &state_->old_action);
}

InterruptCatcher::~InterruptCatcher() {
  // Unblock first, so an interrupt still pending reaches our handler
  // rather than the old disposition.
  pthread_sigmask(SIG_SETMASK, &state_->old_mask, nullptr);
  sigaction(SIGINT, &state_->old_action, nullptr);
}

bool InterruptCatcher::interrupted() const { return g_interrupted; }

ReadStatus read_input(const InterruptCatcher& catcher, int fd, char* buf, std::size_t max, std::size_t& got) {
  const sigset_t wait_mask = catcher.state().wait_mask();
  for (;;) {
    if (catcher.interrupted()) return ReadStatus::interrupted;
    pollfd p{fd, POLLIN, 0};
    if (ppoll(&p, 1, nullptr, &wait_mask) < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::end;
    }
    const ssize_t n = read(fd, buf, max);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return ReadStatus::data;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return ReadStatus::end;
  }
}

bool is_terminal(int fd) { return isatty(fd) != 0; }

int output_columns() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

void prepare_output() {}

void discard_pending_input(int fd) { tcflush(fd, TCIFLUSH); }

void end_on_interrupt(std::string_view text) {
  g_interrupt_text = text;
  std::signal(SIGINT, write_and_end);
}

}  // namespace terminal
