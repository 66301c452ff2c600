#include "os/platform.h"

#include "os/win32.h"

#include <shellapi.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>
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

// The folders the system names as its own, without a trailing backslash.
std::vector<std::wstring> system_owned_folders() {
  std::vector<std::wstring> out;
  auto add = [&out](std::optional<fs::path> p) {
    if (!p) return;
    std::wstring text = p->lexically_normal().native();
    while (text.size() > 3 && text.ends_with(L'\\')) text.pop_back();
    out.push_back(std::move(text));
  };
  std::vector<wchar_t> buf(MAX_PATH);
  const UINT n = GetWindowsDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
  if (n > 0 && n < buf.size()) add(fs::path(std::wstring(buf.data(), n)));
  for (const wchar_t* name : {L"SystemRoot", L"windir", L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432",
                              L"ProgramData", L"CommonProgramFiles", L"CommonProgramFiles(x86)"})
    add(environment_path(name));
  return out;
}

}  // namespace

bool in_system_owned_folder(const fs::path& path) {
  static const std::vector<std::wstring> folders = system_owned_folders();
  std::wstring text = path.lexically_normal().native();
  if (text.starts_with(LR"(\\?\)")) text.erase(0, 4);
  for (const std::wstring& folder : folders) {
    if (text.size() < folder.size() || !win32::same_path(std::wstring_view(text).substr(0, folder.size()), folder))
      continue;
    if (text.size() == folder.size() || text[folder.size()] == L'\\') return true;
  }
  return false;
}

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

bool process_exists(unsigned long pid) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;  // denied: it exists
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

// The system's heap gives whole free regions back by itself, and takes
// large blocks from the system directly.
unsigned count_usable_cores() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
    return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
}

unsigned usable_cores() {
  static const unsigned cores = count_usable_cores();
  return cores;
}

unsigned cores_within_cpu_max(std::string_view, unsigned cores) { return cores; }  // no control groups here

void release_free_memory() {}

void give_back_large_blocks() {}

namespace {

// Seconds since the epoch of a broken-down time read as UTC.
std::int64_t seconds_of(const std::tm& tm) {
  using namespace std::chrono;
  const sys_days day{year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                     std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  return day.time_since_epoch().count() * std::int64_t{86400} + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The broken-down form of `seconds` since the epoch, read as UTC.
std::tm tm_of(std::int64_t seconds) {
  using namespace std::chrono;
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const std::int64_t in_day = seconds - days * 86400;
  const sys_days day{std::chrono::days(days)};
  const year_month_day date(day);
  std::tm out{};
  out.tm_year = static_cast<int>(date.year()) - 1900;
  out.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  out.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  out.tm_hour = static_cast<int>(in_day / 3600);
  out.tm_min = static_cast<int>(in_day % 3600 / 60);
  out.tm_sec = static_cast<int>(in_day % 60);
  out.tm_wday = static_cast<int>(weekday(day).c_encoding());
  out.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
  return out;
}

}  // namespace

// The C library's local time covers 1970 to 3000 only, and old archives
// carry earlier dates: outside that span the offset from UTC of the
// span's nearest end serves.
bool local_time(std::time_t t, std::tm& out) {
  if (localtime_s(&out, &t) == 0) return true;
  constexpr std::time_t FIRST = 2 * 86400, LAST = 32535215999 - 2 * 86400;  // a day's margin for any zone
  const std::time_t nearest = std::clamp(t, FIRST, LAST);
  std::tm local{};
  if (localtime_s(&local, &nearest) != 0) return false;
  const std::int64_t offset = seconds_of(local) - nearest;
  out = tm_of(static_cast<std::int64_t>(t) + offset);
  out.tm_isdst = local.tm_isdst;
  return true;
}

std::optional<std::string> link_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return std::nullopt;
  const fs::path target = fs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return path_text(target);
}

std::optional<FileIdentity> file_identity(const fs::path& path, bool follow) {
  const UniqueFd fd = win32::open(win32::extended(path), FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                  follow ? win32::Follow::yes : win32::Follow::no);
  if (!fd.ok()) return std::nullopt;
  const std::optional<win32::Facts> facts = win32::facts_of(win32::handle_of(fd.get()));
  if (!facts) return std::nullopt;
  return FileIdentity{facts->volume, facts->index, facts->links, facts->is_reparse_point()};
}

}  // namespace platform
