// The review state reading any file found in the root: it must never
// crash, and a decision made after loading must survive a save and reload.
#include "fuzz_support.h"
#include "review/state.h"
#include "scan/scanner.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = fuzz::scratch_root();
  fuzz::put_file(STATE_FILENAME, data, size);
  HarvelState state = HarvelState::load(root);
  (void)state.is_not_a_dup("a.txt|b.txt");
  (void)state.is_deferred("a.txt|b.txt");
  state.mark_deferred("x.txt|y.txt");
  state.mark_not_a_dup("p.txt|q.txt");
  state.save();
  HarvelState again = HarvelState::load(root);
  if (!again.is_deferred("x.txt|y.txt") || !again.is_not_a_dup("p.txt|q.txt")) std::abort();
  return 0;
}
