// The key code set, the fixed key mapping, the layout tables compiled with
// libxkbcommon, the refresh worker and the layout cache's lookups.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <stdexcept>

#include "server/input/uinput/key_codes.h"
#include "server/input/uinput/key_map.h"
#include "server/input/uinput/layout/cache.h"
#include "wyq_common/log.h"

namespace {

using marlow::Key;
using marlow::NamedKey;
using server::uinput::MappedKey;
using server::uinput::ModifierSnapshot;
using namespace server::uinput::layout;

KeyStroke stroke(std::vector<uint16_t> mods, uint16_t code) { return KeyStroke{std::move(mods), Key::raw(code)}; }

// Records of a throttled warning. Its throttle lives as long as the process, so
// the first record of a test carries " (xN)" when earlier tests were held back.
size_t throttled_count(const wyq_common::log::Capture& logs, std::string_view text) {
  static const std::regex held_back(R"( \(x\d+\))");
  size_t n = 0;
  for (const auto& r : logs.records()) {
    std::string_view m = r.message;
    if (!m.starts_with(text)) continue;
    m.remove_prefix(text.size());
    n += m.empty() || std::regex_match(m.begin(), m.end(), held_back);
  }
  return n;
}

TEST(UinputKeyCodes, TheRegisteredSetHoldsExactlyTheNamedCodes) {
  EXPECT_EQ(server::uinput::kRegisteredKeyCodes.size(), 545u);
  EXPECT_EQ(server::uinput::kRegisteredKeyCodes.front(), 1);
  EXPECT_EQ(server::uinput::kRegisteredKeyCodes.back(), 743);
  struct Case {
    uint32_t code;
    bool registered;
  };
  for (const auto& c : std::vector<Case>{{0, false}, {1, true}, {83, true}, {84, false}, {85, true},
                                         {194, true}, {195, false}, {199, false}, {200, true},
                                         {319, false}, {543, false}, {544, true}, {634, true},
                                         {635, false}, {703, false}, {704, true}, {743, true}, {744, false}})
    EXPECT_EQ(server::uinput::is_registered_key_code(c.code), c.registered) << c.code;
  // XKB keycodes are shifted by 8: keypad 5's unnamed neighbour 84 is XKB 92.
  EXPECT_FALSE(server::uinput::is_usable_xkb_keycode(92));
  EXPECT_FALSE(server::uinput::is_usable_xkb_keycode(8));
  EXPECT_TRUE(server::uinput::is_usable_xkb_keycode(9));
  EXPECT_TRUE(server::uinput::is_usable_xkb_keycode(751));
}

TEST(UinputKeyMap, NamedKeysAndAsciiCharactersMapToLinuxCodes) {
  struct Case {
    Key key;
    uint16_t code;
    bool shift;
  };
  const std::vector<Case> cases = {
      {NamedKey::Shift, 42, false},   {NamedKey::RightShift, 54, false}, {NamedKey::Meta, 125, false},
      {NamedKey::RWin, 126, false},   {NamedKey::Decimal, 121, false},   {NamedKey::F1, 59, false},
      {NamedKey::F10, 68, false},     {NamedKey::F11, 87, false},        {NamedKey::Numpad0, 82, false},
      {NamedKey::Numpad5, 76, false}, {NamedKey::Option, 357, false},    {NamedKey::Apps, 127, false},
      {Key::layout(U'a'), 30, false}, {Key::layout(U'A'), 30, true},     {Key::layout(U'"'), 40, true},
      {Key::layout(U' '), 57, false}, {Key::layout(U'@'), 3, true},      {Key::layout(U'~'), 41, true},
      {Key::layout(U'm'), 50, false}, {Key::layout(U'?'), 53, true},     {Key::layout(U')'), 11, true},
  };
  for (const auto& c : cases) {
    auto r = server::uinput::map_key(c.key);
    ASSERT_TRUE(r) << marlow::key_debug(c.key);
    EXPECT_EQ(*r, (MappedKey{c.code, c.shift})) << marlow::key_debug(c.key);
  }
  EXPECT_EQ(server::uinput::KEY_MAP().size(), 68u);
  EXPECT_EQ(server::uinput::ASCII_KEY_MAP().size(), 95u);
  // Every code either map gives is one the virtual keyboard registers.
  for (const auto& [k, code] : server::uinput::KEY_MAP()) EXPECT_TRUE(server::uinput::is_registered_key_code(code));
  for (const auto& [c, m] : server::uinput::ASCII_KEY_MAP())
    EXPECT_TRUE(server::uinput::is_registered_key_code(m.code));
}

TEST(UinputKeyMap, UnmappedKeysFailWithoutShowingTheCharacter) {
  for (const Key& k : {Key(NamedKey::Command), Key(NamedKey::Super), Key(NamedKey::Windows), Key(NamedKey::Mute),
                       Key::layout(U'\t'), Key::layout(U'\n'), Key::layout(0x7F), Key::layout(U'é'),
                       Key::raw(38), Key::raw(0)}) {
    auto r = server::uinput::map_key(k);
    ASSERT_FALSE(r) << marlow::key_debug(k);
    EXPECT_TRUE(r.error().message.starts_with("Failed to map key ")) << r.error().message;
  }
  auto r = server::uinput::map_key(Key::layout(U'é'));
  EXPECT_EQ(r.error().message, "Failed to map key Layout(<redacted>)");
}

TEST(UinputLayoutTables, UsLayoutWithCapsNumAndShiftStates) {
  auto built = build_key_tables(RuleNames{"", "us", "", ""});
  ASSERT_TRUE(built) << built.error().message;
  const auto& t = built->tables;
  EXPECT_EQ(built->shift.keycode, 50);  // left Shift, tried first
  EXPECT_EQ(t[0].at(U'a'), stroke({}, 38));
  EXPECT_EQ(t[0].at(U'A'), stroke({50}, 38));
  EXPECT_EQ(t[1].at(U'A'), stroke({}, 38));  // Caps Lock locked
  EXPECT_EQ(t[1].at(U'a'), stroke({50}, 38));
  EXPECT_EQ(t[4].at(U'A'), stroke({}, 38));  // Shift already held
  // Num Lock: the main '5' key wins over keypad 5 (84).
  EXPECT_EQ(t[2].at(U'5'), stroke({}, 14));
  // A main key that needs Shift still wins over a keypad key that does not.
  EXPECT_EQ(t[2].at(U'*'), stroke({50}, 17));
  // Keypad-only characters never reach the Shift-held tables.
  EXPECT_EQ(t[6].count(U'5'), 0u);
  EXPECT_EQ(t[0].count(U'\0'), 0u);
  for (const auto& table : t)
    for (const auto& [c, s] : table) {
      ASSERT_TRUE(s.key.raw_code());
      EXPECT_TRUE(server::uinput::is_usable_xkb_keycode(*s.key.raw_code()));
    }
}

TEST(UinputLayoutTables, GermanLayoutUsesLevelThreeBeforeShift) {
  auto built = build_key_tables(RuleNames{"", "de", "", ""});
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_TRUE(built->level3.found);
  EXPECT_EQ(built->level3.keycode, 108);
  EXPECT_EQ(built->level3.mask, 0x80u);
  const auto& t = built->tables;
  EXPECT_EQ(t[0].at(U'@'), stroke({108}, 24));
  EXPECT_EQ(t[0].at(U'µ'), stroke({108}, 58));
  // Every model carries the dedicated Euro key (KEY_EURO, XKB 443): pressed
  // alone it wins over AltGr+E by the first-subset rule.
  EXPECT_EQ(t[0].at(U'€'), stroke({}, 443));
  EXPECT_EQ(t[0].at(U'z'), stroke({}, 29));  // QWERTZ
  // Shift and AltGr together: level 3 listed first.
  EXPECT_EQ(t[0].at(U'¿'), stroke({108, 50}, 20));
  // With Shift held the level-3 key is the only candidate.
  EXPECT_EQ(t[4].at(U'¿'), stroke({108}, 20));
}

// ---- the refresh worker ----

class LayoutRefresh : public ::testing::Test {
 protected:
  // Each test starts well past every throttle period and refresh spacing of the one before.
  static inline std::atomic<int64_t> offset_s{0};
  static void advance(int64_t seconds) { offset_s += seconds; }

