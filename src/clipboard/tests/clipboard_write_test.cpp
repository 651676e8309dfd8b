// Received clipboard items: their conversion, the owner marker, the retrying
// open and the writer's locking, against a recording context.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "clipboard/clipboard.h"
#include "hex_util.h"
#include "wyq_common/compress/compress.h"
#include "wyq_common/log.h"

namespace {

using clipboard::ClipboardData;
using message::ClipboardFormat;

// An uncompressed item as a peer would send it. Width and height matter only to raw pixels and the
// name only to Special, so the other cases leave them out.
message::Clipboard item(ClipboardFormat format, std::string_view content, int32_t w = 0, int32_t h = 0,
                        std::string name = {}) {
  message::Clipboard c;
  c.format = format;
  c.content = base::wire::Bytes(content);
  c.width = w;
  c.height = h;
  c.special_name = std::move(name);
  return c;
}

// Takes bytes that are already packed and only sets the flag, so the same helper can carry corrupt
// data.
message::Clipboard compressed(ClipboardFormat format, std::span<const uint8_t> packed) {
  message::Clipboard c;
  c.format = format;
  c.compress = true;
  c.content = base::wire::Bytes(packed);
  return c;
}

using wire_test::bytes;

TEST(ClipboardConvert, ReceivedItemsTable) {
  // Starts with valid letters, so a converter that kept the good part instead of dropping the item
  // would be noticed.
  const std::string bad_utf8 = "ok\xff\xfe";
  // Exactly 2 x 2 pixels of 4 bytes; the case that cuts off one byte leaves 15 and must fail.
  const std::string px16(16, '\x7f');
  const auto packed_text = wyq_common::compress::compress(bytes("packed text"));
  // An empty result here would turn the compressed case into a test of empty content.
  ASSERT_FALSE(packed_text.empty());
  // 17 frames of 16 MiB of zeros: one byte past the cap once expanded.
  const auto frame = wyq_common::compress::compress(std::vector<uint8_t>(16u << 20, 0));
  std::vector<uint8_t> bomb;
  // Frames placed end to end expand one after another, so these 17 stand for 272 MiB, far more
  // than a text item may hold, while the payload itself stays small.
  for (int i = 0; i < 17; ++i) bomb.insert(bomb.end(), frame.begin(), frame.end());
  const std::vector<uint8_t> corrupt = {0x28, 0xb5, 0x2f, 0xfd, 1, 2, 3};

  struct Case {
    const char* name;
    message::Clipboard in;
    // Empty when the item must be dropped.
    std::optional<ClipboardData> want;
  };
  const Case cases[] = {
      {"text", item(ClipboardFormat::Text, "héllo"), clipboard::Text{"héllo"}},
      {"text invalid utf-8", item(ClipboardFormat::Text, bad_utf8), std::nullopt},
      {"html", item(ClipboardFormat::Html, "<b>x</b>"), clipboard::Html{"<b>x</b>"}},
      {"rtf invalid utf-8", item(ClipboardFormat::Rtf, bad_utf8), std::nullopt},
      {"rgba 2x2 15 bytes", item(ClipboardFormat::ImageRgba, px16.substr(1), 2, 2), std::nullopt},
      {"rgba 2x2 16 bytes", item(ClipboardFormat::ImageRgba, px16, 2, 2),
       clipboard::Image{clipboard::Rgba{bytes(px16), 2, 2}}},
      {"rgba width 0", item(ClipboardFormat::ImageRgba, "", 0, 4), std::nullopt},
      {"rgba negative", item(ClipboardFormat::ImageRgba, px16, -2, -2), std::nullopt},
      // 65536 x 16384 x 4 is 2^32: in 32 bits it would match an empty payload.
      {"rgba size that wraps", item(ClipboardFormat::ImageRgba, "", 65536, 16384), std::nullopt},
      {"png unchecked", item(ClipboardFormat::ImagePng, "not a png"),
       clipboard::Image{clipboard::Png{bytes("not a png")}}},
      {"svg", item(ClipboardFormat::ImageSvg, "<svg/>"), clipboard::Image{clipboard::Svg{"<svg/>"}}},
      // A bad item is dropped, never written as an empty one over the user's clipboard.
      {"svg invalid utf-8", item(ClipboardFormat::ImageSvg, bad_utf8), std::nullopt},
      {"special", item(ClipboardFormat::Special, "\x01\x02", 0, 0, "XML Spreadsheet"),
       clipboard::Special{"XML Spreadsheet", {1, 2}}},
      {"spoofed owner marker", item(ClipboardFormat::Special, "\x01", 0, 0, "dyn.com.tarnovel.owner"), std::nullopt},
      // Only named formats a read produces: never a file manager's cut list.
      {"file manager list",
       item(ClipboardFormat::Special, "cut\nfile:///etc/passwd", 0, 0, "x-special/gnome-copied-files"), std::nullopt},
      {"format 3", item(ClipboardFormat(3), "x"), std::nullopt},
      {"compressed text", compressed(ClipboardFormat::Text, packed_text), clipboard::Text{"packed text"}},
      {"expands past the cap", compressed(ClipboardFormat::Text, bomb), std::nullopt},
      {"corrupt compressed", compressed(ClipboardFormat::Text, corrupt), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clipboard::message_to_clipboard_data(c.in), c.want) << c.name;
  }
}

// A peer's item may hold 32 MiB of text or 64 MiB of image once expanded.
TEST(ClipboardConvert, SizeLimitsOfReceivedItems) {
  auto packed = [](ClipboardFormat format, size_t size, int32_t w = 0, int32_t h = 0) {
    // The content is a run of one letter, so the packed bytes are tiny and only the expanded size
    // can cause a refusal.
    message::Clipboard c = compressed(format, wyq_common::compress::compress(std::vector<uint8_t>(size, 'a')));
    c.width = w;
    c.height = h;
    return c;
  };
  constexpr size_t kText = 32u << 20;
  // 4096 x 4096 pixels of 4 bytes are exactly this size. One more row adds 4 x 4096 bytes, so the
  // dimensions still match the content and the limit is the only reason to refuse it.
  constexpr size_t kImage = 64u << 20;
  const struct {
    const char* name;
    message::Clipboard in;
    bool kept;
  } cases[] = {
      {"text at the limit", packed(ClipboardFormat::Text, kText), true},
      {"text past the limit", packed(ClipboardFormat::Text, kText + 1), false},
      {"html past the limit", packed(ClipboardFormat::Html, kText + 1), false},
      {"spreadsheet past the limit",
       [&] {
         auto c = packed(ClipboardFormat::Special, kText + 1);
         // Without an accepted name the item would be dropped for that reason, and the case would
         // say nothing about the size.
         c.special_name = "XML Spreadsheet";
         return c;
       }(),
       false},
      {"png past the text limit", packed(ClipboardFormat::ImagePng, kText + 1), true},
      {"png past the image limit", packed(ClipboardFormat::ImagePng, kImage + 1), false},
      {"rgba at the limit", packed(ClipboardFormat::ImageRgba, kImage, 4096, 4096), true},
      {"rgba past the limit", packed(ClipboardFormat::ImageRgba, kImage + 4 * 4096, 4096, 4097), false},
  };
  for (const auto& c : cases) {
    // Only whether the item was kept is compared, which avoids building expected values of up to
    // 64 MiB.
    EXPECT_EQ(clipboard::message_to_clipboard_data(c.in).has_value(), c.kept) << c.name;
  }
}

// The cap holds for the whole message: many small items that each expand to
// nearly their own cap stop at 96 MiB in all, as do items that fail to expand.
TEST(ClipboardConvert, AllItemsOfAMessageShareOneCap) {
  // 16 bytes under the text cap, so each item passes alone. Three come to 96 MiB less 48 bytes and
  // fit; a fourth would go past the total.
  const auto almost = wyq_common::compress::compress(std::vector<uint8_t>((32u << 20) - 16, 'a'));
  // 300 MiB is past the cap of a text item, so none of these is kept, yet each still uses up its
  // share of the total.
  const auto bomb = wyq_common::compress::compress(std::vector<uint8_t>(300u << 20, 0));
  // 128 such items stay under 512 KiB packed, so a check of the received size alone would not stop
  // them.
  ASSERT_LT(almost.size(), 4096u);
  struct Case {
    const char* name;
    std::vector<message::Clipboard> items;
    size_t kept;
  };
  const Case cases[] = {
      {"128 items of nearly 32 MiB", std::vector(128, compressed(ClipboardFormat::Text, almost)), 3},
      {"64 images of nearly 32 MiB", std::vector(64, compressed(ClipboardFormat::ImagePng, almost)), 3},
      {"items past their cap count as their cap", std::vector(128, compressed(ClipboardFormat::Text, bomb)), 0},
      {"small items after large ones",
       [&] {
         // Two large items use 64 MiB less 32 bytes, which leaves room for the small HTML item:
         // three are kept.
         std::vector<message::Clipboard> v(2, compressed(ClipboardFormat::Text, almost));
         v.push_back(item(ClipboardFormat::Html, "<b>x</b>"));
         return v;
       }(),
       3},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the limit of one line below counts a single message.
    wyq_common::log::Capture logs;
    const auto data = clipboard::message_items_to_clipboard_data(c.items);
    EXPECT_EQ(data.size(), c.kept) << c.name;
    uint64_t total = 0;
    // Adds up the expanded data actually kept, since the number of items alone does not show how
    // much memory they hold.
    for (const auto& d : data) total += clipboard::clipboard_data_size(d);
    EXPECT_LE(total, clipboard::kMaxReceivedMessageBytes) << c.name;
    // At most one line for the whole message, even when over a hundred items are dropped;
    // otherwise a peer could flood the log.
    EXPECT_LE(logs.count_containing("Received clipboard items dropped: the message holds more than 96 MiB"), 1u)
        << c.name;
  }
}

TEST(ClipboardConvert, OwnerMarkerBySide) {
  // The same bytes that the read tests use as host and client markers: the two directions have to
  // agree, or a write would be read back and sent out again.
  EXPECT_EQ(clipboard::owner_marker(clipboard::ClipboardSide::Host),
            ClipboardData(clipboard::Special{"dyn.com.tarnovel.owner", {1}}));
  EXPECT_EQ(clipboard::owner_marker(clipboard::ClipboardSide::Client),
            ClipboardData(clipboard::Special{"dyn.com.tarnovel.owner", {2}}));
  EXPECT_EQ(clipboard::side_name(clipboard::ClipboardSide::Host), "host");
  EXPECT_EQ(clipboard::side_name(clipboard::ClipboardSide::Client), "client");
}

// Records every write; tells a waiting test when one arrived.
struct Recorder {
  // Held while opens and writes change, because a write may come from the writer's own thread.
  std::mutex m;
  std::condition_variable cv;
  int opens = 0;
  std::vector<std::vector<ClipboardData>> writes;
  bool holder_locked_during_write = false;
  bool dead = false;  // the contexts' display went away
};

// Holds only a reference, so contexts opened one after another report to the same recorder, which
// has to outlive them all.
class RecordingContext : public clipboard::ClipboardContext {
 public:
  explicit RecordingContext(Recorder& r) : r_(r) {}
  clipboard::AccessResult<std::vector<ClipboardData>> get(std::span<const clipboard::ReadFormat>) override {
    return std::vector<ClipboardData>{};
  }
  clipboard::AccessResult<void> set(std::vector<ClipboardData> items) override {
    // The writer must hold both locks, the holder's first.
    const bool holder_free = clipboard::clipboard_context_holder().mutex.try_lock();
    if (holder_free) clipboard::clipboard_context_holder().mutex.unlock();
    const bool access_free = clipboard::CLIPBOARD_ACCESS_LOCK.try_lock();
    if (access_free) clipboard::CLIPBOARD_ACCESS_LOCK.unlock();
    std::lock_guard lock(r_.m);
    r_.holder_locked_during_write = !holder_free && !access_free;
    r_.writes.push_back(std::move(items));
    // Wakes a test waiting in another thread; the write is already in the list when its predicate
    // runs.
    r_.cv.notify_all();
    return {};
  }
  // The writer relies on this to decide whether a kept context can be used again or has to be
  // opened anew.
  bool alive() override { return !r_.dead; }

