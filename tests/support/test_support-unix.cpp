// The tests' system side on Unix-like systems: forked children, another
// user's rights, mount namespaces, pipes and timestamps of links.
#include "support/test_support.h"

#include "os/posix_stat.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp replaces the six X in place and creates the folder, so the string must be writable and
  // holds the real name afterwards.
  std::string tmpl = (fs::temp_directory_path() / "tovrin-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Resolved, so that paths compare equal to what the program resolves.
  path_ = fs::canonical(tmpl);
}

// Throws so that a test that needs such a lock cannot pass here without one.
ExclusiveHold::ExclusiveHold(const fs::path&) { throw std::logic_error("no mandatory locks here"); }
ExclusiveHold::~ExclusiveHold() = default;

// Puts a one-byte f.txt in each level and returns their paths relative to base, outermost first:
// depth 2 with name d gives d/f.txt and d/d/f.txt.
std::vector<std::string> make_deep_chain(const fs::path& base, int depth, const std::string& name) {
  // Relative to open folders: the full path may exceed the system's limit.
  std::vector<std::string> rels;
  std::string rel;
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), base.string());
  for (int i = 0; i < depth; ++i) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0) throw std::system_error(errno, std::generic_category(), "mkdirat");
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // The parent is already closed here, so a failed openat leaves no folder descriptor behind
    // when the next line throws.
    fd = next;
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "openat");
    rel += (rel.empty() ? "" : "/") + name;
    const int f = ::openat(fd, "f.txt", O_WRONLY | O_CREAT, 0644);
    const bool written = f >= 0 && ::write(f, "x", 1) == 1;
    if (f >= 0) ::close(f);
    if (!written) throw std::system_error(errno, std::generic_category(), "f.txt");
    rels.push_back(rel + "/f.txt");
  }
  ::close(fd);
  return rels;
}

// Unlike make_deep_chain, each folder has its own name and just the innermost gets a file, which
// stays empty. The folders must not exist yet, since mkdirat fails on one that does.
void make_deep_file(const fs::path& base, const std::vector<std::string>& folders, const std::string& file) {
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  for (const std::string& name : folders) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0) throw std::system_error(errno, std::generic_category(), "mkdirat");
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(dir);
    dir = next;
  }
  ::close(::openat(dir, file.c_str(), O_WRONLY | O_CREAT, 0644));
  ::close(dir);
}

bool exists_deep(const fs::path& base, const std::string& rel) {
  // One folder at a time: the whole path is beyond the system's limit.
  const fs::path parts(rel);
  std::vector<std::string> names(parts.begin(), parts.end());
  int cur = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  // Stops before the last name, which is looked up and not opened: for a/b/c it opens a, then b. A
  // folder that cannot be opened makes cur negative and ends the loop.
  for (std::size_t i = 0; cur >= 0 && i + 1 < names.size(); ++i) {
    const int next = ::openat(cur, names[i].c_str(), O_RDONLY | O_DIRECTORY);
    ::close(cur);
    cur = next;
  }
  if (cur < 0) return false;
  struct stat st {};
  // The last entry is not followed, so a link whose target is gone still counts as existing.
  const bool found = ::fstatat(cur, names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(cur);
  return found;
}

// Left unsorted on purpose of the name: the order is the one in which the file system hands out
// the entries.
std::vector<std::string> names_in_listing_order(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// bind creates the entry in the folder, and closing the descriptor does not remove it, so a socket
// without a listener stays behind.
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the field is refused as well, because strcpy below also writes the
  // terminating null.
  if (path.native().size() >= sizeof addr.sun_path) throw std::length_error("socket path too long");
  std::strcpy(addr.sun_path, path.c_str());
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(err, std::generic_category(), path.string());
}

// False when mknod is refused, as it is for a user without the right to create devices.
bool make_device(const fs::path& path, DeviceKind kind) {
  // /dev/null and /dev/loop0's numbers.
  if (kind == DeviceKind::character) return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  return ::mknod(path.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
}

bool is_device(const fs::path& path, DeviceKind kind) {
  struct stat st {};
  // lstat, so a link that points to a device is not taken for one.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return kind == DeviceKind::character ? S_ISCHR(st.st_mode) : S_ISBLK(st.st_mode);
}

bool mount_file_system(const std::string& type, const fs::path& folder, const std::string& options) {
  // The type also serves as the source, which file systems without a backing device do not use to
  // find their data.
  return ::mount(type.c_str(), folder.c_str(), type.c_str(), 0, options.empty() ? nullptr : options.c_str()) == 0;
}

// Returns the body's result, 70 if the limit cannot be lowered and 91 if the body throws. The
// lowered limit stays in force for the whole process afterwards, so call it in a process that ends
// soon, such as a child of run_in_child.
int run_short_of_descriptors(const std::function<int()>& body) {
  // Fill every free slot below the highest descriptor in use, then allow
  // three more: one for the thread below, two for what the body opens.
  int top = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) top = std::max(top, std::stoi(e.path().filename()));
  std::vector<int> held;
  // open hands out the lowest free number, so the gaps fill from below until a number above top
  // comes back.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) <= top;) held.push_back(fd);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(top) + 1 + 3;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 70;
  std::atomic<bool> stop{false};
  // Takes a descriptor for about two milliseconds, gives it back and takes it again, so the number
  // free to the body keeps changing while it runs. A refused open is tried again at once.
  std::thread taker([&] {
    while (!stop) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ::close(fd);
    }
  });
  int result = 91;
  // The exception must not leave this function before the join below: destroying a thread that is
  // still joinable ends the process.
  try {
    result = body();
  } catch (...) {
  }
  stop = true;
  taker.join();
  return result;
}

