/*
 * Does the same work as the Unix half with wide Windows paths and the helpers in win32, beneath
 * and file_io. Those helpers may throw OsError, which both functions that open something catch and
 * turn into an empty descriptor or false. The cache can then treat every such failure as having no
 * file.
 */
#include "fingerprint/phash_cache.h"
#include "fingerprint/phash_cache_os.h"

#include "os/beneath.h"
#include "os/file_io.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "os/win32.h"

#include <fmt/format.h>

#include <optional>

namespace fs = std::filesystem;

std::optional<FileStamp> stamp_of_file(const fs::path& path) {
  const std::optional<file_io::OpenStatus> st = file_io::status_of_path(path);
  if (!st) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st->size), st->mtime_ns, st->device, st->inode};
}

namespace phash_cache_os {

bool lies_inside(const fs::path& path, const std::string& root) {
  const std::wstring p = win32::wide(platform::path_text(path));
  const std::wstring r = win32::wide(root);
  if (p.size() < r.size() || !win32::same_path(std::wstring_view(p).substr(0, r.size()), r)) return false;
  return p.size() == r.size() || r.ends_with(L'\\') || p[r.size()] == L'\\';
}

UniqueFd open_cache_folder(const fs::path& folder, std::string_view sub, const std::string& root, bool create) {
  try {
    if (create) {
      std::error_code ec;
      // The error code is not looked at; whether the folder is usable shows when it is opened
      // next.
      fs::create_directories(folder, ec);
    }
    UniqueFd base = beneath::open_dir_path(folder);
    UniqueFd own = create ? beneath::make_dirs(base.get(), sub) : beneath::open_child_dir(base.get(), sub);
    // Checked again on the opened folder: a link along the way may lead
    // into the tree although the path did not seem to.
    const std::optional<std::wstring> real = win32::final_path(win32::handle_of(own.get()));
    // A folder whose final path is unknown is refused just like one inside the root.
    if (!real || lies_inside(fs::path(win32::plain(*real)), root)) return UniqueFd();
    return own;
  } catch (const OsError&) {
    return UniqueFd();
  }
}

bool read_cache_file(int folder, const fs::path& name, std::uint64_t min_bytes, std::uint64_t max_bytes,
                     std::string& out) {
  try {
    const fs::path path(win32::child_path(folder, platform::path_text(name)));
    file_io::OpenedFile file = file_io::open_regular(path, file_io::Links::refuse);
    if (!file.ok() || file.size > max_bytes || file.size < min_bytes) return false;
    // The length must equal the one seen at opening, so a file that changed size during the read
    // is not used.
    return file_io::read_bounded(file.fd.get(), file.size, max_bytes, out) == file_io::ReadFailure::none &&
           out.size() == file.size;
  } catch (const OsError&) {
    return false;
  }
}

}  // namespace phash_cache_os
