// The uinput keyboard, mouse and control handlers over the recording device.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <limits>
#include <thread>

#include "asio_test_support.h"
#include "server/input/uinput/service.h"
#include "uinput_fake_device.h"
#include "wyq_common/log.h"

namespace {

using namespace uinput_test;
using ipc::Data;
using ipc::DataKeyboard;
using ipc::DataMouse;
using ipc::Key;
using ipc::KeyName;
using Events = std::vector<InputEvent>;
using Writes = std::vector<Events>;
using Level = wyq_common::log::Level;

constexpr InputEvent key(uint16_t code, int32_t v) { return {kEvKey, code, v}; }
constexpr InputEvent rel(uint16_t code, int32_t v) { return {kEvRel, code, v}; }
constexpr InputEvent abs_ev(uint16_t code, int32_t v) { return {kEvAbs, code, v}; }
constexpr uint16_t A = 30, B = 48;

std::string show(const Writes& w) {
  std::string s;
  for (const auto& write : w) {
    s += "[";
    for (const auto& e : write) s += fmt::format("({} {} {})", e.type, e.code, e.value);
    s += "]";
  }
  return s;
}

class UinputFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fake();
    auto [a, b] = pair();
    server_.emplace(std::move(a));
    client_.emplace(std::move(b));
  }
  void TearDown() override {
    set_device_system(nullptr);
    set_portal_keysym_source({});
  }
  std::pair<ipc::Socket, ipc::Socket> pair() {
    ipc::Socket a(io_), b(io_);
    asio::local::connect_pair(a, b);
    return {std::move(a), std::move(b)};
  }
  UInputKeyboardDevice keyboard() {
    auto d = build_virtual_keyboard();
    EXPECT_TRUE(d) << d.error().message;
    return std::move(*d);
  }
  UInputMouseDevice mouse(MouseRange r = {0, 1919, 0, 1079}) {
    auto d = build_virtual_mouse(r.minx, r.maxx, r.miny, r.maxy);
    EXPECT_TRUE(d) << d.error().message;
    return std::move(*d);
  }
  void kb(UInputKeyboardDevice& dev, DataKeyboard req) { test::run(io_, handle_keyboard(req, dev, *server_)); }
  void ms(UInputMouseDevice& dev, DataMouse req) { test::run(io_, handle_mouse(req, dev, *server_)); }
  ipc::DataKeyboardResponse state(UInputKeyboardDevice& dev, Key k) {
    kb(dev, DataKeyboard{DataKeyboard::GetKeyState{k}});
    auto reply = test::run(io_, client_->next());
    EXPECT_TRUE(reply && *reply);
    const auto* r = std::get_if<Data::KeyboardResponse>(&(**reply).value);
    EXPECT_NE(r, nullptr);
    return r ? r->value : ipc::DataKeyboardResponse{};
  }
  Writes writes(size_t file = 0) { return fake_->file(file)->writes; }
  // Devices of the previous system may still be alive.
  void reset_fake() {
    old_.push_back(fake_);
    fake_ = std::make_shared<FakeSystem>();
    set_device_system(fake_);
  }

  asio::io_context io_;
  std::vector<std::shared_ptr<FakeSystem>> old_;
  std::shared_ptr<FakeSystem> fake_;
  std::optional<ipc::Connection> server_, client_;
};

using UinputKeyboard = UinputFixture;
using UinputMouse = UinputFixture;

TEST_F(UinputKeyboard, DeviceRegistersTheKeyTableLedsScanCodeAndIdentity) {
  auto dev = keyboard();
  auto f = fake_->file(0);
  EXPECT_EQ(f->count("KEYBIT "), 545u);
  for (const char* absent : {"KEYBIT 84", "KEYBIT 195", "KEYBIT 0", "KEYBIT 744", "KEYBIT 700"}) {
    EXPECT_EQ(std::count(f->ops.begin(), f->ops.end(), absent), 0) << absent;
  }
  EXPECT_EQ(std::count(f->ops.begin(), f->ops.end(), "KEYBIT 743"), 1);
  EXPECT_EQ(f->ops.front(), "EVBIT 1");
  const std::vector<std::string> tail(f->ops.end() - 9, f->ops.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"EVBIT 17", "LEDBIT 0", "LEDBIT 1", "LEDBIT 2", "EVBIT 4", "MSCBIT 4",
                                            "SETUP 3 0x1234 0x5678 0x111 Tarnovel UInput Keyboard", "CREATE",
                                            "SYSNAME"}));
}

