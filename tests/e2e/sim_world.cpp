#include "e2e/sim_world.h"

#include "e2e/e2e_runner.h"
#include "e2e/test_e2e_hostile_support.h"
#include "support/test_support.h"
#include "support/tiny_png.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

namespace fs = std::filesystem;

namespace sim {

const char* kind_name(WorldKind kind) {
  switch (kind) {
    case WorldKind::plain:
      return "plain";
    case WorldKind::quarantine_elsewhere:
      return "quarantine-on-tmpfs";
    case WorldKind::mounted_folder:
      return "mounted-folder";
    case WorldKind::small_disk:
      return "small-disk";
  }
  return "?";
}

bool needs_mounts(WorldKind kind) { return kind != WorldKind::plain; }

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::between:
      return "between runs";
    case Phase::scan:
      return "during the scan";
    case Phase::prompt:
      return "at the prompt";
    case Phase::moving:
      return "while moving";
  }
  return "?";
}

// ---- the model ----

void Model::added(const std::string& rel, const std::string& content, int run, Phase phase) {
  contents.insert(content);
  known.insert(content);
  at_path[rel].push_back({run, phase, content});
}

void Model::removed(const std::string& content) {
  auto it = contents.find(content);
  if (it != contents.end()) contents.erase(it);
}

void Model::renamed(const std::string& from, const std::string& to, int run, Phase phase) {
  taken_away.insert(from);
  const std::string prefix = from + "/";
  std::vector<std::pair<std::string, std::string>> moves;
  for (const auto& [rel, changes] : at_path)
    if ((rel == from || rel.rfind(prefix, 0) == 0) && !changes.empty())
      moves.emplace_back(to + rel.substr(from.size()), changes.back().content);
  for (const auto& [rel, content] : moves) at_path[rel].push_back({run, phase, content});
}

std::set<std::string> Model::movable_contents(const std::string& rel, int run) const {
  std::set<std::string> out;
  auto it = at_path.find(rel);
  if (it == at_path.end()) return out;
  const Change* at_start = nullptr;
  for (const Change& c : it->second) {
    if (c.run < run || (c.run == run && c.phase == Phase::between))
      at_start = &c;
    else if (c.run == run && (c.phase == Phase::scan || c.phase == Phase::moving))
      out.insert(c.content);
  }
  if (at_start) out.insert(at_start->content);
  return out;
}

bool Model::ever_at(const std::string& rel, const std::string& content) const {
  auto it = at_path.find(rel);
  if (it == at_path.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Change& c) { return c.content == content; });
}

// ---- the tree ----

namespace {

// Temporary names the default ignore list keeps out of the scan, as an
// editor's are.
constexpr const char* TEMP_MARK = ".#sim";

// tovrin's own files in the tree, and what it makes there for a moment (a
// copy and its folder, a save's file): other programs do not know these
// names, and the mutator leaves them alone (a file written into a copy's
// folder would rightly keep that folder for good).
bool is_bookkeeping(const std::string& name) {
  return name == e2e::STATE || name == e2e::CACHE || name.starts_with(".harvel_state.json.tmp") ||
         name.starts_with(".harvel_state.json.journal") || name.starts_with(".harvel_hash_cache.json.tmp") ||
         name.starts_with(".tovrin-part-");
}

std::string rel_of(const World& w, const fs::path& p) { return p.lexically_relative(w.root).generic_string(); }

// The tree's entries outside the quarantine folder, without following
// links, in a fixed order.
struct Listing {
  std::vector<std::string> files, folders, all;
};

// Folder by folder, so that one that vanishes or cannot be read while
// tovrin works leaves the rest of the listing whole.
Listing list_tree(const World& w) {
  Listing l;
  std::vector<fs::path> pending = {w.root};
  while (!pending.empty()) {
    const fs::path dir = pending.back();
    pending.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code st_ec;
      const fs::file_status st = it->symlink_status(st_ec);
      if (st_ec || name == e2e::DUPS || is_bookkeeping(name) || name.rfind(TEMP_MARK, 0) == 0) continue;
      const std::string rel = rel_of(w, it->path());
      l.all.push_back(rel);
      if (fs::is_directory(st)) {
        l.folders.push_back(rel);
        pending.push_back(it->path());
      } else if (fs::is_regular_file(st)) {
        l.files.push_back(rel);
      }
    }
  }
  for (auto* v : {&l.files, &l.folders, &l.all}) std::sort(v->begin(), v->end());
  return l;
}

