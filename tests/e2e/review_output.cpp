/*
 * Parses shown review text line by line: a header opens a group, and the member lines after it
 * fill that group.
 */
#include "e2e/review_output.h"

#include "e2e/e2e_runner.h"

#include <algorithm>
#include <regex>
#include <sstream>

namespace e2e {

// Sorts a copy, so `paths` keeps its numbered order.
std::string ShownGroup::key() const {
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  std::string k;
  for (const std::string& p : sorted) k += (k.empty() ? "" : "|") + p;
  return k;
}

std::vector<ShownGroup> shown_groups(const std::string& out) {
  static const std::regex header(R"(Group (\d+) of (\d+)\s*$)");
  // "  [2] a/b.txt   (3 KB)" yields a/b.txt; member lines before the first header are ignored.
  static const std::regex member(R"(^  \[(\d+)\] (.*)   \([^()]*\)\s*$)");
  std::vector<ShownGroup> groups;
  std::istringstream lines(plain_text(out));
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, header))
      groups.push_back({std::stoi(m[1]), std::stoi(m[2]), {}});
    else if (!groups.empty() && std::regex_match(line, m, member))
      groups.back().paths.push_back(m[2]);
  }
  return groups;
}

}  // namespace e2e
