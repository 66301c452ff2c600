/*
 * Computes SHA-256 with the Windows CNG functions, for a file read in chunks or for bytes in
 * memory. Both entry points feed a Hash of their own, made from one provider handle shared by the
 * process. file_digest reports failure by throwing, digest_of by returning no value.
 */
#include "fingerprint/sha256.h"

#include "fingerprint/hasher.h"
#include "os/os_error.h"
#include "os/win32.h"

#include <bcrypt.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

namespace sha256 {

namespace {

// The algorithm provider is opened once for the process; hash objects
// made from it may be used by one thread each.
BCRYPT_ALG_HANDLE algorithm() {
  // The initialiser returns null instead of throwing: a static whose initialiser throws is tried
  // again at the next call, whereas a stored null makes every call fail at once.
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  if (handle == nullptr) throw std::runtime_error("SHA-256 digest unavailable");
  return handle;
}

class Hash {
 public:
  Hash() {
    // If this throws, the destructor does not run, so no handle is destroyed that was never
    // created.
    if (BCryptCreateHash(algorithm(), &hash_, nullptr, 0, nullptr, 0, 0) != 0)
      throw std::runtime_error("SHA-256 digest unavailable");
  }
  ~Hash() { BCryptDestroyHash(hash_); }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  void add(const void* data, std::size_t size) {
    // The const_cast is there because the CNG parameter is not const, though the input is only
    // read.
    if (BCryptHashData(hash_, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size), 0) != 0)
      throw std::runtime_error("SHA-256 digest failed");
  }
  // Call once, after the last add: a finished CNG hash takes no more data.
  Digest finish() {
    Digest d{};
    if (BCryptFinishHash(hash_, d.data(), static_cast<ULONG>(d.size()), 0) != 0)
      throw std::runtime_error("SHA-256 digest failed");
    return d;
  }

 private:
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

std::string file_digest(const std::filesystem::path& path) {
  // Opened for reading with sequential read-ahead; a pipe or device at the
  // name is refused below before anything is read.
  const UniqueFd file =
      win32::open(win32::extended(path), GENERIC_READ, OPEN_EXISTING, win32::Follow::yes, FILE_FLAG_SEQUENTIAL_SCAN);
  if (!file.ok()) throw win32::last_error(path);
  const HANDLE h = win32::handle_of(file.get());
  const std::optional<win32::Facts> facts = win32::facts_of(h);
  if (!facts) throw win32::last_error(path);
  if (facts->is_folder()) throw os_error(EISDIR, path);
  if (GetFileType(h) != FILE_TYPE_DISK) throw os_error(EINVAL, path);
  // One buffer per thread, kept between files and not zero-filled; only the part ReadFile filled
  // is hashed.
  thread_local std::unique_ptr<unsigned char[]> chunk = std::make_unique_for_overwrite<unsigned char[]>(CHUNK_SIZE);
  Hash hash;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, chunk.get(), static_cast<DWORD>(CHUNK_SIZE), &got, nullptr)) throw win32::last_error(path);
    // A successful read of zero bytes marks the end of the file, so an empty file gets the digest
    // of no data.
    if (got == 0) break;
    hash.add(chunk.get(), got);
  }
  const Digest d = hash.finish();
  return hex_text(d.data(), d.size());
}

std::optional<Digest> digest_of(std::string_view bytes) {
  try {
    Hash hash;
    hash.add(bytes.data(), bytes.size());
    return hash.finish();
  } catch (const std::runtime_error&) {
    // Covers a missing provider as well as a failed hash step, so the cache goes without its file
    // instead of stopping the run.
    return std::nullopt;
  }
}

}  // namespace sha256