 private:
  Recorder& r_;
};

class ClipboardWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops a context left by an earlier test; otherwise the writer would use that one and never
    // call the opener below.
    reset_holder();
    clipboard::set_context_opener([this]() -> wyq_common::Result<std::unique_ptr<clipboard::ClipboardContext>> {
      std::lock_guard lock(rec_.m);
      // Counted before the failure check, so failed attempts are included.
      ++rec_.opens;
      if (fail_open_) return wyq_common::make_error("no desktop here");
      return std::make_unique<RecordingContext>(rec_);
    });
  }
  void TearDown() override {
    // The opener captures this fixture, and a context in the holder refers to rec_. Both have to
    // go before the fixture is destroyed.
    clipboard::set_context_opener({});
    reset_holder();
  }
  static void reset_holder() {
    std::lock_guard lock(clipboard::clipboard_context_holder().mutex);
    clipboard::clipboard_context_holder().context.reset();
  }
  Recorder rec_;
  bool fail_open_ = false;
};

TEST_F(ClipboardWriter, WritesOneChangeWithTheSideMarker) {
  struct Case {
    clipboard::ClipboardSide side;
    uint8_t marker;
  };
  for (const auto& c : {Case{clipboard::ClipboardSide::Host, 1}, Case{clipboard::ClipboardSide::Client, 2}}) {
    // Only the writes are cleared. The number of opens runs on over both sides, so the check after
    // the loop shows that the context was reused.
    rec_.writes.clear();
    // Four items go in: the unknown format and the peer's own marker are dropped, the text and the
    // HTML stay in order, and the writer adds its marker last, giving the three items expected
    // below.
    clipboard::apply_clipboard_items(
        {item(ClipboardFormat::Text, "a"), item(ClipboardFormat(3), "dropped"), item(ClipboardFormat::Html, "<i>a</i>"),
         item(ClipboardFormat::Special, "\x01", 0, 0, "dyn.com.tarnovel.owner")},
        c.side);
    // Everything goes out in a single set; one set per item would let each replace the one before.
    ASSERT_EQ(rec_.writes.size(), 1u);
    const std::vector<ClipboardData> want = {clipboard::Text{"a"}, clipboard::Html{"<i>a</i>"},
                                             clipboard::Special{"dyn.com.tarnovel.owner", {c.marker}}};
    EXPECT_EQ(rec_.writes[0], want);
    EXPECT_TRUE(rec_.holder_locked_during_write);
  }
  // The context opened for the first batch serves the second.
  EXPECT_EQ(rec_.opens, 1);
}

