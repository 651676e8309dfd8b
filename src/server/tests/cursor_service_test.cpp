// The cursor shape and pointer position services, driven tick by tick with a
// scripted cursor and an injected wall clock.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "media/cursor_hash.h"
#include "server/input/cursor_service.h"
#include "server/input/input_service.h"
#include "server/input/input_state.h"
#include "server/core/queues.h"
#include "wyq_common/compress/compress.h"

namespace {

using namespace server;
using namespace server::input_service;

struct FakeConnection {
  ConnId id;
  QueueReceiver main;
  QueueReceiver video;
  explicit FakeConnection(ConnId i) : id(i) {}
  ConnSubscriber subscriber() const { return ConnSubscriber{id, main.sender(), video.sender()}; }
  std::vector<SharedMessage> drain() {
    std::vector<SharedMessage> out;
    while (auto item = main.try_pop()) out.push_back(item->message);
    return out;
  }
};

// Answers each read with the next scripted image; the last one repeats.
class ScriptedReader final : public CursorReader {
 public:
  std::deque<std::optional<CursorImage>> script;
  int reads = 0;
  std::optional<CursorImage> current() override {
    ++reads;
    if (script.empty()) return std::nullopt;
    auto r = script.front();
    if (script.size() > 1) script.pop_front();
    return r;
  }
  void always(std::optional<CursorImage> img) { script = {std::move(img)}; }
};

CursorImage shape(uint64_t serial, uint16_t w, uint16_t h, uint64_t argb, uint16_t xhot = 0, uint16_t yhot = 0) {
  CursorImage img{serial, w, h, xhot, yhot, {}};
  img.pixels.assign(static_cast<size_t>(w) * h, argb);
  return img;
}

// "data:<id>", "id:<id>", "empty" or "other".
std::vector<std::string> kinds(const std::vector<SharedMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (m->has_cursor_data()) {
      out.push_back("data:" + std::to_string(m->cursor_data().id));
    } else if (m->has_cursor_id()) {
      out.push_back("id:" + std::to_string(m->cursor_id()));
    } else if (m->union_case() == message::Message::UnionCase{}) {
      out.push_back("empty");
    } else {
      out.push_back("other");
    }
  }
  return out;
}

class CursorService : public ::testing::Test {
 protected:
  void SetUp() override { clear_cursor_message_cache(input_state); }
  void TearDown() override { clear_cursor_message_cache(input_state); }
  // One tick that must succeed.
  void tick() { ASSERT_TRUE(run_cursor_service(state, cursor, reader)); }
  uint64_t id_of(const CursorImage& img) {
    const auto rgba = cursor_rgba(img);
    return media::cursor_hash(img.width, img.height, img.xhot, img.yhot, rgba);
  }

  TrackedServiceState state{"mouse_cursor", true};
  const server::input_service::InputStatePtr input_record = std::make_shared<server::input_service::InputState>();
  server::input_service::InputState& input_state = *input_record;
  CursorServiceState cursor{input_state};
  ScriptedReader reader;
};

TEST(CursorId, KnownShapesHaveKnownIds) {
  const std::vector<uint8_t> counting = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> clear(1024, 0);
  struct Case {
    uint32_t w, h, xhot, yhot;
    const std::vector<uint8_t>& rgba;
    uint64_t id;
  };
  for (const Case& c : {Case{2, 1, 0, 0, counting, 4954486778313217ULL}, Case{16, 16, 7, 7, clear, 8135231698714571ULL},
                        Case{16, 16, 8, 7, clear, 329162416453279ULL}}) {
    const uint64_t id = media::cursor_hash(c.w, c.h, c.xhot, c.yhot, c.rgba);
    EXPECT_EQ(id, c.id) << c.w << "x" << c.h << " hot " << c.xhot << "," << c.yhot;
    EXPECT_LT(id, 1ULL << 53);
  }
}

