#include "quarantine/mover.h"
#include "quarantine/mover_detail.h"
#include "quarantine/mover_os.h"

#include "os/beneath.h"
#include "os/file_io.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "os/unique_fd.h"
#include "os/win32.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

using mover_detail::two_path_error;

namespace {

constexpr DWORD FOLDER_ACCESS = FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE;

// The status of the entry `name` in the folder `dir` itself (a reparse
// point is not followed); no value when there is none.
std::optional<win32::Facts> entry_status(int dir, const std::string& name, const fs::path& where) {
  const UniqueFd fd = win32::open(win32::child_path(dir, name), FILE_READ_ATTRIBUTES, OPEN_EXISTING, win32::Follow::no);
  if (!fd.ok()) {
    const int err = win32::errno_of(GetLastError());
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    throw os_error(err, where / platform::path_from_text(name));
  }
  return win32::facts_of(win32::handle_of(fd.get()));
}

// Renames the entry open at `src` (the very file, wherever its name went)
// to `dst`, never replacing an entry there: 0 or an errno value.
int rename_open_noreplace(HANDLE src, const std::wstring& dst) {
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + dst.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(dst.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, dst.data(), info->FileNameLength);
  if (SetFileInformationByHandle(src, FileRenameInfo, info, static_cast<DWORD>(buf.size()))) return 0;
  return win32::errno_of(GetLastError());
}

// Renames `src` to `dst` by name, never replacing: 0 or an errno value.
int rename_path_noreplace(const std::wstring& src, const std::wstring& dst) {
  if (MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  return win32::errno_of(GetLastError());
}

UniqueFd open_folder_child(int dir, const std::string& name) {
  try {
    return beneath::open_child_dir(dir, name);
  } catch (const OsError&) {
    return UniqueFd();
  }
}

// A directory entry: the folder that holds it, by volume and file number
// (links on the way resolved), its name, and the identity of what the
// entry itself holds (a link not followed).
struct EntryId {
  std::uint64_t volume, index;
  std::wstring name;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> held;
  bool operator==(const EntryId& o) const {
    if (volume != o.volume || index != o.index) return false;
    if (name == o.name) return true;
    // Names that differ only in case are one entry in a folder that ignores
    // case, and two in one that does not (made through WSL or wine): there
    // the two hold different files.
    return win32::same_path(name, o.name) && held && o.held && *held == *o.held;
  }
};

std::optional<EntryId> entry_id(const fs::path& p) {
  const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
  const UniqueFd fd = win32::open(win32::extended(parent), FILE_READ_ATTRIBUTES, OPEN_EXISTING, win32::Follow::yes);
  if (!fd.ok()) return std::nullopt;
  const std::optional<win32::Facts> f = win32::facts_of(win32::handle_of(fd.get()));
  if (!f) return std::nullopt;
  EntryId id{f->volume, f->index, p.filename().native(), std::nullopt};
  const UniqueFd entry = win32::open(win32::extended(p), FILE_READ_ATTRIBUTES, OPEN_EXISTING, win32::Follow::no);
  if (entry.ok())
    if (const std::optional<win32::Facts> e = win32::facts_of(win32::handle_of(entry.get())))
      id.held = std::make_pair(e->volume, e->index);
  return id;
}

std::optional<win32::Facts> facts_at_path(const fs::path& p, win32::Follow follow) {
  const UniqueFd fd = win32::open(win32::extended(p), FILE_READ_ATTRIBUTES, OPEN_EXISTING, follow);
  if (!fd.ok()) return std::nullopt;
  return win32::facts_of(win32::handle_of(fd.get()));
}

}  // namespace

fs::path windows_safe(const fs::path& p) { return fs::path(win32::extended(p)); }

void rename_noreplace(const fs::path& src, const fs::path& dst) {
  if (int err = rename_path_noreplace(win32::extended(src), win32::extended(dst))) throw two_path_error(err, src, dst);
}

fs::path copy_to_temp(const fs::path& src, const fs::path& dir, bool follow_links) {
  static std::atomic<unsigned long> counter{0};
  const std::optional<win32::Facts> f = facts_at_path(src, follow_links ? win32::Follow::yes : win32::Follow::no);
  if (!f) throw win32::last_error(src);
  if (f->is_folder()) throw os_error(EISDIR, src);
  for (;;) {
    const fs::path tmp = dir / fmt::format(".tovrin-tmp-{}-{}", GetCurrentProcessId(), counter++);
    DWORD flags = COPY_FILE_FAIL_IF_EXISTS;
    if (!follow_links) flags |= COPY_FILE_COPY_SYMLINK;
    if (CopyFileExW(win32::extended(src).c_str(), win32::extended(tmp).c_str(), nullptr, nullptr, nullptr, flags))
      return tmp;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) throw win32::error(err, src);
  }
}

namespace mover_os {

namespace {

// A handle that shares nothing but deletion, held while the file moves.
class ShareGuard : public UseGuard {
 public:
  explicit ShareGuard(UniqueFd handle) : handle_(std::move(handle)) {}
  // Nobody else can open the file while it is held.
  bool broken() const override { return false; }

