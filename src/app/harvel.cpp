#include "app/harvel.h"

#include "app/report.h"
#include "app/session.h"
#include "console/console.h"
#include "os/file_io.h"
#include "os/platform.h"
#include "quarantine/mover.h"
#include "quarantine/restore.h"
#include "util/byte_size.h"
#include "util/text.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <iostream>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PROGRAM_NAME = "tovrin";
constexpr std::string_view DESCRIPTION = "Find and manage duplicate files in a folder tree.";
constexpr std::uint64_t MAX_VERSION_FILE_BYTES = 4096;

// What the help says after the options: the units of SIZE, the answers
// at the group prompt and two examples.
constexpr std::string_view HELP_FOOTER =
    "SIZE is a number of bytes, or a number with K, M or G (powers of 1024, also\n"
    "written KiB, MiB, GiB) or KB, MB or GB (powers of 1000): 100K, 10MB, 1.5GiB.\n"
    "\n"
    "At each group, answer:\n"
    "  1, 2, ...  keep that file; the others move into .vessik_dups_tbd/\n"
    "  S          keep the suggested file\n"
    "  A          keep the suggested file of every group of exact copies left\n"
    "  N          not duplicates: the group is never shown again\n"
    "  L          ask me later: shown again after the next run's new groups\n"
    "  Q          quit; every answer given is saved\n"
    "  ?          list these answers\n"
    "\n"
    "Folders scanned on their own before (earlier scan roots) are left out;\n"
    "--include-earlier-roots scans them too, without their bookkeeping files.\n"
    "\n"
    "Examples:\n"
    "  tovrin --min-size 100K ~/Pictures   review the duplicates of 100 KiB or more\n"
    "  tovrin --restore ~/Pictures         put every moved file back";

// Each option on one line: its name and argument, then its text in a
// column just wide enough for the longest name. The notes CLI11 would add
// ("Needs:", "Excludes:") are part of the options' own texts.
class OneLineFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    const bool has_argument = opt->nonpositional() && opt->get_type_size() != 0 && !opt->get_type_name().empty();
    return has_argument ? " " + opt->get_type_name() : "";
  }

  void fit_columns(const CLI::App& app) {
    std::size_t widest = 0;
    for (const CLI::Option* opt : app.get_options()) {
      const std::size_t width = make_option_name(opt, opt->get_positional()).size() + make_option_opts(opt).size();
      widest = std::max(widest, width);
    }
    column_width(widest + 4);  // two blanks before the name, two after the widest
  }
};