TEST_F(UinputKeyboard, CreationFailuresCloseWhatWasOpened) {
  struct Case {
    const char* name;
    void (*arm)(FakeSystem::Faults&);
    const char* error;
  };
  const Case cases[] = {
      {"open", [](auto& f) { f.open = true; }, "Failed to open /dev/uinput"},
      {"create", [](auto& f) { f.op = "CREATE"; }, "UI_DEV_CREATE"},
      {"key bit", [](auto& f) { f.op = "KEYBIT 30"; }, "UI_SET_KEYBIT"},
      {"sysname not utf-8", [](auto& f) { f.sysname = {'i', 0xff, 0xfe}; }, "Failed to find event, err:"},
      {"no event node", [](auto& f) { f.event_node = true; }, "Failed to find event of input: /sys/devices/virtual/input/input7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fake();
    c.arm(fake_->faults);
    auto d = build_virtual_keyboard();
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message.find(c.error), std::string::npos) << d.error().message;
    if (auto f = fake_->file(0)) {
      EXPECT_TRUE(f->closed);
    }
  }
}

TEST_F(UinputKeyboard, TypedTextHoldsShiftOnlyAroundShiftedCharacters) {
  auto dev = keyboard();
  kb(dev, DataKeyboard{DataKeyboard::Sequence{"Ab"}});
  const Writes want{{key(kKeyLeftShift, 1)}, {kReport}, {key(A, 1), key(A, 0)}, {kReport},
                    {key(kKeyLeftShift, 0)}, {kReport}, {key(B, 1), key(B, 0)}, {kReport}};
  EXPECT_EQ(show(writes()), show(want));
}

TEST_F(UinputKeyboard, CharactersOutsidePrintableAsciiAreSkippedAndTheRestTyped) {
  auto dev = keyboard();
  wyq_common::log::Capture cap;
  kb(dev, DataKeyboard{DataKeyboard::Sequence{"a\tb\n\xC3\xA9"}});
  EXPECT_EQ(show(writes()), show(Writes{{key(A, 1), key(A, 0)}, {kReport}, {key(B, 1), key(B, 0)}, {kReport}}));
  EXPECT_EQ(cap.count("Skipping non-ASCII character in uinput service (no clipboard access)"), 3u);
  kb(dev, DataKeyboard{DataKeyboard::KeyDown{Key::layout(U'\u00e9')}});
  EXPECT_EQ(cap.count("Skipping non-ASCII character key down in uinput service"), 1u);
  kb(dev, DataKeyboard{DataKeyboard::Sequence{""}});
  EXPECT_EQ(writes().size(), 4u);
}

TEST_F(UinputKeyboard, LongTextsAreCappedAtTheCharacterLimit) {
  auto dev = keyboard();
  kb(dev, DataKeyboard{DataKeyboard::Sequence{std::string(kMaxTextChars + 100, 'a')}});
  EXPECT_EQ(writes().size(), 2 * kMaxTextChars);
}

TEST_F(UinputKeyboard, HeldLayoutCharacterKeepsShiftUntilItsRelease) {
  auto dev = keyboard();
  kb(dev, DataKeyboard{DataKeyboard::KeyDown{Key::layout(U'A')}});
  EXPECT_TRUE(std::get<ipc::KeyStateReply>(state(dev, Key::named(KeyName::Shift)).value).value);
  kb(dev, DataKeyboard{DataKeyboard::KeyUp{Key::layout(U'A')}});
  EXPECT_FALSE(std::get<ipc::KeyStateReply>(state(dev, Key::named(KeyName::Shift)).value).value);
  EXPECT_EQ(show(writes()), show(Writes{{key(kKeyLeftShift, 1)}, {kReport}, {key(A, 1)}, {kReport},
                                        {key(A, 0)}, {kReport}, {key(kKeyLeftShift, 0)}, {kReport}}));
}

