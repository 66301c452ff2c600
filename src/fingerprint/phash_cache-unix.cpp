/*
 * Answers for file stamps and for the cache folder and file through POSIX calls. open_cache_folder
 * returns a descriptor and read_cache_file opens the file relative to it, so the folder that was
 * checked is also the one read from. A failing system call shows up as an empty optional, a
 * descriptor that is not ok, or false.
 */
#include "fingerprint/phash_cache.h"
#include "fingerprint/phash_cache_os.h"

#include "os/file_io.h"
#include "os/os_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace fs = std::filesystem;

namespace {

FileStamp stamp_of(const struct stat& st) {
  // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns become 2'000'000'005.
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<FileStamp> stamp_of_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

namespace phash_cache_os {

namespace {

// The folder's path as the kernel resolved it when it was opened.
std::optional<fs::path> real_path_of(int dir_fd) {
  // Without a readable /proc there is no value here, and open_cache_folder then refuses the
  // folder.
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(dir_fd), ec);
  if (ec) return std::nullopt;
  return p;
}

// Creates the missing folders of `path` (owner-only, as a cache folder
// should be) and opens it.
UniqueFd open_or_make_folder(const fs::path& path) {
  fs::path partial;
  // For /home/u this tries "/", "/home" and "/home/u", so EEXIST is the usual answer. A plain file
  // of that name gives EEXIST too; O_DIRECTORY in the final open refuses it.
  for (const fs::path& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
  }
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

bool lies_inside(const fs::path& path, const std::string& root) {
  const std::string& p = path.native();
  if (root == "/") return true;
  // The character after the prefix must be a slash: with root /data/pics, /data/pics/a is inside
  // and /data/pics2 is not.
  return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
}

UniqueFd open_cache_folder(const fs::path& folder, std::string_view sub, const std::string& root, bool create) {
  UniqueFd base =
      create ? open_or_make_folder(folder) : UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base.ok()) return UniqueFd();
  const std::string subname(sub);
  if (create && ::mkdirat(base.get(), subname.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
  UniqueFd own(::openat(base.get(), subname.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!own.ok()) return UniqueFd();
  // Checked again on the opened folder: a link along the way may lead
  // into the tree although the path did not seem to.
  const std::optional<fs::path> real = real_path_of(own.get());
  if (!real || lies_inside(*real, root)) return UniqueFd();
  return own;
}

bool read_cache_file(int folder, const fs::path& name, std::uint64_t min_bytes, std::uint64_t max_bytes,
                     std::string& out) {
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO; S_ISREG then rejects it.
  const UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes || size < min_bytes) return false;
  // The lower bound is tested again on what was read, because the file can shrink after fstat and
  // the caller subtracts the digest's length from the size.
  return file_io::read_bounded(fd.get(), size, max_bytes, out) == file_io::ReadFailure::none && out.size() >= min_bytes;
}

}  // namespace phash_cache_os
