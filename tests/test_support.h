// Small helpers shared by the tests: temporary folders, file contents,
// captured console output and child processes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui.h"

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating missing parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// Installs a console that keeps what the code under test prints in a
// string, `width` columns wide and styled or plain, for the lifetime of the
// object; the previous console comes back afterwards.
class CapturedConsole {
 public:
  explicit CapturedConsole(bool styled = false, int width = 80);
  ~CapturedConsole();
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;
  const std::string& text() const { return text_; }
  // Forgets what was captured; only while nothing else writes.
  void clear() { text_.clear(); }

 private:
  std::string text_;
  std::unique_ptr<Console> previous_;
};

// Runs `body` in a child process as the unprivileged user nobody, so that
// permissions apply (the tests run as root), and returns the child's exit
// status: the body's result, 90 when the privileges could not be dropped,
// 91 when the body threw, 92 when the child did not exit normally.
int run_as_nobody(const std::function<int()>& body);

// The command line that runs `command` (a program and its arguments) as
// the user nobody, through setpriv, for tests that start a program.
std::vector<std::string> command_as_nobody(const std::vector<std::string>& command);

// Runs `body` in a child process stopped after `timeout_s` seconds, its
// address space bounded to 4 GiB (but not under a sanitizer, which
// reserves more), so that code that would block or read without end fails
// the test instead of stopping it; returns its exit status like
// run_as_nobody. A body that uses EXPECT
// macros returns testing::Test::HasFailure() so the failure counts.
int run_in_child(const std::function<int()>& body, unsigned timeout_s = 120);

// The same in a child process with a private mount namespace (mounts
// made there vanish with it), stopped after `timeout_s` seconds, and
// returns the child's exit status like run_as_nobody, or
// NO_MOUNT_NAMESPACE when the system does not allow one (not root, no
// namespaces). A body that uses EXPECT macros returns
// testing::Test::HasFailure() so the failure reaches the parent.
inline constexpr int NO_MOUNT_NAMESPACE = 77;
int run_in_mount_namespace(const std::function<int()>& body, unsigned timeout_s = 120);

}  // namespace testsupport