TEST_F(UinputKeyboard, NamedAndRawKeys) {
  struct Case {
    const char* name;
    DataKeyboard req;
    Writes want;
  };
  const Case cases[] = {
      {"raw 38 down is KEY_A", {DataKeyboard::KeyDown{Key::raw(38)}}, {{key(A, 1)}, {kReport}}},
      {"raw 38 up", {DataKeyboard::KeyUp{Key::raw(38)}}, {{key(A, 0)}, {kReport}}},
      {"raw click: press and release in one write", {DataKeyboard::KeyClick{Key::raw(38)}}, {{key(A, 1), key(A, 0)}, {kReport}}},
      {"raw 7 is refused", {DataKeyboard::KeyDown{Key::raw(7)}}, {}},
      {"raw code of an unregistered key", {DataKeyboard::KeyDown{Key::raw(84 + 8)}}, {}},
      {"raw code past the table", {DataKeyboard::KeyDown{Key::raw(800)}}, {}},
      {"shift", {DataKeyboard::KeyDown{Key::named(KeyName::Shift)}}, {{key(42, 1)}, {kReport}}},
      {"return click", {DataKeyboard::KeyClick{Key::named(KeyName::Return)}}, {{key(28, 1), key(28, 0)}, {kReport}}},
      {"command has no key", {DataKeyboard::KeyDown{Key::named(KeyName::Command)}}, {}},
      {"super has no key", {DataKeyboard::KeyClick{Key::named(KeyName::Super)}}, {}},
      {"volume up has no key", {DataKeyboard::KeyUp{Key::named(KeyName::VolumeUp)}}, {}},
      {"layout click types the character", {DataKeyboard::KeyClick{Key::layout(U'b')}}, {{key(B, 1), key(B, 0)}, {kReport}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fake();
    auto dev = keyboard();
    wyq_common::log::Capture cap;
    kb(dev, c.req);
    EXPECT_EQ(show(writes()), show(c.want));
    size_t noisy = 0;
    for (const auto& r : cap.records()) noisy += r.level <= Level::Debug;
    const std::string_view name = c.name;
    EXPECT_EQ(cap.count("Invalid Raw keycode 7 (must be >= 8 due to XKB offset), skipping"), name == "raw 7 is refused" ? 1u : 0u);
    // Keys without a mapping pass silently.
    if (name.ends_with("has no key")) {
      EXPECT_EQ(noisy, 0u);
    }
  }
}

TEST_F(UinputKeyboard, TraceLinesNeverShowTypedCharacters) {
  auto dev = keyboard();
  wyq_common::log::Capture cap;
  kb(dev, DataKeyboard{DataKeyboard::Sequence{"abc"}});
  kb(dev, DataKeyboard{DataKeyboard::KeyDown{Key::layout(U'q')}});
  kb(dev, DataKeyboard{DataKeyboard::KeyUp{Key::layout(U'q')}});
  EXPECT_EQ(cap.count("handle_keyboard received: Sequence(len=3)"), 1u);
  EXPECT_EQ(cap.count("handle_keyboard received: Layout(<redacted>)"), 2u);
  for (const auto& r : cap.records()) {
    EXPECT_EQ(r.message.find("abc"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("'q'"), std::string::npos) << r.message;
    if (r.message.starts_with("handle_keyboard")) {
      EXPECT_EQ(r.file, "src/server/uinput");
    }
  }
}

TEST_F(UinputKeyboard, KeyStateComesFromThisDevicesBitmaps) {
  auto dev = keyboard();
  auto on = [&](Key k) { return std::get<ipc::KeyStateReply>(state(dev, k).value).value; };
  EXPECT_FALSE(on(Key::named(KeyName::Shift)));
  kb(dev, DataKeyboard{DataKeyboard::KeyDown{Key::named(KeyName::RightShift)}});
  EXPECT_TRUE(on(Key::named(KeyName::Shift)));
  kb(dev, DataKeyboard{DataKeyboard::KeyDown{Key::raw(38)}});
  EXPECT_TRUE(on(Key::raw(38)));
  EXPECT_FALSE(on(Key::raw(39)));
  EXPECT_FALSE(on(Key::raw(3)));
  // Caps Lock answers from the LED, not from the key.
  kb(dev, DataKeyboard{DataKeyboard::KeyDown{Key::named(KeyName::CapsLock)}});
  EXPECT_FALSE(on(Key::named(KeyName::CapsLock)));
  fake_->file(0)->leds[0] = 1u << kLedCapsL;
  EXPECT_TRUE(on(Key::named(KeyName::CapsLock)));
  EXPECT_FALSE(on(Key::named(KeyName::NumLock)));
  fake_->file(0)->leds[0] = 1u << kLedNumL;
  EXPECT_TRUE(on(Key::named(KeyName::NumLock)));
  EXPECT_FALSE(on(Key::named(KeyName::Scroll)));
  // A second connection's device has its own state.
  auto other = build_virtual_keyboard();
  ASSERT_TRUE(other);
  kb(*other, DataKeyboard{DataKeyboard::GetKeyState{Key::named(KeyName::Shift)}});
  auto reply = test::run(io_, client_->next());
  ASSERT_TRUE(reply && *reply);
  EXPECT_FALSE(std::get<ipc::KeyStateReply>(std::get<Data::KeyboardResponse>((**reply).value).value.value).value);
}

TEST_F(UinputKeyboard, FailedKeyStateReadsAnswerAnErrorForRawKeysOnly) {
  auto dev = keyboard();
  fake_->faults.key_bits = true;
  fake_->faults.led_bits = true;
  wyq_common::log::Capture cap;
  EXPECT_FALSE(std::get<ipc::KeyStateReply>(state(dev, Key::named(KeyName::Shift)).value).value);
  EXPECT_FALSE(std::get<ipc::KeyStateReply>(state(dev, Key::named(KeyName::CapsLock)).value).value);
  for (int i = 0; i < 3; ++i) {
    auto r = state(dev, Key::raw(50));
    ASSERT_TRUE(std::holds_alternative<ipc::DataKeyboardResponse::GetKeyStateError>(r.value));
    EXPECT_EQ(std::get<ipc::DataKeyboardResponse::GetKeyStateError>(r.value).value, std::strerror(ENODEV));
  }
  EXPECT_EQ(cap.count_containing("Failed to query uinput layout modifier state: "), 1u);
}

TEST_F(UinputKeyboard, WritesGoOutWholeAndAFailedKeyRecordSendsNoMarker) {
  fake_->faults.max_write_bytes = 10;
  fake_->faults.interrupt_first_write = true;
  auto dev = keyboard();
  kb(dev, DataKeyboard{DataKeyboard::KeyClick{Key::named(KeyName::Tab)}});
  EXPECT_EQ(fake_->file(0)->events, (Events{key(15, 1), key(15, 0), kReport}));

  reset_fake();
  fake_->faults.fail_writes_from = 0;
  auto broken = keyboard();
  wyq_common::log::Capture cap;
  kb(broken, DataKeyboard{DataKeyboard::KeyDown{Key::named(KeyName::Tab)}});
  kb(broken, DataKeyboard{DataKeyboard::Sequence{"ab"}});
  EXPECT_TRUE(fake_->file(0)->events.empty());
  EXPECT_EQ(cap.count_containing(std::strerror(EIO)), 3u);
}

TEST_F(UinputKeyboard, PortalSessionTakesCharactersAndFailuresFallBackToTheDevice) {
  auto dev = keyboard();
  std::vector<std::pair<int32_t, uint32_t>> calls;
  bool fail_down = false, fail_up = false;
  set_portal_keysym_source([&]() -> std::optional<PortalKeysymCall> {
    return [&](int32_t keysym, uint32_t st) -> Result<void> {
      calls.emplace_back(keysym, st);
      if ((st == 1 && fail_down) || (st == 0 && fail_up)) return wyq_common::make_error("org.freedesktop.DBus.Error.Failed");
      return {};
    };
  });
  wyq_common::log::Capture cap;
  kb(dev, DataKeyboard{DataKeyboard::Sequence{"a"}});
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, uint32_t>>{{'a', 1}, {'a', 0}}));
  EXPECT_TRUE(writes().empty());
  fail_up = true;
  kb(dev, DataKeyboard{DataKeyboard::Sequence{"b"}});
  EXPECT_EQ(cap.count("input_text_wayland: portal key-up failed for keysym 0x62: org.freedesktop.DBus.Error.Failed"), 1u);
  EXPECT_TRUE(writes().empty());
  fail_down = true;
  calls.clear();
  kb(dev, DataKeyboard{DataKeyboard::Sequence{"a"}});
  kb(dev, DataKeyboard{DataKeyboard::KeyDown{Key::layout(U'b')}});
  EXPECT_EQ(calls, (std::vector<std::pair<int32_t, uint32_t>>{{'a', 1}, {'b', 1}}));
  EXPECT_EQ(show(writes()), show(Writes{{key(A, 1), key(A, 0)}, {kReport}, {key(B, 1)}, {kReport}}));
}

TEST_F(UinputMouse, DeviceDeclaresButtonsAxesAndIdentityAndSettles) {
  auto dev = mouse({0, 1919, 0, 1079});
  auto f = fake_->file(0);
  EXPECT_EQ(f->ops, (std::vector<std::string>{"EVBIT 1", "KEYBIT 272", "KEYBIT 273", "KEYBIT 274", "EVBIT 3",
                                              "ABSBIT 0", "ABS 0 0 1919", "ABSBIT 1", "ABS 1 0 1079", "EVBIT 2",
                                              "RELBIT 0", "RELBIT 1", "RELBIT 8", "RELBIT 6",
                                              "SETUP 6 0x2222 0x3333 0x0 Tarnovel UInput Mouse", "CREATE"}));
  EXPECT_EQ(fake_->paused_ms, 300u);
  fake_->faults.op = "ABS 1";
  auto bad = build_virtual_mouse(0, 10, 0, 10);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("UI_ABS_SETUP ABS_Y"), std::string::npos);
  EXPECT_TRUE(fake_->file(1)->closed);
  EXPECT_EQ(fake_->file(1)->count("CREATE"), 0u);
}

