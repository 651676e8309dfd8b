// The update commands against a real feed: the release feed fixture over TLS with
// a CA of its own, releases signed by the minisign command, the program file
// replaced on disk and the new one really started.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "eventually.h"
#include "fake_webview.h"
#include "fixture_process.h"
#include "scoped_env.h"
#include "updater/install.h"
#include "wyq_common/base64.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string feed_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes, mode_t mode) {
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), mode);
}

std::string brand_payload(const std::string& doc) {
  std::string t(4, '\0');
  for (int i = 0; i < 4; ++i) t[i] = static_cast<char>((doc.size() >> (8 * i)) & 0xff);
  return doc + t + "PELLAMTN";
}

class UpdateFeed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/bin/minisign", X_OK) != 0 || ::access("/usr/bin/openssl", X_OK) != 0) return;
    char tmpl[] = "/tmp/pt-feed-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    feed_ = new test::FixtureProcess(test::FixtureProcess::python(
        "release_feed.py", {(dir_ / "feed").string(), "", std::string(updater::kRunningVersion)}));
    auto ready = feed_->wait_ev("ready", std::chrono::seconds(30));
    if (ready) ready_ = ready->json;
  }
  static void TearDownTestSuite() {
    delete feed_;
    feed_ = nullptr;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!feed_) GTEST_SKIP() << "minisign and openssl are needed for the release feed";
    ASSERT_TRUE(ready_.is_object()) << "the release feed did not start";
    char tmpl[] = "/tmp/pt-update-XXXXXX";
    app_dir_ = ::mkdtemp(tmpl);
    program_ = app_dir_ / "Pellam-Tarnovel.AppImage";
    write_file(program_, old_program_, 0750);
    updater::PENDING_UPDATE().set(std::nullopt);
  }
  void TearDown() override {
    // The slot is the process's: an offer left in it is installed by a later test.
    updater::PENDING_UPDATE().set(std::nullopt);
    std::error_code ec;
    if (!app_dir_.empty()) fs::remove_all(app_dir_, ec);
  }

  // The check and the install through the command core with the real environment.
  struct Outcome {
    wyq_common::Result<json> check;
    std::optional<wyq_common::Result<json>> install;
  };
  Outcome run(const std::string& feed, bool install = true) {
    test::ScopedEnv url("PT_TEST_UPDATE_FEED",
                        ready_["base"].get<std::string>() + "/" + feed + "/releases/latest/download/latest.json");
    test::ScopedEnv ca("PT_TEST_UPDATE_CA", ready_["ca"].get<std::string>());
    test::ScopedEnv key("PT_TEST_UPDATE_KEY", ready_["key"].get<std::string>());
    test::ScopedEnv appimage("APPIMAGE", program_.string());
    const auto env = main::real_command_env(app_);
    Outcome out{main::run_command("tn_update_check", nullptr, env), std::nullopt};
    if (install) out.install = main::run_command("tn_update_install", nullptr, env);
    return out;
  }
  std::string release() const {
    auto bytes = wyq_common::base64_decode(ready_["release"].get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
  void expect_untouched() {
    EXPECT_EQ(feed_file_text(program_), old_program_);
    EXPECT_FALSE(fs::exists(app_dir_ / "Pellam-Tarnovel.update-old"));
    for (const auto& e : fs::directory_iterator(app_dir_)) EXPECT_EQ(e.path(), program_) << "left behind";
    EXPECT_TRUE(app_.exits.empty());
  }

  static inline fs::path dir_;
  static inline test::FixtureProcess* feed_ = nullptr;
  static inline json ready_;
  fs::path app_dir_, program_;
  const std::string old_program_ = "#!/bin/sh\nexit 0\n" + brand_payload(R"({"name":"Acme"})");
  fake::App app_;
};

TEST_F(UpdateFeed, SignedReleasesReplaceTheProgramFileAndStartIt) {
  for (const char* feed : {"hashed", "legacy"}) {
    SCOPED_TRACE(feed);
    fs::remove(app_dir_ / "started");
    write_file(program_, old_program_, 0750);
    app_.exits.clear();
    auto out = run(feed);
    ASSERT_TRUE(out.check) << out.check.error().message;
    // The banner reads "Aggiornamento disponibile · v<next>" from this answer.
    const std::string next = ready_["next"].get<std::string>();
    EXPECT_EQ(out.check->dump(),
              json({{"notes", "Correzioni"}, {"version", std::string(feed) == "legacy" ? "v" + next : next}}).dump());
    ASSERT_TRUE(out.install->has_value()) << out.install->error().message;
    EXPECT_EQ(**out.install, json(nullptr));
    // The download with the running file's brand carried over.
    EXPECT_EQ(feed_file_text(program_), release() + brand_payload(R"({"name":"Acme"})"));
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755U);
    const auto backup = app_dir_ / "Pellam-Tarnovel.update-old";
    EXPECT_EQ(feed_file_text(backup), old_program_);
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750U);
    EXPECT_EQ(app_.exits, std::vector<int>{0});
    // The new file runs once this process has had time to end.
    EXPECT_TRUE(test::eventually([&] { return fs::exists(app_dir_ / "started"); }, std::chrono::seconds(15)));
    EXPECT_EQ(feed_file_text(app_dir_ / "started"), program_.string() + "\n");
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(app_dir_)) files += e.path().filename() != "started";
    EXPECT_EQ(files, 2U) << "only the program and its backup";
  }
}

