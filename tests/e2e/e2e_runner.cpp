#include "e2e/e2e_runner.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace e2e {

namespace {
// The bytes that end an escape sequence of the form ESC [ ...
constexpr std::string_view CSI_FINAL_BYTES = "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
}  // namespace

fs::path tovrin_bin() { return fs::path(TOVRIN_BIN); }

std::string without_cr(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

std::string plain_text(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "\x1b[") == 0) {
      size_t end = s.find_first_of(CSI_FINAL_BYTES, i + 2);
      if (end == std::string::npos) break;
      i = end;
      continue;
    }
    out += s[i];
  }
  return without_cr(out);
}

size_t count_of(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + needle.size())) ++n;
  return n;
}

bool has_escape_codes(const std::string& s) { return s.find("\x1b[") != std::string::npos; }

namespace {

std::vector<int> sgr_params(std::string_view body) {
  std::vector<int> params;
  int value = 0;
  for (char c : body) {
    if (c == ';' || c == ':') {
      params.push_back(value);
      value = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
    }
  }
  params.push_back(value);
  return params;
}

void apply_sgr(TextStyle& style, const std::vector<int>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    const int p = params[i];
    if (p == 0) {
      style = TextStyle{};
    } else if (p == 1) {
      style.bold = true;
    } else if (p == 2) {
      style.dim = true;
    } else if (p == 22) {
      style.bold = style.dim = false;
    } else if (p >= 30 && p <= 37) {
      style.foreground = p - 30;
    } else if (p >= 90 && p <= 97) {
      style.foreground = p - 90;
    } else if (p == 39) {
      style.foreground = -1;
    } else if (p == 38 && i + 2 < params.size() && params[i + 1] == 5) {
      style.foreground = params[i + 2] < 16 ? params[i + 2] % 8 : 100 + params[i + 2];
      i += 2;
    } else if (p == 38 && i + 4 < params.size() && params[i + 1] == 2) {
      style.foreground = 1000;  // a true colour: none of the standard ones
      i += 4;
    }
  }
}

}  // namespace

TextStyle style_at(const std::string& out, size_t pos) {
  TextStyle style;
  for (size_t i = out.find("\x1b[");; i = out.find("\x1b[", i + 1)) {
    if (i == std::string::npos || i >= pos) break;
    size_t end = out.find_first_of(CSI_FINAL_BYTES, i + 2);
    if (end == std::string::npos) break;
    if (out[end] == 'm') apply_sgr(style, sgr_params(std::string_view(out).substr(i + 2, end - i - 2)));
  }
  return style;
}

namespace {

// Everything the child needs, prepared before fork so that the child only
// makes async-signal-safe calls.
struct ExecPlan {
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
};

ExecPlan make_plan(const RunOptions& o, const fs::path& home, bool terminal) {
  ExecPlan plan;
  fs::path program = o.program.empty() ? tovrin_bin() : o.program;
  plan.argv_store.push_back(program.string());
  plan.argv_store.insert(plan.argv_store.end(), o.args.begin(), o.args.end());

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  env["HOME"] = home.string();
  // The program's cache folder then lies in that HOME too, never in the
  // user's real one.
  env.erase("XDG_CACHE_HOME");
  if (terminal) env["TERM"] = "xterm-256color";
  for (const auto& [key, value] : o.env) {
    if (value)
      env[key] = *value;
    else
      env.erase(key);
  }
  for (const auto& [key, value] : env) plan.env_store.push_back(key + "=" + value);

  for (auto& a : plan.argv_store) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env_store) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.cwd = o.cwd.string();
  return plan;
}