TEST_F(UinputMouse, RelativeMotionIsHalvedRoundingUp) {
  struct Case {
    int32_t in, out;
  };
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
  for (auto [in, out] : {Case{3, 2}, Case{-3, -1}, Case{1, 1}, Case{-1, 0}, Case{0, 0}, Case{2, 1}, Case{-2, -1},
                         Case{kMax, 1073741824}, Case{kMin, -1073741824}}) {
    EXPECT_EQ(half_delta(in), out) << in;
  }
  auto dev = mouse();
  ms(dev, DataMouse{DataMouse::MoveRelative{3, -3}});
  ms(dev, DataMouse{DataMouse::MoveRelative{1, -1}});
  ms(dev, DataMouse{DataMouse::MoveTo{100, 200}});
  EXPECT_EQ(fake_->file(0)->events, (Events{rel(kRelX, 2), rel(kRelY, -1), kReport, rel(kRelX, 1), rel(kRelY, 0),
                                            kReport, abs_ev(kAbsX, 100), abs_ev(kAbsY, 200), kReport}));
  // Each event is its own write.
  EXPECT_EQ(writes().size(), 9u);
}

TEST_F(UinputMouse, WheelWritesOneStepPerUnitClamped) {
  struct Case {
    DataMouse req;
    Events want;
  };
  const Case cases[] = {
      {{DataMouse::ScrollY{3}}, {rel(kRelWheel, -1), kReport, rel(kRelWheel, -1), kReport, rel(kRelWheel, -1), kReport}},
      {{DataMouse::ScrollY{-2}}, {rel(kRelWheel, 1), kReport, rel(kRelWheel, 1), kReport}},
      {{DataMouse::ScrollY{0}}, {}},
      {{DataMouse::ScrollY{std::numeric_limits<int32_t>::min()}}, {}},
      {{DataMouse::ScrollX{-1}}, {rel(kRelHWheel, -1), kReport}},
  };
  for (const auto& c : cases) {
    reset_fake();
    auto dev = mouse();
    ms(dev, c.req);
    EXPECT_EQ(fake_->file(0)->events, c.want) << c.req.value.index();
  }
  reset_fake();
  auto dev = mouse();
  ms(dev, DataMouse{DataMouse::ScrollY{100000}});
  EXPECT_EQ(fake_->file(0)->events.size(), 2u * kMaxWheelSteps);
  EXPECT_EQ(fake_->paused_ms, 300u + kMaxWheelSteps);
}

