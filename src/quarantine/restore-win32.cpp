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

std::optional<win32::Facts> entry_facts(int base, std::string_view rel, const fs::path& shown) {
  try {
    const UniqueFd fd = open_entry(base, rel, FILE_READ_ATTRIBUTES, shown);
    return win32::facts_of(win32::handle_of(fd.get()));
  } catch (const OsError& e) {
    if (beneath::leads_nowhere(e.code())) return std::nullopt;
    throw;
  }
}

bool same_bytes(HANDLE a, HANDLE b) {
  std::vector<char> buf_a(1 << 16), buf_b(1 << 16);
  for (;;) {
    DWORD got_a = 0, got_b = 0;
    if (!ReadFile(a, buf_a.data(), static_cast<DWORD>(buf_a.size()), &got_a, nullptr) ||
        !ReadFile(b, buf_b.data(), static_cast<DWORD>(buf_b.size()), &got_b, nullptr))
      return false;
    if (got_a != got_b || std::memcmp(buf_a.data(), buf_b.data(), got_a) != 0) return false;
    if (got_a == 0) return true;
  }
}

}  // namespace

bool entry_exists(int base, std::string_view rel, const fs::path& shown) {
  return entry_facts(base, rel, shown).has_value();
}

bool same_content(int base_a, std::string_view rel_a, const fs::path& shown_a, int base_b, std::string_view rel_b,
                  const fs::path& shown_b) {
  try {
    const std::optional<win32::Facts> a = entry_facts(base_a, rel_a, shown_a);
    const std::optional<win32::Facts> b = entry_facts(base_b, rel_b, shown_b);
    if (!a || !b || a->is_folder() || b->is_folder() || a->is_reparse_point() != b->is_reparse_point()) return false;
    if (a->is_reparse_point()) {
      std::error_code ec_a, ec_b;
      const fs::path ta = fs::read_symlink(shown_a, ec_a), tb = fs::read_symlink(shown_b, ec_b);
      return !ec_a && !ec_b && ta == tb;
    }
    if (a->size != b->size) return false;
    const UniqueFd fa = open_entry(base_a, rel_a, GENERIC_READ, shown_a);
    const UniqueFd fb = open_entry(base_b, rel_b, GENERIC_READ, shown_b);
    return same_bytes(win32::handle_of(fa.get()), win32::handle_of(fb.get()));
  } catch (const OsError&) {
    return false;
  }
}

std::optional<std::string> read_log(int dups, const fs::path& shown) {
  const fs::path path(win32::child_path(dups, MOVE_LOG_FILENAME));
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
    if (c == '\r' && i + 1 < read.content->size() && (*read.content)[i + 1] == '\n') continue;
    text += c;
  }
  return text;
}

void remove_empty_folders(int fd) {
  std::vector<std::string> subfolders;
  WIN32_FIND_DATAW found{};
  std::wstring pattern;
  try {
    pattern = win32::child_path(fd, "*");
  } catch (const OsError&) {
    return;
  }
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      subfolders.push_back(win32::utf8(name));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  for (const std::string& name : subfolders) {
    std::wstring path;
    try {
      UniqueFd sub = beneath::open_child_dir(fd, name);
      remove_empty_folders(sub.get());
      path = win32::child_path(fd, name);
    } catch (const OsError&) {
      continue;
    }
    RemoveDirectoryW(path.c_str());  // fails, as it should, when not empty
  }
}

}  // namespace restore_os
