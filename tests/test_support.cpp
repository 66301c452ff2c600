/*
 * Supplies the tests with scoped folders and consoles, plain file access and child processes.
 * TempDir and CapturedConsole undo in their destructors what their constructors set up. The
 * process helpers fork, run the body in the child and turn its wait status into one number, with
 * 91 for a body that threw and 92 for a child that ended by a signal.
 */
#include "test_support.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tovrin-test-XXXXXX").string();
  // mkdtemp writes the real name over the X's in this buffer, so `tmpl` holds the folder's path
  // afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Resolved, so that paths compare equal to what the program resolves.
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back write permission that a test may have taken away.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are left out because setting permissions follows them and could change a folder
    // outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `text_` is declared before `previous_`, so it already exists when the new console receives its
// address.
CapturedConsole::CapturedConsole(bool styled, int width)
    : previous_(set_console(std::make_unique<Console>(&text_, styled, width))) {}

CapturedConsole::~CapturedConsole() { set_console(std::move(previous_)); }

int run_as_nobody(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once the user is changed, the process may no longer change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    int rc = 91;
    try {
      rc = body();
    } catch (...) {
    }
    // Leaves without running destructors, so the child does not delete the parent's TempDir
    // folders.
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 92;
}

std::vector<std::string> command_as_nobody(const std::vector<std::string>& command) {
  std::vector<std::string> line = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  line.insert(line.end(), command.begin(), command.end());
  return line;
}

int run_in_child(const std::function<int()>& body, unsigned timeout_s) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The alarm's signal ends a child that overruns, which the parent sees as 92.
    alarm(timeout_s);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit memory{std::uint64_t{4} << 30, std::uint64_t{4} << 30};
    setrlimit(RLIMIT_AS, &memory);
#endif
    int rc = 91;
    try {
      rc = body();
    } catch (...) {
    }
    // _exit does not flush C streams, so failure messages still buffered would be lost.
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 92;
}

int run_in_mount_namespace(const std::function<int()>& body, unsigned timeout_s) {
  return run_in_child(
      [&] {
        // Making every mount private keeps the body's mounts from spreading to the parent's
        // namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          return NO_MOUNT_NAMESPACE;
        return body();
      },
      timeout_s);
}

}  // namespace testsupport
