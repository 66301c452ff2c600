/*
 * Wraps the Windows calls for texts, errors, handles and paths so that shared code can work with
 * UTF-8, errno values and int descriptors. A handle from CreateFileW goes straight into a
 * descriptor held by a UniqueFd, and handle_of gets it back for calls that want the handle. Paths
 * go to the system in the extended-length form and come back through final_path, which falls back
 * on the volume's drive letter when the system gives no answer. Failures are left in the thread's
 * last error, so a caller must read it before making another system call.
 */
#include "os/win32.h"

#include "os/platform.h"

#include <io.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

namespace win32 {

// The first call only measures and the second fills. Empty text returns early because the
// conversion call treats a length of zero as an error.
std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Several system errors share one errno value, so the original cannot be recovered from the
// result. A code not listed becomes EIO.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
    case 681:  // ERROR_STOPPED_ON_SYMLINK
      return ELOOP;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME:
      return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EIO;
  }
}

OsError error(DWORD err, const fs::path& path) { return os_error(errno_of(err), path); }

OsError last_error(const fs::path& path) { return error(GetLastError(), path); }

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Takes the handle over in either case: when no descriptor can be made for it, it is closed here,
// so the caller must not close it again.
int fd_of(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd < 0) CloseHandle(handle);
  return fd;
}

UniqueFd open(const std::wstring& path, DWORD access, DWORD disposition, Follow follow, DWORD attributes, DWORD share) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | attributes;  // the flag lets folders open too
  // Without this flag CreateFileW would pass through a link and open its target.
  if (follow == Follow::no) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return UniqueFd();
  // Even a successful CreateFileW can report ERROR_ALREADY_EXISTS, for dispositions that open or
  // create. The value is kept across the descriptor call so that the caller can still read it.
  const DWORD saved = GetLastError();
  UniqueFd fd(fd_of(h));
  SetLastError(saved);
  return fd;
}

std::int64_t unix_ns(const FILETIME& time) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  constexpr std::int64_t EPOCH_TICKS = 116444736000000000;  // 1601-01-01 to 1970-01-01, in 100 ns
  // A tick is 100 ns: 116444736010000000 lies 10,000,000 ticks after the epoch, which gives
  // 1,000,000,000 ns, one second. Times before 1970 come out negative.
  return (ticks - EPOCH_TICKS) * 100;
}

std::optional<Facts> facts_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  Facts f;
  f.attributes = info.dwFileAttributes;
  f.volume = info.dwVolumeSerialNumber;
  f.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  f.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  f.mtime_ns = unix_ns(info.ftLastWriteTime);
  f.links = info.nNumberOfLinks;
  return f;
}

namespace {

// The drive ("C:") whose volume has serial number `serial`.
std::optional<std::wstring> drive_of_volume(std::uint64_t serial) {
  wchar_t roots[512];
  const DWORD n = GetLogicalDriveStringsW(static_cast<DWORD>(std::size(roots)), roots);
  if (n == 0 || n >= std::size(roots)) return std::nullopt;
  // The list holds NUL-ended roots one after another ("C:\", "D:\") and ends with an empty one. A
  // drive that cannot be queried, such as an empty card reader, is passed over.
  for (const wchar_t* root = roots; *root; root += std::wcslen(root) + 1) {
    DWORD found = 0;
    if (GetVolumeInformationW(root, nullptr, 0, &found, nullptr, nullptr, nullptr, 0) && found == serial)
      return std::wstring(root, 2);
  }
  return std::nullopt;
}

// The path from the volume's name and the drive that shows the volume:
// for systems whose final-path call gives up on paths longer than the old
// 260-character limit (wine).
std::optional<std::wstring> path_by_volume(HANDLE handle) {
  const std::optional<Facts> facts = facts_of(handle);
  if (!facts) return std::nullopt;
  std::vector<unsigned char> buf(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf.data());
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, info, static_cast<DWORD>(buf.size()))) return std::nullopt;
  const std::optional<std::wstring> drive = drive_of_volume(facts->volume);
  if (!drive) return std::nullopt;
  // The system gives the name from the volume's root, starting with a backslash and without a
  // drive. Its length counts bytes and no NUL is promised, hence the division and the explicit
  // length.
  return L"\\\\?\\" + *drive + std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

}  // namespace

std::optional<std::wstring> final_path(HANDLE handle) {
  std::vector<wchar_t> buf(512);
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return path_by_volume(handle);
    if (n < buf.size()) return std::wstring(buf.data(), n);
    // When the buffer is too small, n is the size needed: 600 makes the buffer 601 long. The loop
    // asks again, since a rename in between may have made the path longer still.
    buf.resize(n + 1);
  }
}

std::wstring extended(const fs::path& path) {
  static const std::wstring prefix = L"\\\\?\\";
  const std::wstring& p = path.native();
  if (p.starts_with(prefix)) return p;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // The system takes extended-length paths literally, so ".", ".." and forward slashes must be
  // resolved before the prefix goes on.
  std::wstring a = (ec ? path : absolute).lexically_normal().native();
  if (a.starts_with(L"\\\\")) return prefix + L"UNC" + a.substr(1);  // \\server\share
  return prefix + a;
}

std::wstring plain(std::wstring_view path) {
  // This test must come before the shorter prefix, which matches too. Cutting 7 characters keeps
  // one backslash, so "\\?\UNC\server\share" becomes "\\server\share".
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\" + std::wstring(path.substr(7));
  if (path.starts_with(L"\\\\?\\")) return std::wstring(path.substr(4));
  return std::wstring(path);
}

}  // namespace win32

namespace win32 {

double seconds_of(std::int64_t ns) {
  std::int64_t sec = ns / 1'000'000'000, rest = ns % 1'000'000'000;
  // Division rounds towards zero, so a time before 1970 needs its fraction made positive:
  // -1,500,000,000 gives -1 and -500,000,000, corrected to -2 and 500,000,000.
  if (rest < 0) rest += 1'000'000'000, --sec;
  return static_cast<double>(sec) + static_cast<double>(rest) / 1e9;
}

std::wstring child_path(int dir, std::string_view name) {
  const std::optional<std::wstring> base = final_path(handle_of(dir));
  if (!base) throw last_error(platform::path_from_text(name));
  std::wstring p = *base;
  // The top of a drive already ends with a backslash, other folders do not.
  if (!p.ends_with(L'\\')) p += L'\\';
  return p + wide(name);
}

// Compares the texts only, without resolving anything: the extended and the plain form of one path
// count as different.
bool same_path(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace win32