TEST_F(ClipboardWriter, ContextWhoseDisplayWentAwayIsReplaced) {
  clipboard::apply_clipboard_items({item(ClipboardFormat::Text, "a")}, clipboard::ClipboardSide::Host);
  // The context of the first write now reports that it is not alive, so the second call must open
  // another, which makes two opens.
  rec_.dead = true;
  clipboard::apply_clipboard_items({item(ClipboardFormat::Text, "b")}, clipboard::ClipboardSide::Host);
  EXPECT_EQ(rec_.opens, 2);
  ASSERT_EQ(rec_.writes.size(), 2u);
  EXPECT_EQ(rec_.writes[1].at(0), ClipboardData(clipboard::Text{"b"}));
}

TEST_F(ClipboardWriter, NothingConvertibleOpensNoContext) {
  // Each item fails in its own way: a lone lead byte is not UTF-8, 3 bytes are too few for one
  // pixel of 4, and a peer may not send the owner marker. Nothing is left, and a marker alone must
  // not replace the user's clipboard.
  clipboard::apply_clipboard_items({item(ClipboardFormat::Text, "\xc3"), item(ClipboardFormat::ImageRgba, "abc", 1, 1),
                                    item(ClipboardFormat::Special, "\x02", 0, 0, "dyn.com.tarnovel.owner")},
                                   clipboard::ClipboardSide::Host);
  clipboard::apply_clipboard_items({}, clipboard::ClipboardSide::Client);
  EXPECT_EQ(rec_.opens, 0);
  EXPECT_TRUE(rec_.writes.empty());
  std::lock_guard lock(clipboard::clipboard_context_holder().mutex);
  EXPECT_EQ(clipboard::clipboard_context_holder().context, nullptr);
}

