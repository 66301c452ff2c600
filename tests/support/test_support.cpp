/*
 * Helpers that work alike on each system: cleaning up temporary folders, reading and writing whole
 * files, and catching console output. Paths pass through exact_path, which each system defines for
 * itself, so deep trees work too.
 */
#include "support/test_support.h"

#include "os/platform.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::~TempDir() {
  // Errors are collected and dropped, since a destructor must not throw.
  std::error_code ec;
  // Give back write permission that a test may have taken away.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the iterator moves on, which is when it enters the folder. Links are left out
    // because the change would reach their target.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(exact_path(path_), ec);
}

void write_file(const fs::path& path, std::string_view content) {
  // Creates missing parent folders, so tests can write into a new tree directly.
  if (path.has_parent_path()) fs::create_directories(exact_path(path.parent_path()));
  std::ofstream out(exact_path(path), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(exact_path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string with_line_ends(std::string_view lf_text) {
  std::string out;
  for (char c : lf_text) {
    if (c == '\n')
      out += platform::LINE_END;
    else
      out += c;
  }
  return out;
}

// The console that was in place is kept and put back on destruction, so nested captures must end
// in reverse order.
CapturedConsole::CapturedConsole(bool styled, int width)
    : previous_(set_console(std::make_unique<Console>(&text_, styled, width))) {}

CapturedConsole::~CapturedConsole() { set_console(std::move(previous_)); }

}  // namespace testsupport
