#include "fingerprint/hasher.h"

#include "fingerprint/phash.h"
#include "fingerprint/sha256.h"
#include "image/image_decoder.h"
#include "image/image_signature.h"
#include "os/platform.h"
#include "util/text.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <memory>
#include <optional>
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
    case 'y':
    case 'Y':
    case ')':
    case 'p':
    case 'P':
    case 'd':
    case 'D':
    case 'l':
    case 'L':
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

bool is_printable_ascii(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

bool ends_with_folded(std::string_view text, std::string_view lower_word) {
  return text.size() >= lower_word.size() && text::lowers_to(text.substr(text.size() - lower_word.size()), lower_word);
}

// Where the pattern's match starts in printable ASCII text: the marker that
// ends it, with the run of blanks, underscores and hyphens before it; no
// value when the text ends in none. In such text the pattern's classes are
// plain bytes (its white space is the blank alone, its digits 0-9, its
// letters fold only to their other case), and each marker ends in its own
// character, so the one possible match is found from the end without the
// regex engine, which took most of the time of a name ending like a marker.
std::optional<std::size_t> marker_start_in_ascii(std::string_view text) {
  std::size_t at = text.size();
  const auto digits_before = [&](std::size_t end) {
    std::size_t i = end;
    while (i > 0 && is_ascii_digit(text[i - 1])) --i;
    return i;
  };
  constexpr std::string_view WORD_MARKERS[] = {"copy", "_backup", "_old", "_final"};
  const auto* const word = std::find_if(std::begin(WORD_MARKERS), std::end(WORD_MARKERS),
                                        [&](std::string_view marker) { return ends_with_folded(text, marker); });
  if (word != std::end(WORD_MARKERS)) {
    at -= word->size();
  } else if (!text.empty() && text.back() == ')') {  // "(" digits ")"
    const std::size_t first_digit = digits_before(text.size() - 1);
    if (first_digit == text.size() - 1 || first_digit == 0 || text[first_digit - 1] != '(') return std::nullopt;
    at = first_digit - 1;
  } else if (!text.empty() && is_ascii_digit(text.back())) {  // "_v" digits
    const std::size_t first_digit = digits_before(text.size());
    if (first_digit < 2 || (text[first_digit - 1] != 'v' && text[first_digit - 1] != 'V') ||
        text[first_digit - 2] != '_')
      return std::nullopt;
    at = first_digit - 2;
  } else {
    return std::nullopt;
  }
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '_' || text[at - 1] == '-')) --at;
  return at;
}

// The text with one copy marker (and what stands before it) cut from its
// end, trimmed; the text unchanged when it has no marker.
std::string without_last_marker(const std::string& current) {
  if (!may_end_in_marker(current)) return current;
  if (is_printable_ascii(current)) {
    const std::optional<std::size_t> start = marker_start_in_ascii(current);
    return start ? text::trim(std::string_view(current).substr(0, *start)) : current;
  }
  const icu::UnicodeString u = to_unicode(current);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(copy_suffix_re().matcher(u, status));
  if (U_FAILURE(status) || !matcher->find()) return current;
  const int32_t start = matcher->start(status);
  if (U_FAILURE(status)) return current;
  return text::trim(to_bytes(u.tempSubString(0, start)));
}

std::atomic<bool> decoder_started{false};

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

std::string compute_sha256(const std::filesystem::path& path) { return sha256::file_digest(path); }

bool may_be_image(const std::filesystem::path& path) {
  return phash_available() && has_image_suffix(platform::path_text(path.filename())) && image::format_of_file(path);
}

namespace {
image::Reduction reduced_image(const std::filesystem::path& path) {
  if (!phash_available() || !has_image_suffix(platform::path_text(path.filename()))) return {};
  // Most files that only carry an image name are told from their first
  // bytes, before the image library is even started. Only regular files
  // get that far: a FIFO or device would block a decoder or feed it
  // without end.
  const std::optional<image::Format> format = image::format_of_file(path);
  if (!format || !image_library_started()) return {};
  return image::reduce_image(path, *format);
}

// `make` of the reduced grid, or why there is none.
template <class T, class Make>
ImageOutcome<T> outcome_of(const image::Reduction& reduced, Make make) {
  if (reduced.outcome == image::Reduction::Outcome::over_bound) return ImageOutcome<T>::refused_over_bound();
  if (!reduced.reduced()) return {};
  return {make(reduced.grid)};
}
}  // namespace

PhashResult phash_of(const std::filesystem::path& path) {
  return outcome_of<std::string>(reduced_image(path),
                                 [](const phash::Grid& grid) { return phash::hash_text(phash::hash_of_grid(grid)); });
}

std::optional<std::string> compute_phash(const std::filesystem::path& path) { return phash_of(path).value; }

VisualResult visual_print_of(const std::filesystem::path& path) {
  return outcome_of<phash::VisualPrint>(reduced_image(path), phash::visual_print);
}

std::optional<phash::VisualPrint> compute_visual_print(const std::filesystem::path& path) {
  return visual_print_of(path).value;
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