TEST_F(UinputMouse, ButtonsAndTheirFailures) {
  auto dev = mouse();
  ms(dev, DataMouse{DataMouse::Click{ipc::MouseButton::Left}});
  ms(dev, DataMouse{DataMouse::Down{ipc::MouseButton::Right}});
  ms(dev, DataMouse{DataMouse::Up{ipc::MouseButton::Middle}});
  ms(dev, DataMouse{DataMouse::Click{ipc::MouseButton::Back}});
  ms(dev, DataMouse{DataMouse::Down{ipc::MouseButton::Forward}});
  EXPECT_EQ(fake_->file(0)->events,
            (Events{key(kBtnLeft, 1), kReport, key(kBtnLeft, 0), kReport, key(kBtnRight, 1), kReport,
                    key(kBtnMiddle, 0), kReport}));
  // A click stops at its failed press; a short write is a failure here.
  reset_fake();
  auto dev2 = mouse();
  fake_->faults.max_write_bytes = 10;
  wyq_common::log::Capture cap;
  ms(dev2, DataMouse{DataMouse::Click{ipc::MouseButton::Left}});
  EXPECT_TRUE(fake_->file(0)->events.empty());
  EXPECT_EQ(cap.count_containing("failed while trying to write to a file"), 1u);
}

// The handlers' whole connection loop, on a loop of their own.
class UinputServe : public UinputFixture {
 protected:
  void SetUp() override {
    UinputFixture::SetUp();
    UINPUT_MOUSE_RANGE().set({});
  }
  void TearDown() override {
    if (thread_.joinable()) {
      loop_.stop();
      thread_.join();
    }
    UinputFixture::TearDown();
  }
  void start(asio::awaitable<void> (*serve)(ipc::Connection), ipc::Socket sock) {
    asio::co_spawn(loop_, serve(ipc::Connection(std::move(sock))), asio::detached);
    thread_ = std::thread([this] { loop_.run(); });
  }
  // A server-side socket on the serving loop, the client on the test's.
  ipc::Socket serving_socket() {
    ipc::Socket a(loop_), b(io_);
    asio::local::connect_pair(a, b);
    client_.emplace(std::move(b));
    return a;
  }
  void send(Data d) { ASSERT_TRUE(test::run(io_, client_->send(d))); }
  std::optional<Data> reply() {
    auto r = test::run(io_, client_->next());
    if (!r || !*r) return std::nullopt;
    return **r;
  }
  asio::io_context loop_;
  std::thread thread_;
};

