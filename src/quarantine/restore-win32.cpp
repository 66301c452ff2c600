/*
 * Gives a restore the facts and contents of entries below open folders, through Win32 handles. For
 * facts and file contents, the parent folder is opened first, the entry's path is built from that
 * descriptor, and the entry is opened without following a reparse point. Errors that mean nothing
 * is there become an empty result, while the log's other failures become errno codes that
 * Restore::run can tell apart.
 */
#include "quarantine/restore_os.h"

#include "os/beneath.h"
#include "os/file_io.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "os/unique_fd.h"
#include "os/win32.h"
#include "quarantine/mover.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace restore_os {

namespace {

// The entry itself (a reparse point not followed) at `rel` below `base`.
UniqueFd open_entry(int base, std::string_view rel, DWORD access, const fs::path& shown) {
  const auto [folder, name] = beneath::split_last(rel);
  const UniqueFd parent = beneath::open_dir(base, folder);
  UniqueFd fd = win32::open(win32::child_path(parent.get(), name), access, OPEN_EXISTING, win32::Follow::no);
  if (!fd.ok()) throw win32::last_error(shown);
  return fd;
}

std::optional<win32::Facts> facts_of_entry(int base, std::string_view rel, const fs::path& shown) {
  try {
    // Attribute access suffices for the facts and is granted even where another program's share
    // mode would refuse a read.
    const UniqueFd fd = open_entry(base, rel, FILE_READ_ATTRIBUTES, shown);
    return win32::facts_of(win32::handle_of(fd.get()));
  } catch (const OsError& e) {
    if (beneath::leads_nowhere(e.code())) return std::nullopt;
    throw;
  }
}

}  // namespace

std::optional<EntryFacts> entry_facts(int base, std::string_view rel, const fs::path& shown) {
  const std::optional<win32::Facts> f = facts_of_entry(base, rel, shown);
  if (!f) return std::nullopt;
  // A junction or a link to a folder is a folder here: never the same
  // content as anything.
  const EntryKind kind = f->is_folder() ? EntryKind::folder : f->is_reparse_point() ? EntryKind::link : EntryKind::file;
  // The kinds set here are folder, link and file, so the device number, which same_content
  // compares for the other kinds, stays 0.
  return EntryFacts{kind, f->size, 0};
}

UniqueFd open_file(int base, std::string_view rel, const fs::path& shown) {
  return open_entry(base, rel, GENERIC_READ, shown);
}

std::optional<std::string> link_target(int, std::string_view, const fs::path& shown) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(shown, ec);
  if (ec) return std::nullopt;
  return platform::path_text(target);
}

std::optional<std::string> read_log(int dups, const fs::path& shown) {
  const fs::path path(win32::child_path(dups, MOVE_LOG_FILENAME));
  // Looked at before the read so that a second name gives EMLINK, which Restore::run answers with
  // a message of its own. A failed open is passed over here, since the read below meets the
  // failure itself.
  if (const UniqueFd fd = win32::open(path.native(), FILE_READ_ATTRIBUTES, OPEN_EXISTING, win32::Follow::no); fd.ok())
    if (const std::optional<win32::Facts> f = win32::facts_of(win32::handle_of(fd.get())); f && f->links > 1)
      throw os_error(EMLINK, shown);
  const file_io::FileText read = file_io::read_regular_file(path, MAX_LOG_BYTES, file_io::Links::refuse);
  if (!read.content) {
    switch (read.failure) {
      case file_io::ReadFailure::missing:
        return std::nullopt;
      case file_io::ReadFailure::not_regular:
        throw os_error(EINVAL, shown);
      case file_io::ReadFailure::too_large:
        throw os_error(EFBIG, shown);
      default:
        throw os_error(read.error, shown);
    }
  }
  // The log's lines end in CR LF here; the records are cut at LF.
  std::string text;
  text.reserve(read.content->size());
  for (std::size_t i = 0; i < read.content->size(); ++i) {
    const char c = (*read.content)[i];
    // Only a CR directly before an LF goes: "a\r\n" becomes "a\n", while "a\rb" and a CR at the
    // very end stay.
    if (c == '\r' && i + 1 < read.content->size() && (*read.content)[i + 1] == '\n') continue;
    text += c;
  }
  return text;
}

std::vector<std::string> subfolders(int fd) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  std::wstring pattern;
  try {
    pattern = win32::child_path(fd, "*");
  } catch (const OsError&) {
    return names;
  }
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring_view name = found.cFileName;
    // remove_empty_folders descends into each name returned, so these two would lead it back into
    // the same folder or above it.
    if (name == L"." || name == L"..") continue;
    // A junction carries both attributes; leaving it out keeps the cleanup from passing through it
    // into another tree.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      names.push_back(win32::utf8(name));
  } while (FindNextFileW(search, &found));
  // An open search handle would hold the folder and hinder its own removal once the caller has
  // emptied it.
  FindClose(search);
  return names;
}

void remove_folder_if_empty(int fd, const std::string& name) {
  std::wstring path;
  try {
    path = win32::child_path(fd, name);
  } catch (const OsError&) {
    return;
  }
  // A folder goes only when its last handle closes, so a caller closes its own descriptor first,
  // as remove_empty_folders does.
  RemoveDirectoryW(path.c_str());  // fails, as it should, when not empty
}

}  // namespace restore_os