std::string fresh_content(World& w, std::uint64_t pick) {
  const size_t size = 20 + pick % 3000;
  std::string s = fmt::format("content {} {} ", w.seed, ++w.serial);
  while (s.size() < size) s += static_cast<char>('a' + (s.size() * 7 + pick) % 26);
  return s;
}

std::string read_fd(int fd) {
  std::string all;
  char buf[65536];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) all.append(buf, static_cast<size_t>(n));
  return all;
}

bool write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string err_text(int err) { return std::strerror(err); }

// After the mutator removed a name of the file open at `fd`: remembers the
// file when that was its last name.
void note_if_last_name(World& w, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_nlink == 0) w.unlinked.insert({st.st_dev, st.st_ino});
}

// The content of the file open at `fd` went from `before` to `after`: so it
// did for every name of that file.
void changed_in_place(World& w, int fd, const std::string& rel, const std::string& before, const std::string& after,
                      Phase phase) {
  if (after == before) return;
  struct stat st {};
  ::fstat(fd, &st);
  w.model.known.insert(after);
  if (st.st_nlink == 0) {
    // No name leads to it any more. When the mutator took the last one,
    // nothing is owed; when tovrin did (a copy elsewhere, then the
    // original removed), these records were lost.
    if (!w.unlinked.count({st.st_dev, st.st_ino})) w.model.contents.insert(after);
    return;
  }
  auto same = [&](const fs::path& p) {
    struct stat named {};
    return ::lstat(p.c_str(), &named) == 0 && named.st_ino == st.st_ino && named.st_dev == st.st_dev;
  };
  // Names outside the root (a guard's second names) change with it.
  nlink_t outside = 0;
  std::error_code gec;
  for (fs::recursive_directory_iterator it(w.guard, gec), end; !gec && it != end; it.increment(gec))
    if (same(it->path())) {
      w.model.guard[it->path().lexically_relative(w.guard).generic_string()] = after;
      ++outside;
    }
  for (nlink_t i = outside; i < st.st_nlink; ++i) {
    w.model.removed(before);
    w.model.contents.insert(after);
  }
  bool found = false;
  for (const std::string& name : list_tree(w).files)
    if (name != rel && same(w.root / name)) {
      w.model.at_path[name].push_back({w.run, phase, after});
      found = true;
    }
  // The name it was opened by, also when a folder without rights hides it.
  if (same(w.root / rel) || !found) w.model.at_path[rel].push_back({w.run, phase, after});
  // A name already quarantined changes too (a hard link, a held file).
  std::error_code ec;
  for (fs::recursive_directory_iterator it(w.root / e2e::DUPS, ec), end; !ec && it != end; it.increment(ec))
    if (same(it->path())) w.model.changed_after_move.insert(it->path().string());
}

bool listed_name(const std::string& name) {
  return name != e2e::DUPS && !is_bookkeeping(name) && name.rfind(TEMP_MARK, 0) != 0;
}

// True when list_tree would list `rel` among the files: a regular file
// reached through real folders only. A few calls instead of a walk of the
// tree, so that an operation racing a move acts at once.
bool listed_file(const World& w, const std::string& rel) {
  fs::path p = w.root;
  const fs::path r(rel);
  for (auto part = r.begin(); part != r.end(); ++part) {
    if (!listed_name(part->string())) return false;
    p /= *part;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    const bool last = std::next(part) == r.end();
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
  }
  return !rel.empty();
}

// A target for an operation: most often a member of the group on screen,
// otherwise any file of the tree.
std::string pick_file(const World& w, std::uint64_t pick) {
  std::vector<std::string> shown;
  for (const std::string& m : w.on_screen)
    if (listed_file(w, m)) shown.push_back(m);
  if (!shown.empty() && (pick >> 40) % 4 != 0) return shown[(pick >> 8) % shown.size()];
  const Listing l = list_tree(w);
  return l.files.empty() ? std::string() : l.files[(pick >> 8) % l.files.size()];
}

std::string parent_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string beside(const std::string& rel, const std::string& suffix) { return rel + suffix; }

fs::path at(const World& w, const std::string& rel) { return w.root / rel; }

