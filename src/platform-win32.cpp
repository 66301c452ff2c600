#include "platform.h"

#include "win32.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace platform {

namespace {

std::optional<fs::path> environment_path(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr || *value == L'\0') return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

fs::path executable_dir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      std::error_code ec;
      return fs::current_path(ec);
    }
    if (n < buf.size()) return fs::path(std::wstring(buf.data(), n)).parent_path();
    buf.resize(buf.size() * 2);
  }
}

// The shipped files always travel beside tovrin.exe.
fs::path data_dir() {
  static const fs::path dir = executable_dir();
  return dir;
}

const std::optional<fs::path>& home_dir() {
  static const std::optional<fs::path> home = []() -> std::optional<fs::path> {
    if (auto profile = environment_path(L"USERPROFILE")) return profile;
    const wchar_t* drive = _wgetenv(L"HOMEDRIVE");
    const wchar_t* rest = _wgetenv(L"HOMEPATH");
    if (drive && rest && *drive && *rest) return fs::path(std::wstring(drive) + rest);
    return std::nullopt;
  }();
  return home;
}

// Windows shows no system objects as files in a folder tree.
bool on_pseudo_file_system(int) { return false; }

const std::optional<fs::path>& cache_dir() {
  static const std::optional<fs::path> cache = [] { return environment_path(L"LOCALAPPDATA"); }();
  return cache;
}

std::string path_text(const fs::path& p) {
  std::string text = win32::utf8(win32::plain(p.native()));
  // A '/' is never part of a name here: it is shown as the separator it is.
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

fs::path path_from_text(std::string_view text) { return fs::path(win32::wide(text)); }

std::string trimmed_path_text(const fs::path& p) {
  std::string s = path_text(p);
  const std::size_t top = path_text(p.root_path()).size();
  while (s.size() > std::max<std::size_t>(top, 1) && is_separator(s.back())) s.pop_back();
  return s;
}

std::vector<std::string> arguments(int, char**) {
  // The C library's arguments are in the ANSI code page; the wide command
  // line holds every name as typed.
  int count = 0;
  wchar_t** wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (wide_args == nullptr) return out;
  for (int i = 0; i < count; ++i) out.push_back(win32::utf8(wide_args[i]));
  LocalFree(wide_args);
  return out;
}

unsigned long process_id() { return GetCurrentProcessId(); }

bool local_time(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

std::optional<std::string> link_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return std::nullopt;
  const fs::path target = fs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return path_text(target);
}

}  // namespace platform
