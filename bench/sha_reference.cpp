// The physical reference for whole-program timings: one process that walks
// a tree and computes the SHA-256 of every regular file with OpenSSL, the
// files shared out over all cores, and nothing else (no grouping, no cache,
// no output beyond one summary line).
//
// usage: sha_reference DIR [THREADS]
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_SIZE = 1 << 17;

// SHA-256 of one file; false when it cannot be read.
bool digest_file(const fs::path& path, unsigned char* out, std::vector<unsigned char>& buffer, std::uint64_t& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    bytes += static_cast<std::uint64_t>(got);
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &length);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [THREADS]\n", argv[0]);
    return 2;
  }
  const unsigned threads =
      argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::max(1u, std::thread::hardware_concurrency());
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(argv[1], fs::directory_options::skip_permission_denied, ec), end; it != end;
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }

  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> total_bytes{0};
  std::atomic<std::uint64_t> check{0};  // XOR of the first 8 digest bytes: the work cannot be skipped
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<unsigned char> buffer(READ_SIZE);
      std::uint64_t bytes = 0;
      std::uint64_t mine = 0;
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        if (!digest_file(files[i], digest, buffer, bytes)) continue;
        std::uint64_t word = 0;
        for (int b = 0; b < 8; ++b) word = (word << 8) | digest[b];
        mine ^= word;
      }
      total_bytes += bytes;
      check ^= mine;
    });
  }
  for (std::thread& t : pool) t.join();
  std::printf("%zu files, %llu bytes, %u threads, check %016llx\n", files.size(),
              static_cast<unsigned long long>(total_bytes.load()), threads,
              static_cast<unsigned long long>(check.load()));
  return 0;
}
