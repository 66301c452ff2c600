// The program's side of the image plugin: found beside the executable (a
// build tree) or in the installed plugin folder, loaded on first use.
#include "image/image_decoder.h"
#include "image/image_plugin.h"
#include "os/platform.h"

#include "os/unique_fd.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace image {

namespace {

// Where the plugin may be, most specific first.
std::vector<fs::path> plugin_candidates() {
  const fs::path exe_dir = platform::executable_dir();
  return {exe_dir / PLUGIN_FILE, exe_dir.parent_path() / TOVRIN_PLUGIN_DIR / PLUGIN_FILE};
}

const std::optional<fs::path>& plugin_path() {
  static const std::optional<fs::path> found = []() -> std::optional<fs::path> {
    for (const fs::path& candidate : plugin_candidates()) {
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
  }();
  return found;
}

// Loaded once, never unloaded: the library's threads and type system live
// as long as the process.
const TovrinImagePlugin* plugin() {
  static const TovrinImagePlugin* const table = []() -> const TovrinImagePlugin* {
    if (!plugin_path()) return nullptr;
    void* handle = ::dlopen(plugin_path()->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    using Entry = const TovrinImagePlugin* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, PLUGIN_ENTRY));
    const TovrinImagePlugin* t = entry != nullptr ? entry() : nullptr;
    if (t == nullptr || t->abi_version != PLUGIN_ABI_VERSION) return nullptr;
    return t;
  }();
  return table;
}

// The picture at `path` as a name the image library may open as often as it
// likes: the file itself, pinned by a descriptor that was never opened for
// reading (O_PATH), checked to be regular, and named through /proc. The
// library opens by name, and a pipe put in the picture's place after its
// signature was read would hold that open until a writer came (at exit,
// the thread reading it was waited for forever); a link would take it
// elsewhere. No value for anything but a regular file.
class PinnedPicture {
 public:
  explicit PinnedPicture(const fs::path& path) : fd_(::open(path.c_str(), O_PATH | O_CLOEXEC)) {
    struct stat st {};
    if (!fd_.ok() || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) fd_.reset();
  }
  bool ok() const { return fd_.ok(); }
  std::string name() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

 private:
  UniqueFd fd_;
};

}  // namespace

bool decoder_installed() { return plugin_path().has_value(); }

// The library may be started only once a process (its logging setup
// aborts the second time), whoever asks first.
bool start_decoder() {
  static const bool started = [] {
    const TovrinImagePlugin* p = plugin();
    return p != nullptr && p->start() == 1;
  }();
  return started;
}

Reduction reduce_image(const fs::path& path, Format format, const DecodeOptions& options) {
  const TovrinImagePlugin* p = plugin();
  Reduction reduction;
  const PinnedPicture picture(path);
  if (p == nullptr || !picture.ok()) return reduction;
  switch (p->reduce(picture.name().c_str(), static_cast<int>(format), options.jpeg_shrink_min_side,
                    reduction.grid.data())) {
    case 1:
      reduction.outcome = Reduction::Outcome::reduced;
      break;
    case 2:
      reduction.outcome = Reduction::Outcome::over_bound;
      break;
    default:
      break;
  }
  return reduction;
}

std::optional<Thumbnail> thumbnail(const fs::path& path, Format format, PixelSize box,
                                   std::chrono::milliseconds time_limit) {
  const TovrinImagePlugin* p = plugin();
  if (p == nullptr || box.width < 1 || box.height < 1) return std::nullopt;
  const PinnedPicture picture(path);
  if (!picture.ok()) return std::nullopt;
  Thumbnail result;
  result.rgb.resize(static_cast<std::size_t>(box.count()) * 3);
  TovrinThumbnail request{box.width, box.height, static_cast<int>(time_limit.count()), result.rgb.data(), 0, 0, 0, 0};
  const int got = p->thumbnail(picture.name().c_str(), static_cast<int>(format), &request);
  if (got == 0) return std::nullopt;
  result.full = {request.full_width, request.full_height};
  if (got == 2) {
    result.size = {request.width, request.height};
    result.rgb.resize(static_cast<std::size_t>(result.size.count()) * 3);
  } else {
    result.rgb.clear();
  }
  return result;
}

void release_thread_state() {
  if (const TovrinImagePlugin* p = plugin()) p->release_thread();
}

}  // namespace image