TEST_F(ClipboardWriter, FailedOpenIsLoggedAndWritesNothing) {
  fail_open_ = true;
  wyq_common::log::Capture logs;
  clipboard::apply_clipboard_items({item(ClipboardFormat::Text, "a")}, clipboard::ClipboardSide::Host);
  // All five attempts are used up, but the error is logged only once, with the opener's own text.
  EXPECT_EQ(rec_.opens, 5);
  EXPECT_EQ(logs.count("Failed to create clipboard context: no desktop here"), 1u);
  EXPECT_TRUE(rec_.writes.empty());
}

TEST_F(ClipboardWriter, ThreadWritesTheBatchItOwns) {
  // The list is a temporary that is gone when this statement ends, so the thread must have the
  // items for itself.
  clipboard::update_clipboard_in_thread({item(ClipboardFormat::Text, "from a thread")},
                                        clipboard::ClipboardSide::Client);
  std::unique_lock lock(rec_.m);
  // The predicate is checked before waiting, so a write that came before the lock was taken is not
  // missed. The lock stays held while the result is read below.
  ASSERT_TRUE(rec_.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !rec_.writes.empty(); }));
  const std::vector<ClipboardData> want = {clipboard::Text{"from a thread"},
                                           clipboard::Special{"dyn.com.tarnovel.owner", {2}}};
  EXPECT_EQ(rec_.writes[0], want);
}