  void SetUp() override {
    advance(60);
    set_layout_clock([] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset_s.load()); });
    auto& st = layout_refresh_state();
    std::lock_guard lk(st.mu);
    st.cached_source.reset();
    st.last_refresh.reset();
    st.in_progress = false;
    st.poisoned.reset();
    std::unique_lock wl(layout_key_map().mu);
    layout_key_map().value = Unavailable{"Uinput keyboard layout has not been detected"};
  }
  void TearDown() override {
    // No worker of this test may outlive it.
    for (;;) {
      std::lock_guard lk(layout_refresh_state().mu);
      if (!layout_refresh_state().in_progress) break;
    }
    set_layout_detector(nullptr);
    set_layout_clock(nullptr);
  }

  // Runs one refresh on this thread with a source script.
  void refresh_with(DetectResult result) {
    set_layout_detector([result] { return result; });
    auto [tx, rx] = make_refresh_channel();
    run_layout_refresh(std::move(tx));
    EXPECT_EQ(rx.wait_until(std::chrono::steady_clock::now()), RefreshReceiver::Outcome::Received);
  }
  static std::string unavailable_text() {
    std::shared_lock lk(layout_key_map().mu);
    auto* u = std::get_if<Unavailable>(&layout_key_map().value);
    return u ? u->reason : "";
  }
  static bool has_tables() {
    std::shared_lock lk(layout_key_map().mu);
    return std::holds_alternative<KeyTables>(layout_key_map().value);
  }
};

