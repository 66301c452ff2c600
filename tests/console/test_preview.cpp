// The suggested keeper, what a terminal is taken to draw, when a photo's
// embedded thumbnail may be shown for it, pictures as terminal text, and a
// terminal left clean by an interrupt.
#include "console/preview_render.h"
#include "console/terminal.h"
#include "group/matcher.h"
#include "group/matcher_rules.h"
#include "image/embedded_thumbnail.h"
#include "image/image_decoder.h"
#include "review/keeper.h"
#include "scan/scanner.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace fs = std::filesystem;
using image::PixelSize;
using preview::Protocol;

namespace {

// One file of a table row, listed in the order the suggestion's index refers to. A row of three
// values leaves both optionals empty, which describes a file with no readable picture and no known
// colour.
struct Member {
  const char* rel_path;
  std::int64_t size;
  double mtime;
  std::optional<PixelSize> picture = std::nullopt;
  // Three states on purpose: empty means nobody could tell, and a visual case below expects that
  // to rank with grey, behind a picture known to be in colour.
  std::optional<bool> colour = std::nullopt;
};

// Runs the keeper rule on made-up files; nothing is created on disk. Records and candidates are
// built in the order of `members`, so the index in the result is also an index into the table row.
KeeperSuggestion suggestion_for(GroupKind kind, const std::vector<Member>& members,
                                const PreferredFolders& preferred = {}) {
  // Filled completely before the first candidate is built from it, so growth of the vector cannot
  // move a record that a candidate may still refer to.
  std::vector<FileInfo> records;
  for (const Member& m : members) records.emplace_back(fs::path("/root") / m.rel_path, m.rel_path, m.size, m.mtime);
  std::vector<KeeperCandidate> candidates;
  for (std::size_t i = 0; i < members.size(); ++i) {
    candidates.push_back(keeper_candidate(records[i], members[i].picture, preferred));
    // Set afterwards because keeper_candidate() is given the picture's size but no colour.
    candidates.back().in_colour = members[i].colour;
  }
  return suggest_keeper(kind, candidates);
}

}  // namespace