// The mount's folder, and whether `rel` lies on it.
bool on_mount(const World& w, const std::string& rel) {
  if (w.mounted.empty()) return false;
  const std::string m = rel_of(w, w.mounted);
  return rel == m || rel.rfind(m + "/", 0) == 0;
}

// ---- the operations ----

std::string op_write_new(World& w, std::uint64_t pick, Phase phase) {
  const Listing l = list_tree(w);
  std::vector<std::string> folders = {""};
  folders.insert(folders.end(), l.folders.begin(), l.folders.end());
  const std::string folder = folders[pick % folders.size()];
  const std::string rel = (folder.empty() ? "" : folder + "/") + fmt::format("new_{}.txt", w.serial + 1);
  // Half the time a copy of a file already there: a new group for the next run.
  std::string content = fresh_content(w, pick);
  if ((pick >> 20) % 2 && !l.files.empty()) {
    const int src = ::open(at(w, l.files[(pick >> 24) % l.files.size()]).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (src >= 0) {
      content = read_fd(src);
      ::close(src);
    }
  }
  const int fd = ::open(at(w, rel).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "not made: " + err_text(errno);
  const bool whole = write_all(fd, content);
  const std::string written = read_fd(fd);  // what a full disk let through
  ::close(fd);
  if (::access(at(w, rel).c_str(), F_OK) == 0) w.model.added(rel, written, w.run, phase);
  return fmt::format("{} ({} bytes{})", rel, written.size(), whole ? "" : ", cut short");
}

// Appends to or truncates a file through one descriptor, so that the
// content before and after are exactly those of the file changed.
std::string change_in_place(World& w, std::uint64_t pick, Phase phase, bool truncate) {
  const std::string rel = pick_file(w, pick);
  if (rel.empty()) return "no file";
  const int fd = ::open(at(w, rel).c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return rel + ": " + err_text(errno);
  const std::string before = read_fd(fd);
  int rc = 0;
  if (truncate)
    rc = ::ftruncate(fd, static_cast<off_t>(before.size() / 2));
  else
    rc = ::lseek(fd, 0, SEEK_END) < 0 || !write_all(fd, fmt::format(" appended {} {}", w.seed, ++w.serial)) ? -1 : 0;
  const std::string after = read_fd(fd);
  changed_in_place(w, fd, rel, before, after, phase);
  ::close(fd);
  return fmt::format("{}: {} -> {} bytes{}", rel, before.size(), after.size(), rc == 0 ? "" : " (failed part way)");
}

std::string op_append(World& w, std::uint64_t pick, Phase phase) { return change_in_place(w, pick, phase, false); }
std::string op_truncate(World& w, std::uint64_t pick, Phase phase) { return change_in_place(w, pick, phase, true); }

// A new version written beside the file and renamed over it, as editors save.
std::string op_rewrite(World& w, std::uint64_t pick, Phase phase) {
  const std::string rel = pick_file(w, pick);
  if (rel.empty()) return "no file";
  const int old_fd = ::open(at(w, rel).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (old_fd < 0) return rel + ": " + err_text(errno);
  struct stat before {};
  ::fstat(old_fd, &before);
  // The old content is read through the descriptor after the rename, so
  // that the rename comes as soon as it can.
  const std::string tmp =
      beside(parent_of(rel).empty() ? "" : parent_of(rel) + "/", "") + TEMP_MARK + std::to_string(++w.serial);
  const std::string content = fresh_content(w, pick);
  const int fd = ::open(at(w, tmp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    ::close(old_fd);
    return rel + ": no new version: " + err_text(errno);
  }
  const bool whole = write_all(fd, content);
  ::close(fd);
  if (!whole || ::rename(at(w, tmp).c_str(), at(w, rel).c_str()) != 0) {
    const int err = errno;
    ::unlink(at(w, tmp).c_str());
    ::close(old_fd);
    return rel + ": not replaced: " + err_text(err);
  }
  struct stat after {};
  ::fstat(old_fd, &after);
  const std::string old_content = read_fd(old_fd);
  note_if_last_name(w, old_fd);
  ::close(old_fd);
  // The old file lost a name only when it was still the one at `rel`.
  if (after.st_nlink < before.st_nlink) w.model.removed(old_content);
  w.model.added(rel, content, w.run, phase);
  return fmt::format("{}: new version of {} bytes", rel, content.size());
}

std::string op_rename(World& w, std::uint64_t pick, Phase phase) {
  const std::string rel = pick_file(w, pick);
  if (rel.empty()) return "no file";
  const std::string to = beside(rel, fmt::format("~r{}", ++w.serial));
  if (::renameat2(AT_FDCWD, at(w, rel).c_str(), AT_FDCWD, at(w, to).c_str(), RENAME_NOREPLACE) != 0)
    return rel + ": " + err_text(errno);
  w.renamed(rel, to, phase);
  return rel + " -> " + to;
}

std::string op_delete(World& w, std::uint64_t pick, Phase) {
  const std::string rel = pick_file(w, pick);
  if (rel.empty()) return "no file";
  const int fd = ::open(at(w, rel).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return rel + ": " + err_text(errno);
  const std::string content = read_fd(fd);
  struct stat st {
  }, named{};
  ::fstat(fd, &st);
  if (::lstat(at(w, rel).c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) {
    ::close(fd);
    return rel + ": gone meanwhile";
  }
  if (::unlink(at(w, rel).c_str()) != 0) {
    const int err = errno;
    ::close(fd);
    return rel + ": " + err_text(err);
  }
  w.model.removed(content);
  w.model.taken_away.insert(rel);
  note_if_last_name(w, fd);
  ::close(fd);
  return rel;
}

// A guard file outside the root, which a link in the tree leads to.
fs::path guard_file(World& w, const std::string& rel) {
  const std::string content = fmt::format("guard {} {}", w.seed, rel);
  testsupport::write_file(w.guard / rel, content);
  w.model.guard[rel] = content;
  return w.guard / rel;
}

std::string op_swap_folder_for_link(World& w, std::uint64_t pick, Phase phase) {
  const Listing l = list_tree(w);
  std::vector<std::string> folders;
  for (const std::string& f : l.folders)
    if (!on_mount(w, f) || f != rel_of(w, w.mounted)) folders.push_back(f);
  // Most often the folder of a member on screen: the move must not follow it.
  std::string rel;
  const std::string shown = pick_file(w, pick);
  if (!shown.empty() && !parent_of(shown).empty() && (pick >> 44) % 3 != 0) rel = parent_of(shown);
  if (rel.empty() && !folders.empty()) rel = folders[pick % folders.size()];
  if (rel.empty() || (!w.mounted.empty() && rel == rel_of(w, w.mounted))) return "no folder";
  const std::string moved = beside(rel, fmt::format("~d{}", ++w.serial));
  const std::string guard_dir = fmt::format("g{}", w.serial);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(at(w, rel), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) names.push_back(it->path().filename().string());
  if (::renameat2(AT_FDCWD, at(w, rel).c_str(), AT_FDCWD, at(w, moved).c_str(), RENAME_NOREPLACE) != 0)
    return rel + ": " + err_text(errno);
  w.renamed(rel, moved, phase);
  fs::create_directories(w.guard / guard_dir);
  // Now and then the names outside are second names of the same files (a
  // snapshot made of hard links): a move that follows the link finds the
  // file it scanned there, and would take the guard's name of it.
  const bool same_files = (pick >> 40) % 2 == 0;
  for (const std::string& n : names) {
    const std::string g = guard_dir + "/" + n;
    if (same_files && ::link(at(w, moved + "/" + n).c_str(), (w.guard / g).c_str()) == 0)
      w.model.guard[g] = testsupport::read_file(w.guard / g);
    else
      guard_file(w, g);
  }
  const fs::path target = w.guard / guard_dir;
  if (::symlink(target.c_str(), at(w, rel).c_str()) != 0)
    return rel + " moved to " + moved + ", no link: " + err_text(errno);
  w.model.link_targets.insert(target.string());
  return fmt::format("{} -> link to the guard's {} ({} names mirrored{}), folder now {}", rel, guard_dir, names.size(),
                     same_files ? " as second names" : "", moved);
}

std::string op_swap_file_for_link(World& w, std::uint64_t pick, Phase phase) {
  const std::string rel = pick_file(w, pick);
  if (rel.empty()) return "no file";
  const std::string moved = beside(rel, fmt::format("~f{}", ++w.serial));
  // The link's target first, so that the name is without an entry only
  // between two calls.
  const fs::path target = guard_file(w, fmt::format("f{}", w.serial));
  if (::renameat2(AT_FDCWD, at(w, rel).c_str(), AT_FDCWD, at(w, moved).c_str(), RENAME_NOREPLACE) != 0)
    return rel + ": " + err_text(errno);
  w.renamed(rel, moved, phase);
  if (::symlink(target.c_str(), at(w, rel).c_str()) != 0) return rel + " moved, no link: " + err_text(errno);
  w.model.link_targets.insert(target.string());
  return rel + " -> link to a guard file, file now " + moved;
}

std::string op_hard_link(World& w, std::uint64_t pick, Phase phase) {
  const std::string rel = pick_file(w, pick);
  if (rel.empty()) return "no file";
  const std::string to = beside(rel, fmt::format("~h{}", ++w.serial));
  if (::link(at(w, rel).c_str(), at(w, to).c_str()) != 0) return rel + ": " + err_text(errno);
  // A file without rights is read with them given for a moment, as its owner can.
  struct stat st {};
  ::lstat(at(w, to).c_str(), &st);
  const bool no_rights = (st.st_mode & 0400) == 0;
  if (no_rights) ::chmod(at(w, to).c_str(), 0600);
  int fd = ::open(at(w, to).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int err = errno;
  if (fd < 0 && err == EAGAIN) {
    // Under the mutator's own lease: read through the descriptor it holds.
    for (const World::Held& h : w.held) {
      struct stat held {};
      if (::fstat(h.fd, &held) == 0 && held.st_ino == st.st_ino && held.st_dev == st.st_dev) {
        if (no_rights) ::chmod(at(w, to).c_str(), st.st_mode & 07777);
        w.model.added(to, read_fd(h.fd), w.run, phase);
        return rel + " also as " + to + " (read through the held descriptor)";
      }
    }
    // Under tovrin's (a copy across file systems): the open waits, as any
    // program's does, until tovrin gives the file up.
    fd = ::open(at(w, to).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    err = errno;
  }
  if (no_rights) ::chmod(at(w, to).c_str(), st.st_mode & 07777);
  if (fd >= 0) {
    w.model.added(to, read_fd(fd), w.run, phase);
    ::close(fd);
    return rel + " also as " + to;
  }
  return to + ": made but unreadable: " + err_text(err);
}

std::string op_no_rights(World& w, std::uint64_t pick, Phase) {
  const Listing l = list_tree(w);
  const bool folder = (pick >> 16) % 3 == 0 && !l.folders.empty();
  const std::string rel = folder ? l.folders[pick % l.folders.size()] : pick_file(w, pick);
  if (rel.empty()) return "nothing";
  if (::fchmodat(AT_FDCWD, at(w, rel).c_str(), 0, 0) != 0) return rel + ": " + err_text(errno);
  return rel + (folder ? "/ mode 000" : " mode 000");
}

std::string op_special_in_place(World& w, std::uint64_t pick, Phase phase) {
  const std::string rel = pick_file(w, pick);
  if (rel.empty()) return "no file";
  const std::string moved = beside(rel, fmt::format("~s{}", ++w.serial));
  if (::renameat2(AT_FDCWD, at(w, rel).c_str(), AT_FDCWD, at(w, moved).c_str(), RENAME_NOREPLACE) != 0)
    return rel + ": " + err_text(errno);
  w.renamed(rel, moved, phase);
  if ((pick >> 12) % 2) {
    if (::mkfifo(at(w, rel).c_str(), 0644) != 0) return rel + ": no pipe: " + err_text(errno);
    ++w.model.fifos;
    return rel + " -> a pipe, file now " + moved;
  }
  try {
    testsupport::make_socket(at(w, rel));
  } catch (const std::exception& e) {
    return rel + ": no socket: " + e.what();
  }
  ++w.model.sockets;
  return rel + " -> a socket, file now " + moved;
}

// A lease breaker: the holder lets go at once, as a cooperating program does.
void release_lease(int, siginfo_t* info, void*) { ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK); }

std::string op_hold_open(World& w, std::uint64_t pick, Phase) {
  const std::string rel = pick_file(w, pick);
  if (rel.empty()) return "no file";
  // None, a read lease (on a descriptor for reading) or a write lease.
  const unsigned lease = (pick >> 12) % 3;
  const int fd = ::open(at(w, rel).c_str(), (lease == 1 ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return rel + ": " + err_text(errno);
  w.held.push_back({fd, rel});
  if (!lease) return rel + " held open for writing";
  static const bool handler = [] {
    struct sigaction sa {};
    sa.sa_sigaction = release_lease;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(SIGRTMIN + 1, &sa, nullptr);
    return true;
  }();
  (void)handler;
  if (::fcntl(fd, F_SETSIG, SIGRTMIN + 1) != 0 || ::fcntl(fd, F_SETLEASE, lease == 1 ? F_RDLCK : F_WRLCK) != 0)
    return rel + " held open, no lease: " + err_text(errno);
  return rel + (lease == 1 ? " held open with a read lease" : " held open with a write lease");
}

std::string op_write_held(World& w, std::uint64_t pick, Phase phase) {
  std::vector<World::Held*> writers;
  for (World::Held& h : w.held)
    if ((::fcntl(h.fd, F_GETFL) & O_ACCMODE) == O_RDWR) writers.push_back(&h);
  if (writers.empty()) return op_hold_open(w, pick - ((pick >> 12) % 3 << 12), phase);
  World::Held& h = *writers[pick % writers.size()];
  const std::string before = read_fd(h.fd);
  const std::string record = fmt::format("record {} {}\n", w.seed, ++w.serial);
  const bool ok = ::pwrite(h.fd, record.data(), record.size(), static_cast<off_t>(before.size())) ==
                  static_cast<ssize_t>(record.size());
  const std::string after = read_fd(h.fd);
  changed_in_place(w, h.fd, h.rel, before, after, phase);
  return fmt::format("{} (held) written to{}", h.rel, ok ? "" : ": failed");
}

std::string op_fill_disk(World& w, std::uint64_t pick, Phase phase) {
  const std::string rel = fmt::format("fill_{}.bin", ++w.serial);
  const int fd = ::open(at(w, rel).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return "no filler: " + err_text(errno);
  const std::string chunk = fmt::format("{:>65536}", fmt::format("fill {} {} ", w.seed, w.serial));
  // Sometimes leaves a little room, for a log line to be cut short.
  const size_t spare = (pick >> 8) % 2 ? 0 : 40 + pick % 200;
  while (write_all(fd, chunk)) {
  }
  if (spare > 0) {
    const std::string got = read_fd(fd);
    if (::ftruncate(fd, static_cast<off_t>(got.size() > spare ? got.size() - spare : 0)) != 0) {
    }
  }
  const std::string content = read_fd(fd);
  ::close(fd);
  w.model.added(rel, content, w.run, phase);
  w.disk_filled = true;
  return fmt::format("{}: the disk filled with {} bytes, {} left", rel, content.size(), spare);
}

std::string op_free_disk(World& w, std::uint64_t, Phase) {
  for (const std::string& rel : list_tree(w).files) {
    if (rel.rfind("fill_", 0) != 0) continue;
    const int fd = ::open(at(w, rel).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    const std::string content = read_fd(fd);
    if (::unlink(at(w, rel).c_str()) == 0) {
      w.model.removed(content);
      w.model.taken_away.insert(rel);
      // A filler still held open is written to later: nothing is owed then.
      note_if_last_name(w, fd);
      ::close(fd);
      return rel + " removed";
    }
    ::close(fd);
  }
  return "no filler";
}

std::string op_unmount(World& w, std::uint64_t, Phase) {
  const hostile::Inventory inside = hostile::take_inventory(w.mounted);
  struct stat mount_st {};
  ::stat(w.mounted.c_str(), &mount_st);
  if (::umount2(w.mounted.c_str(), MNT_DETACH) != 0) return "not unmounted: " + err_text(errno);
  w.mounted_present = false;
  // Files held open there are out of the tree now: what is written to them is no longer ours to check.
  std::erase_if(w.held, [&](const World::Held& h) {
    struct stat st {};
    const bool there = ::fstat(h.fd, &st) == 0 && st.st_dev == mount_st.st_dev;
    if (there) ::close(h.fd);
    return there;
  });
  for (const std::string& c : inside.contents) w.model.removed(c);
  for (const std::string& t : inside.link_targets) {
    auto it = w.model.link_targets.find(t);
    if (it != w.model.link_targets.end()) w.model.link_targets.erase(it);
  }
  w.model.fifos -= inside.fifos;
  w.model.sockets -= inside.sockets;
  return fmt::format("{} unmounted ({} files gone with it)", rel_of(w, w.mounted), inside.contents.size());
}

std::string op_remount(World& w, std::uint64_t pick, Phase) {
  const bool read_only = pick % 2;
  const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  if (::mount(nullptr, w.mounted.c_str(), nullptr, flags, nullptr) != 0) return "not remounted: " + err_text(errno);
  return rel_of(w, w.mounted) + (read_only ? " remounted read-only" : " remounted writable");
}

bool always(const World&, Phase) { return true; }
bool idle_or_prompt(const World&, Phase p) { return p == Phase::between || p == Phase::prompt; }
bool small_disk(const World& w, Phase) { return w.kind == WorldKind::small_disk; }
bool mount_at_rest(const World& w, Phase p) { return w.mounted_present && idle_or_prompt(w, p); }

}  // namespace

const std::vector<OpKind>& operations() {
  static const std::vector<OpKind> table = {
      {"write a new file", op_write_new, always},
      {"append", op_append, always, 1, 3},
      {"truncate", op_truncate, always},
      {"rewrite under the same name", op_rewrite, always, 2, 8},
      {"rename", op_rename, always, 1, 1, true},
      {"delete", op_delete, always},
      {"swap a folder for a link outside", op_swap_folder_for_link, always, 1, 1, true},
      {"swap a file for a link", op_swap_file_for_link, always, 1, 1, true},
      {"add a hard link", op_hard_link, always, 1, 1, true},
      {"take all rights", op_no_rights, always},
      {"put a pipe or socket in a file's place", op_special_in_place, always, 1, 1, true},
      {"hold a file open", op_hold_open, always},
      {"write to a held file", op_write_held, always, 1, 2},
      {"fill the disk", op_fill_disk, small_disk, 6},
      {"free the disk", op_free_disk, small_disk, 2},
      {"unmount a folder", op_unmount, mount_at_rest, 2},
      {"remount a folder", op_remount, mount_at_rest, 3},
  };
  return table;
}

void mutate(World& w, size_t index, std::uint64_t pick, Phase phase, int op_id) {
  const OpKind& op = operations()[index];
  const std::string what = op.apply(w, pick, phase);
  w.record(fmt::format("  #{} run {} {}: {}: {}", op_id, w.run, phase_name(phase), op.name, what));
}

// ---- building ----

World::~World() { close_held(); }

void World::close_held() {
  for (const Held& h : held) ::close(h.fd);
  held.clear();
}

void World::remount_writable() {
  if (!mounted_present) return;
  struct statvfs st {};
  if (::statvfs(mounted.c_str(), &st) != 0 || !(st.f_flag & ST_RDONLY)) return;
  const bool done = ::mount(nullptr, mounted.c_str(), nullptr, MS_REMOUNT, nullptr) == 0;
  record(fmt::format("  {} remounted writable{}", rel_of(*this, mounted), done ? "" : ": " + err_text(errno)));
}

void World::record(const std::string& line) { history.push_back(line); }

void World::renamed(const std::string& from, const std::string& to, Phase phase) {
  model.renamed(from, to, run, phase);
  for (Held& h : held)
    if (h.rel == from || h.rel.rfind(from + "/", 0) == 0) h.rel = to + h.rel.substr(from.size());
}

namespace {

bool mount_tmpfs(const fs::path& where, const std::string& size, std::string& why) {
  fs::create_directories(where);
  const std::string opts = "size=" + size + ",mode=0755";
  if (::mount("tmpfs", where.c_str(), "tmpfs", 0, opts.c_str()) == 0) return true;
  why = fmt::format("cannot mount a tmpfs at {}: {}", where.string(), err_text(errno));
  return false;
}

void put(World& w, const std::string& rel, const std::string& content) {
  testsupport::write_file(w.root / rel, content);
  w.model.added(rel, content, -1, Phase::between);
}

}  // namespace

bool World::build(const fs::path& base, std::string& why) {
  std::mt19937_64 rng(seed ^ 0x5eedf00dULL);
  root = base / "root";
  guard = base / "guard";
  fs::create_directories(root);
  fs::create_directories(guard);
  if (kind == WorldKind::small_disk && !mount_tmpfs(root, "3m", why)) return false;
  if (kind == WorldKind::quarantine_elsewhere && !mount_tmpfs(root / e2e::DUPS, "256m", why)) return false;
  if (kind == WorldKind::mounted_folder) {
    mounted = root / "mnt";
    if (!mount_tmpfs(mounted, "64m", why)) return false;
    mounted_present = true;
  }
  const std::string guard_rel = "keep.txt";
  testsupport::write_file(guard / guard_rel, "guard's own file");
  model.guard[guard_rel] = "guard's own file";

  auto blob = [&](size_t n, const std::string& tag) {
    std::string s = fmt::format("{} {} ", tag, seed);
    while (s.size() < n) s += static_cast<char>('a' + rng() % 26);
    return s;
  };
  const std::vector<std::string> folders = {"albums/a0", "albums/a1", "backup/b0", "backup/b1/deep",
                                            "docs",      "фото/ü",    "misc"};
  const std::vector<std::string> places = mounted.empty() ? folders : [&] {
    auto v = folders;
    v.push_back("mnt");
    v.push_back("mnt/sub");
    return v;
  }();
  const int copies = 6 + static_cast<int>(rng() % 6);
  for (int i = 0; i < copies; ++i) {  // exact copies, two or three of each
    const std::string c = blob(50 + rng() % 4000, fmt::format("copy{}", i));
    const int n = 2 + static_cast<int>(rng() % 2);
    for (int k = 0; k < n; ++k)
      put(*this,
          fmt::format("{}/img_{}{}.jpg", places[rng() % places.size()], i, k == 0 ? "" : fmt::format(" ({})", k)), c);
  }
  // Copies large enough that a copy onto another file system takes a while.
  if (kind == WorldKind::quarantine_elsewhere || kind == WorldKind::mounted_folder) {
    for (int i = 0; i < 2; ++i) {
      const std::string c = blob((1u << 20) + rng() % (3u << 20), fmt::format("big{}", i));
      put(*this, fmt::format("{}/video_{}.mp4", places[rng() % places.size()], i), c);
      put(*this, fmt::format("{}/video_{} copy.mp4", places[rng() % places.size()], i), c);
    }
  }
  for (int i = 0; i < 3; ++i) {  // same name, other content; same size, other content
    put(*this, fmt::format("docs/report_{}.txt", i), blob(100 + rng() % 500, "name a"));
    put(*this, fmt::format("backup/b0/report_{}.txt", i), blob(700 + rng() % 500, "name b"));
    const size_t size = 900 + static_cast<size_t>(i);
    put(*this, fmt::format("misc/size_{}_a.bin", i), blob(size, "size a"));
    put(*this, fmt::format("albums/a1/size_{}_b.bin", i), blob(size, "size b"));
  }
  const std::string png(TINY_PNG);
  put(*this, "albums/a0/pic.png", png);
  put(*this, "backup/b0/pic.png", png);
  put(*this, "misc/empty.txt", "");
  put(*this, "docs/notes/empty.log", "");
  fs::create_symlink("../docs/report_0.txt", root / "misc/report.lnk");
  model.link_targets.insert("../docs/report_0.txt");
  fs::create_symlink("no/such/target", root / "misc/dangling.lnk");
  model.link_targets.insert("no/such/target");
  testsupport::make_fifo(root / "misc/pipe");
  ++model.fifos;
  const std::string linked = "albums/a0/img_0.jpg";
  if (fs::exists(root / linked)) {
    fs::create_hard_link(root / linked, root / "albums/a1/img_0 hardlink.jpg");
    model.added("albums/a1/img_0 hardlink.jpg", testsupport::read_file(root / linked), -1, Phase::between);
  }
  return true;
}

void give_back_rights(const fs::path& root) {
  std::vector<fs::path> pending = {root};
  while (!pending.empty()) {
    const fs::path dir = pending.back();
    pending.pop_back();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & 0700) != 0700) ::chmod(dir.c_str(), 0755);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat e {};
      if (::lstat(it->path().c_str(), &e) != 0) continue;
      if (S_ISDIR(e.st_mode))
        pending.push_back(it->path());
      else if (S_ISREG(e.st_mode) && (e.st_mode & 0600) != 0600)
        ::chmod(it->path().c_str(), 0644);
    }
  }
}

}  // namespace sim
