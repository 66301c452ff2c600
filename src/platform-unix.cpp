/*
 * Finds the program's own folders from the /proc link to its executable, and the user's from the
 * environment or the password database. Function-local statics keep all but executable_dir's
 * answer, so later changes to the environment go unnoticed.
 */
#include "platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

fs::path data_dir() {
  static const fs::path dir = [] {
    fs::path exe_dir = executable_dir();
    std::error_code ec;
    // Either file is enough to settle on this folder. Otherwise /opt/bin leads to
    // /opt/share/tovrin, and if that is no folder, the executable's own is returned.
    if (fs::exists(exe_dir / "VERSION", ec) || fs::exists(exe_dir / "default_mirn_ignore", ec))
      return exe_dir;
    fs::path installed = exe_dir.parent_path() / "share" / "tovrin";
    if (fs::is_directory(installed, ec)) return installed;
    return exe_dir;
  }();
  return dir;
}

const std::optional<fs::path>& home_dir() {
  static const std::optional<fs::path> home = []() -> std::optional<fs::path> {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    // The entry lies in storage the C library reuses, so its text is copied into a path at once.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
      return fs::path(pw->pw_dir);
    return std::nullopt;
  }();
  return home;
}

const std::optional<fs::path>& cache_dir() {
  static const std::optional<fs::path> cache = []() -> std::optional<fs::path> {
    // A relative value is invalid by the convention that defines the
    // variable, and is ignored like an unset one.
    if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/') return fs::path(c);
    if (home_dir()) return *home_dir() / ".cache";
    return std::nullopt;
  }();
  return cache;
}

}  // namespace platform
