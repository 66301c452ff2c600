#include "os/beneath.h"

#include "os/os_error.h"
#include "os/platform.h"
#include "os/win32.h"

#include <cerrno>

namespace fs = std::filesystem;

namespace beneath {

namespace {

constexpr DWORD FOLDER_ACCESS = FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE;

fs::path shown(std::string_view name) { return platform::path_from_text(name); }

// True when the folder open at `child` lies directly in the folder open
// at `parent`, by volume and file number: its resolved path's folder is
// that very folder.
bool lies_in(HANDLE child, int parent) {
  const std::optional<std::wstring> real = win32::final_path(child);
  const std::optional<win32::Facts> expected = win32::facts_of(win32::handle_of(parent));
  if (!real || !expected) return false;
  const std::size_t cut = real->find_last_of(L'\\');
  if (cut == std::wstring::npos) return false;
  const UniqueFd up = win32::open(real->substr(0, cut), FILE_READ_ATTRIBUTES, OPEN_EXISTING, win32::Follow::yes);
  const std::optional<win32::Facts> found = up.ok() ? win32::facts_of(win32::handle_of(up.get())) : std::nullopt;
  return found && found->same_file(*expected);
}

// The folder `name` at `path` in the folder open at `parent`: a reparse
// point (link, junction, mount point) there is refused, and so is a folder
// that turns out to lie elsewhere (the parent's path swapped for a
// junction between the two steps).
UniqueFd open_checked_folder(int parent, const std::wstring& path, std::string_view name) {
  UniqueFd fd = win32::open(path, FOLDER_ACCESS, OPEN_EXISTING, win32::Follow::no);
  if (!fd.ok()) throw win32::last_error(shown(name));
  const HANDLE h = win32::handle_of(fd.get());
  const std::optional<win32::Facts> facts = win32::facts_of(h);
  if (!facts) throw win32::last_error(shown(name));
  if (facts->is_reparse_point()) throw os_error(ELOOP, shown(name));
  if (!facts->is_folder()) throw os_error(ENOTDIR, shown(name));
  if (!lies_in(h, parent)) throw os_error(EXDEV, shown(name));
  return fd;
}

UniqueFd reopen(int dir) {
  const std::optional<std::wstring> p = win32::final_path(win32::handle_of(dir));
  if (!p) throw win32::last_error(".");
  UniqueFd fd = win32::open(*p, FOLDER_ACCESS, OPEN_EXISTING, win32::Follow::no);
  if (!fd.ok()) throw win32::last_error(".");
  return fd;
}

}  // namespace

UniqueFd open_child_dir(int dir, std::string_view name) {
  return open_checked_folder(dir, win32::child_path(dir, name), name);
}

UniqueFd open_dir(int dir, std::string_view rel) {
  const std::vector<std::string_view> parts = components(rel);
  UniqueFd cur = reopen(dir);
  for (std::string_view part : parts) cur = open_child_dir(cur.get(), part);
  return cur;
}

UniqueFd make_dirs(int dir, std::string_view rel) {
  UniqueFd cur = reopen(dir);
  for (std::string_view part : components(rel)) {
    const std::wstring path = win32::child_path(cur.get(), part);
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      throw win32::last_error(shown(part));
    cur = open_checked_folder(cur.get(), path, part);
  }
  return cur;
}

std::optional<EntryFacts> facts_at(int dir, std::string_view rel) {
  try {
    const auto [folder, name] = split_last(rel);
    if (name.empty()) return std::nullopt;
    const UniqueFd parent = open_dir(dir, folder);
    // The last component is followed when it is a link, as the scan does.
    const UniqueFd fd =
        win32::open(win32::child_path(parent.get(), name), FILE_READ_ATTRIBUTES, OPEN_EXISTING, win32::Follow::yes);
    if (!fd.ok()) return std::nullopt;
    const std::optional<win32::Facts> f = win32::facts_of(win32::handle_of(fd.get()));
    if (!f) return std::nullopt;
    return EntryFacts{static_cast<std::int64_t>(f->size), win32::seconds_of(f->mtime_ns), f->is_folder(), f->volume,
                      f->index};
  } catch (const OsError&) {
    return std::nullopt;
  }
}

bool entry_exists(int dir, std::string_view rel) {
  try {
    const auto [folder, name] = split_last(rel);
    if (name.empty()) return false;
    const UniqueFd parent = open_dir(dir, folder);
    return GetFileAttributesW(win32::child_path(parent.get(), name).c_str()) != INVALID_FILE_ATTRIBUTES;
  } catch (const OsError&) {
    return false;
  }
}

UniqueFd open_dir_path(const fs::path& path) {
  UniqueFd fd = win32::open(win32::extended(path), FOLDER_ACCESS, OPEN_EXISTING, win32::Follow::yes);
  if (!fd.ok()) throw win32::last_error(path);
  const std::optional<win32::Facts> f = win32::facts_of(win32::handle_of(fd.get()));
  if (!f) throw win32::last_error(path);
  if (!f->is_folder()) throw os_error(ENOTDIR, path);
  return fd;
}

}  // namespace beneath
