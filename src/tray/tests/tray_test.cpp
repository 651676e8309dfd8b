#include "tray/tray.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const uint8_t* pixel(const webview::Image& image, uint32_t x, uint32_t y) {
  return &image.rgba[(size_t(y) * image.width + x) * 4];
}

TEST(TrayIcon, BuiltInIconIsA32By32RgbaIco) {
  ASSERT_EQ(tray::builtin_icon().size(), 4286u);
  auto image = tray::decode_ico(tray::builtin_icon());
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 32u);
  ASSERT_EQ(image->rgba.size(), 32u * 32u * 4u);
  // Rounded corners are clear, the blue frame and the white monitor are opaque,
  // and rows come out top to bottom: the stand is below the screen.
  EXPECT_EQ(pixel(*image, 0, 0)[3], 0);
  EXPECT_EQ(pixel(*image, 31, 31)[3], 0);
  const uint8_t* frame = pixel(*image, 2, 16);
  EXPECT_EQ((std::array{frame[0], frame[1], frame[2], frame[3]}), (std::array<uint8_t, 4>{0x1e, 0x63, 0xd6, 0xff}));
  const uint8_t* stand = pixel(*image, 15, 21);
  EXPECT_EQ((std::array{stand[0], stand[1], stand[2], stand[3]}), (std::array<uint8_t, 4>{0xff, 0xff, 0xff, 0xff}));
  EXPECT_NE(pixel(*image, 15, 3)[0], 0xff);
}

std::vector<uint8_t> builtin_copy() {
  auto b = tray::builtin_icon();
  return {b.begin(), b.end()};
}

TEST(TrayIcon, MaskGivesTransparencyWhenAlphaIsEmpty) {
  auto bytes = builtin_copy();
  for (size_t i = 22 + 40 + 3; i < 22 + 40 + 4096; i += 4) bytes[i] = 0;
  auto image = tray::decode_ico(bytes);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(pixel(*image, 0, 0)[3], 0);
  EXPECT_EQ(pixel(*image, 16, 16)[3], 0xff);
}

TEST(TrayIcon, BrokenIconsAreErrorsNotCrashes) {
  auto with = [](auto change) {
    auto b = builtin_copy();
    change(b);
    return b;
  };
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"cursor type", with([](auto& b) { b[2] = 2; })},
      {"no images", with([](auto& b) { b[4] = 0; })},
      {"directory cut", with([](auto& b) { b.resize(10); })},
      {"data beyond the file", with([](auto& b) { b[18] = 0xff, b[19] = 0xff; })},
      {"size beyond the file", with([](auto& b) { b[17] = 0x7f; })},
      {"pixels cut", with([](auto& b) { b.resize(3000); })},
      {"8 bits a pixel", with([](auto& b) { b[22 + 14] = 8; })},
      {"compressed", with([](auto& b) { b[22 + 16] = 1; })},
      {"negative height", with([](auto& b) { b[22 + 11] = 0x80; })},
      {"odd height", with([](auto& b) { b[22 + 8] = 63; })},
      {"huge width", with([](auto& b) { b[22 + 5] = 0x10; })},
      {"sizes disagree", with([](auto& b) { b[6] = 16; })},
      {"broken PNG inside", with([](auto& b) {
         const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
         std::copy(std::begin(png), std::end(png), b.begin() + 22);
       })},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(tray::decode_ico(bytes)) << name;
  }
}

TEST(TrayIcon, IconFileBesideTheExecutable) {
  auto dir = std::filesystem::temp_directory_path() / ("tray-icon-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "icons");
  EXPECT_FALSE(tray::load_icon_file(dir.string())) << "no file";
  EXPECT_FALSE(tray::load_icon_file(""));
  { std::ofstream(dir / tray::kIconFile) << "not a picture"; }
  EXPECT_FALSE(tray::load_icon_file(dir.string())) << "broken file";
  std::filesystem::remove_all(dir);
}

TEST(TrayOptions, OnlyAnUpperCaseYIsSet) {
  const std::pair<const char*, bool> cases[] = {{"Y", true},  {"y", false},   {"", false},
                                                {"N", false}, {"Yes", false}, {" Y", false}};
  for (const auto& [value, set] : cases) EXPECT_EQ(tray::option_set(value), set) << '"' << value << '"';
}

std::string fake_translate(std::string key) { return "[" + key + "]"; }

TEST(TrayMenu, OpenThenStopServiceUnlessHidden) {
  auto menu = tray::build_menu(false, fake_translate);
  auto items = menu.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].label, "[Open]");
  EXPECT_EQ(items[1].label, "[Stop service]");
  EXPECT_TRUE(items[0].enabled && items[1].enabled);
  EXPECT_NE(items[0].id, items[1].id);

  auto hidden = tray::build_menu(true, fake_translate);
  ASSERT_EQ(hidden.items().size(), 1u);
  EXPECT_EQ(hidden.items()[0].label, "[Open]");
  EXPECT_FALSE(hidden.stop);
  EXPECT_NE(hidden.open.id, menu.open.id) << "ids are unique in the process";
}

