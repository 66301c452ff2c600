#include "fingerprint/sha256.h"

#include "fingerprint/hasher.h"
#include "os/beneath.h"
#include "os/os_error.h"
#include "os/unique_fd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <stdexcept>

namespace sha256 {

namespace {

constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// A path too long for one system call: the folder named by its longest
// leading part that fits is opened as open() would reach it, the folders
// below it one name at a time without following a link (the tree's own
// folders; the walk reached the file the same way), and the file in the
// last of them as open() would. OsError naming `path` on failure.
UniqueFd open_overlong(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const std::size_t cut = text.rfind('/', PATH_MAX - 1);
  if (cut == std::string::npos || cut == 0) throw os_error(ENAMETOOLONG, path);
  try {
    const UniqueFd top = beneath::open_dir_path(text.substr(0, cut));
    const auto [folder, name] = beneath::split_last(std::string_view(text).substr(cut + 1));
    const UniqueFd dir = beneath::open_dir(top.get(), folder);
    UniqueFd fd(::openat(dir.get(), std::string(name).c_str(), READ_FLAGS));
    if (!fd.ok()) throw last_os_error(path);
    return fd;
  } catch (const OsError& e) {
    throw os_error(e.code(), path);
  }
}

// Opened without ever blocking: a FIFO or device put where a file was
// would otherwise hang the worker (open) or never end (read).
UniqueFd open_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), READ_FLAGS));
  if (!fd.ok() && errno == ENAMETOOLONG) return open_overlong(path);
  if (!fd.ok()) throw last_os_error(path);
  return fd;
}

// The file's size, once it is known to be a regular file.
off_t require_regular_file(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw last_os_error(path);
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw os_error(EINVAL, path);
  return st.st_size;
}

// Below this size the kernel's default read-ahead already covers the file
// and the advice would only cost a system call.
constexpr off_t SEQUENTIAL_ADVICE_MIN = off_t{512} * 1024;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The algorithm is looked up once: OpenSSL's lookup by name (what
// EVP_sha256() costs at every init) takes a shared lock, and most files are
// small, so that lookup would weigh on every file and serialise the pool.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) throw std::runtime_error("SHA-256 digest unavailable");
  return md;
}

// One reusable context and read buffer per hashing thread, so that a small
// file costs no allocation (and no zero-filling of a 64 KB buffer).
struct Sha256Workspace {
  DigestContext ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  std::unique_ptr<unsigned char[]> chunk = std::make_unique_for_overwrite<unsigned char[]>(CHUNK_SIZE);
};

}  // namespace

std::string file_digest(const std::filesystem::path& path) {
  const UniqueFd file = open_for_reading(path);
  if (require_regular_file(file.get(), path) >= SEQUENTIAL_ADVICE_MIN)
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  thread_local Sha256Workspace work;
  EVP_MD_CTX* ctx = work.ctx.get();
  if (!ctx || EVP_DigestInit_ex2(ctx, sha256_algorithm(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest unavailable");
  for (;;) {
    const ssize_t got = ::read(file.get(), work.chunk.get(), CHUNK_SIZE);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw last_os_error(path);
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx, work.chunk.get(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) throw std::runtime_error("SHA-256 digest failed");
  return hex_text(digest, length);
}

std::optional<Digest> digest_of(std::string_view bytes) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != DIGEST_BYTES)
    return std::nullopt;
  return digest;
}

}  // namespace sha256
