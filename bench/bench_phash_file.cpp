// A small driver for measuring one process from outside (peak memory with
// /usr/bin/time -v, CPU time): prints the perceptual hash of each file
// named on the command line, "-" where there is none.
//   bench_phash_file [--jpeg-min-side N] FILE...
#include "fingerprint/hasher.h"
#include "fingerprint/phash.h"
#include "image/image_decoder.h"
#include "image/image_signature.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  image::DecodeOptions options;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--jpeg-min-side") == 0) {
    options.jpeg_shrink_min_side = std::stoi(argv[2]);
    first = 3;
  }
  if (!phash_available()) {
    std::fprintf(stderr, "no image support in this build\n");
    return 1;
  }
  for (int i = first; i < argc; ++i) {
    const auto format = image::format_of_file(argv[i]);
    const image::Reduction reduced = format ? image::reduce_image(argv[i], *format, options) : image::Reduction{};
    std::printf("%s  %s\n", reduced.reduced() ? phash::hash_text(phash::hash_of_grid(reduced.grid)).c_str() : "-",
                argv[i]);
  }
  return 0;
}