TEST(CursorId, PixelsBecomeRgbaAndTransparentOnesZero) {
  CursorImage img{1, 3, 1, 0, 0, {0xFF102030, 0x00AABBCC, 0xFFFFFFFF80405060ULL}};
  // Only the low 32 bits of a pixel word count; alpha 0 drops the colour bits.
  EXPECT_EQ(cursor_rgba(img), (std::vector<uint8_t>{0x10, 0x20, 0x30, 0xFF, 0, 0, 0, 0, 0x40, 0x50, 0x60, 0x80}));
  // A short pixel array leaves the rest zero rather than reading past it.
  CursorImage short_img{1, 2, 2, 0, 0, {0xFF010203}};
  EXPECT_EQ(cursor_rgba(short_img), (std::vector<uint8_t>{1, 2, 3, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(CursorService, ANewcomerBeforeAnyShapeGetsTheEmptyEnvelope) {
  FakeConnection a(1);
  reader.always(std::nullopt);  // no display or no image: no error
  state.subscribe(a.subscriber());
  tick();
  EXPECT_EQ(kinds(a.drain()), std::vector<std::string>{"empty"});
  EXPECT_FALSE(state.has_new_subscribers());
}

TEST_F(CursorService, AFlippingCursorIsSentInFullOncePerPeerThenById) {
  FakeConnection a(1), b(2);
  const auto arrow = shape(10, 2, 2, 0xFF000000), hand = shape(11, 3, 3, 0xFFFFFFFF, 1, 1);
  const auto arrow_id = std::to_string(id_of(arrow)), hand_id = std::to_string(id_of(hand));
  state.subscribe(a.subscriber());
  // Each changed serial is read twice: the serial, then the full image.
  reader.script = {arrow, arrow};
  tick();
  EXPECT_EQ(kinds(a.drain()), std::vector<std::string>{"data:" + arrow_id});
  reader.script = {hand, hand};
  tick();
  reader.script = {arrow};  // known serial: read once, from the service's own cache
  tick();
  reader.script = {hand};
  tick();
  EXPECT_EQ(kinds(a.drain()), (std::vector<std::string>{"data:" + hand_id, "id:" + arrow_id, "id:" + hand_id}));

  // A later peer gets the current shape in full, and the other one in full once.
  state.subscribe(b.subscriber());
  reader.script = {hand};
  tick();
  reader.script = {arrow};
  tick();
  reader.script = {hand};
  tick();
  EXPECT_EQ(kinds(b.drain()), (std::vector<std::string>{"data:" + hand_id, "data:" + arrow_id, "id:" + hand_id}));
  EXPECT_EQ(kinds(a.drain()), (std::vector<std::string>{"id:" + arrow_id, "id:" + hand_id}));
}

TEST_F(CursorService, SerialsWithTheSamePixelsShareOneMessageAndSendNothingNew) {
  FakeConnection a(1);
  state.subscribe(a.subscriber());
  reader.script = {shape(20, 4, 4, 0xFF112233), shape(20, 4, 4, 0xFF112233)};
  tick();
  const auto first = a.drain();
  ASSERT_EQ(first.size(), 1u);
  reader.script = {shape(21, 4, 4, 0xFF112233), shape(21, 4, 4, 0xFF112233)};
  tick();
  EXPECT_TRUE(a.drain().empty());
  EXPECT_EQ(cursor.shape_cache.at(20), cursor.shape_cache.at(21));
  EXPECT_EQ(cached_cursor_message(input_state, first[0]->cursor_data().id), first[0]);
}

TEST_F(CursorService, TheSentShapeCarriesItsSizeHotSpotAndCompressedPixels) {
  FakeConnection a(1);
  state.subscribe(a.subscriber());
  const auto img = shape(30, 2, 3, 0x80FF0000, 1, 2);
  reader.script = {img, img};
  tick();
  const auto got = a.drain();
  ASSERT_EQ(got.size(), 1u);
  const auto& d = got[0]->cursor_data();
  EXPECT_EQ(d.id, id_of(img));
  EXPECT_EQ(std::tie(d.width, d.height, d.hotx, d.hoty), std::make_tuple(2, 3, 1, 2));
  auto pixels = wyq_common::compress::decompress(d.colors.span());
  ASSERT_TRUE(pixels);
  EXPECT_EQ(*pixels, cursor_rgba(img));
  EXPECT_EQ(cursor_cache_bytes(input_state), d.colors.size());
}

TEST_F(CursorService, AnImageThatChangedBetweenTheTwoReadsFailsTheTickAndIsTriedAgain) {
  FakeConnection a(1);
  state.subscribe(a.subscriber());
  state.promote_new_subscribers();
  reader.script = {shape(40, 1, 1, 0xFF000001), shape(41, 1, 1, 0xFF000002)};
  auto r = run_cursor_service(state, cursor, reader);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to get cursor image of 40");
  EXPECT_EQ(cursor.last_serial, 0u);
  reader.script = {std::nullopt};
  reader.script = {shape(40, 1, 1, 0xFF000001), std::nullopt};
  r = run_cursor_service(state, cursor, reader);
  ASSERT_FALSE(r);
  EXPECT_TRUE(a.drain().empty());
  reader.script = {shape(40, 1, 1, 0xFF000001), shape(40, 1, 1, 0xFF000001)};
  tick();
  EXPECT_EQ(a.drain().size(), 1u);
  EXPECT_EQ(cursor.last_serial, 40u);
}

TEST_F(CursorService, TheCachesAreEmptiedAtTheirLimits) {
  FakeConnection a(1);
  state.subscribe(a.subscriber());
  // Every serial new, every shape the same: only the serial cache grows.
  for (uint64_t serial = 1; serial <= kShapeCacheLimit; ++serial) {
    reader.script = {shape(serial, 1, 1, 0xFF000000), shape(serial, 1, 1, 0xFF000000)};
    tick();
  }
  EXPECT_EQ(cursor.shape_cache.size(), kShapeCacheLimit);
  // The next new shape finds the cache full: it is emptied and holds the newcomer.
  reader.script = {shape(9999, 1, 1, 0xFF00FF00), shape(9999, 1, 1, 0xFF00FF00)};
  tick();
  EXPECT_EQ(cursor.shape_cache.size(), 1u);
  const auto sent = a.drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(cached_cursor_message(input_state, sent[1]->cursor_data().id), sent[1]);
  EXPECT_EQ(cached_cursor_message(input_state, sent[0]->cursor_data().id), nullptr);
  EXPECT_EQ(cursor_cache_bytes(input_state), sent[1]->cursor_data().colors.size());
}

TEST_F(CursorService, AResetForgetsTheShapesSoTheNextPeerGetsThemInFull) {
  FakeConnection a(1), b(2);
  const auto img = shape(50, 2, 2, 0xFF445566);
  state.subscribe(a.subscriber());
  reader.script = {img, img};
  tick();
  state.unsubscribe(1);
  cursor.reset();
  EXPECT_EQ(cursor.last_serial, 0u);
  EXPECT_TRUE(cursor.shape_cache.empty());
  EXPECT_EQ(cursor_cache_bytes(input_state), 0u);
  state.subscribe(b.subscriber());
  reader.script = {img, img};
  tick();
  EXPECT_EQ(kinds(b.drain()), std::vector<std::string>{"data:" + std::to_string(id_of(img))});
}

TEST(CursorServiceThread, LosingTheLastSubscriberResetsAndReleasesHeldKeys) {
  const server::input_service::InputStatePtr input_record = std::make_shared<server::input_service::InputState>();
  server::input_service::InputState& input_state = *input_record;
  clear_cursor_message_cache(input_state);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> resets;
  auto on_reset = [&](bool force) {
    std::lock_guard lock(mu);
    resets.push_back(force);
    cv.notify_all();
  };
  auto service = start_cursor_service(
      input_record,
      [] {
        auto r = std::make_unique<ScriptedReader>();
        r->always(shape(60, 1, 1, 0xFF000000));
        return r;
      },
      steady_thread_clock(), on_reset);
  FakeConnection a(1);
  service->subscribe(a.subscriber());
  auto first = a.main.pop_blocking();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->message->has_cursor_data());
  service->unsubscribe(1);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !resets.empty(); }));
    EXPECT_EQ(resets, std::vector<bool>{true});
  }
  service->join();
  EXPECT_EQ(cursor_cache_bytes(input_state), 0u);
}