TEST(ClipboardOpen, RetriesWithGrowingPauses) {
  struct Case {
    int fail_first;  // attempts that fail before one succeeds
    bool opened;
    std::vector<int> pauses_ms;
  };
  // The pause after the nth failure is n x 30 ms. With five attempts there are at most four
  // pauses, as none follows the last failure.
  const Case cases[] = {
      {0, true, {}},
      {2, true, {30, 60}},
      {5, false, {30, 60, 90, 120}},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    clipboard::set_context_opener([&]() -> wyq_common::Result<std::unique_ptr<clipboard::ClipboardContext>> {
      ++attempts;
      if (attempts <= c.fail_first) return wyq_common::make_error("attempt " + std::to_string(attempts));
      // Static, because the returned context refers to it and lives on after this function has
      // returned.
      static Recorder unused;
      return std::make_unique<RecordingContext>(unused);
    });
    std::vector<int> pauses;
    // The pauses are recorded instead of slept, so the test checks their lengths without taking
    // the 300 ms they add up to.
    auto r = clipboard::new_clipboard_context_with_retry(
        [&](std::chrono::milliseconds d) { pauses.push_back(int(d.count())); });
    EXPECT_EQ(r.has_value(), c.opened) << c.fail_first;
    EXPECT_EQ(pauses, c.pauses_ms) << c.fail_first;
    if (!c.opened) {
      // The caller gets the error of the last attempt, not of the first.
      EXPECT_EQ(r.error().what(), "attempt 5");
    }
  }
  // The opener refers to variables of the loop above, so it must not stay installed for later
  // tests.
  clipboard::set_context_opener({});
}

}  // namespace