// The parser, declared in the order its help lists the options.
class ArgParser {
 public:
  explicit ArgParser(const std::string& version) : app_(std::string(DESCRIPTION), std::string(PROGRAM_NAME)) {
    app_.set_version_flag("--version", fmt::format("{} {}", PROGRAM_NAME, version));
    folder_ = app_.add_option("FOLDER", folder_text_, "Root folder to scan for duplicates. Asked for if omitted.");
    app_.add_flag("--no-phash", args_.no_phash, "Skip perceptual hash comparison for images (faster).")
        ->disable_flag_override();
    app_.add_option_function<std::string>(
            "--min-size", [this](const std::string& v) { set_min_size(v); },
            "Skip files smaller than SIZE: 100K, 1.5MiB (default: 0).")
        ->type_name("SIZE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app_.add_flag("--rescan", args_.rescan, "Ignore the hash cache and re-hash all files from scratch.")
        ->disable_flag_override();
    app_.add_flag("--no-preview", args_.no_preview, "Show no thumbnails, picture sizes or suggested keeper.")
        ->disable_flag_override();
    app_.add_option("--prefer", args_.prefer, "Suggest the copy below PATH; repeat, most preferred first.")
        ->type_name("PATH")
        ->allow_extra_args(false);
    app_.add_flag("--largest-first", args_.largest_first, "Review first the groups whose keep frees the most bytes.")
        ->disable_flag_override();
    // Too long a name for the options' column: the footer tells of it.
    app_.add_flag("--include-earlier-roots", args_.include_earlier_roots,
                  "Scan folders that were scanned on their own before.")
        ->disable_flag_override()
        ->group("");
    add_commands();
    app_.footer(std::string(HELP_FOOTER));
    auto formatter = std::make_shared<OneLineFormatter>();
    formatter->fit_columns(app_);
    app_.formatter(formatter);
  }

  ParsedArgs parse(const std::vector<std::string>& argv) {
    // The parser takes its arguments last first.
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    try {
      app_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      std::cout << app_.help() << std::flush;
      throw ExitRequest{0};
    } catch (const CLI::CallForVersion& e) {
      std::cout << e.what() << '\n' << std::flush;
      throw ExitRequest{0};
    } catch (const CLI::ParseError& e) {
      std::cerr << CLI::Formatter().make_usage(&app_, app_.get_name()) << PROGRAM_NAME << ": error: " << e.what()
                << '\n'
                << std::flush;
      throw ExitRequest{EXIT_USAGE};
    }
    if (folder_->count() > 0) args_.root = folder_text_;
    if (only_->count() > 0) args_.only = only_text_;
    return args_;
  }

 private:
  // Undo and the read-only reports, after the options of the review.
  void add_commands() {
    CLI::Option* restore =
        app_.add_flag("--restore", args_.restore, "Move quarantined files back (not with --list or --json).")
            ->disable_flag_override();
    only_ = app_.add_option("--only", only_text_, "With --restore: only files whose old path matches PATTERN.")
                ->type_name("PATTERN")
                ->needs(restore);
    CLI::Option* list =
        app_.add_flag("--list", args_.list, "List the review's groups, changing nothing.")->disable_flag_override();
    CLI::Option* json =
        app_.add_flag("--json", args_.json, "The same list as JSON (not with --list).")->disable_flag_override();
    restore->excludes(list)->excludes(json);
    list->excludes(json);
  }

  void set_min_size(const std::string& v) {
    const byte_size::Parsed size = byte_size::parse(v);
    if (!size.bytes) throw CLI::ValidationError("--min-size", size.error);
    args_.min_size = *size.bytes;
  }

  CLI::App app_;
  CLI::Option* folder_ = nullptr;
  std::string folder_text_;
  CLI::Option* only_ = nullptr;
  std::string only_text_;
  ParsedArgs args_;
};

bool is_quote(char c) { return c == '"' || c == '\''; }

// "~" and "~/..." name the user's home folder; anything else stays as typed.
fs::path expand_home(const std::string& text) {
  const auto& home = platform::home_dir();
  if (!home || text.empty() || text[0] != '~') return platform::path_from_text(text);
  if (text.size() == 1) return *home;
  if (!platform::is_separator(text[1])) return platform::path_from_text(text);
  return *home / platform::path_from_text(text.substr(2));
}

// "/a/b/" and "/a/b" name the same folder; keep the form without the slash
// so that messages and the last component are the same for both.
fs::path without_trailing_separator(const fs::path& p) {
  return platform::path_from_text(platform::trimmed_path_text(p));
}

// The top of the file system and the folders the system itself lives in:
// their files are not the user's to sort out. Below /var and /opt live
// folders of users and programs (/var/tmp, /opt/photos), which stay open.
bool is_system_folder(const fs::path& normal) {
  static constexpr std::array<std::string_view, 13> WHOLE_TREES = {
      "usr", "etc", "boot", "dev", "proc", "sys", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "libexec"};
  static constexpr std::array<std::string_view, 2> FOLDERS_ONLY = {"var", "opt"};
  std::vector<std::string> parts;
  // Below the drive on Windows; below "/" elsewhere.
  for (const fs::path& part : normal.relative_path())
    if (!part.empty()) parts.push_back(platform::path_text(part));
  if (parts.empty()) return true;  // the top itself (every drive's root on Windows)
  if (platform::in_system_owned_folder(normal)) return true;
  const std::string_view top = parts.front();
  for (std::string_view t : WHOLE_TREES)
    if (top == t) return true;
  if (parts.size() == 1)
    for (std::string_view f : FOLDERS_ONLY)
      if (top == f) return true;
  return false;
}

}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& argv) {
  ArgParser parser(get_version());
  return parser.parse(argv);
}

std::string get_version() {
  // Only a plain, short file is read: a folder or a pipe named VERSION is
  // no version text, and reading a pipe could hang the start.
  const file_io::FileText read = file_io::read_regular_file(platform::data_dir() / VERSION_FILENAME,
                                                            MAX_VERSION_FILE_BYTES, file_io::Links::follow);
  return read.content ? text::trim(*read.content) : "unknown";
}

std::string strip_folder_input(std::string_view raw) {
  std::string s = text::trim(raw);
  if (s.size() >= 2 && s.front() == s.back() && is_quote(s.front()))
    s = text::trim(std::string_view(s).substr(1, s.size() - 2));
  return s;
}

