// The tests' system side on Windows: no fork, no other user to become, no
// pipes in folders; timestamps through the file's handle.
#include "support/test_support.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which bcrypt.h needs.
#include <bcrypt.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// 100-nanosecond steps between 1601 (Windows' epoch) and 1970.
constexpr std::int64_t EPOCH_DIFFERENCE_100NS = 116444736000000000;

// The entry itself, a reparse point not followed, open for its times.
HANDLE open_entry(const fs::path& path, DWORD access) {
  // Sharing everything lets the open succeed beside other handles that permit it.
  // FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened.
  const HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), path.string());
  return h;
}

}  // namespace

// create_directory returns false for a name that exists, so a folder left by another run is not
// taken over; the next number is tried.
TempDir::TempDir() {
  std::random_device seed;
  for (int attempt = 0;; ++attempt) {
    const fs::path candidate = fs::temp_directory_path() / ("tovrin-test-" + std::to_string(seed()));
    if (fs::create_directory(candidate)) {
      // Resolved, so that paths compare equal to what the program resolves.
      path_ = fs::canonical(candidate);
      return;
    }
    // Attempts count from 0, so this gives up after 101 names.
    if (attempt == 100) throw std::runtime_error("no free temporary folder name");
  }
}

ExclusiveHold::ExclusiveHold(const fs::path& path) {
  // The share mode of 0 is the lock: until the handle is closed, other attempts to open the file
  // for reading or writing fail with a sharing violation.
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), path.string());
  handle_ = h;
}

ExclusiveHold::~ExclusiveHold() { CloseHandle(handle_); }

// Gives the same tree and the same list as the Unix version. The extended-length form of base lets
// the path grow beyond the usual limit, while the returned names keep forward slashes.
std::vector<std::string> make_deep_chain(const fs::path& base, int depth, const std::string& name) {
  std::vector<std::string> rels;
  std::string rel;
  fs::path dir = exact_path(base);
  for (int i = 0; i < depth; ++i) {
    dir /= name;
    fs::create_directory(dir);
    rel += (rel.empty() ? "" : "/") + name;
    write_file(dir / "f.txt", "x");
    rels.push_back(rel + "/f.txt");
  }
  return rels;
}

void make_deep_file(const fs::path& base, const std::vector<std::string>& folders, const std::string& file) {
  fs::path dir = exact_path(base);
  for (const std::string& name : folders) {
    dir /= name;
    fs::create_directory(dir);
  }
  // write_file creates the file even for empty content.
  write_file(dir / file, "");
}

bool exists_deep(const fs::path& base, const std::string& rel) {
  std::error_code ec;
  // The status of the entry itself, so a broken link still exists. An error gives a status that
  // does not count as existing, hence false.
  return fs::exists(fs::symlink_status(exact_path(base / rel), ec));
}

