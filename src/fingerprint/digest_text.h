// A record's content digest: no value (not computed yet), the empty text
// (computing failed), or the digest's text. The 64 lower-case hex digits of
// a SHA-256 are kept as their 32 bytes inside the record, so that a million
// records need no million small allocations; any other text (never a
// digest this program makes) is kept as it is.
#pragma once

#include "fingerprint/sha256.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class DigestText {
 public:
  DigestText() = default;
  explicit DigestText(const std::optional<std::string>& text);
  explicit DigestText(const sha256::Digest& digest);
  DigestText(const DigestText& other);
  DigestText& operator=(const DigestText& other);
  DigestText(DigestText&& other) noexcept;
  DigestText& operator=(DigestText&& other) noexcept;
  ~DigestText();

  DigestText& operator=(std::string_view text);
  DigestText& operator=(const std::string& text) { return *this = std::string_view(text); }
  DigestText& operator=(const char* text) { return *this = std::string_view(text); }
  DigestText& operator=(const std::optional<std::string>& text);
  DigestText& operator=(std::nullopt_t);

  bool has_value() const { return kind_ != Kind::none; }
  explicit operator bool() const { return has_value(); }
  // True for the empty text (and for no value).
  bool empty() const { return kind_ == Kind::none || (kind_ == Kind::text && length_ == 0); }
  // The text; the empty text when there is no value.
  std::string value() const;
  std::string operator*() const { return value(); }
  void reset();

  // Appends bytes that tell this text from every other (not its text).
  void append_key(std::string& key) const;

  friend bool operator==(const DigestText& a, const DigestText& b);
  friend bool operator==(const DigestText& a, std::string_view b) { return a.has_value() && a.equals(b); }
  friend bool operator==(const DigestText& a, const char* b) { return a == std::string_view(b); }
  friend bool operator==(const DigestText& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const DigestText& a, const std::optional<std::string>& b) {
    return b ? a == std::string_view(*b) : !a.has_value();
  }

 private:
  static constexpr std::size_t BYTES = sha256::DIGEST_BYTES;
  // `digest`: the 32 bytes of 64 hex digits; `text`: up to 32 bytes as
  // they are; `long_text`: anything longer, on the heap.
  enum class Kind : unsigned char { none, digest, text, long_text };

  bool equals(std::string_view text) const;
  void assign(std::string_view text);
  void copy_from(const DigestText& other);
  void take_from(DigestText& other) noexcept;
  std::string_view inline_text() const { return {reinterpret_cast<const char*>(store_.bytes.data()), length_}; }

  union Store {
    sha256::Digest bytes;
    std::string* long_text;
  };

  Store store_{};
  Kind kind_ = Kind::none;
  unsigned char length_ = 0;  // of an inline text
};