std::uint64_t allocated_bytes(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes. A file with holes can therefore give less than its length.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

bool set_xattr(const fs::path& path, const std::string& name, const std::string& value) {
  // Flags of 0 create the attribute or replace an existing one.
  return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

std::optional<std::string> get_xattr(const fs::path& path, const std::string& name) {
  // A value of more than 256 bytes makes getxattr fail and so reads as nullopt, like a missing
  // attribute.
  char value[256] = {};
  const ssize_t n = ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(n));
}

std::pair<unsigned, unsigned> owner_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  return {st.st_uid, st.st_gid};
}

bool bind_mount(const fs::path& source, const fs::path& target) {
  // A bind mount needs neither a type nor options, hence the null pointers.
  return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// The caller owns the descriptor; -1 means failure, with the reason in errno. No purpose creates
// or truncates the file.
int open_fd(const fs::path& path, OpenFor purpose) {
  switch (purpose) {
    case OpenFor::reading:
      return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    case OpenFor::reading_without_waiting:
      // A plain open of a pipe for reading blocks until a writer comes; O_NONBLOCK makes it return
      // at once.
      return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    case OpenFor::writing:
      return ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    case OpenFor::appending:
      return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  return -1;
}

// Nothing to change on Unix; the shared code calls it because Windows needs another form for long
// paths.
fs::path exact_path(const fs::path& path) { return path; }

// Computed by OpenSSL directly, as lower-case hex, two digits for each byte.
std::string reference_sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("EVP_Digest failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  // High half first: the byte 0xaf gives a, then f.
  for (unsigned i = 0; i < len; ++i) hex += {HEX[md[i] >> 4], HEX[md[i] & 15]};
  return hex;
}

// The effective user counts, as it does for the kernel's permission checks.
bool is_superuser() { return ::geteuid() == 0; }

// 65534 is the same number that run_as_nobody and command_as_nobody switch to, so they own what is
// given here. Changing the owner needs the superuser's rights.
void give_to_nobody(const fs::path& path) {
  if (::chown(path.c_str(), 65534, 65534) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

bool system_allows_io_uring() {
  std::array<std::uint32_t, 30> params{};  // struct io_uring_params, all zero: no settings
  // Tries a ring of one entry, since a kernel that knows the call may still forbid it. Any refusal
  // counts as no.
  const long fd = ::syscall(__NR_io_uring_setup, 1, params.data());
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

// The filter loads the number of the system call: a match goes on to the line that returns the
// error, any other number skips that line and is allowed. A filter cannot be taken off again and
// is inherited by children, so call this in a process that may stay restricted.
bool refuse_io_uring() {
  // Setting up a ring fails with ENOSYS, as on a kernel without io_uring.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without the superuser's rights the kernel takes a filter just from a process that has given up
  // gaining new privileges, so that step comes first.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool limit_file_size(std::uint64_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  // Just the soft limit is lowered, which is the one that writes are held to.
  const struct rlimit limit = {static_cast<rlim_t>(bytes), RLIM_INFINITY};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

void make_fifo(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

// While the lease is held, another open of the file that conflicts with it has to wait or, if
// non-blocking, fails.
WriteLeaseHolder::WriteLeaseHolder(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  ::signal(SIGIO, SIG_IGN);
  // The kernel grants a write lease when no one else has the file open. The signal is ignored
  // before this, because the kernel announces a conflicting open with SIGIO, whose default action
  // ends the process.
  held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
}

WriteLeaseHolder::~WriteLeaseHolder() {
  if (fd_ < 0) return;
  // Given back before the descriptor is closed, which lets a waiting open go on.
  if (held_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  ::close(fd_);
}

FileChange change_of_file(const fs::path& path) {
  struct stat st {};
  // Follows a link, unlike mtime_ns below.
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  return change_of(st);
}

std::int64_t mtime_ns(const fs::path& path) {
  struct stat st {};
  // A link's own time, not its target's; set_mtime_ns sets the same one.
  if (::lstat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  return std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

void set_mtime_ns(const fs::path& path, std::int64_t ns) {
  // Splits into whole seconds and the rest: 1500000000 becomes 1 s and 500000000 ns.
  const struct timespec t { static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000) };
  // The first entry is the access time, the second the modification time; both get the same value.
  const struct timespec times[2] = {t, t};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::system_error(errno, std::generic_category(), path.string());
}

// The exit code is the body's result, 90 if the rights could not be given up, 91 if the body threw
// and 92 if a signal ended the child. An exit code keeps just its low 8 bits, so the body should
// return 0 to 255.
int run_as_nobody(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once the user has changed, the process may no longer change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    int rc = 91;
    try {
      rc = body();
    } catch (...) {
    }
    // _exit skips the exit handlers and buffers copied from the parent, which would otherwise run
    // or be written twice.
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 92;
}

std::vector<std::string> command_as_nobody(const std::vector<std::string>& command) {
  // The -- ends setpriv's own options, so options in the command reach the command itself.
  std::vector<std::string> line = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  line.insert(line.end(), command.begin(), command.end());
  return line;
}

int run_in_child(const std::function<int()>& body, unsigned timeout_s) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The alarm's default action kills the child, so a body that hangs comes back as 92. A timeout
    // of 0 sets no alarm.
    alarm(timeout_s);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // 4 GiB of address space, so a runaway allocation fails in the child instead of straining the
    // machine. The sanitizers reserve far more than that for their own use, hence the condition
    // around it.
    const rlimit memory{std::uint64_t{4} << 30, std::uint64_t{4} << 30};
    setrlimit(RLIMIT_AS, &memory);
#endif
    int rc = 91;
    try {
      rc = body();
    } catch (...) {
    }
    // _exit does not write out the stdio buffers, so the body's output would be lost without this.
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 92;
}

namespace {

// The text goes out in one write because the kernel takes an id map as a single write, not in
// pieces.
bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A user namespace in which this process keeps its own user and group
// numbers (so that the programs it starts have a normal user's rights)
// but may mount, with a mount namespace of its own.
bool enter_own_user_namespace() {
  // Read before unshare: in a new user namespace without a map, both calls give the overflow
  // number instead.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // The order matters: a process without privileges may write gid_map only after setgroups is
  // denied. A map line reads inside, outside, count, so user 1000 writes 1000 1000 1.
  return write_text("/proc/self/setgroups", "deny") &&
         write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

}  // namespace

// The namespace belongs to the child, so what the body mounts disappears when the child ends and
// the caller's mounts stay as they were.
int run_in_mount_namespace(const std::function<int()>& body, unsigned timeout_s, bool or_user_namespace) {
  return run_in_child(
      [&] {
        // The plain way needs the right to mount and is tried first; the user namespace is tried
        // if that fails and the caller allows it.
        const bool entered = unshare(CLONE_NEWNS) == 0 || (or_user_namespace && enter_own_user_namespace());
        // A new namespace starts with copies of the mounts, and shared ones still pass changes
        // back. Making the whole tree private stops that before the body mounts anything.
        if (!entered || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return NO_MOUNT_NAMESPACE;
        return body();
      },
      timeout_s);
}

}  // namespace testsupport
