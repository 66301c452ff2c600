// The manual page and the shell completions name the options that the
// program's --help lists: an option added to one and not the others fails
// here.
#include "e2e/e2e_runner.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace e2e;

namespace {

fs::path source_file(const char* rel) { return fs::path(TOVRIN_SOURCE_DIR) / rel; }

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every "-x" and "--name" in `text`, in order.
std::vector<std::string> option_names(const std::string& text) {
  static const std::regex OPTION(R"((^|[^A-Za-z0-9-])(--?[a-z][a-z-]*))");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), OPTION); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[2].str());
  return names;
}

std::set<std::string> long_ones(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& n : names)
    if (n.rfind("--", 0) == 0) out.insert(n);
  return out;
}

// The options of --help in their order: the names at the start of the
// option lines, before the text column.
std::vector<std::string> help_options() {
  RunOptions o;
  o.args = {"--help"};
  const RunResult r = run(o);
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> names;
  for (const std::string& line : lines_of(r.out)) {
    if (line.rfind("  -", 0) != 0) continue;
    for (const std::string& n : option_names(line.substr(0, line.find("  ", 2)))) names.push_back(n);
  }
  return names;
}

// The options of the manual page's OPTIONS section in their order: the
// names in the tag line of each entry (the line after ".TP").
std::vector<std::string> man_options() {
  const std::vector<std::string> lines = lines_of(testsupport::read_file(source_file("man/tovrin.1")));
  std::vector<std::string> names;
  bool in_options = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(".SH", 0) == 0) in_options = lines[i] == ".SH OPTIONS";
    if (!in_options || lines[i] != ".TP" || i + 1 == lines.size()) continue;
    std::string tag = lines[i + 1];
    for (std::size_t at; (at = tag.find("\\-")) != std::string::npos;) tag.replace(at, 2, "-");
    for (const std::string& n : option_names(tag)) names.push_back(n);
  }
  return names;
}

// fish names its options as "-s h" and "-l name".
std::vector<std::string> fish_options() {
  static const std::regex FLAG(R"(\s-([sl])\s+([a-z][a-z-]*))");
  const std::string text = testsupport::read_file(source_file("completions/tovrin.fish"));
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), FLAG); it != std::sregex_iterator(); ++it)
    names.push_back(((*it)[1] == "s" ? "-" : "--") + (*it)[2].str());
  return names;
}

TEST(E2eDocs, TheManualPageDescribesTheOptionsOfTheHelpInItsOrder) {
  const std::vector<std::string> help = help_options();
  ASSERT_THAT(help, testing::Contains("--min-size"));  // the help was read at all
  EXPECT_EQ(man_options(), help);
}

TEST(E2eDocs, EachShellCompletionOffersTheOptionsOfTheHelp) {
  const std::vector<std::string> help = help_options();
  const std::set<std::string> wanted = long_ones(help);
  ASSERT_THAT(wanted, testing::Contains("--restore"));
  struct Shell {
    const char* file;
    std::vector<std::string> names;
  };
  const Shell shells[] = {
      {"completions/tovrin.bash", option_names(testsupport::read_file(source_file("completions/tovrin.bash")))},
      {"completions/_tovrin", option_names(testsupport::read_file(source_file("completions/_tovrin")))},
      {"completions/tovrin.fish", fish_options()},
  };
  for (const Shell& s : shells) {
    EXPECT_EQ(long_ones(s.names), wanted) << s.file;
    EXPECT_THAT(s.names, testing::Contains("-h")) << s.file;
  }
}

}  // namespace
