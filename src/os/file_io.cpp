/*
 * Holds the parts that are the same on every system: bounded reads, complete writes and the naming
 * of temporary files. read_regular_file passes the descriptor from open_regular to read_bounded,
 * which trusts the size it is told only as a first guess. save_temp_name and save_temp_maker must
 * change together, because the sweep of leftovers recognises files by the shape of their names.
 * The one lasting state is the set of paths in first_save_at, guarded by its mutex.
 */
#include "os/file_io.h"

#include "os/os_error.h"
#include "os/platform.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace file_io {

namespace {

constexpr std::size_t READ_CHUNK = std::size_t{1} << 16;

}  // namespace

ReadFailure read_bounded(int fd, std::uint64_t size_hint, std::uint64_t max_bytes, std::string& out, int* error) {
  out.clear();
  if (size_hint > max_bytes) return ReadFailure::too_large;
  // One byte past the expected end tells a file that grew from one that did not.
  out.resize(static_cast<std::size_t>(size_hint) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > max_bytes) break;
      // At least doubles what was read, or adds 64 KiB. With a hint of 100 and a bound of 1000 the
      // buffer starts at 101 bytes; if the file fills it, 101 + 65536 exceeds the bound and the
      // buffer becomes 1001. A 1001st byte then proves the file too large.
      const std::uint64_t grown = got + std::max(got, READ_CHUNK);
      // One byte past the bound is enough to tell a file that is too large.
      out.resize(static_cast<std::size_t>(max_bytes < grown ? max_bytes + 1 : grown));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = errno;
      out.clear();
      return ReadFailure::unreadable;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) {
    out.clear();
    // clear() alone may keep the memory, which can be as large as the bound.
    out.shrink_to_fit();
    return ReadFailure::too_large;
  }
  out.resize(got);
  return ReadFailure::none;
}

bool seek_to_start(int fd) { return ::lseek(fd, 0, SEEK_SET) == 0; }

FileText read_regular_file(const fs::path& path, std::uint64_t max_bytes, Links links) {
  FileText result;
  OpenedFile file = open_regular(path, links);
  if (!file.ok()) {
    result.failure = file.failure;
    result.error = file.error;
    return result;
  }
  std::string text;
  result.failure = read_bounded(file.fd.get(), file.size, max_bytes, text, &result.error);
  // Set on success only, so `content` has a value exactly when `failure` is none.
  if (result.failure == ReadFailure::none) result.content = std::move(text);
  return result;
}

std::string describe_failure(const FileText& read, const fs::path& path) {
  switch (read.failure) {
    case ReadFailure::none:
      break;
    case ReadFailure::missing:
      return platform::path_text(path) + " does not exist";
    case ReadFailure::not_regular:
      return platform::path_text(path) + " is not a regular file";
    case ReadFailure::too_large:
      return platform::path_text(path) + " is too large";
    case ReadFailure::unreadable:
      return os_error(read.error, path).what();
  }
  return platform::path_text(path);
}

// Does not tell how much was written before a failure; a caller that wants to undo a partial write
// must know the earlier size itself.
void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error(path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string temp_name_candidate(std::string_view base, int attempt) {
  std::string name(base);
  if (attempt > 0) name += "." + std::to_string(attempt);
  return name;
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_temp_name_of(std::string_view name, std::string_view base) {
  if (save_temp_maker(name, base)) return true;
  if (!name.starts_with(base)) return false;
  name.remove_prefix(base.size());
  if (name.empty()) return true;
  // temp_name_candidate numbers from 1 without leading zeros, so for base "x" the name "x.7" is
  // accepted while "x.", "x.0" and "x.07" are not.
  if (name.size() < 2 || name.front() != '.' || name[1] == '0') return false;
  return all_digits(name.substr(1));
}

std::string save_temp_name(std::string_view base, int attempt) {
  return std::string(base) + "." + std::to_string(platform::process_id()) + "-" + std::to_string(attempt);
}

bool first_save_at(const fs::path& temp) {
  static std::mutex mutex;
  static std::set<fs::path> seen;
  const std::lock_guard<std::mutex> lock(mutex);
  // insert reports whether the path was new. Paths are compared as written, so two spellings of
  // one folder each count as a first time.
  return seen.insert(temp).second;
}

// Takes the name apart from the left: with base "list", "list.4321-0" leaves "4321-0" and gives
// 4321. "list.7" has no dash and "list.old-1" no number before it, so both give none.
std::optional<unsigned long> save_temp_maker(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || name.size() <= base.size() || name[base.size()] != '.') return std::nullopt;
  name.remove_prefix(base.size() + 1);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = name.substr(0, dash);
  if (!all_digits(pid) || pid.size() > 10 || !all_digits(name.substr(dash + 1))) return std::nullopt;
  return std::stoul(std::string(pid));
}

void replace_file(const fs::path& target, const fs::path& temp, std::string_view content) {
  replace_file(target, temp, [&](int fd) {
    std::int64_t offset = 0;
    // `temp` serves only to name the file in errors; the descriptor may belong to a file with a
    // number added to that name.
    write_all_at(fd, content, offset, temp);
  });
}

}  // namespace file_io