TEST_F(LayoutRefresh, UnchangedSourceKeepsTablesAndFailuresRetainThem) {
  wyq_common::log::Capture logs;
  const LayoutSource us = RuleNames{"", "us", "", ""};
  refresh_with(us);
  ASSERT_TRUE(has_tables());
  // Mark the published tables: an unchanged source must not replace them.
  {
    std::unique_lock wl(layout_key_map().mu);
    std::get<KeyTables>(layout_key_map().value).tables[0][U'\u2603'] = stroke({}, 9);
  }
  refresh_with(us);
  {
    std::shared_lock lk(layout_key_map().mu);
    EXPECT_EQ(std::get<KeyTables>(layout_key_map().value).tables[0].count(U'\u2603'), 1u);
  }
  refresh_with(std::unexpected(DetectError{"bus went away", false}));
  EXPECT_TRUE(has_tables());
  EXPECT_EQ(logs.count("Uinput layout refresh failed (previous mapping retained: true): bus went away"), 1u);
  {
    std::lock_guard lk(layout_refresh_state().mu);
    EXPECT_TRUE(layout_refresh_state().cached_source.has_value());
    EXPECT_TRUE(layout_refresh_state().last_refresh.has_value());
    EXPECT_FALSE(layout_refresh_state().in_progress);
  }
}

TEST_F(LayoutRefresh, UnreliableSourceDropsTheTables) {
  wyq_common::log::Capture logs;
  refresh_with(RuleNames{"", "us", "", ""});
  ASSERT_TRUE(has_tables());
  const std::string text = "GNOME per-window input sources cannot be determined from persisted MRU";
  refresh_with(std::unexpected(DetectError{text, true}));
  EXPECT_EQ(unavailable_text(), text);
  EXPECT_EQ(logs.count("Uinput layout refresh failed (previous mapping retained: false): " + text), 1u);
  std::lock_guard lk(layout_refresh_state().mu);
  EXPECT_FALSE(layout_refresh_state().cached_source.has_value());
}

