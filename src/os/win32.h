// Helpers the Windows units share: UTF-8 and UTF-16 texts, system errors
// as OsError, and handles kept in C-library descriptors (so UniqueFd and
// every `int` descriptor of the shared code hold them unchanged).
#pragma once

#include "os/os_error.h"
#include "os/unique_fd.h"

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace win32 {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view wide);

// The errno value that tells the shared code what a system error means.
int errno_of(DWORD error);
// "{strerror}: {path}" for a system error, with its errno value as code.
OsError error(DWORD error, const std::filesystem::path& path);
OsError last_error(const std::filesystem::path& path);

// The handle a descriptor holds.
HANDLE handle_of(int fd);
// A descriptor holding `handle` (closed with it); -1 for an invalid handle.
int fd_of(HANDLE handle);

// Options of `open`.
enum class Follow { no, yes };  // whether a reparse point (link, junction) at the name is followed
// Opens the entry at `path` (an extended-length or plain absolute path).
// Unless told otherwise, a handle shares reading, writing and deletion
// with other programs, so nothing of theirs fails while the program holds
// it. No descriptor on failure; GetLastError tells why.
inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
UniqueFd open(const std::wstring& path, DWORD access, DWORD disposition, Follow follow, DWORD attributes = 0,
              DWORD share = SHARE_ALL);

// What the shared code compares of an entry.
struct Facts {
  DWORD attributes = 0;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // since the Unix epoch
  std::uint64_t links = 0;
  bool is_folder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool is_reparse_point() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
  bool same_file(const Facts& other) const { return volume == other.volume && index == other.index; }
};
std::optional<Facts> facts_of(HANDLE handle);

// The path the handle was opened at, as the system resolved it, in the
// extended-length form (\\?\C:\...).
std::optional<std::wstring> final_path(HANDLE handle);

// `path` in the extended-length form, which lifts the 260-character limit
// and takes names Windows otherwise forbids (trailing dots or blanks).
std::wstring extended(const std::filesystem::path& path);
// The plain form of an extended-length path, for messages and the log.
std::wstring plain(std::wstring_view path);

// Seconds and nanoseconds of a FILETIME since the Unix epoch.
std::int64_t unix_ns(const FILETIME& time);

}  // namespace win32

namespace win32 {

// Modification time in seconds as the records keep it (whole seconds plus
// the nanoseconds as a fraction, as on every system).
double seconds_of(std::int64_t ns);

// The path of the entry `name` in the folder open at `dir`; OsError when
// the folder's own path cannot be had.
std::wstring child_path(int dir, std::string_view name);

// Same path texts, letter case aside (the file system's own rule).
bool same_path(std::wstring_view a, std::wstring_view b);

}  // namespace win32
