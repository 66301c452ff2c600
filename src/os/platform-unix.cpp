/*
 * Answers questions about the Linux system the program runs on: where its data, home and cache
 * folders lie, what a descriptor or path refers to, and how many cores it may use. Those folders
 * and usable_cores() are worked out on first use and kept, so later changes to the environment or
 * the CPU quota go unseen there. The core count starts from the process's CPU set and is then
 * narrowed by the control-group quotas found. A failed lookup yields a fallback or an empty value.
 */
#include "os/platform.h"

#include "os/file_io.h"
#include "util/well_known_names.h"

#include <linux/magic.h>
#include <malloc.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace platform {

// Falls back to the working directory, and to an empty path if that cannot be read either.
fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

bool in_system_owned_folder(const fs::path&) { return false; }

fs::path data_dir() {
  static const fs::path dir = [] {
    fs::path exe_dir = executable_dir();
    std::error_code ec;
    // Either file beside the executable settles the choice before the install folder is tried. For
    // an executable in /opt/x/bin, a relative TOVRIN_INSTALL_DATADIR is looked up under /opt/x.
    if (fs::exists(exe_dir / VERSION_FILENAME, ec) || fs::exists(exe_dir / DEFAULT_IGNORE_FILENAME, ec)) return exe_dir;
    fs::path installed = exe_dir.parent_path() / TOVRIN_INSTALL_DATADIR;
    if (fs::is_directory(installed, ec)) return installed;
    return exe_dir;
  }();
  return dir;
}

const std::optional<fs::path>& home_dir() {
  static const std::optional<fs::path> home = []() -> std::optional<fs::path> {
    // An empty HOME counts as unset, and the user database is asked instead.
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
  }();
  return home;
}