Data resolution(int32_t a, int32_t b, int32_t c, int32_t d) {
  return Data{Data::Control{ipc::DataControl{ipc::Resolution{a, b, c, d}}}};
}

TEST_F(UinputServe, ControlStoresUsableRectanglesAndRefusesTheRest) {
  start(serve_control, serving_socket());
  wyq_common::log::Capture cap;
  send(Data{Data::Mouse{DataMouse{DataMouse::Refresh{}}}});
  for (auto bad : {resolution(0, 0, 0, 1079), resolution(10, 5, 0, 1079), resolution(0, 1919, 0, 0),
                   resolution(-40000, 40000, 0, 1079), resolution(std::numeric_limits<int32_t>::min(),
                                                                  std::numeric_limits<int32_t>::max(), 0, 1)}) {
    send(bad);
  }
  send(resolution(0, 3839, 0, 1079));
  auto r = reply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<Data::Empty>(r->value));
  EXPECT_EQ(cap.count_containing("Refused uinput mouse range: "), 5u);
  { EXPECT_EQ(UINPUT_MOUSE_RANGE().get(), (MouseRange{0, 3839, 0, 1079})); }
  send(resolution(-1920, 1919, 0, 65535));
  ASSERT_TRUE(reply());
  EXPECT_EQ(UINPUT_MOUSE_RANGE().get(), (MouseRange{-1920, 1919, 0, 65535}));
}

