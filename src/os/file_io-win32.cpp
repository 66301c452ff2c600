/*
 * Does the file work through Win32 calls on handles, while callers hold C library descriptors;
 * win32::handle_of gets from one to the other. A name is opened first and the open handle is then
 * asked what it is, so checks and later reads or writes concern the same file. A save travels
 * through a temporary file that is created exclusively, filled, flushed, closed and moved over its
 * target, in that order. Failures come out as OsError, as errno or a ReadFailure, or not at all in
 * the best-effort helpers, so GetLastError has to be read before another call can overwrite it.
 */
#include "os/file_io.h"

#include "os/beneath.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "os/win32.h"

#include <fmt/format.h>

#include <cerrno>
#include <vector>

namespace fs = std::filesystem;

namespace file_io {

namespace {

// Pipes, consoles and devices such as NUL can be opened by name too, but have another file type.
bool is_disk_file(HANDLE h) { return GetFileType(h) == FILE_TYPE_DISK; }

// A refused link does not show up here as an error, as ELOOP does on Unix: the link itself is
// opened, and open_regular finds it by its reparse point.
ReadFailure failure_of_open_error(DWORD err) {
  if (win32::errno_of(err) == ENOENT) return ReadFailure::missing;
  return ReadFailure::unreadable;
}

// The handle's own call, looping over short writes.
void write_at(HANDLE h, std::string_view data, std::int64_t& offset, const fs::path& path) {
  while (!data.empty()) {
    OVERLAPPED at{};
    // OVERLAPPED carries the offset in two 32-bit halves: 0x100000005 becomes Offset 5 and
    // OffsetHigh 1. The position is thus given with each write and does not depend on where the
    // handle stands.
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD written = 0;
    // WriteFile counts in 32 bits, so one call gets at most 1 GiB; 2.5 GiB goes out as 1, 1 and
    // 0.5 GiB.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(h, data.data(), want, &written, &at)) throw win32::last_error(path);
    data.remove_prefix(written);
    // Advanced after each successful write, so when a later one throws, the caller's offset still
    // tells how far the data got.
    offset += written;
  }
}

}  // namespace

OpenedFile open_regular(const fs::path& path, Links links) {
  OpenedFile out;
  out.fd = win32::open(win32::extended(path), GENERIC_READ, OPEN_EXISTING,
                       links == Links::refuse ? win32::Follow::no : win32::Follow::yes);
  if (!out.fd.ok()) {
    // Taken once, since both fields below are derived from the same error.
    const DWORD err = GetLastError();
    out.error = win32::errno_of(err);
    out.failure = failure_of_open_error(err);
    return out;
  }
  const HANDLE h = win32::handle_of(out.fd.get());
  const std::optional<win32::Facts> facts = win32::facts_of(h);
  if (!facts) {
    out.error = win32::errno_of(GetLastError());
    out.failure = ReadFailure::unreadable;
  } else if (facts->is_folder() || facts->is_reparse_point() || !is_disk_file(h)) {
    // No call failed here, so `error` stays 0.
    out.failure = ReadFailure::not_regular;
  } else {
    out.size = facts->size;
  }
  // A result with a failure carries no descriptor; callers need only look at ok().
  if (!out.ok()) out.fd.reset();
  return out;
}

void write_all_at(int fd, std::string_view data, std::int64_t& offset, const fs::path& path) {
  write_at(win32::handle_of(fd), data, offset, path);
}

// Works from the size read at the start: the new text is written at that offset, and a failure
// cuts the file back to it. With 120 bytes in the file, byte 119 is checked for a line end,
// writing starts at 120, and 120 is the size restored.
void append_line(int dir, std::string_view name, std::string_view line, const fs::path& shown, Flush flush) {
  UniqueFd fd = win32::open(win32::child_path(dir, name), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, win32::Follow::no);
  if (!fd.ok()) throw win32::last_error(shown);
  const HANDLE h = win32::handle_of(fd.get());
  const std::optional<win32::Facts> st = win32::facts_of(h);
  if (!st) throw win32::last_error(shown);
  // Checked before the folder test, so that a link to a folder is reported as a link.
  if (st->is_reparse_point()) throw os_error(ELOOP, shown);
  if (st->is_folder() || !is_disk_file(h)) throw os_error(EINVAL, shown);
  if (st->links > 1) throw os_error(EMLINK, shown);
  const auto end = static_cast<std::int64_t>(st->size);
  std::string whole;
  // An empty or just created file has no last byte to read and needs no line end before the first
  // line.
  if (end > 0) {
    char last = 0;
    DWORD got = 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(end - 1) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(end - 1) >> 32);
    // A last byte that cannot be read counts as a missing line end: at worst this adds an empty
    // line, while the other choice could glue two lines together. Text ending in CR LF passes, as
    // only the final byte is compared.
    if (!ReadFile(h, &last, 1, &got, &at) || got != 1 || last != '\n') whole = platform::LINE_END;
  }
  whole += line;
  std::int64_t offset = end;
  try {
    write_at(h, whole, offset, shown);
    // Inside the try, so that a line whose flush failed is cut off again: the caller hears of a
    // failure and may append the same line anew without doubling it.
    if (flush == Flush::now && !FlushFileBuffers(h)) throw win32::last_error(shown);
  } catch (const OsError&) {
    // Back to the last whole line; what was there before stays as it was.
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = end;
    if (SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) FlushFileBuffers(h);
    throw;
  }
}