std::optional<std::string> root_error(const fs::path& root) {
  const fs::path abs = root.is_absolute() ? root : fs::absolute(root);
  std::error_code ec;
  const fs::file_status st = fs::status(abs, ec);
  // Anything that keeps us from seeing the folder (a missing component, a
  // link loop, a parent we may not search) counts as not being there.
  if (ec || !fs::exists(st)) return fmt::format("Path does not exist: {}", platform::path_text(abs));
  if (!fs::is_directory(st)) return fmt::format("Path is not a directory: {}", platform::path_text(abs));
  // Inside a quarantine folder too, the quarantined files would be taken
  // for the user's and moved one level deeper, out of reach of the log.
  for (const fs::path& part : without_trailing_separator(abs))
    for (std::string_view q : ALL_DUPS_DIRNAMES)
      if (platform::path_text(part) == q)
        return fmt::format("Cannot scan a quarantine folder (\"{}\") directly. Please scan its parent instead.",
                           platform::path_text(part));
  // The same folder reached by another name (a bind mount) is known by what it is.
  for (fs::path p = without_trailing_separator(abs);; p = p.parent_path()) {
    if (const std::optional<std::string> name = quarantine_folder_by_identity(p))
      return fmt::format("Cannot scan a quarantine folder (\"{}\") directly. Please scan its parent instead.", *name);
    if (p == p.parent_path()) break;
  }
  if (is_system_folder(abs.lexically_normal()))
    return fmt::format("Cannot scan a system folder: {}", platform::path_text(abs));
  return std::nullopt;
}

fs::path resolve_folder_text(const std::string& text) {
  if (text.empty()) return fs::current_path();
  const fs::path abs = fs::absolute(expand_home(text));
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  // A part of the path we may not look into cannot be resolved; the root
  // test then explains what is wrong with the plain absolute form.
  if (ec) resolved = abs.lexically_normal();
  return without_trailing_separator(resolved);
}

fs::path obtain_root(const std::optional<std::string>& raw, const FolderPrompt& ask) {
  const bool prompted = !raw.has_value();
  std::optional<std::string> folder_text = raw;
  while (true) {
    while (!folder_text) {
      LineAnswer answer = ask();
      if (answer.kind != LineAnswer::Kind::line) {
        console().newline();
        show_error("No folder given.");
        throw ExitRequest{EXIT_NO_FOLDER};
      }
      if (!text::trim(answer.text).empty()) folder_text = std::move(answer.text);
    }
    fs::path root = resolve_folder_text(strip_folder_input(*folder_text));
    const std::optional<std::string> error = root_error(root);
    if (!error) return root;
    show_error(*error);
    if (!prompted) throw ExitRequest{EXIT_NO_FOLDER};
    folder_text.reset();
  }
}

std::vector<std::string> resolve_preferred_folders(const std::vector<std::string>& texts, const fs::path& root) {
  std::vector<std::string> folders;
  for (const std::string& t : texts) {
    const fs::path given = expand_home(t);
    const fs::path abs = given.is_absolute() ? given : root / given;
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(abs, ec);
    const bool is_folder = !ec && fs::is_directory(resolved, ec);
    const fs::path rel = is_folder ? resolved.lexically_relative(root) : fs::path();
    const bool below = !rel.empty() && rel != "." && *rel.begin() != "..";
    if (!is_folder || !below) {
      std::cerr << PROGRAM_NAME << ": error: --prefer " << t << ": not a folder below " << platform::path_text(root)
                << '\n'
                << std::flush;
      throw ExitRequest{EXIT_USAGE};
    }
    std::string folder;
    for (const fs::path& part : rel) folder += platform::path_text(part) + "/";
    folders.push_back(std::move(folder));
  }
  return folders;
}

int harvel_main(int argc, char** argv) {
  platform::give_back_large_blocks();
  try {
    std::vector<std::string> arguments;  // without argv[0], the program's name
    std::vector<std::string> all = platform::arguments(argc, argv);
    if (!all.empty()) arguments.assign(all.begin() + 1, all.end());
    ParsedArgs args = parse_args(arguments);
    // The JSON document is all that standard output carries.
    if (!args.json) show_banner(get_version());
    // The reports never ask: without a folder they look at the current one.
    const bool reporting = args.list || args.json;
    const fs::path root = obtain_root(reporting ? std::optional<std::string>(args.root.value_or("")) : args.root);
    args.preferred_folders = resolve_preferred_folders(args.prefer, root);
    // The reports change nothing, so they may look while a review runs.
    if (args.list) return run_list(args, root);
    if (args.json) return run_json(args, root);
    // One run per root: two would each move what the other keeps.
    const file_io::FolderLock lock(root);
    if (lock.status() == file_io::FolderLock::Status::busy) {
      show_error(fmt::format("Another tovrin run is working on {}.", platform::path_text(root)));
      return EXIT_ROOT_BUSY;
    }
    if (args.restore) return run_restore(root, args.only);
    return run_session(args, root);
  } catch (const ExitRequest& request) {
    return request.status;
  } catch (const std::exception& e) {
    show_error(e.what());
    return 1;
  }
}