// Each row expects the index of the keeper and the test that settled it. In the last row all three
// tie on pixels and size, the marker removes "x copy.jpg" although its time 0 is the oldest, and
// time 3 beats 5, giving index 2 by `oldest`.
TEST(KeeperTest, SuggestsByTheRuleInOrder) {
  using R = KeeperReason;
  const auto V = GroupKind::visual;
  const auto O = GroupKind::other;
  // The big picture has 16777216 pixels, four times the small one's 4194304, so the two can never
  // tie on pixels.
  const PixelSize big{4096, 4096}, small{2048, 2048};
  struct Case {
    const char* what;
    GroupKind kind;
    std::vector<Member> members;
    KeeperSuggestion expected;
  } cases[] = {
      {"a copy marker loses to a plain name",
       O,
       {{"scan (2).jpg", 10, 1}, {"scan.jpg", 10, 1}},
       {1, R::no_copy_marker}},
      {"- Copy, _final and _v2 are copy markers",
       O,
       {{"Report - Copy.pdf", 5, 1}, {"Report_final.pdf", 5, 1}, {"Report_v2.pdf", 5, 1}, {"Report.pdf", 5, 1}},
       {3, R::no_copy_marker}},
      {"a name that is only a marker word has none",
       O,
       {{"copy.txt", 5, 2}, {"a/copy (1).txt", 5, 1}},
       {0, R::no_copy_marker}},
      {"then the oldest", O, {{"a/x.txt", 5, 200}, {"b/x.txt", 5, 100}}, {1, R::oldest}},
      {"then the shortest path, in characters",
       O,
       {{"\u00e9\u00e9/x.txt", 5, 1}, {"abc/x.txt", 5, 1}},
       {0, R::shortest_path}},
      {"all alike: the first listed", O, {{"a/x.txt", 5, 1}, {"b/x.txt", 5, 1}}, {0, R::first_listed}},
      {"outside visual groups pixels and size do not count",
       O,
       {{"big copy.jpg", 900, 1, big}, {"small.jpg", 100, 1, small}},
       {1, R::no_copy_marker}},
      {"visual: the most pixels first, copy marker or not",
       V,
       {{"small.jpg", 900, 1, small}, {"big - Copy.jpg", 100, 1, big}},
       {1, R::largest_picture}},
      {"visual: an unreadable picture counts as none",
       V,
       {{"a.jpg", 900, 1}, {"b.jpg", 100, 2, small}},
       {1, R::largest_picture}},
      {"visual: same pixels, the larger file",
       V,
       {{"a.jpg", 100, 1, big}, {"b.jpg", 300, 2, big}, {"c.jpg", 200, 0, small}},
       {1, R::larger_file}},
      {"visual: same pixels, a colour picture over a larger grey copy",
       V,
       {{"IMG_2049_bw.jpg", 300, 1, big, false}, {"IMG_2049.jpg", 200, 2, big, true}, {"c.jpg", 900, 0, small, true}},
       {1, R::colour_picture}},
      {"visual: more pixels still come before colour",
       V,
       {{"grey.jpg", 100, 1, big, false}, {"colour.jpg", 900, 1, small, true}},
       {0, R::largest_picture}},
      {"visual: colour unknown counts as grey",
       V,
       {{"a.jpg", 900, 1, big}, {"b.jpg", 100, 2, big, true}},
       {1, R::colour_picture}},
      {"visual: all equal so far, then the copy marker",
       V,
       {{"IMG_1(1).jpg", 100, 1, big}, {"IMG_1.jpg", 100, 2, big}},
       {1, R::no_copy_marker}},
      {"visual: then the oldest of the tied",
       V,
       {{"x copy.jpg", 100, 0, big}, {"a/x.jpg", 100, 5, big}, {"b/x.jpg", 100, 3, big}},
       {2, R::oldest}},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(suggestion_for(c.kind, c.members), c.expected) << c.what;
}

// Colour shows in how far a pixel's three channels lie apart. The grey pixels spread by 3, 9 and
// 0, which must pass as noise, while the added 200, 40, 40 spreads by 160.
TEST(KeeperTest, ColourIsSeenInTheThumbnailsPixels) {
  image::Thumbnail grey;
  grey.rgb = {10, 12, 9, 200, 205, 196, 90, 90, 90};  // within a JPEG's noise
  image::Thumbnail coloured = grey;
  // A single coloured pixel among four is enough to make the picture count as coloured.
  coloured.rgb.insert(coloured.rgb.end(), {200, 40, 40});
  EXPECT_EQ(grey.in_colour(), false);
  EXPECT_EQ(coloured.in_colour(), true);
  // Without pixels the answer is empty rather than false, so an undecoded picture is not mistaken
  // for one seen to be grey.
  EXPECT_EQ(image::Thumbnail{}.in_colour(), std::nullopt);
}

// Preferred folders come before every other test, the first folder that
// holds any member deciding; within it the other tests go on.
TEST(KeeperTest, PreferredFoldersComeFirstInTheirOrder) {
  using R = KeeperReason;
  const auto V = GroupKind::visual;
  const auto O = GroupKind::other;
  const PixelSize big{4096, 4096}, small{2048, 2048};
  // The order is the ranking. The third number in an expected suggestion is an index into this
  // list: 0 for Pictures/, 1 for Docs/.
  const PreferredFolders pictures_then_docs = {"Pictures/", "Docs/"};
  struct Case {
    const char* what;
    GroupKind kind;
    std::vector<Member> members;
    PreferredFolders preferred;
    KeeperSuggestion expected;
  } cases[] = {
      {"below the folder beats a plain name and an older time",
       O,
       {{"Backup/scan.jpg", 10, 1}, {"Pictures/scan (2).jpg", 10, 9}},
       pictures_then_docs,
       {1, R::preferred_folder, 0}},
      {"the first folder holding any member decides",
       O,
       {{"Docs/a.txt", 5, 1}, {"Pictures/a.txt", 5, 2}, {"x/a.txt", 5, 0}},
       pictures_then_docs,
       {1, R::preferred_folder, 0}},
      {"the second folder when the first holds none",
       O,
       {{"x/a.txt", 5, 0}, {"Docs/old/a.txt", 5, 2}},
       pictures_then_docs,
       {1, R::preferred_folder, 1}},
      {"it beats the most pixels",
       V,
       {{"a.jpg", 900, 1, big}, {"Pictures/b.jpg", 100, 2, small}},
       pictures_then_docs,
       {1, R::preferred_folder, 0}},
      {"several below it: the usual tests among those",
       O,
       {{"Pictures/b/x (1).txt", 5, 1}, {"y/x.txt", 5, 0}, {"Pictures/a/x.txt", 5, 3}},
       pictures_then_docs,
       {2, R::no_copy_marker}},
      {"a prefix of a name is no folder",
       O,
       {{"Pictures2/a.txt", 5, 0}, {"b/a.txt", 5, 1}},
       pictures_then_docs,
       {0, R::oldest}},
      {"none below any: as without", O, {{"a/x.txt", 5, 200}, {"b/x.txt", 5, 100}}, pictures_then_docs, {1, R::oldest}},
  };
  // Where several members lie below the folder, the reason names the later test that settled it.
  // In the row with "Pictures/b/x (1).txt" the folder drops y/x.txt, the oldest, and the marker
  // then decides for index 2, so no_copy_marker is expected.
  for (const Case& c : cases) EXPECT_EQ(suggestion_for(c.kind, c.members, c.preferred), c.expected) << c.what;
  // The folder's name is not part of the suggestion, so the text needs the same list the
  // suggestion was made with; index 1 gives Docs/.
  EXPECT_EQ(keeper_reason_text({1, R::preferred_folder, 1}, pictures_then_docs), "under Docs/");
  EXPECT_EQ(keeper_reason_text({1, R::oldest}, pictures_then_docs), "oldest");
}

// Two of the groups share the tier `possible` and still differ in kind, so it is the reason that
// decides. The file lists are empty because the kind does not depend on them.
TEST(KeeperTest, VisualGroupsAreThoseFormedByThePictures) {
  EXPECT_EQ(group_kind(DupGroup{Tier::possible, GroupReason::phash, {}}), GroupKind::visual);
  EXPECT_EQ(group_kind(DupGroup{Tier::definite, GroupReason::sha256, {}}), GroupKind::other);
  EXPECT_EQ(group_kind(DupGroup{Tier::possible, GroupReason::norm_name, {}}), GroupKind::other);
}

// An empty result means the environment does not settle the matter and the terminal has to be
// asked. The multiplexer rows must win over every other hint, including a kitty or iTerm name set
// by the terminal outside.
TEST(PreviewProtocolTest, TheEnvironmentNamesTheProtocolOrLeavesItToTheTerminal) {
  using H = preview::TerminalHints;
  struct Case {
    H hints;
    std::optional<Protocol> expected;
  } cases[] = {
      {H{"xterm-256color", "", "", false, false}, std::nullopt},
      {H{"xterm-kitty", "", "", false, false}, Protocol::kitty},
      {H{"xterm-256color", "", "", true, false}, Protocol::kitty},
      {H{"xterm-ghostty", "ghostty", "", false, false}, Protocol::kitty},
      {H{"xterm-256color", "iTerm.app", "", false, false}, Protocol::iterm2},
      {H{"xterm-256color", "", "iTerm2", false, false}, Protocol::iterm2},
      {H{"xterm-256color", "WezTerm", "", false, false}, Protocol::iterm2},
      // A multiplexer passes no images on, whatever runs outside it.
      {H{"xterm-kitty", "", "", true, true}, Protocol::half_blocks},
      {H{"screen-256color", "", "", false, false}, Protocol::half_blocks},
      {H{"tmux-256color", "iTerm.app", "", false, false}, Protocol::half_blocks},
  };
  for (const Case& c : cases)
    EXPECT_EQ(preview::protocol_from_hints(c.hints), c.expected) << c.hints.term << " " << c.hints.term_program;
}

// The answer is a list of numbers after "?", the first being the class. Attribute 4 must be a
// whole number further on, so 14 does not match and neither does a leading 4; stray bytes before
// the sequence are tolerated.
TEST(PreviewProtocolTest, SixelsOnlyWhenTheAnswerListsAttributeFour) {
  struct Case {
    const char* answer;
    bool sixel;
  } cases[] = {
      {"\x1b[?62;4;22c", true},   {"\x1b[?63;1;2;4c", true},
      {"junk\x1b[?65;4c", true},  {"\x1b[?64;1;2;6;9;15;18;21;22c", false},
      {"\x1b[?62;14;22c", false}, {"\x1b[?4;1c", false},  // 4 is the class here, not an attribute
      {"\x1b[?1;2c", false},      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(preview::announces_sixel(c.answer), c.sixel) << c.answer + 1;
}

namespace {

// Wraps raw pixels as a picture that was not shrunk, so its full size equals its size. `rgb` must
// hold width * height * 3 bytes, row by row; the length is not checked here.
image::Thumbnail picture_of(int width, int height, std::vector<std::uint8_t> rgb) {
  image::Thumbnail t;
  t.size = {width, height};
  t.full = t.size;
  t.rgb = std::move(rgb);
  return t;
}

image::Thumbnail solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {r, g, b});
  return picture_of(width, height, rgb);
}

// Decodes unbroken base64 whose length is a multiple of four. The buffer is as long as the text,
// more than the three bytes per four characters that are written.
std::string decoded_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts the bytes of the padding too.
  const auto padding = static_cast<int>(text.size() - text.find_last_not_of('=') - 1);
  // For "QQ==" the decoder reports 3 bytes and the padding is 2, leaving 1. A failed decode
  // reports -1, which the lower bound turns into an empty string instead of a huge size.
  out.resize(static_cast<std::size_t>(std::max(n - padding, 0)));
  return out;
}

}  // namespace

