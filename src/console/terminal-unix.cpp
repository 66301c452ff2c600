#include "console/terminal.h"

#include "os/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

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
  bool reported = false;  // interrupted() said so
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
  // One that came once nobody asked any more (just after an answer was
  // read) is not lost: the previous handling gets it, as it gets any
  // interrupt outside the prompts.
  if (g_interrupted && !state_->reported) raise(SIGINT);
}

// Between two waits (a long task checking now and then) the interrupt is
// still blocked here, and so on every thread started meanwhile: it is
// pending then, and reaches the handler once the mask comes back.
bool InterruptCatcher::interrupted() const {
  sigset_t pending;
  const bool now = g_interrupted || (sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1);
  if (now) state_->reported = true;
  return now;
}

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

void write_output_bytes(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

void discard_pending_input(int fd) { tcflush(fd, TCIFLUSH); }

bool input_ready(int fd) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

void end_on_interrupt(std::string_view text) {
  g_interrupt_text = text;
  std::signal(SIGINT, write_and_end);
}

namespace {

// What the interrupt handler needs, set before it is installed. Lock-free
// atomics only: the handler may run on any thread.
std::atomic<const char*> g_cleanup_text{nullptr};
std::atomic<std::size_t> g_cleanup_size{0};
std::atomic<pthread_t> g_owner{};
std::atomic<bool> g_restore_modes{false};
int g_modes_fd = -1;
termios g_modes{};
struct sigaction g_previous {};

extern "C" void clean_up_on_interrupt(int sig) {
  const int saved_errno = errno;
  const pthread_t owner = g_owner;
  if (!pthread_equal(pthread_self(), owner)) {
    pthread_kill(owner, sig);
    errno = saved_errno;
    return;
  }
  if (g_restore_modes) tcsetattr(g_modes_fd, TCSANOW, &g_modes);
  if (const char* text = g_cleanup_text) (void)!write(STDOUT_FILENO, text, g_cleanup_size);
  // Blocked while this runs: the earlier disposition takes it on return.
  sigaction(sig, &g_previous, nullptr);
  raise(sig);
  errno = saved_errno;
}

// The terminal on standard output, opened anew for reading and writing
// without blocking, when this process is in its foreground (changing
// modes from the background would stop the process).
UniqueFd open_own_terminal() {
  struct stat out {
  }, tty{};
  char name[256];
  if (isatty(STDOUT_FILENO) == 0 || fstat(STDOUT_FILENO, &out) != 0 || ttyname_r(STDOUT_FILENO, name, sizeof name) != 0)
    return UniqueFd();
  UniqueFd fd(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok() || fstat(fd.get(), &tty) != 0 || tty.st_rdev != out.st_rdev) return UniqueFd();
  if (tcgetpgrp(fd.get()) != getpgrp()) return UniqueFd();
  return fd;
}

// Reads the answer until `final_byte` or the deadline.
std::optional<std::string> read_answer(int fd, char final_byte, std::chrono::steady_clock::time_point deadline) {
  constexpr std::size_t MAX_ANSWER = 256;
  std::string answer;
  while (answer.size() < MAX_ANSWER) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    answer.append(buf, static_cast<std::size_t>(n));
    const std::size_t esc = answer.find('\x1b');
    if (esc != std::string::npos && answer.find(final_byte, esc + 1) != std::string::npos) return answer;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CellPixels> cell_pixels() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0 || ws.ws_xpixel == 0 ||
      ws.ws_ypixel == 0)
    return std::nullopt;
  return CellPixels{ws.ws_xpixel / ws.ws_col, ws.ws_ypixel / ws.ws_row};
}

std::optional<std::string> ask(std::string_view query, char final_byte, std::chrono::milliseconds limit) {
  UniqueFd fd = open_own_terminal();
  termios modes{};
  if (!fd.ok() || tcgetattr(fd.get(), &modes) != 0) return std::nullopt;
  termios quiet = modes;
  // Interrupts stay on: Ctrl-C must still end the program.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  quiet.c_cc[VMIN] = 0;
  quiet.c_cc[VTIME] = 0;
  g_modes_fd = fd.get();
  g_modes = modes;
  std::optional<std::string> answer;
  {
    InterruptCleanup restore_modes("");
    g_restore_modes = true;
    if (tcsetattr(fd.get(), TCSANOW, &quiet) == 0) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      if (write(fd.get(), query.data(), query.size()) == static_cast<ssize_t>(query.size()))
        answer = read_answer(fd.get(), final_byte, deadline);
      tcsetattr(fd.get(), TCSANOW, &modes);
    }
    g_restore_modes = false;
  }
  return answer;
}

InterruptCleanup::InterruptCleanup(std::string_view cleanup) : cleanup_(cleanup) {
  g_cleanup_text = cleanup_.c_str();
  g_cleanup_size = cleanup_.size();
  g_owner = pthread_self();
  struct sigaction sa {};
  sa.sa_handler = clean_up_on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // Known before the handler can run.
  sigaction(SIGINT, nullptr, &g_previous);
  sigaction(SIGINT, &sa, nullptr);
}

InterruptCleanup::~InterruptCleanup() {
  sigaction(SIGINT, &g_previous, nullptr);
  g_cleanup_text = nullptr;
  g_cleanup_size = 0;
}

}  // namespace terminal