// The handler against recording seams.
struct Harness {
  tray::LoopState state;
  std::vector<std::string> menu_events;
  std::vector<webview::TrayOptions> trays;
  int uninstalls = 0;
  bool systemctl = true;
  int opens = 0;
  bool tray_fails = false;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};

  explicit Harness(bool hide_stop) {
    state.menu = tray::build_menu(hide_stop, fake_translate);
    state.tooltip = "PellamTarnovel [Service is running]";
    state.icon = *tray::decode_ico(tray::builtin_icon());
    state.seams = tray::Seams{
        .create_tray = [this](webview::TrayOptions o) -> wyq_common::Result<std::shared_ptr<webview::TrayIcon>> {
          trays.push_back(o);
          if (tray_fails) return wyq_common::make_error("no tray here");
          return std::make_shared<webview::TrayIcon>();
        },
        .next_menu_event = [this]() -> std::optional<std::string> {
          if (menu_events.empty()) return std::nullopt;
          auto id = menu_events.front();
          menu_events.erase(menu_events.begin());
          return id;
        },
        .next_tray_event = [] { return std::optional<webview::TrayEvent>(webview::TrayEvent{}); },
        .uninstall_service =
            [this] {
              ++uninstalls;
              return systemctl;
            },
        .open =
            [this] {
              ++opens;
              return std::optional<pid_t>();
            },
        .now = [this] { return now; },
    };
  }
  webview::ControlFlow call(webview::LoopEvent e = webview::LoopEvent::Wake) {
    webview::ControlFlow flow;
    tray::on_loop_event(state, e, flow);
    return flow;
  }
};

TEST(TrayLoop, StartMakesTheIconOnceAndEveryCallWakesWithin100Ms) {
  Harness h(false);
  auto flow = h.call(webview::LoopEvent::Start);
  EXPECT_EQ(flow.kind, webview::ControlFlow::Kind::WaitUntil);
  EXPECT_EQ(flow.deadline, h.now + 100ms);
  ASSERT_EQ(h.trays.size(), 1u);
  EXPECT_EQ(h.trays[0].tooltip, "PellamTarnovel [Service is running]");
  ASSERT_EQ(h.trays[0].menu.size(), 2u);
  EXPECT_EQ(h.trays[0].menu[0].label, "[Open]");
  ASSERT_TRUE(h.trays[0].icon);
  EXPECT_EQ(h.trays[0].icon->width, 32u);
  EXPECT_TRUE(h.state.slot->get());
  h.now += 250ms;
  flow = h.call();
  EXPECT_EQ(flow.deadline, h.now + 100ms);
  EXPECT_EQ(h.trays.size(), 1u) << "the icon is never made again";
}

TEST(TrayLoop, AFailedIconLeavesTheLoopRunning) {
  Harness h(false);
  h.tray_fails = true;
  auto flow = h.call(webview::LoopEvent::Start);
  EXPECT_EQ(flow.kind, webview::ControlFlow::Kind::WaitUntil);
  EXPECT_FALSE(h.state.slot->get());
}

TEST(TrayLoop, MenuEvents) {
  struct Case {
    const char* name;
    bool hide_stop;
    bool systemctl;
    std::string which;  // "open", "stop", or an id of no item
    int opens, uninstalls;
    bool exits;
  };
  const Case cases[] = {
      {"open", false, true, "open", 1, 0, false},
      {"stop, removal failed or cancelled", false, true, "stop", 0, 1, false},
      {"stop without systemctl", false, false, "stop", 0, 1, true},
      {"unknown id", false, true, "menu-0", 0, 0, false},
      {"hidden stop: its old id does nothing", true, false, "stale stop", 0, 0, false},
  };
  for (const auto& c : cases) {
    Harness h(c.hide_stop);
    h.systemctl = c.systemctl;
    (void)h.call(webview::LoopEvent::Start);
    std::string id = c.which == "open"         ? h.state.menu.open.id
                     : c.which == "stop"       ? h.state.menu.stop->id
                     : c.which == "stale stop" ? tray::build_menu(false, fake_translate).stop->id
                                               : c.which;
    h.menu_events = {id};
    auto flow = h.call();
    EXPECT_EQ(h.opens, c.opens) << c.name;
    EXPECT_EQ(h.uninstalls, c.uninstalls) << c.name;
    EXPECT_EQ(flow.kind == webview::ControlFlow::Kind::Exit, c.exits) << c.name;
    if (c.exits) {
      EXPECT_EQ(flow.exit_code, 0) << c.name;
    }
  }
}

TEST(TrayLoop, OneMenuEventPerCall) {
  Harness h(false);
  h.menu_events = {h.state.menu.open.id, h.state.menu.open.id};
  (void)h.call();
  EXPECT_EQ(h.opens, 1);
  (void)h.call();
  EXPECT_EQ(h.opens, 2);
}

}  // namespace
