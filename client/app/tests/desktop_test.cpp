// The desktop application's windows, tray and activation, against recording fakes.

#include "desktop.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context.h"
#include "fake_webview.h"
#include "wyq_common/base64.h"

namespace {

using nlohmann::json;

// The room is the monitor's size divided by its scale, less 24 across and 48 down: 800x600 leaves
// 776x552, and 2560x1440 at scale 2 leaves 1256x672. Each side is cut on its own, so 780x800
// becomes 780x672 there.
TEST(SizeClamp, FitsTheMonitorWithTheMargins) {
  struct Case {
    const char* what;
    main::LogicalSize initial;
    webview::Monitor monitor;
    std::optional<main::LogicalSize> want;
  } cases[] = {
      {"main fits 1366x768", {780, 560}, {1366, 768, 1.0}, std::nullopt},
      {"main on 800x600", {780, 560}, {800, 600, 1.0}, main::LogicalSize{776, 552}},
      {"cm fits 1280x1024", {400, 600}, {1280, 1024, 1.0}, std::nullopt},
      {"cm on 800x600", {400, 600}, {800, 600, 1.0}, main::LogicalSize{400, 552}},
      {"2560x1440 at scale 2 is 1280x720", {780, 800}, {2560, 1440, 2.0}, main::LogicalSize{780, 672}},
      {"scale 0 counts as endless room", {780, 560}, {800, 600, 0.0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(main::clamped_size(c.initial, c.monitor), c.want) << c.what;
}

TEST(WindowOptions, PerModeAndTitleFromTheBrand) {
  // The first flag picks the cm window; the second, tried below on the main window, starts it
  // hidden.
  const auto m = main::window_options({false, false}, nullptr);
  EXPECT_EQ(m.label, "main");
  EXPECT_EQ(m.url, "index.html");
  EXPECT_EQ(std::vector<double>({m.width, m.height, m.min_width, m.min_height}),
            std::vector<double>({780, 560, 560, 420}));
  EXPECT_TRUE(m.centered);
  EXPECT_TRUE(m.visible);
  EXPECT_FALSE(main::window_options({false, true}, nullptr).visible);
  const auto cm = main::window_options({true, false}, nullptr);
  EXPECT_EQ(cm.label, "cm");
  EXPECT_EQ(cm.url, "index.html#cm");
  EXPECT_EQ(std::vector<double>({cm.width, cm.height, cm.min_width, cm.min_height}),
            std::vector<double>({400, 600, 360, 440}));
  EXPECT_TRUE(cm.visible);

  // A title needs an object whose name is a non-empty string. A null, a number, an empty name or
  // an array falls back to the built-in title instead of throwing.
  const struct {
    json brand;
    const char* title;
  } titles[] = {{nullptr, "Pellam-Tarnovel"},
                {json::object(), "Pellam-Tarnovel"},
                {{{"name", 5}}, "Pellam-Tarnovel"},
                {{{"name", ""}}, "Pellam-Tarnovel"},
                {json::array({"Acme"}), "Pellam-Tarnovel"},
                {{{"name", "Acme"}}, "Acme"}};
  for (const auto& t : titles) EXPECT_EQ(main::window_options({}, t.brand).title, t.title) << t.brand;
}

TEST(Setup, MainModeClampsMakesTheTrayAndStartsTheListeners) {
  fake::App app;
  app.monitor = webview::Monitor{800, 600, 1.0};
  std::vector<std::string> listeners;
  main::SetupEnv env{json{{"name", "Acme"}}, main::default_window_icon(),
                     [&](const std::string& label) { listeners.push_back(label); }};
  ASSERT_TRUE(main::setup({false, false}, app, env).has_value());
  ASSERT_TRUE(app.last);
  EXPECT_EQ(app.last->options.title, "Acme");
  // 780x560 does not fit 800x600 with its margins and becomes 776x552. Centring comes second,
  // since it depends on the size: done first, it would place the window by the old one.
  EXPECT_EQ(app.last->log, (std::vector<std::string>{"size 776x552", "center"}));
  ASSERT_TRUE(app.tray);
  EXPECT_EQ(app.tray->id, "main");
  EXPECT_EQ(app.tray->tooltip, "Acme");
  // The left click must reach on_event, which brings the window back, so it may not open the menu.
  EXPECT_FALSE(app.tray->menu_on_left_click);
  ASSERT_EQ(app.tray->menu.size(), 2U);
  EXPECT_EQ(app.tray->menu[0].id, "open");
  EXPECT_EQ(app.tray->menu[0].label, "Apri");
  EXPECT_EQ(app.tray->menu[1].id, "quit");
  EXPECT_EQ(app.tray->menu[1].label, "Esci");
  EXPECT_TRUE(app.tray->menu[0].enabled && app.tray->menu[1].enabled);
  // Without a usable logo the tray shows the default icon.
  ASSERT_TRUE(app.tray->icon);
  EXPECT_EQ(app.tray->icon->width, 32U);
  EXPECT_EQ(listeners, std::vector<std::string>{"main"});
}

TEST(Setup, CmModeHasNoTrayAndStaysOnTop) {
  fake::App app;
  app.monitor = webview::Monitor{1280, 1024, 1.0};
  std::vector<std::string> listeners;
  main::SetupEnv env{nullptr, std::nullopt, [&](const std::string& label) { listeners.push_back(label); }};
  ASSERT_TRUE(main::setup({true, false}, app, env).has_value());
  EXPECT_FALSE(app.tray);
  // 400x600 fits into 1280x1024, so neither a size nor a centring is logged and staying on top is
  // the sole change.
  EXPECT_EQ(app.last->log, std::vector<std::string>{"top"});
  EXPECT_EQ(listeners, std::vector<std::string>{"cm"});
  EXPECT_EQ(app.last->options.title, "Pellam-Tarnovel");
}

TEST(Setup, WindowOrTrayFailureEndsIt) {
  fake::App no_window;
  no_window.fail_window = true;
  auto r = main::setup({}, no_window, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "window refused");

  fake::App no_tray;
  no_tray.fail_tray = true;
  bool listened = false;
  // The window is made before the tray and the listener comes last, so a tray failure ends setup
  // with a window already there but no listener started.
  r = main::setup({}, no_tray, {nullptr, std::nullopt, [&](const std::string&) { listened = true; }});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "tray refused");
  EXPECT_FALSE(listened);
  // Without a monitor the window keeps its size.
  EXPECT_TRUE(no_tray.last->log.empty());
}

webview::WindowOptions labelled(const char* label) {
  webview::WindowOptions o;
  o.label = label;
  return o;
}

TEST(WindowEvents, MainHidesOnCloseOtherWindowsClose) {
  fake::Window main_w(labelled("main"));
  // on_window_event answers by writing prevent_close into the event, so the event is a named
  // variable that can be read afterwards. The main window is hidden instead of destroyed, which
  // lets the tray show it again.
  webview::WindowEvent close{webview::WindowEvent::Kind::CloseRequested};
  main::on_window_event(main_w, close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_EQ(main_w.log, std::vector<std::string>{"hide"});

  fake::Window cm_w(labelled("cm"));
  webview::WindowEvent cm_close{webview::WindowEvent::Kind::CloseRequested};
  main::on_window_event(cm_w, cm_close);
  EXPECT_FALSE(cm_close.prevent_close);
  EXPECT_TRUE(cm_w.log.empty());

  webview::WindowEvent focus{webview::WindowEvent::Kind::Focused};
  main::on_window_event(main_w, focus);
  EXPECT_EQ(main_w.log.size(), 1U);
}

TEST(Tray, MenuAndClicksBringTheMainWindowBack) {
  fake::App app;
  ASSERT_TRUE(main::setup({false, true}, app, {}).has_value());
  auto w = app.last;
  EXPECT_FALSE(w->is_visible());
  app.tray->on_menu("open");
  EXPECT_EQ(w->log, (std::vector<std::string>{"show", "unminimize", "focus"}));
  // Ids are matched exactly; the log stays at the three entries of "open", and no exit is asked
  // for.
  app.tray->on_menu("Open");
  app.tray->on_menu("");
  EXPECT_EQ(w->log.size(), 3U);
  EXPECT_TRUE(app.exits.empty());
  app.tray->on_menu("quit");
  EXPECT_EQ(app.exits, std::vector<int>{0});

  using E = webview::TrayEvent;
  // One click sends a press and a release, so acting on the release alone shows the window once.
  // Right and middle buttons, double clicks and pointer moves are left alone.
  const struct {
    E event;
    bool shows;
  } events[] = {
      {{E::Kind::Click, E::Button::Left, E::State::Up}, true},
      {{E::Kind::Click, E::Button::Left, E::State::Down}, false},
      {{E::Kind::Click, E::Button::Right, E::State::Up}, false},
      {{E::Kind::Click, E::Button::Middle, E::State::Up}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::State::Up}, false},
      {{E::Kind::Enter, E::Button::Left, E::State::Up}, false},
      {{E::Kind::Move, E::Button::Left, E::State::Up}, false},
      {{E::Kind::Leave, E::Button::Left, E::State::Up}, false},
  };
  for (const auto& e : events) {
    // The window is visible since "open", so is_visible would tell nothing; an emptied log shows
    // whether this event called it up again.
    w->log.clear();
    app.tray->on_event(e.event);
    EXPECT_EQ(!w->log.empty(), e.shows) << static_cast<int>(e.event.kind) << static_cast<int>(e.event.button);
  }
}

TEST(SecondInstance, ShowsTheWindowUnlessTrayIsAmongTheArguments) {
  fake::App app;
  ASSERT_TRUE(main::setup({false, true}, app, {}).has_value());
  main::on_second_instance(app, {"/usr/bin/pellamtarnovel", "--x", "--tray"}, "/");
  // Here --tray counts even in first place, unlike --automation, which is not looked for where the
  // program's name stands.
  main::on_second_instance(app, {"--tray"}, "/");
  EXPECT_TRUE(app.last->log.empty());
  main::on_second_instance(app, {"/usr/bin/pellamtarnovel"}, "/tmp");
  EXPECT_EQ(app.last->log, (std::vector<std::string>{"show", "unminimize", "focus"}));
  // A process without a main window does nothing.
  fake::App cm;
  main::show_main_window(cm);
}

TEST(BrandLogo, OnlyAPngDataAddressInStrictBase64) {
  // These 11 bytes encode to 16 characters with one = at the end, so dropping the last character
  // below tests missing padding, not a lost data byte. In the same table QQ lacks its two = signs,
  // while QR== has them but leaves non-zero bits beyond its single byte, which strict decoding
  // refuses.
  const std::string bytes = "\x89PNG\r\n\x1a\nxyz";
  const std::string b64 = wyq_common::base64_encode(bytes);
  const std::vector<uint8_t> want(bytes.begin(), bytes.end());
  const struct {
    json brand;
    bool found;
  } cases[] = {
      {nullptr, false},
      {json::array(), false},
      {{{"logo", 5}}, false},
      {{{"logo", "data:image/png;base64," + b64}}, true},
      {{{"logo", "data:image/PNG;base64," + b64}}, false},
      {{{"logo", "data:image/jpeg;base64," + b64}}, false},
      {{{"logo", "data:image/png;base64"}}, false},
      {{{"logo", "data:image/png;base64," + b64 + " "}}, false},
      {{{"logo", "data:image/png;base64," + b64.substr(0, b64.size() - 1)}}, false},
      {{{"logo", "data:image/png;base64,QQ"}}, false},
      {{{"logo", "data:image/png;base64,QR=="}}, false},
  };
  for (const auto& c : cases) {
    auto got = main::brand_logo_png(c.brand);
    EXPECT_EQ(got.has_value(), c.found) << c.brand;
    if (got && c.found) {
      EXPECT_EQ(*got, want);
    }
  }
  // An empty payload is still a found logo with zero bytes, so a value alone does not mean that
  // there is a picture.
  EXPECT_EQ(main::brand_logo_png({{"logo", "data:image/png;base64,"}}), std::vector<uint8_t>{});
}

TEST(Automation, OnlyTheTestKeyedBinaryWhenAsked) {
  EXPECT_FALSE(main::automation_allowed(false, {"p", "--automation"}));
  EXPECT_FALSE(main::automation_allowed(true, {"p"}));
  // The first argument is the program's name and is skipped, so the flag does not count there.
  EXPECT_FALSE(main::automation_allowed(true, {"--automation"}));
  EXPECT_TRUE(main::automation_allowed(true, {"p", "--tray", "--automation"}));
}

TEST(AppContext, PackageIconAndGrants) {
  const auto c = main::app_context_on_own_thread({});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->config.product_name, "Pellam-Tarnovel");
  EXPECT_EQ(c->config.version, "0.4.0");
  EXPECT_EQ(c->package.name, "Pellam-Tarnovel");
  EXPECT_EQ(c->package.version.major, 0);
  EXPECT_EQ(c->package.version.minor, 4);
  EXPECT_EQ(c->package.version.patch, 0);
  EXPECT_EQ(c->package.package_name, "pellam-tarnovel-client");
  // 32 by 32 pixels with 4 bytes each make 4096, which agrees with the icon width of 32 seen on
  // the tray.
  EXPECT_EQ(c->default_icon.rgba.size(), 4096U);
  EXPECT_EQ(c->assets.find, nullptr);
  // The three windows share one set of rights. A page may listen, emit, close its window and open
  // a dialog, but not retitle, resize or create windows.
  for (const char* w : {"cm", "main", "viewer"}) {
    for (const char* ok :
         {"event.listen", "event.unlisten", "event.emit", "window.close", "window.inner_size", "dialog.open"}) {
      EXPECT_TRUE(c->grants.allows(ok, w)) << ok << " " << w;
    }
    for (const char* no : {"window.set_title", "window.set_size", "window.create", "dialog.save", "dialog.message"}) {
      EXPECT_FALSE(c->grants.allows(no, w)) << no << " " << w;
    }
  }
  // A label outside the three gets nothing, not even what the others may all do.
  EXPECT_FALSE(c->grants.allows("window.close", "other"));
}

}  // namespace