namespace {

// Types missing from older system headers.
constexpr unsigned long CONFIGFS_TYPE = 0x62656570;
constexpr unsigned long MQUEUE_TYPE = 0x19800202;
constexpr unsigned long FUSECTL_TYPE = 0x65735543;

bool is_pseudo_type(unsigned long type) {
  switch (type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case TRACEFS_MAGIC:
    case DEBUGFS_MAGIC:
    case SECURITYFS_MAGIC:
    case BPF_FS_MAGIC:
    case CONFIGFS_TYPE:
    case MQUEUE_TYPE:
    case FUSECTL_TYPE:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case BINFMTFS_MAGIC:
    case NSFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// devtmpfs reports the type of the memory file system it is made of, so
// only the mount table tells it from a tmpfs.
bool is_devtmpfs(dev_t device) {
  const file_io::FileText table =
      file_io::read_regular_file("/proc/self/mountinfo", 16 * file_io::MIB, file_io::Links::follow);
  if (!table.content) return false;
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::istringstream lines(*table.content);
  for (std::string line; std::getline(lines, line);) {
    // "id parent major:minor root mount-point options [tags] - type source options"
    std::istringstream fields(line);
    std::string id, parent, numbers;
    if (!(fields >> id >> parent >> numbers) || numbers != wanted) continue;
    // The number of optional tags varies, so the type is found from the separator and not by
    // counting fields.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    if (rest >> type && type == "devtmpfs") return true;
  }
  return false;
}

}  // namespace

bool on_pseudo_file_system(int fd) {
  struct statfs fs_info {};
  if (::fstatfs(fd, &fs_info) != 0) return false;
  const auto type = static_cast<unsigned long>(fs_info.f_type);
  if (is_pseudo_type(type)) return true;
  // Only these two types can hide a devtmpfs, so other file systems are spared the reading of the
  // mount table.
  if (type != TMPFS_MAGIC && type != RAMFS_MAGIC) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && is_devtmpfs(st.st_dev);
}

const std::optional<fs::path>& cache_dir() {
  static const std::optional<fs::path> cache = []() -> std::optional<fs::path> {
    // A relative value is invalid by the convention that defines the
    // variable, and is ignored like an unset one.
    if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/') return fs::path(c);
    if (home_dir()) return *home_dir() / ".cache";
    return std::nullopt;
  }();
  return cache;
}

std::string path_text(const fs::path& p) { return p.native(); }

fs::path path_from_text(std::string_view text) { return fs::path(std::string(text)); }

// "a//" becomes "a", while "//" stops at "/" so that the root keeps its name.
std::string trimmed_path_text(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

bool process_exists(unsigned long pid) {
  // kill() takes 0 and negative numbers for process groups, so 0 and values too large for pid_t
  // are refused first.
  if (pid == 0 || pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 delivers nothing and only checks the target. EPERM means the process exists but may
  // not be signalled from here.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Takes "quota period" and rounds the quota up to whole cores: "150000 100000" gives (150000 +
// 99999) / 100000 = 2, and "50000 100000" gives 1. The result never exceeds `cores`. A number too
// large for 64 bits leaves its variable at 0 and so also means no limit.
unsigned cores_within_cpu_max(std::string_view cpu_max, unsigned cores) {
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return cores;
  std::uint64_t quota = 0, period = 0;
  const std::string_view q = cpu_max.substr(0, space);
  std::string_view p = cpu_max.substr(space + 1);
  while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.remove_suffix(1);
  if (std::from_chars(q.data(), q.data() + q.size(), quota).ptr != q.data() + q.size() ||
      std::from_chars(p.data(), p.data() + p.size(), period).ptr != p.data() + p.size() || quota == 0 || period == 0)
    return cores;  // "max", or nothing we can read: no limit
  const std::uint64_t allowed = std::max<std::uint64_t>(1, (quota + period - 1) / period);
  return static_cast<unsigned>(std::min<std::uint64_t>(cores, allowed));
}

namespace {

// The processors of this process's CPU set.
unsigned affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails where the kernel's CPU mask is wider than cpu_set_t. The library's count then
  // stands in, raised to 1 because it may be 0 for unknown.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

// An unreadable file gives an empty string, which the callers take as no limit.
std::string first_line_of(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The tightest CPU quota on this process's control group (version 2) and
// the groups above it, or (version 1) on its CPU controller's group.
unsigned within_cgroup_quota(unsigned cores) {
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (line.starts_with("0::")) {
      // "0::/a/b" is read at a/b, then a, then the mount point itself, each step passing on the
      // count so far, so the smallest wins. relative_path() drops the leading slash, without which
      // the join would discard /sys/fs/cgroup.
      for (fs::path group = fs::path("/sys/fs/cgroup") / fs::path(line.substr(3)).relative_path();;
           group = group.parent_path()) {
        cores = cores_within_cpu_max(first_line_of(group / "cpu.max"), cores);
        if (group == "/sys/fs/cgroup" || !group.has_parent_path()) break;
      }
      return cores;
    }
  }
  const std::string quota = first_line_of("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  const std::string period = first_line_of("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  // Version 1 writes -1 for no quota. Otherwise the two values are joined into the version 2 form
  // so that one parser serves both.
  if (quota.empty() || quota.starts_with('-')) return cores;
  return cores_within_cpu_max(quota + " " + period, cores);
}

}  // namespace

// Measures anew on each call, unlike usable_cores().
unsigned count_usable_cores() { return within_cgroup_quota(affinity_cores()); }

unsigned usable_cores() {
  static const unsigned cores = count_usable_cores();
  return cores;
}

void release_free_memory() { ::malloc_trim(0); }

// Blocks of 1 MiB and more get their own mapping, which goes back to the system when freed.
// Setting the threshold also stops glibc from raising it by itself.
void give_back_large_blocks() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

bool local_time(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

std::optional<std::string> link_target(const fs::path& path) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  // readlink() cuts a long target without an error, so a completely filled buffer is refused as
  // possibly incomplete. It writes no NUL either, hence the resize to the returned length.
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

std::optional<FileIdentity> file_identity(const fs::path& path, bool follow) {
  struct stat st {};
  // With `follow` the facts are the target's, so the link flag is false and a dangling link gives
  // nothing.
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_nlink), S_ISLNK(st.st_mode)};
}

}  // namespace platform
