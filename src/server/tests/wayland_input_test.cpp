// The portal input back-ends installed into the input simulator after login, and
// the capture hooks a connection reads.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <memory>
#include <optional>
#include <string>

#include "marlow/marlow.h"
#include "marlow/recorder.h"
#include "server/wayland/wayland.h"
#include "wyq_common/log.h"

namespace {

using namespace server::wayland;

TEST(PortalMouseScaled, FromTheCurrentDesktop) {
  struct Case {
    const char* env;
    bool want;
  } cases[] = {
      {"KDE", true},    {"kde", false},       {"KDE:plasma", false}, {"GNOME", false},     {"niri", true},
      {"NIRI", true},   {"sway:NIRI", true},  {"niri-like", false},  {"", false},         {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(portal_mouse_scaled_for(c.env), c.want) << (c.env ? c.env : "(unset)");
}

class PortalInput : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    PORTAL_SESSION().set(std::nullopt);
    RECORDED_SIZE().set(std::nullopt);
    std::lock_guard lock(marlow::shared().mu);
    marlow::shared().value = marlow::Marlow{};
  }
  static void open_session(std::vector<PortalStream> streams) {
    PORTAL_SESSION().set(
        PortalSession{std::make_shared<int>(7), "/org/freedesktop/portal/desktop/session/1/s", std::move(streams)});
  }
  static marlow::Marlow& simulator() { return marlow::shared().value; }
};

TEST_F(PortalInput, NoSessionIsAnErrorAndInstallsNothing) {
  auto r = install_portal_input(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "RDP session is None");
  EXPECT_FALSE(simulator().is_x11);
  EXPECT_EQ(simulator().custom_keyboard(), nullptr);
  EXPECT_EQ(simulator().custom_mouse(), nullptr);
}

TEST_F(PortalInput, SessionWithoutStreamsKeepsThePreviousMouse) {
  auto* old = new marlow::RecordingMouse(std::make_shared<marlow::CallLog>());
  simulator().set_custom_mouse(std::unique_ptr<marlow::MouseControl>(old));
  open_session({});
  wyq_common::log::Capture log;
  ASSERT_TRUE(install_portal_input(true).has_value());
  auto* kb = dynamic_cast<RdpInputKeyboard*>(simulator().custom_keyboard());
  ASSERT_NE(kb, nullptr);
  EXPECT_EQ(kb->session_handle(), "/org/freedesktop/portal/desktop/session/1/s");
  EXPECT_EQ(kb->modifiers(), RdpInputKeyboard::Modifiers{});
  EXPECT_EQ(simulator().custom_mouse(), old);
  EXPECT_EQ(log.count("RdpInput keyboard created"), 1u);
  EXPECT_EQ(log.count("RdpInput mouse created"), 0u);
}

TEST_F(PortalInput, MouseScaleFromTheRecordedSize) {
  struct Case {
    const char* name;
    bool scaled;  // KDE or niri
    PortalStream stream;
    std::optional<std::pair<uint64_t, uint64_t>> recorded;
    std::optional<double> want_scale;
    std::pair<uint64_t, uint64_t> want_size;
  } cases[] = {
      {"KDE, nothing recorded", true, {1920, 1080, 0, 0, 42}, std::nullopt, 1.0, {1920, 1080}},
      {"KDE, recorded at twice", true, {1280, 720, 0, 0, 42}, std::pair<uint64_t, uint64_t>{2560, 1440}, 2.0, {2560, 1440}},
      {"KDE, empty stream", true, {0, 0, 0, 0, 42}, std::pair<uint64_t, uint64_t>{2560, 1440}, 1.0, {2560, 1440}},
      {"GNOME", false, {1280, 720, 0, 0, 42}, std::pair<uint64_t, uint64_t>{2560, 1440}, std::nullopt, {2560, 1440}},
  };
  for (const auto& c : cases) {
    reset();
    open_session({c.stream, PortalStream{800, 600, 1920, 0, 43}});
    if (c.recorded) RECORDED_SIZE().set(c.recorded);
    wyq_common::log::Capture log;
    ASSERT_TRUE(install_portal_input(c.scaled).has_value()) << c.name;
    auto* mouse = dynamic_cast<RdpInputMouse*>(simulator().custom_mouse());
    ASSERT_NE(mouse, nullptr) << c.name;
    EXPECT_EQ(mouse->scale(), c.want_scale) << c.name;
    EXPECT_EQ(mouse->recorded_size(), c.want_size) << c.name;
    EXPECT_EQ(mouse->stream_node(), 42u) << c.name;
    EXPECT_EQ(log.count("RdpInput mouse created"), 1u) << c.name;
  }
}

TEST_F(PortalInput, CaptureHooksAnswerOrReportTheirAbsence) {
  asio::io_context io;
  auto sync = [&](const CaptureHooks& hooks) {
    auto f = asio::co_spawn(io, sync_mouse_resolution(hooks), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  // Hooks without a capture: nothing answers but the empty capture state.
  const CaptureHooks none_given;
  auto none = sync(none_given);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "Wayland capture is not available");
  auto info = get_capturer_display_info(none_given);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message, "Failed to get capturer display info");
  EXPECT_FALSE(capture_knows_displays(none_given));

  int synced = 0;
  const CaptureHooks hooks{.sync_mouse_resolution = [&]() -> wyq_common::Result<void> {
                             ++synced;
                             return {};
                           },
                           .display_info = []() -> wyq_common::Result<DisplayInfoList> {
                             return DisplayInfoList{std::vector<message::DisplayInfo>(2), 1};
                           },
                           .knows_displays = [] { return true; },
                           .capture = nullptr};
  EXPECT_TRUE(sync(hooks).has_value());
  EXPECT_EQ(synced, 1);
  auto got = get_capturer_display_info(hooks);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.size(), 2u);
  EXPECT_EQ(got->second, 1u);
  EXPECT_TRUE(capture_knows_displays(hooks));
  // A capture that knows its screens never prompts.
  EXPECT_FALSE(wayland_share_prompt(hooks).has_value());
}

}  // namespace
