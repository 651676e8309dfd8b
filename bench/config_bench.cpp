// Option lookups through the three layers. A lookup reads only memory: the
// settings record is loaded once, before the timed loop.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "wyq_common/config/config.h"
#include "wyq_common/config/peer_config.h"

namespace {

namespace cfg = wyq_common::config;

// A private HOME, so the run never touches the user's own settings.
struct Setup {
  std::filesystem::path home;
  Setup() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pt-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    home = tmpl;
    ::setenv("HOME", tmpl.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    for (int i = 0; i < 40; ++i) {
      cfg::OVERRIDE_SETTINGS().set("forced-" + std::to_string(i), "Y");
      cfg::DEFAULT_SETTINGS().set("default-" + std::to_string(i), "N");
    }
    std::map<std::string, std::string> stored;
    for (int i = 0; i < 60; ++i) stored["enable-option-" + std::to_string(i)] = "N";
    cfg::Config::set_options(stored);
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_GetOption(benchmark::State& state, const std::string& key) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(cfg::Config::get_option(key));
}

BENCHMARK_CAPTURE(BM_GetOption, forced, std::string("forced-20"));
BENCHMARK_CAPTURE(BM_GetOption, stored, std::string("enable-option-30"));
BENCHMARK_CAPTURE(BM_GetOption, default, std::string("default-20"));
BENCHMARK_CAPTURE(BM_GetOption, absent, std::string("no-such-option"));

void BM_GetOptions(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(cfg::Config::get_options());
}
BENCHMARK(BM_GetOptions);

// A typical peer file: a session's viewing choices, a port forward, a few options.
cfg::PeerConfig typical_peer() {
  cfg::PeerConfig c = cfg::PeerConfig::defaults();
  c.password = {'s', 'e', 'c', 'r', 'e', 't'};
  c.size = {10, 20, 1280, 720};
  c.view_style = "adaptive";
  c.image_quality = "balanced";
  c.show_remote_cursor = true;
  c.port_forwards = {{8080, "localhost", 80}};
  for (const char* k : {"codec-preference", "custom-fps", "i444", "zoom-cursor", "os-username"}) c.options[k] = "v";
  return c;
}

void BM_PeerConfigFromText(benchmark::State& state) {
  setup();
  std::string text = typical_peer().to_toml();
  auto no_defaults = [](std::string_view) { return std::string(); };
  for (auto _ : state) benchmark::DoNotOptimize(cfg::PeerConfig::from_toml(text, no_defaults));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PeerConfigFromText);

// From the file, as a session start does it: read, parse, open the sealed secrets.
void BM_PeerConfigLoad(benchmark::State& state) {
  setup();
  typical_peer().store_locked("123456789");
  for (auto _ : state) benchmark::DoNotOptimize(cfg::PeerConfig::load("123456789"));
}
BENCHMARK(BM_PeerConfigLoad);

}  // namespace

BENCHMARK_MAIN();