 private:
  UniqueFd handle_;
};

}  // namespace

std::optional<EntryStatus> entry_status(int dir, const std::string& name, const fs::path& where) {
  const std::optional<win32::Facts> st = ::entry_status(dir, name, where);
  if (!st) return std::nullopt;
  return EntryStatus{st->is_folder() && !st->is_reparse_point()};
}

std::optional<EntryStatus> status_following(const fs::path& path) {
  const std::optional<win32::Facts> f = facts_at_path(path, win32::Follow::yes);
  if (!f) return std::nullopt;
  return EntryStatus{f->is_folder()};
}

UniqueFd reopen_folder(int dir, const fs::path&) { return beneath::open_dir(dir, ""); }

bool make_folder(int dir, const std::string& name, const fs::path& where) {
  const std::wstring full = win32::child_path(dir, name);
  if (CreateDirectoryW(full.c_str(), nullptr)) return true;
  if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
  throw win32::last_error(where / platform::path_from_text(name));
}

UniqueFd open_child_folder(int dir, const std::string& name, const fs::path&) {
  return beneath::open_child_dir(dir, name);
}

UniqueFd open_seen_folder(int dir, const std::string& name, const fs::path&) { return open_folder_child(dir, name); }

void rename_noreplace(const Entry& src, const Entry& dst) {
  // The source is opened itself (a link as the link), its identity read,
  // and the open file renamed: a file swapped in at the name after the
  // checks is never the one moved. Both paths are in the extended-length
  // form, and the destination folder was reached without any reparse point.
  const std::wstring from = win32::child_path(src.dir, src.name);
  const std::wstring to = win32::child_path(dst.dir, dst.name);
  UniqueFd fd = win32::open(from, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_EXISTING, win32::Follow::no);
  if (!fd.ok()) throw two_path_error(win32::errno_of(GetLastError()), src.path, dst.path);
  const HANDLE h = win32::handle_of(fd.get());
  const std::optional<win32::Facts> before = win32::facts_of(h);
  if (!before) throw two_path_error(win32::errno_of(GetLastError()), src.path, dst.path);
  if (before->is_folder() && !before->is_reparse_point()) throw two_path_error(EISDIR, src.path, dst.path);
  // The name must still lead to the file opened.
  const std::optional<win32::Facts> named = ::entry_status(src.dir, src.name, src.path.parent_path());
  if (!named || !named->same_file(*before)) throw two_path_error(EBUSY, src.path, dst.path);
  int err = rename_open_noreplace(h, to);
  if (err == EINVAL || err == EIO) {
    // A system without renames by handle: by name, still never replacing.
    fd.reset();
    err = rename_path_noreplace(from, to);
  }
  if (err != 0) throw two_path_error(err, src.path, dst.path);
}

// A move never leaves the volume: the quarantine is inside the root, and
// a folder of another volume is only reachable through a mount point,
// which the walk never enters. EXDEV from a rename stays an error.
void copy_across(const OsError& rename_failure, const Entry&, const Entry&, const Entry&, const CopySteps&) {
  throw rename_failure;
}

void copy_across_recorded(const OsError& rename_failure, const Entry&, const Entry&, std::string_view, const Entry&,
                          const CopySteps&) {
  throw rename_failure;
}

std::unique_ptr<UseGuard> guard_against_use(const Entry& src, const Entry& dst) {
  // A handle that shares nothing but deletion is refused while any other
  // program has the file open to read, write or delete it, and while it is
  // held nobody else can open it so; the rename's own handle (delete
  // access) is still let in. Sharing is checked only for a handle that
  // asks for data or delete access, hence DELETE here.
  UniqueFd guard = win32::open(win32::child_path(src.dir, src.name), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               OPEN_EXISTING, win32::Follow::no, 0, FILE_SHARE_DELETE);
  if (!guard.ok()) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION)
      throw mover_detail::busy_error("still open in another program", src.path);
    throw two_path_error(win32::errno_of(err), src.path, dst.path);
  }
  return std::make_unique<ShareGuard>(std::move(guard));
}

bool one_file_at_two_paths(const fs::path& moved, const fs::path& kept) {
  // One file at two names of one link count: a second path to the same entry.
  const std::optional<win32::Facts> m = facts_at_path(moved, win32::Follow::no);
  const std::optional<win32::Facts> k = facts_at_path(kept, win32::Follow::yes);
  return m && k && !m->is_folder() && m->same_file(*k) && m->links == 1;
}

bool same_entry(const fs::path& a, const fs::path& b) {
  const std::optional<EntryId> id = entry_id(a);
  return id && entry_id(b) == id;
}

// The Windows mover never makes temporary copies: there is nothing of an
// earlier run's to remove, and no name to keep for them.
bool is_own_temporary(std::string_view) { return false; }

std::vector<std::string> stale_temporaries(int, std::int64_t) { return {}; }

void remove_temporary(int, int, const std::string&, const std::vector<std::string>*) {}

}  // namespace mover_os