TEST_F(LayoutRefresh, CompileFailuresMakeTheMapUnavailable) {
  struct Case {
    LayoutSource source;
    std::string text;
  };
  const std::vector<Case> cases = {
      {WaylandKeymap{std::nullopt, std::string("not a keymap", 13)}, "Cannot compile the detected XKB keyboard map"},
  };
  for (const auto& c : cases) {
    refresh_with(RuleNames{"", "us", "", ""});
    refresh_with(c.source);
    EXPECT_EQ(unavailable_text(), c.text);
    std::lock_guard lk(layout_refresh_state().mu);
    EXPECT_FALSE(layout_refresh_state().cached_source.has_value());
  }
}

TEST_F(LayoutRefresh, RepeatedFailuresLogOncePerPeriod) {
  wyq_common::log::Capture logs;
  for (int i = 0; i < 10; ++i) refresh_with(std::unexpected(DetectError{"no bus", false}));
  EXPECT_EQ(logs.count_containing("Uinput layout refresh failed"), 1u);
  EXPECT_EQ(unavailable_text(), "no bus");
  advance(6);
  refresh_with(std::unexpected(DetectError{"no bus", false}));
  EXPECT_EQ(logs.count("Uinput layout refresh failed (previous mapping retained: false): no bus (x10)"), 1u);
}

TEST_F(LayoutRefresh, AWorkerWithoutWaiterStillPublishes) {
  wyq_common::log::Capture logs;
  set_layout_detector([] { return DetectResult(RuleNames{"", "us", "", ""}); });
  {
    auto [tx, rx] = make_refresh_channel();
    { auto gone = std::move(rx); }
    run_layout_refresh(std::move(tx));
  }
  EXPECT_TRUE(has_tables());
  EXPECT_EQ(logs.count("Uinput layout refresh finished without an input waiter"), 1u);
}

// ---- the layout cache ----

TEST_F(LayoutRefresh, StarterSpacesRefreshesAndTheWaitIsBounded) {
  wyq_common::log::Capture logs;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  set_layout_detector([&, released] {
    ++runs;
    released.wait();
    return DetectResult(RuleNames{"", "us", "", ""});
  });
  const auto t0 = std::chrono::steady_clock::now();
  wait_for_layout_refresh();  // starts a worker that blocks: the wait gives up
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(25));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  EXPECT_EQ(logs.count("Uinput layout refresh exceeded the 25 ms input wait; query continues in the background"), 1u);
  // While it runs, nothing else starts and nothing waits.
  EXPECT_FALSE(start_refresh().has_value());
  const auto t1 = std::chrono::steady_clock::now();
  wait_for_layout_refresh();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(25));
  release.set_value();
  // The worker ends without a waiter; wait for its record rather than a time.
  for (;;) {
    std::lock_guard lk(layout_refresh_state().mu);
    if (!layout_refresh_state().in_progress) break;
  }
  EXPECT_TRUE(has_tables());
  // Within a second of the last refresh nothing starts again.
  EXPECT_FALSE(start_refresh().has_value());
  EXPECT_EQ(runs.load(), 1);
  advance(2);
  auto rx = start_refresh();
  ASSERT_TRUE(rx.has_value());
  EXPECT_EQ(rx->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)),
            RefreshReceiver::Outcome::Received);
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(LayoutRefresh, AFailedWorkerStopsFurtherRefreshes) {
  wyq_common::log::Capture logs;
  set_layout_detector([]() -> DetectResult { throw std::runtime_error("detector broke"); });
  auto rx = start_refresh();
  ASSERT_TRUE(rx.has_value());
  EXPECT_EQ(rx->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)),
            RefreshReceiver::Outcome::Closed);
  advance(5);
  EXPECT_FALSE(start_refresh().has_value());
  EXPECT_EQ(logs.count("Uinput layout refresh lock is poisoned: detector broke"), 1u);
  // The key handler's wait returns at once.
  const auto t0 = std::chrono::steady_clock::now();
  wait_for_layout_refresh();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
  std::lock_guard lk(layout_refresh_state().mu);
  layout_refresh_state().in_progress = false;
}