std::vector<std::string> names_in_listing_order(const fs::path& dir) {
  // The C library's listing takes no extended-length path; the system's does.
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  // The search takes a pattern, not a folder, and its first result arrives with the handle, which
  // is why the loop below tests at its end.
  const HANDLE search = FindFirstFileW((exact_path(dir).native() + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot list " + dir.string());
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    // Converted to UTF-8 by way of char8_t, so names outside the system's code page survive.
    const std::u8string utf8 = fs::path(name).u8string();
    names.emplace_back(utf8.begin(), utf8.end());
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// The calls that Windows cannot serve come in two sorts: those that report success answer false,
// and those with no such answer throw, so a test cannot go on as if the work were done.
void make_socket(const fs::path&) { throw std::logic_error("no socket entries in folders on Windows"); }

bool make_device(const fs::path&, DeviceKind) { return false; }

bool is_device(const fs::path&, DeviceKind) { return false; }

bool mount_file_system(const std::string&, const fs::path&, const std::string&) { return false; }

int run_short_of_descriptors(const std::function<int()>&) {
  throw std::logic_error("no descriptor limit to lower on Windows");
}

std::uint64_t allocated_bytes(const fs::path&) { throw std::logic_error("not asked of Windows here"); }

bool set_xattr(const fs::path&, const std::string&, const std::string&) { return false; }

// Reads the same as an attribute that is not set.
std::optional<std::string> get_xattr(const fs::path&, const std::string&) { return std::nullopt; }

std::pair<unsigned, unsigned> owner_of(const fs::path&) { throw std::logic_error("no user numbers on Windows"); }

bool bind_mount(const fs::path&, const fs::path&) { return false; }

// _O_BINARY keeps the C library from translating line ends and from treating Ctrl-Z as the end of
// the file, so tests see the bytes as stored.
int open_fd(const fs::path& path, OpenFor purpose) {
  switch (purpose) {
    case OpenFor::reading:
    // No separate way is needed, as there are no pipes in folders that an open could wait for.
    case OpenFor::reading_without_waiting:
      return _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    case OpenFor::writing:
      return _wopen(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    case OpenFor::appending:
      return _wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT);
  }
  return -1;
}

fs::path exact_path(const fs::path& path) {
  // A path already in the extended form comes back unchanged, so applying this twice does no harm,
  // as when make_deep_chain passes its path to write_file. Relative paths are left alone because
  // the prefix works just with full ones.
  if (path.native().starts_with(L"\\\\?\\") || !path.is_absolute()) return path;
  // The prefix switches off the system's own tidying of paths, so forward slashes must be turned
  // first: C:/a/b becomes \\?\C:\a\b.
  return fs::path(L"\\\\?\\" + fs::path(path).make_preferred().native());
}

// Computed by the system's own provider, in the same lower-case hex as the Unix version.
std::string reference_sha256(std::string_view bytes) {
  unsigned char md[32];
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
    throw std::runtime_error("no SHA-256 provider");
  // The const_cast is there for the parameter's type; the input is just read.
  const NTSTATUS status = BCryptHash(algorithm, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                     static_cast<ULONG>(bytes.size()), md, sizeof md);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (status != 0) throw std::runtime_error("BCryptHash failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : md) hex += {HEX[b >> 4], HEX[b & 15]};
  return hex;
}

bool is_superuser() { return false; }

void give_to_nobody(const fs::path&) { throw std::logic_error("no user nobody on Windows"); }

bool system_allows_io_uring() { return false; }
bool refuse_io_uring() { return false; }

bool limit_file_size(std::uint64_t) { throw std::logic_error("Windows has no file size limit of a process"); }

void make_fifo(const fs::path&) { throw std::logic_error("Windows has no named pipes in folders"); }

// Windows has no leases; its own refusal, a sharing violation, is staged otherwise.
WriteLeaseHolder::WriteLeaseHolder(const fs::path&) {}
WriteLeaseHolder::~WriteLeaseHolder() = default;

// An empty record for every path, so two of them do not tell a changed file from an unchanged one.
FileChange change_of_file(const fs::path&) { return {}; }  // the scan records none here

std::int64_t mtime_ns(const fs::path& path) {
  const HANDLE h = open_entry(path, FILE_READ_ATTRIBUTES);
  FILETIME written{};
  const bool ok = GetFileTime(h, nullptr, nullptr, &written);
  CloseHandle(h);
  if (!ok) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), path.string());
  // The two halves are joined as unsigned numbers, so the top bit of the low half is not taken for
  // a sign.
  const std::int64_t ticks =
      static_cast<std::int64_t>((std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
  // Ticks are 100 ns: ten ticks after the start of 1970 give 1000 ns.
  return (ticks - EPOCH_DIFFERENCE_100NS) * 100;
}

void set_mtime_ns(const fs::path& path, std::int64_t ns) {
  // Anything finer than 100 ns is dropped: 1234 ns is stored as 12 ticks and reads back as 1200.
  const std::uint64_t ticks = static_cast<std::uint64_t>(ns / 100 + EPOCH_DIFFERENCE_100NS);
  const FILETIME written{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
  const HANDLE h = open_entry(path, FILE_WRITE_ATTRIBUTES);
  const bool ok = SetFileTime(h, nullptr, nullptr, &written);
  CloseHandle(h);
  if (!ok) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), path.string());
}

int run_as_nobody(const std::function<int()>&) { throw std::logic_error("no other user to become on Windows"); }

std::vector<std::string> command_as_nobody(const std::vector<std::string>&) {
  throw std::logic_error("no other user to become on Windows");
}

// The body runs in this very process, without the time limit: what it changes stays changed, and a
// crash ends the test program. An exception gives 91, as on Unix.
int run_in_child(const std::function<int()>& body, unsigned) {
  try {
    return body();
  } catch (...) {
    return 91;
  }
}

// The body is not run; the result is the one that Unix gives when no namespace can be had.
int run_in_mount_namespace(const std::function<int()>&, unsigned, bool) { return NO_MOUNT_NAMESPACE; }

}  // namespace testsupport
