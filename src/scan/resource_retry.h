// Trying a system call again while the system runs short, shared by the
// walk's listing and the checks of its files.
#pragma once

#include "os/os_error.h"

#include <array>
#include <chrono>
#include <thread>

namespace scan_walk {

// Pauses before trying again a call that failed because the system ran
// short (descriptors, memory) or was interrupted: a full second in all.
inline constexpr std::array<std::chrono::milliseconds, 6> RETRY_PAUSES = {
    std::chrono::milliseconds(2),  std::chrono::milliseconds(8),   std::chrono::milliseconds(30),
    std::chrono::milliseconds(80), std::chrono::milliseconds(250), std::chrono::milliseconds(630)};

// Calls `attempt` (0 or an errno value) until it succeeds, fails for a
// reason of the file's own, or keeps failing for lack of resources.
template <class Attempt>
int retrying_resource_errors(Attempt attempt) {
  int err = attempt();
  for (std::chrono::milliseconds pause : RETRY_PAUSES) {
    if (err == 0 || !is_resource_error(err)) return err;
    std::this_thread::sleep_for(pause);
    err = attempt();
  }
  return err;
}

}  // namespace scan_walk