TEST(EmbeddedThumbnailRuleTest, OnlyAThumbnailOfThePhotosShapeAndLargeEnoughServes) {
  struct Case {
    PixelSize picture, thumbnail;
    // Swaps the sides of both the photo and its thumbnail before they are compared with the box,
    // which is already upright.
    bool quarter_turn;
    // A 20 x 20 box needs so few pixels that the size test passes easily; rows using it are about
    // shape, or about empty and oversized thumbnails. The larger boxes test whether the thumbnail
    // has enough pixels.
    PixelSize box;
    bool serves;
  } cases[] = {
      // A 3:2 camera photo and its thumbnail, rounded either way.
      {{6000, 4000}, {160, 107}, false, {20, 20}, true},
      {{6000, 4000}, {160, 106}, false, {20, 20}, true},
      {{6000, 4000}, {240, 160}, false, {160, 160}, true},
      // Drawn into 160 x 160 the photo is 160 x 107: a pixel short passes,
      // anything less would be enlarged.
      {{6000, 4000}, {159, 106}, false, {160, 160}, true},
      {{6000, 4000}, {150, 100}, false, {160, 160}, false},
      {{6000, 4000}, {160, 107}, false, {200, 200}, false},
      // The 4:3 box with black bars some cameras store for 3:2 photos, and
      // thumbnails left behind by a crop: another shape.
      {{6000, 4000}, {160, 120}, false, {20, 20}, false},
      {{4000, 4000}, {160, 107}, false, {20, 20}, false},
      {{6000, 3375}, {160, 107}, false, {20, 20}, false},
      // A portrait photo as stored, and one turned upright by its tag: the
      // box is upright, the sizes as stored.
      {{4000, 6000}, {107, 160}, false, {160, 160}, true},
      {{6000, 4000}, {160, 107}, true, {160, 160}, true},
      {{6000, 4000}, {160, 107}, false, {160, 1000}, true},
      {{6000, 4000}, {160, 107}, true, {160, 1000}, false},  // upright it is 107 wide, 160 wanted
      // Larger than the photo it stands for, or empty.
      {{300, 200}, {600, 400}, false, {20, 20}, false},
      {{300, 200}, {0, 0}, false, {20, 20}, false},
      {{0, 0}, {160, 107}, false, {20, 20}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.picture.width << "x" << c.picture.height << " by " << c.thumbnail.width << "x"
                                    << c.thumbnail.height << (c.quarter_turn ? " turned" : "") << " into "
                                    << c.box.width << "x" << c.box.height);
    EXPECT_EQ(image::embedded_thumbnail_serves(c.picture, c.thumbnail, c.quarter_turn, c.box), c.serves);
  }
}

