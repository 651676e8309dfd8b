// The main of the test programs that link the configuration store and the logger.
// What lives as long as the process (log throttles, the store's records read from
// the HOME of their first use, the environment, the application name and the
// build's settings) is put back after every test, so that a test sees the same
// process whether it runs alone, shuffled or repeated.

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wyq_common/config/config.h"
#include "wyq_common/config/servers.h"
#include "wyq_common/log_throttle.h"

extern char** environ;

namespace {

namespace config = wyq_common::config;

// The process-wide values a test may change without putting them back.
struct ProcessState {
  std::vector<std::string> environment;
  std::string app_name;
  std::vector<std::map<std::string, std::string>> settings;

  static std::vector<config::SettingsMap*> settings_maps() {
    return {&config::OVERRIDE_SETTINGS(),         &config::DEFAULT_SETTINGS(),
            &config::BUILTIN_SETTINGS(),          &config::FIXED_SETTINGS(),
            &config::OVERRIDE_LOCAL_SETTINGS(),   &config::DEFAULT_LOCAL_SETTINGS(),
            &config::OVERRIDE_DISPLAY_SETTINGS(), &config::DEFAULT_DISPLAY_SETTINGS()};
  }

  static ProcessState now() {
    ProcessState s;
    for (char** e = environ; e && *e; ++e) s.environment.emplace_back(*e);
    s.app_name = config::get_app_name();
    for (auto* m : settings_maps()) s.settings.push_back(m->copy());
    return s;
  }

  void restore() const {
    if (now().environment != environment) {
      ::clearenv();
      for (const auto& entry : environment) {
        const auto eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), eq == std::string::npos ? "" : entry.c_str() + eq + 1, 1);
      }
    }
    if (config::get_app_name() != app_name) config::set_app_name(app_name);
    auto maps = settings_maps();
    for (size_t i = 0; i < maps.size(); ++i) {
      if (maps[i]->copy() == settings[i]) continue;
      maps[i]->clear();
      for (const auto& [k, v] : settings[i]) maps[i]->set(k, v);
    }
  }
};

// Suite-level set-up (a HOME for the whole suite, say) stays for its tests; each
// test's own changes go when it ends, and the suite's when the suite ends.
class ProcessStateKeeper : public testing::EmptyTestEventListener {
  void OnTestSuiteStart(const testing::TestSuite&) override { suite_ = ProcessState::now(); }
  void OnTestStart(const testing::TestInfo&) override {
    wyq_common::reset_log_throttles();
    test_ = ProcessState::now();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    config::forget_loaded_records();
    config::Config::reset_server_latencies();
    test_.restore();
  }
  void OnTestSuiteEnd(const testing::TestSuite&) override {
    config::forget_loaded_records();
    config::Config::reset_server_latencies();
    suite_.restore();
  }

  ProcessState suite_;
  ProcessState test_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateKeeper);
  return RUN_ALL_TESTS();
}
