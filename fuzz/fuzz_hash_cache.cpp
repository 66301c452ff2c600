// The hash cache reading any file found in the root: it must never crash,
// and what it read must survive a save and a second load unchanged.
#include "fingerprint/hash_cache.h"
#include "fuzz_support.h"
#include "scan/scanner.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = fuzz::scratch_root();
  fuzz::put_file(HASH_CACHE_FILENAME, data, size);
  std::string first;
  {
    HashCache cache(root);
    (void)cache.get("a.jpg", 3, 1700000000.0);
    cache.put("fuzz/new.bin", 7, 1.5, std::string(64, 'a'));
    cache.save();
    first = slurp(root / HASH_CACHE_FILENAME);
  }
  // What we wrote is read back as the same cache: a full rewrite after a
  // load gives the same bytes.
  HashCache again(root);
  if (again.get("fuzz/new.bin", 7, 1.5) != std::string(64, 'a')) std::abort();
  again.put("fuzz/new.bin", 7, 1.5, std::string(64, 'a'));
  again.save();
  if (slurp(root / HASH_CACHE_FILENAME) != first) std::abort();
  return 0;
}
