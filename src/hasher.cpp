#include "hasher.h"

#include "image_decoder.h"
#include "image_signature.h"
#include "os_error.h"
#include "phash.h"
#include "text.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// ---- name normalization ----

// A copy marker at the very end of a name, with the run of blanks,
// underscores and hyphens before it. \s and \d are Unicode-aware in ICU.
// The names this runs on are trimmed, so '$' (which ICU also lets match
// before a final line break) always means the end of the text.
constexpr const char* COPY_SUFFIX_PATTERN = R"([\s_\-]*(copy|\(\d+\)|_copy|_backup|_old|_v\d+|_final)$)";

// Compiled once; a RegexPattern is safe to share between threads, each
// call makes its own matcher.
const icu::RegexPattern& copy_suffix_re() {
  static const std::unique_ptr<const icu::RegexPattern> compiled = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<const icu::RegexPattern> pattern(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(COPY_SUFFIX_PATTERN), UREGEX_CASE_INSENSITIVE, where, status));
    if (U_FAILURE(status)) throw std::logic_error("copy-suffix pattern does not compile");
    return pattern;
  }();
  return *compiled;
}

// Bytes to UTF-16 and back through code points, so that an invalid UTF-8
// byte travels as its lone-surrogate stand-in and comes back unchanged.
icu::UnicodeString to_unicode(std::string_view bytes) {
  icu::UnicodeString u;
  for (char32_t c : text::decode(bytes)) u.append(static_cast<UChar32>(c));
  return u;
}

std::string to_bytes(const icu::UnicodeString& u) {
  std::u32string cps;
  const UChar* units = u.getBuffer();
  const int32_t length = u.length();
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(units, i, length, c);
    cps += static_cast<char32_t>(c);
  }
  return text::encode(cps);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// False only when no copy marker can end `text`, decided from its last
// characters without the regex (which costs more than the rest of a file's
// scan). Every marker ends in 'y', ')', 'p', 'd', 'l' (in either case) or
// in digits after a 'v'. An ASCII last byte is that exact character, and
// ASCII letters fold only to their own other case; anything non-ASCII (a
// Unicode digit, a letter that folds to one of these) goes to the regex.
bool may_end_in_marker(std::string_view text) {
  if (text.empty()) return false;
  const unsigned char last = static_cast<unsigned char>(text.back());
  if (last >= 0x80 || last < 0x20) return true;
  switch (last) {
    case 'y': case 'Y': case ')': case 'p': case 'P': case 'd': case 'D': case 'l': case 'L':
      return true;
    default:
      break;
  }
  if (!is_ascii_digit(static_cast<char>(last))) return false;
  // A digit can only end "_v" and a run of digits: look at what stands
  // before the run of ASCII digits.
  std::size_t i = text.size();
  while (i > 0 && is_ascii_digit(text[i - 1])) --i;
  if (i == 0) return false;
  const unsigned char before = static_cast<unsigned char>(text[i - 1]);
  return before >= 0x80 || before == 'v' || before == 'V';
}

// The text with one copy marker (and what stands before it) cut from its
// end, trimmed; the text unchanged when it has no marker.
std::string without_last_marker(const std::string& current) {
  if (!may_end_in_marker(current)) return current;
  const icu::UnicodeString u = to_unicode(current);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(copy_suffix_re().matcher(u, status));
  if (U_FAILURE(status) || !matcher->find()) return current;
  const int32_t start = matcher->start(status);
  if (U_FAILURE(status)) return current;
  return text::trim(to_bytes(u.tempSubString(0, start)));
}

// ---- SHA-256 ----

// Opened without ever blocking: a FIFO or device put where a file was
// would otherwise hang the worker (open) or never end (read).
UniqueFd open_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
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

std::atomic<bool> decoder_started{false};

std::string hex_text(const unsigned char* bytes, std::size_t length) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(2 * length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

bool has_image_suffix(std::string_view name) {
  const std::string suffix = text::lower(text::split_name(name).suffix);
  for (std::string_view ext : IMAGE_EXTENSIONS)
    if (suffix == ext) return true;
  return false;
}

// Only whether a decoder is installed: starting it (which maps the image
// library and its format modules) waits for the first file that can be an
// image.
bool phash_available() {
  static const bool available = image::decoder_installed();
  return available;
}

namespace {
bool image_library_started() {
  static const bool started = [] {
    const bool ok = image::start_decoder();
    decoder_started = ok;
    return ok;
  }();
  return started;
}
}  // namespace

void release_thread_image_state() {
  if (decoder_started) image::release_thread_state();
}

std::string compute_sha256(const std::filesystem::path& path) {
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

bool may_be_image(const std::filesystem::path& path) {
  return phash_available() && has_image_suffix(path.filename().native()) && image::format_of_file(path);
}

std::optional<std::string> compute_phash(const std::filesystem::path& path) {
  if (!phash_available() || !has_image_suffix(path.filename().native())) return std::nullopt;
  // Most files that only carry an image name are told from their first
  // bytes, before the image library is even started. Only regular files
  // get that far: a FIFO or device would block a decoder or feed it
  // without end.
  const std::optional<image::Format> format = image::format_of_file(path);
  if (!format || !image_library_started()) return std::nullopt;
  const std::optional<phash::Grid> reduced = image::reduce_image(path, *format);
  if (!reduced) return std::nullopt;
  return phash::hash_text(phash::hash_of_grid(*reduced));
}

int phash_distance(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b); }

std::uint64_t parse_phash(std::string_view hex) {
  std::uint64_t value = 0;
  const char* end = hex.data() + hex.size();
  const auto [ptr, ec] = std::from_chars(hex.data(), end, value, 16);
  if (hex.size() != 16 || ec != std::errc() || ptr != end)
    throw std::invalid_argument("not a perceptual hash: " + std::string(hex));
  return value;
}

int phash_distance(std::string_view a, std::string_view b) { return phash_distance(parse_phash(a), parse_phash(b)); }

std::string normalize_name(std::string_view stem) {
  std::string current = text::trim(text::lower(stem));
  for (;;) {
    std::string candidate = without_last_marker(current);
    if (candidate.empty() || candidate == current) return current;
    current = std::move(candidate);
  }
}

bool has_copy_marker(std::string_view stem) { return normalize_name(stem) != text::trim(text::lower(stem)); }