TEST(PreviewRenderTest, HalfBlocksPutTwoPixelsInACellAndFillTheBox) {
  // 2 x 3 pixels: red green / blue white / grey black.
  const image::Thumbnail p = picture_of(2, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 9, 9, 9, 0, 0, 0});
  // Two pixel rows share one line, rounded up: 3 rows need 2 lines.
  EXPECT_EQ(preview::half_block_rows(p), 2);
  // The box is 4 columns by 3 lines, larger than the picture's 2 by 2 cells. The rest is filled
  // with spaces, so whatever is placed to the right stays aligned.
  const std::vector<std::string> lines = preview::half_block_lines(p, 4, 3);
  ASSERT_EQ(lines.size(), 3u);
  // The upper pixel is the foreground of the half block and the lower one its background. The
  // reset comes before the padding, so the spaces do not take on the last colour.
  EXPECT_EQ(lines[0],
            "\x1b[38;2;255;0;0m\x1b[48;2;0;0;255m\u2580\x1b[38;2;0;255;0m\x1b[48;2;255;255;255m\u2580\x1b[0m  ");
  // The odd last pixel row: upper halves only, on the default background.
  EXPECT_EQ(lines[1], "\x1b[38;2;9;9;9m\u2580\x1b[38;2;0;0;0m\u2580\x1b[0m  ");
  EXPECT_EQ(lines[2], "    ");
  // A box narrower than the picture shows its left part; a run of one
  // colour sets the colour once.
  const std::vector<std::string> cut = preview::half_block_lines(solid(5, 2, 1, 2, 3), 3, 1);
  EXPECT_EQ(cut[0], "\x1b[38;2;1;2;3m\x1b[48;2;1;2;3m\u2580\u2580\u2580\x1b[0m");
}

