// Files that running programs are using while a scan looks at the tree: a
// live SQLite database, whose write-ahead log is empty after a checkpoint
// and goes on receiving the program's commits.
#include "e2e/e2e_runner.h"
#include "support/test_support.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace fs = std::filesystem;
using namespace e2e;
using testing::HasSubstr;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr int ROWS_BEFORE_SCAN = 10;
constexpr int ROWS_AFTER_SCAN = 10;

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool insert_rows(sqlite3* db, int first, int count) {
  for (int i = first; i < first + count; ++i)
    if (!exec(db, ("INSERT INTO t VALUES (" + std::to_string(i) + ")").c_str())) return false;
  return true;
}

// A program with the database open in WAL mode, in a child process: it
// commits rows, checkpoints (which leaves the log empty), says so, commits
// more rows once told to, says so, and waits to be killed, as a crash ends
// it, without closing anything.
class LiveDatabase {
 public:
  explicit LiveDatabase(const fs::path& file) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      _exit(serve(file, up[1], down[0]));
    }
    ::close(up[1]);
    ::close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
  }
  ~LiveDatabase() { crash(); }

  bool wait_ready() { return read_byte() == 'r'; }
  bool commit_more() { return ::write(to_child_, "g", 1) == 1 && read_byte() == 'd'; }
  void crash() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(from_child_);
    ::close(to_child_);
  }

 private:
  static int serve(const fs::path& file, int up, int down) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 1;
    if (!exec(db, "PRAGMA journal_mode=WAL") || !exec(db, "CREATE TABLE t (n INTEGER)") ||
        !insert_rows(db, 0, ROWS_BEFORE_SCAN) || !exec(db, "PRAGMA wal_checkpoint(TRUNCATE)"))
      return 2;
    if (::write(up, "r", 1) != 1) return 3;
    char go;
    if (::read(down, &go, 1) != 1) return 4;
    if (!insert_rows(db, ROWS_BEFORE_SCAN, ROWS_AFTER_SCAN)) return 5;
    if (::write(up, "d", 1) != 1) return 6;
    ::pause();
    return 0;
  }
  char read_byte() {
    char c = 0;
    return ::read(from_child_, &c, 1) == 1 ? c : 0;
  }

  pid_t pid_ = -1;
  int from_child_ = -1, to_child_ = -1;
};

// The rows a fresh connection finds, as the program's next start would.
int rows_in(const fs::path& file) {
  sqlite3* db = nullptr;
  int rows = -1;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK)
    sqlite3_exec(
        db, "SELECT count(*) FROM t",
        [](void* out, int, char** values, char**) {
          *static_cast<int*>(out) = std::stoi(values[0]);
          return 0;
        },
        &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

}  // namespace

// The scan meets the database with its log empty, the program commits
// more rows and then crashes: every committed row is still there. Both
// defences are tried alone: the shipped ignore list, which spares the
// database's companions, and, with an ignore list that names nothing, the
// check that leaves a file another program has open where it is.
TEST(E2eLiveDatabase, KeepsEveryCommittedRowThroughAScan) {
  struct Row {
    const char* what;
    bool empty_ignore_list;
  } rows[] = {{"the shipped ignore list", false}, {"no ignore patterns", true}};
  for (const Row& r : rows) {
    TempDir root, home;
    const fs::path db_file = root / "profile/places.sqlite";
    fs::create_directories(db_file.parent_path());
    write_file(root / "notes/a.txt", "same");
    write_file(root / "notes/b.txt", "same");
    if (r.empty_ignore_list) write_file(home / ".mirn_ignore", "");
    LiveDatabase program(db_file);
    ASSERT_TRUE(program.wait_ready()) << r.what;
    ASSERT_EQ(fs::file_size(root / "profile/places.sqlite-wal"), 0u) << r.what;

    RunOptions o = answering(root.path(), "Q\n");
    o.home = home.path();
    const RunResult run_result = run(o);
    EXPECT_EQ(run_result.exit_code, 0) << r.what << "\n" << run_result.out;
    if (r.empty_ignore_list) {
      EXPECT_THAT(run_result.out, HasSubstr("profile/places.sqlite-wal not moved")) << r.what;
    }
    EXPECT_TRUE(fs::exists(root / "profile/places.sqlite-wal")) << r.what;

    ASSERT_TRUE(program.commit_more()) << r.what;
    program.crash();
    EXPECT_EQ(rows_in(db_file), ROWS_BEFORE_SCAN + ROWS_AFTER_SCAN) << r.what;
  }
}