// ---- the position service ----

class PosService : public ::testing::Test {
 protected:
  void SetUp() override {
    update_local_pointer_position(input_state, INT32_MIN, INT32_MIN);
    record_injected_pointer(input_state, {});
    for (auto* c : {&a, &b}) state.subscribe(c->subscriber());
  }
  void TearDown() override { update_local_pointer_position(input_state, INT32_MIN, INT32_MIN); }
  void tick() { run_pos_service(input_state, state, last, [this] { return now; }); }
  static std::vector<std::pair<int32_t, int32_t>> positions(FakeConnection& c) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const auto& m : c.drain()) out.emplace_back(m->cursor_position().x, m->cursor_position().y);
    return out;
  }

  ConnServiceState state{"mouse_pos", false};
  const server::input_service::InputStatePtr input_record = std::make_shared<server::input_service::InputState>();
  server::input_service::InputState& input_state = *input_record;
  FakeConnection a{1}, b{2};
  std::pair<int32_t, int32_t> last = kNoPosition;
  int64_t now = 1'700'000'000'000;
};

TEST_F(PosService, TheFirstKnownPositionIsOnlyRememberedAndAGapKeepsTheLastOne) {
  tick();
  EXPECT_EQ(last, kNoPosition);
  update_local_pointer_position(input_state, 5, 6);
  tick();
  EXPECT_EQ(last, std::make_pair(5, 6));
  EXPECT_TRUE(positions(a).empty());
  tick();  // unchanged
  EXPECT_TRUE(positions(a).empty());
  update_local_pointer_position(input_state, INT32_MIN, INT32_MIN);
  tick();
  EXPECT_EQ(last, std::make_pair(5, 6));
  update_local_pointer_position(input_state, 5, 6);  // back where it was before the gap: nothing new
  tick();
  EXPECT_TRUE(positions(a).empty());
  update_local_pointer_position(input_state, 7, 6);
  tick();
  EXPECT_EQ(positions(a), (std::vector<std::pair<int32_t, int32_t>>{{7, 6}}));
  EXPECT_EQ(positions(b), (std::vector<std::pair<int32_t, int32_t>>{{7, 6}}));
}

TEST_F(PosService, APeersOwnMovesAreNotEchoedForThreeHundredMilliseconds) {
  update_local_pointer_position(input_state, 100, 100);
  tick();
  struct Case {
    int64_t since_injection;
    bool a_gets_it;
  };
  int32_t x = 100;
  for (const Case c : {Case{0, false}, Case{299, false}, Case{300, true}, Case{-5, false}}) {
    ++x;
    record_injected_pointer(input_state, {now - c.since_injection, 1, x, 100});
    update_local_pointer_position(input_state, x, 100);
    tick();
    const std::vector<std::pair<int32_t, int32_t>> sent = {{x, 100}};
    EXPECT_EQ(positions(a), c.a_gets_it ? sent : decltype(sent){}) << c.since_injection;
    EXPECT_EQ(positions(b), sent) << c.since_injection;
  }
}

}  // namespace
