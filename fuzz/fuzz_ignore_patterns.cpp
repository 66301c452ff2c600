// An ignore file of any content, its patterns matched against names and
// paths; and the wildcard matcher on any pattern and text. Input: the
// ignore file, then a NUL, then a relative path to test.
#include "scan/scanner.h"
#include "util/text.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view file = input.substr(0, nul);
  const std::string_view rel = nul == std::string_view::npos ? std::string_view("dir/name.txt") : input.substr(nul + 1);

  const std::vector<std::string> patterns = parse_ignore_text(file);
  (void)is_ignored(text::last_component(rel), rel, patterns);

  // A pattern always matches its own text when it holds no special character.
  const std::u32string pattern = text::decode(file);
  (void)wildcard_match(pattern, text::decode(rel));
  if (pattern.find_first_of(U"*?[") == std::u32string::npos && !wildcard_match(pattern, pattern)) std::abort();
  // And "*" matches everything.
  if (!wildcard_match(U"*", text::decode(rel))) std::abort();
  return 0;
}
