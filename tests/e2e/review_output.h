// Reading the review back from the program's output: which groups it
// showed, in which order, with which members.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct ShownGroup {
  int index = 0;  // "Group {index} of {total}"
  int total = 0;
  std::vector<std::string> paths;  // members in the order numbered
  // The members' paths sorted and joined by "|", as the state file keeps it.
  std::string key() const;
};

// The groups shown in `out` (terminal or pipe output), in order.
std::vector<ShownGroup> shown_groups(const std::string& out);

}  // namespace e2e