// In the child, after its descriptors are in place: never returns.
[[noreturn]] void exec_child(const ExecPlan& plan) {
  // The test binary ignores SIGPIPE; the program must start with defaults.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!plan.cwd.empty() && chdir(plan.cwd.c_str()) != 0) {
    const char msg[] = "e2e runner: cannot enter the working folder\n";
    (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
    _exit(126);
  }
  execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  const char msg[] = "e2e runner: cannot start the program\n";
  (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
  _exit(127);
}

void ignore_sigpipe_once() {
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Drives one running child: reads its output streams, writes its input,
// plays the script, and enforces the time limit.
class Session {
 public:
  // `pty_slave`: under a terminal, the parent's own descriptor of its
  // other side, held until the child's last output is read (-1 otherwise).
  Session(pid_t pid, int input_fd, int out_fd, int err_fd, bool input_is_pipe, const RunOptions& o, int pty_slave = -1)
      : pid_(pid),
        pty_slave_(pty_slave),
        in_(input_fd),
        out_(out_fd),
        err_(err_fd),
        input_is_pipe_(input_is_pipe),
        script_(o.script),
        answers_(o.answers),
        answer_prompt_(o.answer_prompt),
        deadline_(Clock::now() + o.timeout),
        timeout_(o.timeout) {
    pending_ = o.input;
    for (int fd : {in_, out_, err_})
      if (fd >= 0) set_nonblocking(fd);
  }

  RunResult finish() {
    pump();
    reap();
    report_unplayed_steps();
    close_fd(in_);
    close_fd(pty_slave_);
    return std::move(result_);
  }

 private:
  // Reads and writes until both output streams have ended (or time is up).
  void pump() {
    while (out_ >= 0 || err_ >= 0) {
      play_script();
      flush_input();
      std::vector<pollfd> fds;
      for (int fd : {out_, err_})
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
      if (in_ >= 0 && !pending_.empty()) fds.push_back({in_, POLLOUT, 0});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return time_out();
      // Under a terminal held open here the output never ends by itself:
      // the child's end is looked for between short waits.
      const long long most = pty_slave_ >= 0 ? 20 : 100;
      int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), most)));
      if (n < 0 && errno != EINTR) return time_out();
      if (out_ >= 0) drain(out_, result_.out);
      if (err_ >= 0) drain(err_, result_.err);
      if (pty_slave_ >= 0 && child_has_ended()) return read_to_the_end_of_the_terminal();
    }
  }

  // Not reaped: reap() does that.
  bool child_has_ended() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  // The kernel may still hold some of what the child wrote last when the
  // child is gone, and a read of the master then ends (EIO) before it: the
  // tail was lost now and then. The parent keeps the other side open
  // instead, writes a mark through it once the child has ended, and reads
  // up to the mark, which comes after everything the child wrote.
  void read_to_the_end_of_the_terminal() {
    static constexpr std::string_view END_MARK = "<<e2e: end of output>>";
    (void)!write(pty_slave_, END_MARK.data(), END_MARK.size());
    size_t at = std::string::npos;
    while (out_ >= 0 && (at = result_.out.rfind(END_MARK)) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return time_out();
      pollfd p{out_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
      drain(out_, result_.out);
    }
    if (at != std::string::npos) result_.out.erase(at, END_MARK.size());
    close_descriptor(out_);
    close_fd(pty_slave_);
  }

  // Under a terminal one descriptor is both input and output: close it once.
  void close_descriptor(int& fd) {
    if (fd >= 0 && fd == in_) in_ = -1;
    close_fd(fd);
  }

  void drain(int& fd, std::string& into) {
    char buf[4096];
    while (true) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      // End of file, or EIO from a terminal whose other side has closed.
      close_descriptor(fd);
      return;
    }
  }

  void play_script() {
    while (next_step_ < script_.size()) {
      const Step& step = script_[next_step_];
      if (!step.wait_for.empty() || !step.or_wait_for.empty()) {
        size_t at = std::string::npos, length = 0;
        for (const std::string* text : texts_of(step)) {
          const size_t found = result_.out.find(*text, match_from_);
          if (found < at) at = found, length = text->size();
        }
        if (at == std::string::npos) return;
        match_from_ = at + length;
      }
      if (step.action) step.action(result_.out);
      const std::string send = step.reply ? step.reply(result_.out) : step.send;
      if (!send.empty()) {
        if (in_ < 0 && !step.optional)
          ADD_FAILURE() << "script step " << next_step_ << " has input to send but the child's input is closed";
        pending_ += send;
        // Written now, so that a later step's action (a wait) follows it.
        flush_input();
      }
      if (step.signal != 0) {
        flush_input();
        kill(pid_, step.signal);
      }
      ++next_step_;
    }
    play_answers();
    // With pipes, the end of the script and the answers is the end of input.
    if (input_is_pipe_ && pending_.empty() && next_answer_ == answers_.size()) close_fd(in_);
  }

  static std::vector<const std::string*> texts_of(const Step& step) {
    std::vector<const std::string*> texts;
    if (!step.wait_for.empty()) texts.push_back(&step.wait_for);
    for (const std::string& t : step.or_wait_for) texts.push_back(&t);
    return texts;
  }

  void play_answers() {
    while (next_answer_ < answers_.size()) {
      const size_t at = result_.out.find(answer_prompt_, answer_from_);
      if (at == std::string::npos) return;
      answer_from_ = at + answer_prompt_.size();
      pending_ += answers_[next_answer_++] + "\n";
    }
  }

  void flush_input() {
    while (in_ >= 0 && !pending_.empty()) {
      ssize_t n = write(in_, pending_.data(), pending_.size());
      if (n > 0) {
        pending_.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      // The child stopped reading (EPIPE): what it did not take is lost, as
      // it would be for a user typing into a program that has gone.
      pending_.clear();
      if (input_is_pipe_) close_fd(in_);
      return;
    }
  }

  void reap() {
    int status = 0;
    while (true) {
      pid_t r = waitpid(pid_, &status, result_.timed_out ? 0 : WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) {
        ADD_FAILURE() << "waitpid failed: " << std::strerror(errno);
        return;
      }
      if (r == 0) {
        if (Clock::now() >= deadline_) {
          time_out();
          continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.term_signal = WTERMSIG(status);
  }

  void time_out() {
    if (result_.timed_out) return;
    result_.timed_out = true;
    kill(pid_, SIGKILL);
    close_descriptor(out_);
    close_descriptor(err_);
    close_fd(pty_slave_);
    ADD_FAILURE() << "the program did not end within " << timeout_.count() << " ms and was killed\n"
                  << "output so far:\n"
                  << result_.out << "\nerrors so far:\n"
                  << result_.err;
  }

  void report_unplayed_steps() {
    while (next_step_ < script_.size() && script_[next_step_].optional) ++next_step_;
    if (next_step_ < script_.size())
      ADD_FAILURE() << "script step " << next_step_ << " waited for \"" << script_[next_step_].wait_for
                    << "\", which never appeared; output:\n"
                    << result_.out;
  }

  pid_t pid_;
  int pty_slave_;
  int in_, out_, err_;
  bool input_is_pipe_;
  std::vector<Step> script_;
  size_t next_step_ = 0;
  size_t match_from_ = 0;
  std::vector<std::string> answers_;
  std::string answer_prompt_;
  size_t next_answer_ = 0;
  size_t answer_from_ = 0;
  std::string pending_;
  Clock::time_point deadline_;
  std::chrono::milliseconds timeout_;
  RunResult result_;
};

// A HOME for the run: the caller's, or a fresh one removed afterwards.
struct Home {
  std::unique_ptr<testsupport::TempDir> temp;
  fs::path path;
  explicit Home(const fs::path& given) {
    if (!given.empty()) {
      path = given;
    } else {
      temp = std::make_unique<testsupport::TempDir>();
      path = temp->path();
    }
  }
};

}  // namespace

RunResult run(const RunOptions& o) {
  ignore_sigpipe_once();
  Home home(o.home);
  ExecPlan plan = make_plan(o, home.path, false);

  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  if (o.stdin_mode == StdinMode::bytes && pipe2(in_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  if (o.stdin_mode == StdinMode::dev_null) in_pipe[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_file = -1;
  if (!o.stdout_file.empty()) {
    out_file = open(o.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_file < 0) {
      ADD_FAILURE() << "cannot create " << o.stdout_file;
      return {};
    }
  }

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (pid == 0) {
    if (o.stdin_mode == StdinMode::closed)
      close(STDIN_FILENO);
    else
      dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_file >= 0 ? out_file : out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    exec_child(plan);
  }
  close_fd(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  close_fd(out_file);
  Session session(pid, in_pipe[1], out_pipe[0], err_pipe[0], true, o);
  RunResult result = session.finish();
  if (!o.stdout_file.empty()) result.out = testsupport::read_file(o.stdout_file);
  return result;
}

RunOptions answering(const fs::path& root, std::string answers, std::vector<std::string> args) {
  RunOptions o;
  o.args = {root.string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.stdin_mode = StdinMode::bytes;
  o.input = std::move(answers);
  o.timeout = std::chrono::seconds(60);
  return o;
}

RunResult run_with_answers(const fs::path& root, std::string answers, std::vector<std::string> args) {
  return run(answering(root, std::move(answers), std::move(args)));
}

RunResult run_pty(const PtyOptions& p) {
  ignore_sigpipe_once();
  Home home(p.run.home);
  ExecPlan plan = make_plan(p.run, home.path, true);

  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = p.cols;
  size.ws_row = p.rows;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
    return {};
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  // Set before the child exists, so that no typed text races the setting.
  termios t{};
  tcgetattr(slave, &t);
  if (p.echo)
    t.c_lflag |= ECHO;
  else
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(slave, TCSANOW, &t);

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (pid == 0) {
    close(master);
    if (login_tty(slave) != 0) _exit(125);
    exec_child(plan);
  }
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  // One descriptor carries both directions: input to, output from the child.
  Session session(pid, master, master, -1, false, p.run, slave);
  return session.finish();
}

void run_killed_after(const fs::path& root, const fs::path& home, std::chrono::microseconds delay,
                      const fs::path& input, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string bin = tovrin_bin().string(), dir = root.string();
  std::vector<std::string> env_text = {"XDG_CACHE_HOME=" + home.string(), "HOME=" + home.string(),
                                       "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>(dir.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  const auto until = std::chrono::steady_clock::now() + delay;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

}  // namespace e2e