TEST(PreviewRenderTest, KittyImagesCarryThePixelsInChunksAndAskForNoReply) {
  image::Thumbnail p = solid(64, 64, 10, 20, 30);
  // Byte 5 is the blue of the second pixel. Without this odd byte all chunks would be alike, and a
  // first chunk put in the wrong place would go unnoticed.
  p.rgb[5] = 99;
  const std::string out = preview::kitty_image(p);
  std::string payload;
  std::size_t pieces = 0;
  // The search in the condition moves `at` to the next image sequence and ends the loop when there
  // is none; the body then sets `at` to the end of the current one, so no piece is seen twice.
  for (std::size_t at = 0; (at = out.find("\x1b_G", at)) != std::string::npos; ++pieces) {
    const std::size_t semicolon = out.find(';', at), end = out.find("\x1b\\", at);
    ASSERT_NE(end, std::string::npos);
    const std::string keys = out.substr(at + 3, semicolon - at - 3);
    // The first piece alone carries the full description; for later ones just the closing `m` key
    // is checked, which says whether more data follows.
    if (pieces == 0) {
      EXPECT_EQ(keys, "a=T,f=24,s=64,v=64,C=1,q=2,m=1");
    }
    const bool last = out.find("\x1b_G", end) == std::string::npos;
    EXPECT_TRUE(keys.ends_with(last ? "m=0" : "m=1")) << keys;
    const std::string chunk = out.substr(semicolon + 1, end - semicolon - 1);
    EXPECT_LE(chunk.size(), 4096u);
    payload += chunk;
    at = end;
  }
  // 16384 characters fill exactly four pieces of 4096, so this also catches an empty fifth piece
  // sent after the data.
  EXPECT_EQ(pieces, 4u);  // 12288 bytes are 16384 characters
  const std::string pixels = decoded_base64(payload);
  EXPECT_EQ(pixels, std::string(p.rgb.begin(), p.rgb.end()));
}