asio::awaitable<void> serve_mouse_1080p(ipc::Connection c) { return serve_mouse(std::move(c), {0, 1919, 0, 1079}); }

TEST_F(UinputServe, RefreshRebuildsTheMouseAndAFailedOneKeepsTheWorkingDevice) {
  fake_->faults.op = "CREATE";
  fake_->faults.op_file = 1;
  start(serve_mouse_1080p, serving_socket());
  { UINPUT_MOUSE_RANGE().set({0, 3839, 0, 1079}); }
  wyq_common::log::Capture cap;
  send(Data{Data::Keyboard{DataKeyboard{DataKeyboard::Sequence{"x"}}}});  // dropped silently
  send(Data{Data::Mouse{DataMouse{DataMouse::Refresh{}}}});               // fails: no reply
  send(Data{Data::Mouse{DataMouse{DataMouse::MoveTo{5, 6}}}});
  send(Data{Data::Mouse{DataMouse{DataMouse::Refresh{}}}});
  auto r = reply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<Data::Empty>(r->value));
  EXPECT_EQ(cap.count("Failed to recreate uinput mouse, keeping current: UI_DEV_CREATE: Input/output error"), 1u);
  ASSERT_EQ(fake_->file_count(), 3u);
  EXPECT_EQ(fake_->file(0)->events, (Events{abs_ev(kAbsX, 5), abs_ev(kAbsY, 6), kReport}));
  EXPECT_TRUE(fake_->file(0)->destroyed && fake_->file(0)->closed);
  EXPECT_TRUE(fake_->file(1)->closed);
  EXPECT_EQ(fake_->file(2)->count("ABS 0 0 3839"), 1u);
  EXPECT_FALSE(fake_->file(2)->closed);
  // The loop ends by itself once the task has seen the close.
  client_->socket().close();
  thread_.join();
  EXPECT_TRUE(fake_->file(2)->destroyed && fake_->file(2)->closed);
}

TEST_F(UinputServe, KeyboardConnectionOwnsItsDeviceUntilItCloses) {
  start(serve_keyboard, serving_socket());
  wyq_common::log::Capture cap;
  send(Data{Data::Mouse{DataMouse{DataMouse::MoveTo{1, 1}}}});
  send(Data{Data::Keyboard{DataKeyboard{DataKeyboard::KeyDown{Key::named(KeyName::Control)}}}});
  send(Data{Data::Keyboard{DataKeyboard{DataKeyboard::GetKeyState{Key::named(KeyName::Control)}}}});
  auto r = reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Data::KeyboardResponse>(r->value).value,
            (ipc::DataKeyboardResponse{ipc::KeyStateReply{true}}));
  EXPECT_EQ(cap.count("Unexpected data type in keyboard handler"), 1u);
  EXPECT_FALSE(fake_->file(0)->closed);
  client_->socket().close();
  thread_.join();
  EXPECT_TRUE(fake_->file(0)->closed);
  EXPECT_EQ(cap.count_containing("UInput keyboard ipc connection closed: "), 1u);
}

}  // namespace
