/*
 * Turns a folder tree into a summary that does not depend on names or places, so two summaries
 * taken around a run can be compared. take_inventory opens the root and hands it to walk, which
 * calls itself for each subfolder and reads regular files through read_entry_at. Trouble on the
 * way is reported with ADD_FAILURE, which marks the test failed but lets the walk go on.
 * difference then words what changed between two such summaries.
 */
#include "support/inventory.h"

#include "os/file_io.h"
#include "util/text.h"
#include "util/well_known_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// The program's own files, wherever they lie: the state, its journal and
// the cache, also at the names their saves use while the first is taken
// ("{name}.1", ...), and the move log.
bool is_bookkeeping(const std::string& name) {
  // Whole names are compared, without the folder, so a test file that happens to bear one of these
  // names is left out of the contents too.
  if (name == STATE_FILENAME || name == HASH_CACHE_FILENAME || name == "move_log.txt") return true;
  for (const std::string_view base : {STATE_TEMP_FILENAME, STATE_JOURNAL_FILENAME, HASH_CACHE_TEMP_FILENAME})
    if (file_io::is_temp_name_of(name, base)) return true;
  return false;
}

// Borrows dirfd: the caller opened it and closes it. Each level of the recursion keeps its own
// descriptors open until its subfolders are done.
void walk(int dirfd, const std::string& path, Inventory& inv) {
  // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and dirfd
  // stays good for the calls below. The duplicate shares its read position with dirfd, hence the
  // rewind before reading.
  DIR* dir = ::fdopendir(::dup(dirfd));
  if (!dir) {
    ADD_FAILURE() << "cannot list " << text::escape_controls(path);
    return;
  }
  ::rewinddir(dir);
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = path + "/" + name;
    // Recorded before the kind is known, so folders and the program's own files appear here
    // although they add nothing to the contents.
    inv.shown_paths.insert(text::escape_controls(full));
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ADD_FAILURE() << "cannot stat " << text::escape_controls(full);
      continue;
    }
    // Folders are tested first: one that bears a bookkeeping name is still entered and its files
    // are counted.
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        ADD_FAILURE() << "cannot enter " << text::escape_controls(full);
        continue;
      }
      walk(sub, full, inv);
      ::close(sub);
    } else if (is_bookkeeping(name) || name.starts_with(".tovrin-copying")) {
      continue;  // the program's own (a record of a copy in progress, in the quarantine)
    } else if (S_ISLNK(st.st_mode)) {
      // readlinkat writes no terminating null and returns the length, so the string is cut to that
      // length afterwards.
      std::string target(4096, '\0');
      ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
      target.resize(n < 0 ? 0 : static_cast<size_t>(n));
      inv.link_targets.insert(target);
    } else if (S_ISFIFO(st.st_mode)) {
      ++inv.fifos;
    } else if (S_ISSOCK(st.st_mode)) {
      ++inv.sockets;
    } else if (S_ISREG(st.st_mode)) {
      // Keyed by content alone: a moved or renamed file leaves the inventory equal, while two
      // files with the same bytes count twice, so the loss of one copy shows.
      inv.contents.insert(read_entry_at(dirfd, name));
    }
  }
  ::closedir(dir);
}

}  // namespace

// The result is built by byte count, so null bytes in a file are kept. An entry that cannot be
// opened gives an empty string besides the failure.
std::string read_entry_at(int dirfd, const std::string& name) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << text::escape_controls(name);
    return {};
  }
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return all;
}

std::string difference(const Inventory& before, const Inventory& after) {
  auto missing = [](const std::multiset<std::string>& a, const std::multiset<std::string>& b) {
    std::vector<std::string> out;
    // Both multisets are sorted, as set_difference requires, and repeats are counted: {a, a, b}
    // against {a, b} gives one a.
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    std::string s;
    // Cut to 60 bytes before escaping, so a line can be longer than that once control characters
    // are spelled out.
    for (const std::string& x : out) s += "  " + text::escape_controls(x.substr(0, 60)) + "\n";
    return s;
  };
  // A file whose content changed is listed twice, its old bytes as lost and its new bytes as new.
  return "lost files:\n" + missing(before.contents, after.contents) + "new files:\n" +
         missing(after.contents, before.contents) + "lost links:\n" + missing(before.link_targets, after.link_targets) +
         "new links:\n" + missing(after.link_targets, before.link_targets) +
         fmt::format("pipes {} -> {}, sockets {} -> {}\n", before.fifos, after.fifos, before.sockets, after.sockets);
}

Inventory take_inventory(const fs::path& root) {
  Inventory inv;
  // Without O_NOFOLLOW, unlike the folders below it: the root itself may be given through a link.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << root;
    return inv;
  }
  walk(fd, root.native(), inv);
  ::close(fd);
  return inv;
}

}  // namespace testsupport
