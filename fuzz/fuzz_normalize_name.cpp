// Name normalization on any bytes: no crash, and the same input always
// gives the same result.
#include "fingerprint/hasher.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stem(reinterpret_cast<const char*>(data), size);
  const std::string once = normalize_name(stem);
  if (normalize_name(stem) != once) std::abort();
  return 0;
}
