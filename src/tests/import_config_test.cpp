#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "core_main.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

namespace cfg = wyq_common::config;
namespace fs = std::filesystem;
using wyq_common::log::Capture;

const std::string kConfigToml = "id = '123456789'\nkey_pair = [[1, 2, 3], [4, 5, 6]]\nsalt = 's'\n";
const std::string kConfig2Toml = "rendezvous_server = 'rs:21116'\n[options]\na = 'x'\n";
const std::string kStoredConfig2Toml = "[options]\nkept = 'Y'\n";

// Long before any executable of this build was made.
constexpr timespec kOld{1000000000, 123456789};

timespec mtime(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return {};
  return st.st_mtim;
}

void set_mtime(const fs::path& p, timespec t) {
  timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

bool same_time(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

class ImportConfig : public test::TempHome {
 protected:
  fs::path target() const { return config_dir() / "Tarnovel.toml"; }
  fs::path target2() const { return config_dir() / "Tarnovel2.toml"; }

  // Writes a source file with the given time.
  void source(const fs::path& p, const std::string& text, timespec t = kOld) const {
    write(p, text);
    set_mtime(p, t);
  }
  void stored(const fs::path& p, const std::string& text, timespec t = kOld) const { source(p, text, t); }
};

TEST_F(ImportConfig, CopiesBothRecordsAndSecondRunWritesNothing) {
  fs::path src = home() / "backup" / "Tarnovel.toml";
  source(src, kConfigToml);
  source(home() / "backup" / "Tarnovel2.toml", kConfig2Toml);

  Capture log;
  core_main::import_config(src.string());
  EXPECT_EQ(log.count(fmt::format("import config from \"{}\" and \"{}\"", src.string(),
                                  (home() / "backup" / "Tarnovel2.toml").string())),
            1U);
  EXPECT_EQ(log.count("config written"), 1U);
  EXPECT_EQ(log.count("config2 written"), 1U);
  EXPECT_EQ(cfg::load_config_file<cfg::Config>(target()), *cfg::Config::from_toml(kConfigToml));
  EXPECT_EQ(cfg::load_config_file<cfg::Config2>(target2()), *cfg::Config2::from_toml(kConfig2Toml));
  EXPECT_EQ(mode(target()), 0600U);
  EXPECT_EQ(mode(target2()), 0600U);

  timespec t1 = mtime(target()), t2 = mtime(target2());
  log.clear();
  core_main::import_config(src.string());
  EXPECT_EQ(log.count("config written"), 0U);
  EXPECT_EQ(log.count("config2 written"), 0U);
  EXPECT_TRUE(same_time(mtime(target()), t1));
  EXPECT_TRUE(same_time(mtime(target2()), t2));
}

TEST_F(ImportConfig, EmptySourceSkipsBothRecords) {
  struct Case {
    std::string name;
    std::optional<std::string> config;  // none: no file
    bool imported;
  } cases[] = {
      {"id-only", "id = '1'\n", false},
      {"key-pair-only", "key_pair = [[1], [2]]\n", false},
      {"empty-secret", "id = '1'\nkey_pair = [[], [2]]\n", false},
      {"missing", std::nullopt, false},
      {"malformed", "id = [\n", false},
      {"not-utf8", "id = '\xff'\nkey_pair = [[1], [2]]\n", false},
      {"enc-id-and-key-pair", "enc_id = 'e'\nkey_pair = [[1], [2]]\n", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(config_dir());
    fs::path src = home() / c.name / "Src.toml";
    if (c.config) source(src, *c.config);
    source(home() / c.name / "Src2.toml", kConfig2Toml);

    Capture log;
    core_main::import_config(src.string());
    EXPECT_EQ(log.count("Empty source config, skipped"), c.imported ? 0U : 1U) << c.name;
    EXPECT_EQ(fs::exists(target()), c.imported) << c.name;
    EXPECT_EQ(fs::exists(target2()), c.imported) << c.name;
  }
}

TEST_F(ImportConfig, MalformedSourceIsLoggedAsLoadFailure) {
  fs::path src = home() / "Src.toml";
  source(src, "id = [\n");
  Capture log;
  core_main::import_config(src.string());
  EXPECT_EQ(log.count_containing("Failed to load config '" + src.string() + "': "), 1U);
  EXPECT_EQ(log.count("Empty source config, skipped"), 1U);
}

TEST_F(ImportConfig, SourceNewerThanExecutableKeepsConfigButTakesConfig2) {
  auto later = std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24);
  timespec future{std::chrono::duration_cast<std::chrono::seconds>(later).count(), 0};
  fs::path src = home() / "Src.toml";
  source(src, kConfigToml, future);
  source(home() / "Src2.toml", kConfig2Toml);

  Capture log;
  core_main::import_config(src.string());
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(log.count("config written"), 0U);
  EXPECT_EQ(log.count("config2 written"), 1U);
}

TEST_F(ImportConfig, OnlyStrictlyNewerSourcesAreWritten) {
  struct Case {
    long nsec_after_stored;  // source time minus stored time
    bool written;
  } cases[] = {{-1, false}, {0, false}, {1, true}};
  for (const auto& c : cases) {
    stored(target(), "id = 'old'\nkey_pair = [[9], [9]]\n");
    stored(target2(), kStoredConfig2Toml);
    timespec t{kOld.tv_sec, kOld.tv_nsec + c.nsec_after_stored};
    fs::path src = home() / "Src.toml";
    source(src, kConfigToml, t);
    source(home() / "Src2.toml", kConfig2Toml, t);

    core_main::import_config(src.string());
    EXPECT_EQ(cfg::load_config_file<cfg::Config>(target()).id == "123456789", c.written) << c.nsec_after_stored;
    EXPECT_EQ(cfg::load_config_file<cfg::Config2>(target2()).rendezvous_server == "rs:21116", c.written)
        << c.nsec_after_stored;
  }
}

TEST_F(ImportConfig, EveryTomlInThePathNamesTheConfig2Source) {
  fs::path src = home() / "pkg.toml.d" / "Src.toml";
  fs::path src2 = home() / "pkg2.toml.d" / "Src2.toml";
  source(src, kConfigToml);
  source(src2, kConfig2Toml);
  source(home() / "pkg.toml.d" / "Src2.toml", "rendezvous_server = 'wrong'\n");

  Capture log;
  core_main::import_config(src.string());
  EXPECT_EQ(log.count_containing("and \"" + src2.string() + "\""), 1U);
  EXPECT_EQ(cfg::load_config_file<cfg::Config2>(target2()).rendezvous_server, "rs:21116");
}

TEST_F(ImportConfig, UnusableConfig2SourceKeepsStoredConfig2) {
  struct Case {
    std::string name;
    std::string config2;  // empty: the source is a directory
  } cases[] = {{"malformed", "options = [\n"}, {"not-utf8", "rendezvous_server = '\xff'\n"}, {"directory", ""}};
  auto later = std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1);
  timespec newer{std::chrono::duration_cast<std::chrono::seconds>(later).count(), 0};
  for (const auto& c : cases) {
    stored(target2(), kStoredConfig2Toml);
    fs::path src = home() / c.name / "Src.toml";
    fs::path src2 = home() / c.name / "Src2.toml";
    source(src, kConfigToml);
    if (c.config2.empty()) {
      fs::create_directories(src2);
      set_mtime(src2, newer);
    } else {
      source(src2, c.config2, newer);
    }

    Capture log;
    core_main::import_config(src.string());
    EXPECT_EQ(log.count_containing("Failed to load config '" + src2.string() + "': "), 1U) << c.name;
    EXPECT_EQ(log.count("config2 written"), 0U) << c.name;
    EXPECT_EQ(read(target2()), kStoredConfig2Toml) << c.name;
  }
}

TEST_F(ImportConfig, PathWithoutTomlLeavesConfig2Alone) {
  stored(target2(), kStoredConfig2Toml, {kOld.tv_sec - 10, 0});
  fs::path src = home() / "device-config";
  source(src, kConfigToml);

  Capture log;
  core_main::import_config(src.string());
  EXPECT_EQ(log.count("config written"), 1U);
  EXPECT_EQ(read(target2()), kStoredConfig2Toml);
}

TEST_F(ImportConfig, MissingConfig2SourceWritesNothing) {
  fs::path src = home() / "Src.toml";
  source(src, kConfigToml);
  core_main::import_config(src.string());
  EXPECT_TRUE(fs::exists(target()));
  EXPECT_FALSE(fs::exists(target2()));
}

TEST_F(ImportConfig, WriteFailureEndsQuietly) {
  write(config_dir(), "not a directory");
  fs::path src = home() / "Src.toml";
  source(src, kConfigToml);
  source(home() / "Src2.toml", kConfig2Toml);

  Capture log;
  core_main::import_config(src.string());
  EXPECT_EQ(log.count("config written"), 0U);
  EXPECT_EQ(log.count("config2 written"), 0U);
  EXPECT_EQ(read(config_dir()), "not a directory");
}

}  // namespace
