/*
 * Makes one temporary folder on first use and writes each input there as a whole file, aborting
 * when either cannot be done.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fs = std::filesystem;

namespace fuzz {

const fs::path& scratch_root() {
  static const fs::path root = [] {
    const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/tovrin-fuzz-XXXXXX";
    // mkdtemp fills in the X's in place, so afterwards the string holds the folder's real name.
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::canonical(tmpl);
  }();
  return root;
}

void put_file(std::string_view name, const std::uint8_t* data, std::size_t size) {
  const fs::path p = scratch_root() / name;
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace fuzz