TEST_F(UpdateFeed, RefusedReleasesLeaveTheProgramAlone) {
  const struct {
    const char* feed;
    std::string error;
  } cases[] = {
      {"foreign", "firma non valida: The signature was created with a different key than the one provided"},
      {"tampered", "firma non valida: The signature verification failed"},
      {"older", "versione: il file firmato è la 0.3.9, non la " + ready_["next"].get<std::string>() + " annunciata"},
      {"plain", "scaricamento: error following redirect for url ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed);
    auto out = run(c.feed);
    ASSERT_TRUE(out.check) << out.check.error().message;
    ASSERT_TRUE(out.check->is_object());
    ASSERT_FALSE(out.install->has_value());
    EXPECT_EQ(out.install->error().message.substr(0, c.error.size()), c.error);
    expect_untouched();
  }
}

TEST_F(UpdateFeed, ACompletedCheckDecidesTheSlotAFailedOneDoesNot) {
  auto found = run("hashed", false);
  ASSERT_TRUE(found.check);
  auto gone = run("gone");
  ASSERT_FALSE(gone.check);
  EXPECT_EQ(gone.check.error().message, "HTTP status client error (404 Not Found) for url (" +
                                            ready_["base"].get<std::string>() +
                                            "/gone/releases/latest/download/latest.json)");
  // The earlier offer stays, so the install still has it: the hashed release.
  ASSERT_TRUE(gone.install->has_value()) << gone.install->error().message;
  EXPECT_TRUE(test::eventually([&] { return fs::exists(app_dir_ / "started"); }, std::chrono::seconds(15)));
  write_file(program_, old_program_, 0750);
  auto current = run("current");
  ASSERT_TRUE(current.check);
  EXPECT_EQ(*current.check, json(nullptr));
  ASSERT_FALSE(current.install->has_value());
  EXPECT_EQ(current.install->error().message, updater::kNothingToInstall);
}

// The peak memory of this process: reset, then read again.
long peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A manifest of 4 MiB of "[": refused as it is read, not held as four million
// nested arrays.
TEST_F(UpdateFeed, ADeeplyNestedManifestIsRefusedWithoutItsMemory) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  const long before = peak_rss_kb();
  auto out = run("nested", false);
  const long growth_mb = (peak_rss_kb() - before) / 1024;
  std::cout << "a 4 MiB manifest of nested arrays: peak memory +" << growth_mb << " MB\n";
  ASSERT_FALSE(out.check);
  EXPECT_EQ(out.check.error().message, "error decoding response body");
  EXPECT_LT(growth_mb, 40);
  expect_untouched();
}

TEST_F(UpdateFeed, TheBodyCapStopsTheDownloadAndNothingStays) {
  updater::Settings settings{ready_["base"].get<std::string>() + "/hashed/releases/latest/download/latest.json",
                             ready_["key"].get<std::string>(), ready_["ca"].get<std::string>()};
  auto offer = updater::check(settings);
  ASSERT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error().message);
  updater::InstallEnv env;
  env.settings = settings;
  env.limits.max_body = release().size() - 1;
  env.program_path = [this] { return wyq_common::Result<std::string>(program_.string()); };
  auto r = updater::download_and_install(**offer, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "scaricamento: the body is larger than " + std::to_string(release().size() - 1) +
                                   " byte for url (" + (*offer)->url + ")");
  expect_untouched();
  // Without the test CA the feed is a stranger.
  settings.ca_file.clear();
  auto strange = updater::check(settings);
  ASSERT_FALSE(strange);
  EXPECT_EQ(strange.error().message.substr(0, 36), "error sending request for url (https");
}

}  // namespace
