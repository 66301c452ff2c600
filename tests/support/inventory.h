// What a root holds, for the tests that check that nothing was lost: a
// walk by descriptors that never follows a link.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace testsupport {

// What a root holds, wherever it lies: the contents of its files, the
// targets of its links and how many pipes and sockets. The program's own
// files are left out. `shown_paths` holds every entry's absolute path in
// the escaped form the move log and the console use.
struct Inventory {
  std::multiset<std::string> contents;
  std::multiset<std::string> link_targets;
  int fifos = 0;
  int sockets = 0;
  std::set<std::string> shown_paths;
  bool same_files(const Inventory& o) const {
    return contents == o.contents && link_targets == o.link_targets && fifos == o.fifos && sockets == o.sockets;
  }
};

// What one inventory holds that the other lacks, for failure messages.
std::string difference(const Inventory& before, const Inventory& after);

// Walks by descriptors, so paths longer than the system's limit are no trouble.
Inventory take_inventory(const std::filesystem::path& root);

// The whole content of the entry `name` of the open folder `dirfd`, not
// followed if it is a link; a failure of the test when it cannot be read.
std::string read_entry_at(int dirfd, const std::string& name);

}  // namespace testsupport