TEST_F(LayoutRefresh, ParkedRefreshIsWaitedForOnce) {
  std::atomic<int> runs{0};
  set_layout_detector([&] {
    ++runs;
    return DetectResult(RuleNames{"", "us", "", ""});
  });
  refresh();
  wait_for_layout_refresh();  // waits on the parked end (or the run already ended)
  for (;;) {
    std::lock_guard lk(layout_refresh_state().mu);
    if (!layout_refresh_state().in_progress) break;
  }
  EXPECT_TRUE(has_tables());
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(LayoutRefresh, ResolvingCharacters) {
  wyq_common::log::Capture logs;
  // No tables: the service's own mapping takes the character as it is.
  EXPECT_FALSE(layout_available());
  EXPECT_EQ(throttled_count(logs, "Uinput layout unavailable: Uinput keyboard layout has not been detected; using "
                                  "legacy character mapping (may differ from the host layout)"),
            1u);
  auto fallback = resolve_char(U'ß', ModifierSnapshot{});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, (KeyStroke{{}, Key::layout(U'ß')}));

  // A Cyrillic layout lacks the Latin letters that shortcuts use.
  refresh_with(RuleNames{"", "ru", "", ""});
  ASSERT_TRUE(layout_available());
  const ModifierSnapshot plain{false, false, 2}, ctrl{false, false, 0}, ctrl_shift{false, false, 1};
  struct Case {
    char32_t c;
    ModifierSnapshot snap;
    std::optional<KeyStroke> want;  // none: the error
  };
  const std::vector<Case> cases = {
      {U'ф', plain, stroke({}, 38)},
      {U'c', ctrl, stroke({}, 54)},          // through the fixed mapping, as Raw(code + 8)
      {U'C', ctrl, stroke({}, 54)},          // a capital as its lower-case key, no Shift added
      {U'{', ctrl, stroke({50}, 34)},        // the fixed mapping asks for Shift
      {U'c', plain, std::nullopt},           // no shortcut modifier: no fall-back
      {U' ', ctrl, stroke({}, 65)},          // in the tables
      {U'\u4e00', ctrl, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolve_char(c.c, c.snap);
    if (c.want) {
      ASSERT_TRUE(r) << static_cast<uint32_t>(c.c) << " " << r.error().message;
      EXPECT_EQ(*r, *c.want) << static_cast<uint32_t>(c.c);
    } else {
      ASSERT_FALSE(r) << static_cast<uint32_t>(c.c);
      EXPECT_EQ(r.error().message, "Character cannot be generated in the detected XKB layout");
    }
  }
  EXPECT_EQ(throttled_count(logs, "Uinput layout lacks an ASCII shortcut character; using its legacy physical mapping"),
            1u);

  // us: with Control and Shift held, non-letters come from the Shift-held table.
  refresh_with(RuleNames{"", "us", "", ""});
  EXPECT_EQ(*resolve_char(U'!', ctrl_shift), stroke({}, 10));
  EXPECT_EQ(*resolve_char(U'!', ctrl), stroke({50}, 10));
  EXPECT_EQ(*resolve_char(U'a', ctrl_shift), stroke({}, 38));  // a letter never
  EXPECT_EQ(*resolve_char(U'A', ctrl_shift), stroke({50}, 38));
  EXPECT_EQ(*resolve_char(U'a', ModifierSnapshot{true, false, 2}), stroke({50}, 38));
  EXPECT_FALSE(resolve_char(U'\u0416', ctrl));
}

}  // namespace
