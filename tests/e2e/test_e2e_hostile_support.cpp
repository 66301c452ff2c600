#include "e2e/test_e2e_hostile_support.h"

#include "os/file_io.h"
#include "support/test_support.h"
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
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace hostile {

namespace {

// The program's own files: the state, its journal and the cache, with the
// names their saves use while the first is taken ("{name}.1", ...).
bool is_bookkeeping(const std::string& name) {
  if (name == STATE || name == CACHE || name == "move_log.txt") return true;
  for (const std::string_view base : {STATE_TEMP_FILENAME, STATE_JOURNAL_FILENAME, HASH_CACHE_TEMP_FILENAME})
    if (file_io::is_temp_name_of(name, base)) return true;
  return false;
}

std::string read_at(int dirfd, const std::string& name) {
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

void walk(int dirfd, const std::string& path, Inventory& inv) {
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
    inv.shown_paths.insert(text::escape_controls(full));
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ADD_FAILURE() << "cannot stat " << text::escape_controls(full);
      continue;
    }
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
      std::string target(4096, '\0');
      ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
      target.resize(n < 0 ? 0 : static_cast<size_t>(n));
      inv.link_targets.insert(target);
    } else if (S_ISFIFO(st.st_mode)) {
      ++inv.fifos;
    } else if (S_ISSOCK(st.st_mode)) {
      ++inv.sockets;
    } else if (S_ISREG(st.st_mode)) {
      inv.contents.insert(read_at(dirfd, name));
    }
  }
  ::closedir(dir);
}

// The program's own sequences: SGR with its styles, and line clearing.
bool is_own_sequence(const std::string& params, char final) {
  if (final == 'K') return params.empty() || params == "2";
  if (final != 'm') return false;
  static const std::regex own(R"((0|1|2|22|3[0-9]|9[0-7])?(;(0|1|2|22|3[0-9]|9[0-7]))*)");
  return std::regex_match(params, own);
}

}  // namespace

std::string difference(const Inventory& before, const Inventory& after) {
  auto missing = [](const std::multiset<std::string>& a, const std::multiset<std::string>& b) {
    std::vector<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    std::string s;
    for (const std::string& x : out) s += "  " + text::escape_controls(x.substr(0, 60)) + "\n";
    return s;
  };
  return "lost files:\n" + missing(before.contents, after.contents) + "new files:\n" +
         missing(after.contents, before.contents) + "lost links:\n" + missing(before.link_targets, after.link_targets) +
         "new links:\n" + missing(after.link_targets, before.link_targets) +
         fmt::format("pipes {} -> {}, sockets {} -> {}\n", before.fifos, after.fifos, before.sockets, after.sockets);
}

Inventory take_inventory(const fs::path& root) {
  Inventory inv;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << root;
    return inv;
  }
  walk(fd, root.native(), inv);
  ::close(fd);
  return inv;
}

void expect_log_consistent(const fs::path& root, const Inventory& now) {
  int fd = ::open((root / DUPS / "move_log.txt").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // nothing was ever moved
  ::close(fd);
  int dups = ::open((root / DUPS).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::istringstream log(read_at(dups, "move_log.txt"));
  ::close(dups);
  std::string line;
  while (std::getline(log, line)) {
    const size_t arrow = line.find("\t->\t");
    ASSERT_NE(arrow, std::string::npos) << line;
    const std::string src = line.substr(0, arrow), dst = line.substr(arrow + 4);
    EXPECT_TRUE(text::is_valid_utf8(line)) << line;
    EXPECT_TRUE(now.shown_paths.count(dst) || now.shown_paths.count(src))
        << "the log names a destination that is not there: " << line;
  }
}

void expect_no_raw_controls(const std::string& out, const std::vector<std::string>& names) {
  EXPECT_TRUE(text::is_valid_utf8(out)) << "the output holds bytes that are not UTF-8";
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == '\n' || c == '\r') continue;
    if (c == 0x1b) {
      size_t j = i + 1;
      bool own = j < out.size() && out[j] == '[';
      if (own) {
        size_t k = j + 1;
        while (k < out.size() && (std::isdigit(static_cast<unsigned char>(out[k])) || out[k] == ';')) ++k;
        own = k < out.size() && is_own_sequence(out.substr(j + 1, k - j - 1), out[k]);
        if (own) i = k;
      }
      EXPECT_TRUE(own) << "an escape sequence the program never writes, at byte " << i << ": "
                       << text::escape_controls(out.substr(i, 12));
      continue;
    }
    if (c < 0x20 || c == 0x7f)
      ADD_FAILURE() << "raw control byte " << int(c) << " at " << i << ": "
                    << text::escape_controls(out.substr(i > 20 ? i - 20 : 0, 40));
  }
  for (const std::string& name : names) {
    EXPECT_EQ(out.find(name), std::string::npos) << "a name reached the terminal raw: " << text::escape_controls(name);
    std::string crlf;  // as the terminal turns a written line end
    for (char c : name) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(out.find(crlf), std::string::npos) << text::escape_controls(name);
  }
}

void write_deep(const fs::path& root, const std::string& rel, const std::string& content) {
  int dirfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string part = rel.substr(start, slash - start);
    ::mkdirat(dirfd, part.c_str(), 0777);
    int sub = ::openat(dirfd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dirfd);
    ASSERT_GE(sub, 0) << part;
    dirfd = sub;
  }
  int fd = ::openat(dirfd, rel.substr(start).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::close(dirfd);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

void chown_tree(const fs::path& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    ASSERT_EQ(::lchown(it->path().c_str(), uid, uid), 0) << it->path();
}

e2e::RunResult review(const fs::path& root, const ReviewOptions& o) {
  e2e::PtyOptions p;
  p.echo = false;
  p.cols = o.cols;
  p.run.timeout = std::chrono::seconds(60);
  std::vector<std::string> args = {e2e::tovrin_bin().string(), root.string()};
  if (o.as_nobody) {
    args = testsupport::command_as_nobody(args);
  }
  if (!o.mount_first.empty()) {
    std::string cmd = "ROOT=\"$1\"; shift; " + o.mount_first + " && exec \"$@\"";
    args.insert(args.begin(), {"unshare", "-m", "--propagation", "private", "sh", "-c", cmd, "sh", root.string()});
  }
  if (args.front() == e2e::tovrin_bin().string()) {
    p.run.args.assign(args.begin() + 1, args.end());
  } else {
    p.run.program = args.front().front() == '/' ? args.front() : "/usr/bin/" + args.front();
    p.run.args.assign(args.begin() + 1, args.end());
  }
  p.run.answers = o.answers;
  p.run.script = o.script;
  return e2e::run_pty(p);
}

std::vector<std::vector<std::string>> shown_groups(const std::string& out) {
  static const std::regex header(R"(Group \d+ of \d+\s*$)");
  static const std::regex member(R"(^  \[\d+\] (.*)   \([^()]*\)\s*$)");
  std::vector<std::vector<std::string>> groups;
  std::istringstream lines(e2e::plain_text(out));
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, header))
      groups.emplace_back();
    else if (!groups.empty() && std::regex_match(line, m, member))
      groups.back().push_back(m[1]);
  }
  return groups;
}

}  // namespace hostile