TEST(PreviewRenderTest, ITermImagesAreBmpFilesOfTheirOwnSize) {
  const image::Thumbnail p = solid(3, 2, 200, 100, 50);
  const std::string out = preview::iterm2_image(p);
  const std::string head = "\x1b]1337;File=inline=1;size=";
  ASSERT_TRUE(out.starts_with(head)) << out;
  ASSERT_TRUE(out.ends_with("\a"));
  // Takes what lies between the first colon and the closing bell: the 2 subtracted covers the
  // colon itself and the bell.
  const std::string bmp = decoded_base64(out.substr(out.find(':') + 1, out.size() - out.find(':') - 2));
  // Rows of 9 bytes padded to 12, two of them, after 54 bytes of headers.
  ASSERT_EQ(bmp.size(), 54u + 24u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  // The announced size is that of the decoded file, 54 + 24 = 78 bytes, not the length of its
  // base64 text.
  EXPECT_EQ(out.substr(head.size(), 2), "78");
  EXPECT_NE(out.find("width=3px;height=2px"), std::string::npos);
  // Both rows are the same colour, so this checks the order of the channels but not the order of
  // the rows.
  EXPECT_EQ(bmp.substr(54, 3), "\x32\x64\xc8");  // blue, green, red
}

TEST(PreviewRenderTest, SixelsGoInBandsOfSixRowsEachColourRunLengthCoded) {
  const std::string red = preview::sixel_image(solid(5, 6, 255, 0, 0));
  EXPECT_TRUE(red.starts_with("\x1bP0;1;0q\"1;1;5;6#0;2;0;0;0")) << red.substr(0, 40);
  // A sixel character is 63 plus a six-bit column, top row in the lowest bit: all six rows give
  // 126, "~". "!5" repeats it over the five columns, and "-" closes the band.
  EXPECT_TRUE(red.ends_with("#180!5~-\x1b\\")) << red.substr(red.size() - 20);
  // 13 rows: three bands, the last one row high.
  const std::string tall = preview::sixel_image(solid(2, 13, 0, 0, 0));
  // In the third band just the top row is set, 63 + 1 = 64, which is "@". A run of two is written
  // out, not counted.
  EXPECT_TRUE(tall.ends_with("#0~~-#0~~-#0@@-\x1b\\")) << tall.substr(tall.size() - 30);
}

namespace {

// A child process whose standard output is `file`, with an earlier
// interrupt handler that says so and exits 7.
extern "C" void earlier_handler(int) {
  (void)!write(STDOUT_FILENO, "|earlier", 8);
  // _exit() is allowed inside a signal handler, while exit() would run cleanup handlers and flush
  // buffers there.
  _exit(7);
}

// Returns the child's exit status: 7 when the earlier handler ran, 0 when the interrupt passed
// without it. `guarded` chooses whether the interrupt falls during the cleanup object's life or
// after it.
int child_interrupted(const fs::path& file, bool guarded) {
  return testsupport::run_in_child([&] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    struct sigaction sa {};
    sa.sa_handler = earlier_handler;
    // Has to be in place before the cleanup object is made, since that is what makes it the
    // earlier handler to hand over to.
    sigaction(SIGINT, &sa, nullptr);
    if (guarded) {
      const terminal::InterruptCleanup cleanup("\x1b\\\x1b[0m");
      // raise() returns only after the handler has run, so the signal surely arrives while
      // `cleanup` is still alive.
      raise(SIGINT);
    } else {
      { const terminal::InterruptCleanup cleanup("never"); }
      // The object is already gone, so its text must not turn up in the file and the earlier
      // handler must be back in force.
      raise(SIGINT);
    }
    return 0;
  });
}

}  // namespace

