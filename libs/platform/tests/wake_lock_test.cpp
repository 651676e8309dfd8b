// The wake lock against mock logind, GNOME session manager and PowerManagement
// services on private buses: which inhibitor it ends up holding, and that dropping
// the lock gives everything back.

#include "platform/wake_lock.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "wake_bus.h"

namespace {

using platform::LogLevel;
using platform::linux::WakeLock;
using Lines = std::vector<std::string>;

bool has_record(const platform_test::LogCapture& log, LogLevel level, const std::string& prefix) {
  for (const auto& r : log.all()) {
    if (r.level == level && r.message.starts_with(prefix)) return true;
  }
  return false;
}

TEST(WakeLock, FallsBackThroughTheInhibitorsAndReleasesWhatItTook) {
  const std::string logind_full = "Inhibit sleep:idle PellamTarnovel incoming session block";
  const std::string logind_sleep = "Inhibit sleep PellamTarnovel incoming session block";
  const std::string gnome_inhibit = "Inhibit PellamTarnovel 0 incoming session 8";
  const std::string pm_inhibit = "Inhibit PellamTarnovel incoming session";
  struct Case {
    const char* name;
    Lines args;
    bool display;
    bool handle;
    bool idle;
    Lines logind;  // calls seen by each mock once the lock is dropped
    Lines gnome;
    Lines pm;
    Lines records;  // beginnings of Info records that must be there
  };
  const Case cases[] = {
      {"logind takes it at once: no session bus is opened", {}, true, true, false, {logind_full}, {}, {}, {}},
      {"the idle inhibit refused: sleep alone, then GNOME for the screen",
       {"--logind", "idle-fails"},
       true,
       true,
       true,
       {logind_full, logind_sleep},
       {gnome_inhibit, "Uninhibit 42"},
       {},
       {"wakelock: logind refused the display and idle inhibit (",
        "wakelock: holding a org.gnome.SessionManager idle inhibit (cookie 42)"}},
      {"logind refuses and GNOME is absent: PowerManagement",
       {"--logind", "fail", "--gnome", "absent"},
       true,
       false,
       true,
       {logind_full, logind_sleep},
       {},
       {pm_inhibit, "UnInhibit 7"},
       {"wakelock: the logind idle/sleep inhibit did not come back either (",
        "wakelock: holding a org.freedesktop.PowerManagement idle inhibit (cookie 7)"}},
      {"nobody answers: both rows' failures in order",
       {"--logind", "fail", "--gnome", "fail", "--pm", "shape"},
       true,
       false,
       false,
       {logind_full, logind_sleep},
       {gnome_inhibit},
       {pm_inhibit},
       {"wakelock: no session idle inhibitor answered, so the compositor may still blank this screen "
        "(org.gnome.SessionManager: "}},
      {"the screen need not stay on: the session bus is left alone",
       {"--logind", "fail"},
       false,
       false,
       false,
       {"Inhibit sleep PellamTarnovel incoming session block", logind_sleep},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WakeBus bus(c.args);
    platform_test::LogCapture log;
    {
      auto lock = WakeLock::take(c.display, "PellamTarnovel");
      EXPECT_EQ(lock.has_power_handle(), c.handle);
      EXPECT_EQ(lock.has_idle_inhibit(), c.idle);
      EXPECT_EQ(lock.holds_nothing(), !c.handle && !c.idle);
      if (c.handle) {
        EXPECT_TRUE(bus.wait_held(1));
      }
    }
    EXPECT_TRUE(bus.wait_held(0)) << "the descriptor was closed with the lock";
    EXPECT_EQ(bus.calls("logind"), c.logind);
    EXPECT_EQ(bus.calls("gnome"), c.gnome);
    EXPECT_EQ(bus.calls("pm"), c.pm);
    for (const auto& r : c.records) EXPECT_TRUE(has_record(log, LogLevel::Info, r)) << r;
  }
}

TEST(WakeLock, ListsEveryInhibitorFailureGnomeFirst) {
  test::WakeBus bus({"--logind", "fail", "--gnome", "fail", "--pm", "fail"});
  platform_test::LogCapture log;
  auto lock = WakeLock::take(true, "PellamTarnovel");
  EXPECT_TRUE(lock.holds_nothing());
  std::optional<std::string> last;
  for (const auto& r : log.all()) {
    if (r.message.starts_with("wakelock: no session idle inhibitor answered")) last = r.message;
  }
  ASSERT_TRUE(last.has_value());
  const auto gnome = last->find("(org.gnome.SessionManager: ");
  const auto pm = last->find("; org.freedesktop.PowerManagement: ");
  ASSERT_NE(gnome, std::string::npos) << *last;
  ASSERT_NE(pm, std::string::npos) << *last;
  EXPECT_LT(gnome, pm);
  EXPECT_NE(last->find("refused by the test"), std::string::npos) << "the bus's error text is kept";
}

TEST(WakeLock, WithoutASessionBusTheLockHoldsWhatLogindGave) {
  test::WakeBus bus({"--logind", "idle-fails"});
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved_runtime = runtime ? std::optional<std::string>(runtime) : std::nullopt;
  const std::string session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  platform_test::LogCapture log;
  {
    auto lock = WakeLock::take(true, "PellamTarnovel");
    EXPECT_TRUE(lock.has_power_handle());
    EXPECT_FALSE(lock.has_idle_inhibit());
  }
  EXPECT_TRUE(has_record(log, LogLevel::Info, "wakelock: no session bus for the idle inhibit fallback ("));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
  EXPECT_TRUE(bus.calls("gnome").empty());
}

}  // namespace
