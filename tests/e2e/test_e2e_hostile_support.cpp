/*
 * Builds trees with awkward paths and owners, runs the program on them under a terminal, and
 * checks what it printed and logged. A test typically calls write_deep and chown_tree first,
 * passes the root to review, then hands the captured output to expect_no_raw_controls and
 * shown_groups. expect_log_consistent instead compares the move log on disk with an inventory the
 * caller took after the run. The helpers share no state. A fatal ASSERT here ends just the helper,
 * so the calling test carries on.
 */
#include "e2e/test_e2e_hostile_support.h"

#include "support/test_support.h"
#include "util/text.h"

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

// The program's own sequences: SGR with its styles, and line clearing.
bool is_own_sequence(const std::string& params, char final) {
  if (final == 'K') return params.empty() || params == "2";
  if (final != 'm') return false;
  // Each parameter may be empty, so "" and "1;31" match, while "38;2;200;0;0" fails because 200 is
  // not in the list.
  static const std::regex own(R"((0|1|2|22|3[0-9]|9[0-7])?(;(0|1|2|22|3[0-9]|9[0-7]))*)");
  return std::regex_match(params, own);
}

}  // namespace

void expect_log_consistent(const fs::path& root, const Inventory& now) {
  int fd = ::open((root / DUPS / "move_log.txt").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // nothing was ever moved
  ::close(fd);
  int dups = ::open((root / DUPS).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::istringstream log(testsupport::read_entry_at(dups, "move_log.txt"));
  ::close(dups);
  std::string line;
  while (std::getline(log, line)) {
    // The separator is four characters long: in "a\t->\tb" arrow is 1, the source is "a" and the
    // destination starts at 5.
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
      // The bounds checks here and on k make a sequence cut off by the end of the output count as
      // foreign.
      bool own = j < out.size() && out[j] == '[';
      if (own) {
        size_t k = j + 1;
        while (k < out.size() && (std::isdigit(static_cast<unsigned char>(out[k])) || out[k] == ';')) ++k;
        // For ESC [1;31m at i = 0, j is 1 and k stops at 6, so the parameters are "1;31" and the
        // final byte is 'm'.
        own = k < out.size() && is_own_sequence(out.substr(j + 1, k - j - 1), out[k]);
        // Jumps to the final byte, which the loop then steps past; after a foreign sequence i
        // stays on ESC, so its remaining bytes are checked as ordinary text.
        if (own) i = k;
      }
      EXPECT_TRUE(own) << "an escape sequence the program never writes, at byte " << i << ": "
                       << text::escape_controls(out.substr(i, 12));
      continue;
    }
    // c must be unsigned: as a signed char, the bytes of UTF-8 letters would be negative and fail
    // this test.
    if (c < 0x20 || c == 0x7f)
      ADD_FAILURE() << "raw control byte " << int(c) << " at " << i << ": "
                    << text::escape_controls(out.substr(i > 20 ? i - 20 : 0, 40));
  }
  for (const std::string& name : names) {
    // Names must not be empty, since an empty string is found at offset 0 and would fail.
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
  // Holding a descriptor for the current folder keeps each system call's path to one component,
  // clear of the path length limit. For "a/b/c.txt" the loop enters "a" and "b" and leaves start
  // at 4, the file name.
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string part = rel.substr(start, slash - start);
    ::mkdirat(dirfd, part.c_str(), 0777);
    // The mkdirat result is ignored because the folder may already exist; this open decides
    // whether the path is usable.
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
  // lchown changes a symbolic link itself, not its target, which may lie outside the tree. The uid
  // serves as the gid too.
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
    // Wraps the command last, so the mount runs before any switch to nobody. The second "sh" fills
    // $0 and the root $1; after the shift, "$@" is the program's command line, and && skips it if
    // the mount command fails.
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
  // The greedy name group leaves just the last parenthesised part as details: "  [1] a (1).jpg
  // (2 KB)" gives "a (1).jpg". The trailing \s* also accepts a carriage return.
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
