// Reading the clipboard through a scripted context: filtering, the owner marker,
// the occupied retries and the conversion to peer messages.

#include <gtest/gtest.h>

#include <deque>

#include "clipboard/clipboard.h"
#include "wyq_common/compress/compress.h"
#include "wyq_common/log.h"

namespace {

using clipboard::AccessError;
using clipboard::ClipboardData;
using message::ClipboardFormat;

// Plays back queued answers in order and counts the calls. A test must queue at least one answer
// before the first read, because get takes the front without checking for an empty queue.
struct Scripted final : clipboard::ClipboardContext {
  std::deque<clipboard::AccessResult<std::vector<ClipboardData>>> answers;
  int gets = 0;
  clipboard::AccessResult<std::vector<ClipboardData>> get(std::span<const clipboard::ReadFormat>) override {
    ++gets;
    auto a = std::move(answers.front());
    // The last answer stays queued after being moved from. An error keeps its kind, so one
    // Occupied answer serves every retry; a list of items would come back empty on a second get.
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
  clipboard::AccessResult<void> set(std::vector<ClipboardData>) override { return {}; }
};

std::unique_ptr<clipboard::ClipboardContext> context(std::vector<ClipboardData> items, Scripted** out = nullptr) {
  auto c = std::make_unique<Scripted>();
  c->answers.push_back(std::move(items));
  // The raw pointer is taken while c still owns the object; it stays valid only as long as the
  // returned context lives, so tests use it while the slot holds it.
  if (out) *out = c.get();
  return c;
}

// Replaces the real wait between retries, so a read that has to retry costs no time here.
const auto no_pause = [](std::chrono::milliseconds) {};

std::vector<ClipboardFormat> formats(const message::MultiClipboards& list) {
  std::vector<ClipboardFormat> out;
  for (const auto& c : list.clipboards) out.push_back(c.format);
  return out;
}

TEST(ClipboardRead, FiltersAndMarkers) {
  const ClipboardData text = clipboard::Text{"hello"};
  // Takes the marker's bytes as a parameter, so that the cases can tell a known side (1 or 2) from
  // an unknown byte or no byte at all.
  auto marker = [](std::vector<uint8_t> b) { return ClipboardData(clipboard::Special{"dyn.com.tarnovel.owner", b}); };
  struct Case {
    const char* name;
    std::vector<ClipboardData> items;
    bool force;
    size_t sent;  // items in the message; 0: no message
  } cases[] = {
      {"only an empty text", {clipboard::Text{""}, clipboard::Empty{}}, false, 0},
      {"nothing there", {clipboard::Empty{}}, true, 0},
      {"host marker", {text, marker({1})}, false, 0},
      {"client marker", {text, marker({2})}, false, 0},
      {"host marker forced", {text, marker({1})}, true, 1},
      {"marker byte 0", {text, marker({0})}, false, 1},
      {"marker without data", {text, marker({})}, false, 1},
  };
  for (const auto& c : cases) {
    auto slot = context(c.items);
    auto got = clipboard::read_clipboard_message(slot, c.force, no_pause);
    // A read without a message counts as 0 items, which lets one number per case cover both
    // outcomes.
    EXPECT_EQ(got ? got->list.clipboards.size() : 0u, c.sent) << c.name;
    if (got) {
      // Whenever something is sent here it is the text alone: the marker is left out even when
      // force is set or its byte names no side.
      EXPECT_EQ(formats(got->list), std::vector<ClipboardFormat>{ClipboardFormat::Text}) << c.name;
      EXPECT_EQ(got->message.multi_clipboards().clipboards.size(), c.sent) << c.name;
    }
  }
}

TEST(ClipboardRead, ItemsKeepTheirOrderAndPngIsNeverCompressed) {
  // 2 x 3 pixels of 4 bytes make 24 bytes, the size that the width and height passed below call
  // for.
  std::vector<uint8_t> pixels(2 * 3 * 4, 0);  // compresses well
  // Zeros would shrink as well as the pixels do, so it is the format and not the content that
  // keeps this item unpacked.
  std::vector<uint8_t> png(64, 0);
  auto slot = context({clipboard::Text{"short"}, clipboard::Image{clipboard::Rgba{pixels, 2, 3}},
                       clipboard::Image{clipboard::Png{png}}});
  auto got = clipboard::read_clipboard_message(slot, false, no_pause);
  ASSERT_TRUE(got);
  EXPECT_EQ(formats(got->list),
            (std::vector<ClipboardFormat>{ClipboardFormat::Text, ClipboardFormat::ImageRgba, ClipboardFormat::ImagePng}));
  const auto& items = got->list.clipboards;
  // A few bytes would grow when packed: they travel as they are.
  EXPECT_FALSE(items[0].compress);
  EXPECT_EQ(items[1].width, 2);
  EXPECT_EQ(items[1].height, 3);
  EXPECT_TRUE(items[1].compress);
  auto unpacked = wyq_common::compress::decompress(items[1].content.span());
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(*unpacked, pixels);
  EXPECT_FALSE(items[2].compress);
  EXPECT_EQ(items[2].content.size(), png.size());
}

TEST(ClipboardRead, OccupiedThreeTimesGivesUp) {
  wyq_common::log::Capture logs;
  Scripted* ctx = nullptr;
  auto slot = context({}, &ctx);
  // The helper queued an empty successful answer; without this it would be served first and the
  // read would never see Occupied.
  ctx->answers.clear();
  ctx->answers.push_back(std::unexpected(AccessError{AccessError::Kind::Occupied, "busy"}));
  int pauses = 0;
  auto got = clipboard::read_clipboard_message(slot, false, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(33));
    ++pauses;
  });
  EXPECT_FALSE(got);
  EXPECT_EQ(ctx->gets, 3);
  // A pause follows each failed attempt, the third included, so there are as many pauses as gets.
  EXPECT_EQ(pauses, 3);
  for (const char* n : {"1", "2", "3"}) {
    EXPECT_EQ(logs.count(std::string("Failed to get clipboard formats, clipboard is occupied, retrying... ") + n), 1u);
  }
  EXPECT_EQ(logs.count("Failed to get clipboard content. Failed to get clipboard formats, clipboard is occupied, 3 "
                       "retries failed"),
            1u);
  // The context stays for the next read.
  EXPECT_NE(slot, nullptr);
}

TEST(ClipboardRead, ContentNeverReachesTheLog) {
  // The capture has to exist before the read, or lines logged during the read would be missed.
  wyq_common::log::Capture logs;
  auto slot = context({clipboard::Text{"secret clipboard words"}});
  ASSERT_TRUE(clipboard::read_clipboard_message(slot, false, no_pause));
  EXPECT_EQ(logs.count_containing("secret clipboard words"), 0u);
}

}  // namespace
