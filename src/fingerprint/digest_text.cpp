/*
 * Stores a digest's text in one of four kinds, with the kind deciding which member of the union is
 * live. New text goes through assign, which picks the kind from the text alone, so equal texts
 * have equal kinds and comparing can start there. The long kind owns a heap string, which reset
 * frees. The assign, copy and take helpers overwrite the storage without freeing it, so they may
 * run only on a new object or after reset.
 */
#include "fingerprint/digest_text.h"

#include <cstring>

DigestText::DigestText(const std::optional<std::string>& text) {
  if (text) assign(*text);
}

DigestText::DigestText(const sha256::Digest& digest) : kind_(Kind::digest) { store_.bytes = digest; }

DigestText::DigestText(const DigestText& other) { copy_from(other); }

DigestText& DigestText::operator=(const DigestText& other) {
  // Without this check, reset would destroy the very value about to be copied.
  if (this != &other) {
    reset();
    copy_from(other);
  }
  return *this;
}

DigestText::DigestText(DigestText&& other) noexcept { take_from(other); }

DigestText& DigestText::operator=(DigestText&& other) noexcept {
  if (this != &other) {
    reset();
    take_from(other);
  }
  return *this;
}

DigestText::~DigestText() { reset(); }

DigestText& DigestText::operator=(std::string_view text) {
  reset();
  assign(text);
  return *this;
}

DigestText& DigestText::operator=(const std::optional<std::string>& text) {
  reset();
  if (text) assign(*text);
  return *this;
}

DigestText& DigestText::operator=(std::nullopt_t) {
  reset();
  return *this;
}

void DigestText::reset() {
  // Must come before the bytes are cleared, since they share the union's memory with the pointer
  // and clearing them would lose the string.
  if (kind_ == Kind::long_text) delete store_.long_text;
  store_.bytes = {};
  kind_ = Kind::none;
  length_ = 0;
}

// No value and the empty text both come back as an empty string; has_value tells them apart.
std::string DigestText::value() const {
  switch (kind_) {
    case Kind::none:
      return {};
    case Kind::digest:
      return sha256::hex_text(store_.bytes.data(), BYTES);
    case Kind::text:
      return std::string(inline_text());
    case Kind::long_text:
      return *store_.long_text;
  }
  return {};
}

void DigestText::append_key(std::string& key) const {
  // The kind goes first because contents can coincide: a 32-byte text may match a digest's raw
  // bytes, and the empty text adds nothing, just like no value.
  key += static_cast<char>(kind_);
  switch (kind_) {
    case Kind::none:
      return;
    case Kind::digest:
      key.append(reinterpret_cast<const char*>(store_.bytes.data()), BYTES);
      return;
    case Kind::text:
      key += inline_text();
      return;
    case Kind::long_text:
      key += *store_.long_text;
      return;
  }
}

bool operator==(const DigestText& a, const DigestText& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case DigestText::Kind::none:
      return true;
    case DigestText::Kind::digest:
      return a.store_.bytes == b.store_.bytes;
    case DigestText::Kind::text:
      return a.inline_text() == b.inline_text();
    case DigestText::Kind::long_text:
      return *a.store_.long_text == *b.store_.long_text;
  }
  return false;
}

bool DigestText::equals(std::string_view text) const {
  switch (kind_) {
    case Kind::none:
      return false;
    case Kind::digest: {
      sha256::Digest bytes{};
      // Parses the given text to bytes rather than building hex from the stored ones, which spares
      // an allocation; text that is no digest compares unequal.
      return sha256::digest_from_hex(text, bytes) && bytes == store_.bytes;
    }
    case Kind::text:
      return inline_text() == text;
    case Kind::long_text:
      return *store_.long_text == text;
  }
  return false;
}

// 64 hex digits become 32 bytes, "abc12" stays inline with length 5, and a 40-character text goes
// to the heap. The empty text is an inline text of length 0, not a missing value.
void DigestText::assign(std::string_view text) {
  if (sha256::digest_from_hex(text, store_.bytes)) {
    kind_ = Kind::digest;
  } else if (text.size() <= BYTES) {
    // Clears whatever the failed parse may have left, so bytes past the text are zero.
    store_.bytes = {};
    std::memcpy(store_.bytes.data(), text.data(), text.size());
    length_ = static_cast<unsigned char>(text.size());
    kind_ = Kind::text;
  } else {
    store_.long_text = new std::string(text);
    kind_ = Kind::long_text;
  }
}

void DigestText::copy_from(const DigestText& other) {
  kind_ = other.kind_;
  length_ = other.length_;
  if (other.kind_ == Kind::long_text)
    store_.long_text = new std::string(*other.store_.long_text);
  else
    store_.bytes = other.store_.bytes;
}

void DigestText::take_from(DigestText& other) noexcept {
  kind_ = other.kind_;
  length_ = other.length_;
  // Copies the union whole, so a heap string changes hands by its pointer; `other` must then drop
  // to none, or both destructors would delete it.
  store_ = other.store_;
  other.kind_ = Kind::none;
  other.length_ = 0;
  other.store_.bytes = {};
}
