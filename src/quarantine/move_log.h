// The move log's line format, written and read back.
//
// A line is "{src}\t->\t{dst}\n". Each path is written with its control
// characters escaped as for the console (\n, \t, \r, \x1b, \u0085) and
// each byte that is not valid UTF-8 as \xNN, so every move stays one line
// of valid UTF-8; on systems other than Windows a backslash is written as
// \\, so that the text reads back into exactly one name. A path without
// control characters, invalid bytes or backslashes is written as it is.
//
// Logs written before backslashes were escaped, and older ones that wrote
// names raw (tabs and line breaks inside them), are read too: a text may
// then have several readings, and the caller picks the one whose file is
// there.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace move_log {

// The logged form of one path text.
std::string escape_path(std::string_view path);

// The whole line for a move from `src` to `dst`, line end included.
std::string format_line(const std::filesystem::path& src, const std::filesystem::path& dst);

// The path that `escape_path` turned into `logged`; no value when `logged`
// holds something escape_path never writes (a lone backslash, an unknown
// escape).
std::optional<std::string> unescape_path(std::string_view logged);

// Every path `logged` may stand for, most likely first and without
// repeats: the reading of the current form, then those of the form before
// backslashes were escaped (each escape read as one, or its backslash kept
// as a plain character), most escapes first. `raw` marks a text cut from a
// line of the oldest, unescaped form: the text itself comes first then.
// Of the older readings only the most likely few are offered, and the one
// with every backslash plain, so a name with many escapes costs no more
// than a short one.
std::vector<std::string> readings(std::string_view logged, bool raw = false);

// The same readings handed to `take` one at a time, in that order, until it
// returns true (then so does the call): a caller that finds its reading
// early never makes the rest.
bool find_reading(std::string_view logged, bool raw, const std::function<bool(const std::string&)>& take);

// One move as the log holds it, the path texts still in their logged form.
struct Record {
  std::string src;
  std::string dst;
  bool raw = false;  // cut from a line of the unescaped form
  bool operator==(const Record&) const = default;
};

// The log's text cut into records, in log order. A line holding one
// tab-arrow-tab and no other tab, followed by the end of the text or by a
// line that begins with one of `record_prefixes` (the root as the log
// writes it), is one record. Anything else comes from the unescaped form,
// whose names may hold tabs and line breaks: such a record begins with one
// of `record_prefixes`, is cut at the first tab-arrow-tab followed by one
// of `quarantine_prefixes` (before any line end that begins another
// record), and its destination runs to the first line end followed by the
// end of the text or by one of `record_prefixes`. Other text is skipped and
// counted in `unreadable_lines` when given.
std::vector<Record> split_records(std::string_view log_text, const std::vector<std::string>& quarantine_prefixes,
                                  const std::vector<std::string>& record_prefixes, long* unreadable_lines = nullptr);

}  // namespace move_log
