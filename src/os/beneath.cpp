#include "os/beneath.h"

#include "os/os_error.h"

#include <cerrno>

namespace beneath {

std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part == "." || part == "..") throw os_error(EINVAL, std::string(rel));
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

bool is_unreachable_error(int err) { return err == ELOOP || err == ENOTDIR || err == EXDEV; }

bool leads_nowhere(int err) { return is_absent_error(err) || is_unreachable_error(err); }

}  // namespace beneath
