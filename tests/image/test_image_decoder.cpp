// The decoder's reading of the file it is given: only ever a regular file,
// never whatever the name holds by the time a library opens it.
#include "image/image_decoder.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Runs `decode` while another thread watches the pipe at `fifo` for a
// reader (a writer may be opened without waiting only while one is there),
// letting each one go by closing again. Returns how many readers it saw.
int readers_of_pipe_while(const fs::path& fifo, const std::function<void()>& decode) {
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::thread watcher([&] {
    while (!done) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) {
        ++seen;
        ::close(writer);  // the reader sees the end of the pipe and lets go
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  decode();
  done = true;
  watcher.join();
  return seen;
}

}  // namespace

// A picture checked as a regular file and then swapped for a pipe before
// the decoder gets to it: the decoder refuses the pipe instead of waiting
// on it for a writer (a picture reader stuck there kept the program from
// ending). The pipe is never opened for reading at all.
TEST(ImageDecoderTest, APipeInThePicturesPlaceIsNeverOpenedForReading) {
  ASSERT_TRUE(image::start_decoder());
  TempDir dir;
  struct Case {
    const char* name;
    image::Format format;
  };
  for (const Case& c : {Case{"photo.png", image::Format::png}, Case{"photo.jpg", image::Format::jpeg},
                        Case{"photo.gif", image::Format::gif}, Case{"photo.webp", image::Format::webp}}) {
    SCOPED_TRACE(c.name);
    const fs::path pipe = dir / c.name;
    testsupport::make_fifo(pipe);
    std::optional<image::Thumbnail> shown;
    image::Reduction reduced;
    EXPECT_EQ(readers_of_pipe_while(pipe,
                                    [&] {
                                      shown = image::thumbnail(pipe, c.format, {30, 30}, std::chrono::seconds(10));
                                    }),
              0)
        << "the thumbnail's reader opened the pipe";
    EXPECT_FALSE(shown.has_value());
    EXPECT_EQ(readers_of_pipe_while(pipe, [&] { reduced = image::reduce_image(pipe, c.format); }), 0)
        << "the perceptual hash's reader opened the pipe";
    EXPECT_EQ(reduced.outcome, image::Reduction::Outcome::failed);
  }
}

// The same calls on a regular file still read it (the descriptor the
// decoder is handed is the picture's).
TEST(ImageDecoderTest, ARegularPictureIsStillRead) {
  ASSERT_TRUE(image::start_decoder());
  TempDir dir;
  const fixtures::Pixels p = fixtures::pattern(fixtures::Pattern::smooth_noise, 64, 48, 3);
  for (const auto& [name, format, saved] : {std::tuple{"a.png", image::Format::png, fixtures::Format::png},
                                            std::tuple{"a.jpg", image::Format::jpeg, fixtures::Format::jpeg}}) {
    SCOPED_TRACE(name);
    fixtures::save(p, dir / name, saved);
    const std::optional<image::Thumbnail> shown =
        image::thumbnail(dir / name, format, {30, 30}, std::chrono::seconds(10));
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->full, (image::PixelSize{64, 48}));
    EXPECT_TRUE(shown->has_pixels());
    EXPECT_TRUE(image::reduce_image(dir / name, format).reduced());
  }
}