TEST(TerminalTest, AnInterruptWhileDrawingEndsTheSequenceThenGoesItsEarlierWay) {
  testsupport::TempDir dir;
  EXPECT_EQ(child_interrupted(dir.path() / "guarded", true), 7);
  // The order matters: first the end of an unfinished sequence and the colour reset, then the
  // handler's own words, which the terminal would otherwise swallow as image data.
  EXPECT_EQ(testsupport::read_file(dir.path() / "guarded"), "\x1b\\\x1b[0m|earlier");
  // Once the drawing is over, the earlier handler alone.
  EXPECT_EQ(child_interrupted(dir.path() / "after", false), 7);
  EXPECT_EQ(testsupport::read_file(dir.path() / "after"), "|earlier");
}

namespace {

// In a child: a new session whose controlling terminal is a fresh pseudo
// terminal on standard output, with `answer` written back (when not empty)
// once the query arrives. Exit status 0 when ask() returned `expected` and
// the terminal's modes were as before.
int ask_in_child(const std::string& answer, const std::optional<std::string>& expected) {
  return testsupport::run_in_child(
      [&] {
        int master = -1, slave = -1;
        // The order is required: a process can take a controlling terminal only as the leader of a
        // session that has none yet, so setsid() comes before TIOCSCTTY. Status 50 marks a failed
        // setup, apart from a wrong answer (51) or changed modes (52).
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
          return 50;
        dup2(slave, STDOUT_FILENO);
        termios before{};
        // Read before the other thread starts and before ask() can change anything, so it is a
        // true baseline.
        tcgetattr(slave, &before);
        // Plays the terminal from the master end. It needs its own thread because ask() blocks
        // while waiting for the reply.
        std::thread terminal_side([&] {
          std::string seen;
          char buf[64];
          // The query may arrive in pieces, so the bytes are collected until the whole of it has
          // been seen.
          while (seen.find("\x1b[c") == std::string::npos) {
            pollfd p{master, POLLIN, 0};
            // Gives up after two seconds without input, so that the join below cannot hang when no
            // query is sent.
            if (poll(&p, 1, 2000) <= 0) return;  // never asked
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return;
            seen.append(buf, static_cast<std::size_t>(n));
          }
          if (!answer.empty()) (void)!write(master, answer.data(), answer.size());
        });
        // With an empty `answer` nothing is written back, and ask() has to return empty once its
        // 300 ms are over.
        const std::optional<std::string> got = terminal::ask("\x1b[c", 'c', std::chrono::milliseconds(300));
        termios after{};
        tcgetattr(slave, &after);
        // Must come before any of the returns below: destroying a thread that is still joinable
        // ends the process, and this one uses local variables by reference.
        terminal_side.join();
        if (got != expected) {
          std::fprintf(stderr, "got %s\n", got ? got->c_str() + 1 : "nothing");
          return 51;
        }
        // Compares the local flags, which hold echo and line-by-line input.
        return after.c_lflag == before.c_lflag ? 0 : 52;
      },
      20);
}

}  // namespace

TEST(TerminalTest, AskReadsTheTerminalsAnswerAndPutsItsModesBack) {
  // The answer is expected whole, from the escape character to the final "c" that ends the
  // reading.
  EXPECT_EQ(ask_in_child("\x1b[?62;4c", std::string("\x1b[?62;4c")), 0);
  EXPECT_EQ(ask_in_child("", std::nullopt), 0);
}