// Opens a handle of its own, with write access because FlushFileBuffers demands it. The catch
// covers child_path, which can throw.
void flush_file_in(int dir, std::string_view name) {
  try {
    const UniqueFd fd = win32::open(win32::child_path(dir, name), GENERIC_WRITE, OPEN_EXISTING, win32::Follow::no);
    if (fd.ok()) FlushFileBuffers(win32::handle_of(fd.get()));
  } catch (const OsError&) {
  }
}

// NTFS keeps its folders in its journal; a folder cannot be flushed by
// itself there.
void flush_folder(int) {}

void replace_file(const fs::path& target, const fs::path& temp, const std::function<void(int fd)>& fill) {
  // The sweep is a courtesy to the folder: whatever goes wrong in it must not stop the save.
  if (first_save_at(temp)) {
    try {
      const UniqueFd folder = beneath::open_dir_path(temp.parent_path());
      remove_left_save_temps(folder.get(), platform::path_text(temp.filename()));
    } catch (const OsError&) {
    }
  }
  // Made exclusively, at the first name nothing holds: a taken name (a
  // user's file, a link, a stale copy) is left as it is.
  fs::path made;
  UniqueFd fd;
  const std::string base = platform::path_text(temp.filename());
  for (int attempt = 0; attempt < MAX_TEMP_NAME_ATTEMPTS && !fd.ok(); ++attempt) {
    made = temp.parent_path() / platform::path_from_text(save_temp_name(base, attempt));
    // CREATE_NEW makes the test for a free name and the creation one step, so no other process can
    // slip a file in between.
    fd = win32::open(win32::extended(made), GENERIC_READ | GENERIC_WRITE, CREATE_NEW, win32::Follow::no);
    if (!fd.ok() && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
      throw win32::last_error(made);
  }
  // Reached only when all 1000 names were taken; other errors have left the loop by throwing.
  if (!fd.ok()) throw os_error(EEXIST, temp);
  const std::wstring temp_name = win32::extended(made);
  try {
    fill(fd.get());
    // The contents must be on disk before the move, or a power loss could leave the target's name
    // on a file with missing data.
    if (!FlushFileBuffers(win32::handle_of(fd.get()))) throw win32::last_error(made);
    // Closed before the move, since Windows may refuse to rename a file that is still open. An
    // error on closing also surfaces while the old target is in place. The move itself is written
    // through, as flush_folder does nothing here.
    fd.close_or_throw(made);
    // A link or a second name at `target` is replaced itself.
    if (!MoveFileExW(temp_name.c_str(), win32::extended(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      throw win32::last_error(target);
  } catch (...) {
    DeleteFileW(temp_name.c_str());
    throw;
  }
}

NewFile create_file_in(int dir, const fs::path& shown, const std::function<void(int fd)>& fill) {
  // Windows makes no file without a name: made exclusively at the first
  // free name, so a taken one (a user's file, a link) is left as it is.
  const std::string base = platform::path_text(shown.filename());
  NewFile made;
  std::wstring path;
  // When the loop ends with an open file, `made.name` and `path` are those of the successful
  // attempt.
  for (int attempt = 0; attempt < MAX_TEMP_NAME_ATTEMPTS && !made.fd.ok(); ++attempt) {
    made.name = temp_name_candidate(base, attempt);
    path = win32::child_path(dir, made.name);
    made.fd = win32::open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, win32::Follow::no);
    if (!made.fd.ok() && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
      throw win32::last_error(shown);
  }
  if (!made.fd.ok()) throw os_error(EEXIST, shown);
  try {
    const std::optional<OpenStatus> st = status_of(made.fd.get());
    if (!st) throw win32::last_error(shown);
    // Taken before `fill` runs, so size and time describe the empty file. Volume and file number
    // stay valid, and those are what remove_own_in compares.
    made.status = *st;
    fill(made.fd.get());
    if (!FlushFileBuffers(win32::handle_of(made.fd.get()))) throw win32::last_error(shown);
  } catch (...) {
    // Closed first, as an open handle can make the deletion fail or put it off.
    made.fd.reset();
    DeleteFileW(path.c_str());  // made a moment ago, by us
    throw;
  }
  return made;
}

// The descriptor must have been opened for writing; FlushFileBuffers fails on a read-only handle.
void flush_data(int fd, const fs::path& path) {
  if (!FlushFileBuffers(win32::handle_of(fd))) throw win32::last_error(path);
}

void cut_back(int fd, std::uint64_t size) {
  const HANDLE h = win32::handle_of(fd);
  FILE_END_OF_FILE_INFO eof{};
  // Sets the end directly, without moving the file position. A `size` beyond the present end would
  // lengthen the file instead.
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) FlushFileBuffers(h);
}

void remove_own_in(int dir, std::string_view name, const OpenStatus& made) {
  try {
    // Opened for deletion without following a link, then checked: the
    // handle deletes the very file it checked.
    const UniqueFd fd =
        win32::open(win32::child_path(dir, name), DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, win32::Follow::no);
    if (!fd.ok()) return;
    const std::optional<OpenStatus> now = status_of(fd.get());
    // Both must match, because a file number is unique only within its volume.
    if (!now || now->device != made.device || now->inode != made.inode) return;
    FILE_DISPOSITION_INFO gone{};
    // Only marks the file; it goes when the handle is closed, and the mark needs the DELETE right
    // asked for above.
    gone.DeleteFile = TRUE;
    SetFileInformationByHandle(win32::handle_of(fd.get()), FileDispositionInfo, &gone, sizeof gone);
  } catch (const OsError&) {
  }
}

// Lists the candidates by pattern, then lets save_temp_maker judge each name, since the wildcard
// also matches files that no save made: for base "list", "list.txt" is found but passed over.
void remove_left_save_temps(int dir, std::string_view base) {
  WIN32_FIND_DATAW found{};
  std::wstring pattern;
  try {
    pattern = win32::child_path(dir, std::string(base) + ".*");
  } catch (const OsError&) {
    return;
  }
  // Names are collected and the search closed before anything is deleted, so the listing does not
  // run over a folder being changed.
  std::vector<std::string> names;
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
      names.push_back(win32::utf8(found.cFileName));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  for (const std::string& name : names) {
    const std::optional<unsigned long> maker = save_temp_maker(name, base);
    // This process may have another save under way, and a living maker may still need its file. A
    // process number since reused by another program only delays the removal.
    if (!maker || *maker == platform::process_id() || platform::process_exists(*maker)) continue;
    try {
      const UniqueFd fd =
          win32::open(win32::child_path(dir, name), FILE_READ_ATTRIBUTES, OPEN_EXISTING, win32::Follow::no);
      if (!fd.ok()) continue;
      const std::optional<OpenStatus> st = status_of(fd.get());
      // The identity read here goes along, and remove_own_in compares it again on the handle it
      // deletes through.
      if (st && st->regular && st->links == 1) remove_own_in(dir, name, *st);
    } catch (const OsError&) {
    }
  }
}

// Both names are placed under the folder open at `dir`, whatever folders the given paths have, so
// the move stays within one folder.
void replace_file_in(int dir, const fs::path& target, const fs::path& temp, const std::function<void(int fd)>& fill) {
  replace_file(fs::path(win32::child_path(dir, platform::path_text(target.filename()))),
               fs::path(win32::child_path(dir, platform::path_text(temp.filename()))), fill);
}

long long read_at(int fd, void* buf, std::size_t size, std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // A request above 1 GiB is answered with at most that much, so a short count does not by itself
  // mean the end of the file.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (ReadFile(win32::handle_of(fd), buf, want, &got, &at)) return got;
  const DWORD err = GetLastError();
  // A read at or past the end given by OVERLAPPED fails with this error instead of succeeding with
  // 0 bytes; read_at promises 0.
  if (err == ERROR_HANDLE_EOF) return 0;
  errno = win32::errno_of(err);
  return -1;
}

namespace {
// Filled by position, so the order must follow OpenStatus: several neighbours are plain integers,
// and the compiler would not notice two of them swapped.
OpenStatus status_from(const win32::Facts& f, HANDLE h) {
  return {!f.is_folder() && !f.is_reparse_point() && is_disk_file(h),
          f.is_folder(),
          f.volume,
          f.index,
          f.size,
          f.mtime_ns,
          f.links};
}
}  // namespace

std::optional<OpenStatus> status_of(int fd) {
  const HANDLE h = win32::handle_of(fd);
  const std::optional<win32::Facts> f = win32::facts_of(h);
  if (!f) return std::nullopt;
  return status_from(*f, h);
}

std::optional<OpenStatus> status_of_path(const fs::path& path) {
  // Asks for the attributes alone, so a file whose contents may not be read still has a status.
  const UniqueFd fd = win32::open(win32::extended(path), FILE_READ_ATTRIBUTES, OPEN_EXISTING, win32::Follow::yes);
  if (!fd.ok()) return std::nullopt;
  return status_of(fd.get());
}

UniqueFd open_existing(const fs::path& path, Access access) {
  const DWORD rights = access == Access::read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  UniqueFd fd = win32::open(win32::extended(path), rights, OPEN_EXISTING, win32::Follow::no);
  if (!fd.ok()) {
    errno = win32::errno_of(GetLastError());
    return fd;
  }
  const std::optional<win32::Facts> f = win32::facts_of(win32::handle_of(fd.get()));
  // Without following, a link is opened as itself; it is turned down with ELOOP, the error
  // O_NOFOLLOW gives on Unix.
  if (f && f->is_reparse_point()) {
    errno = ELOOP;
    return UniqueFd();
  }
  return fd;
}

UniqueFd open_existing_in(int dir, std::string_view name, Access access) {
  try {
    return open_existing(fs::path(win32::child_path(dir, name)), access);
  } catch (const OsError& e) {
    // child_path reports failure by throwing, while callers here expect an empty descriptor and
    // errno.
    errno = e.code();
    return UniqueFd();
  }
}

void remove_file(const fs::path& path) {
  if (!DeleteFileW(win32::extended(path).c_str()) && win32::errno_of(GetLastError()) != ENOENT)
    throw win32::last_error(path);
}

bool may_write_in(const fs::path& folder) {
  // Permissions on Windows are lists of rights that only an attempt reads
  // reliably: a file that vanishes when closed.
  const std::wstring probe = win32::extended(folder / fmt::format(".tovrin-tmp-{}-probe", GetCurrentProcessId()));
  // CREATE_NEW matters beside delete-on-close: an existing file at the name is never opened, so it
  // cannot be deleted by the probe.
  const HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// The status stays `unavailable` on the early returns, when the folder or its identity cannot be
// had or the mutex cannot be made.
FolderLock::FolderLock(const fs::path& folder) {
  // Folders take no locks on Windows: a named mutex per folder (by volume
  // and file number, so every path to it meets the same one) does the same.
  const UniqueFd dir = win32::open(win32::extended(folder), FILE_READ_ATTRIBUTES, OPEN_EXISTING, win32::Follow::yes);
  if (!dir.ok()) return;
  const std::optional<win32::Facts> f = win32::facts_of(win32::handle_of(dir.get()));
  if (!f) return;
  const std::wstring name = win32::wide(fmt::format("Local\\tovrin-{:x}-{:x}", f->volume, f->index));
  // Nobody takes ownership of the mutex (FALSE); that its name exists is the lock. The system
  // drops the name with the last handle, also when the holder is killed, so no stale lock remains.
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return;
  // CreateMutexW hands out a valid handle for an existing name too. It must be closed, or this
  // object would keep the name alive after the real holder has gone.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    status_ = Status::busy;
    return;
  }
  system_lock_ = std::shared_ptr<void>(mutex, [](void* h) { CloseHandle(static_cast<HANDLE>(h)); });
  status_ = Status::held;
}

}  // namespace file_io
