// Every store under sources a real machine can hold in place of its file: none
// blocks, none is read without bound, none crashes the reader.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>

#include "config/internal.h"
#include "temp_home.h"
#include "wyq_common/config/ab_cache.h"
#include "wyq_common/config/config.h"
#include "platform/file_read.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/peer_config.h"
#include "wyq_common/config/user_default_config.h"

namespace {

using namespace wyq_common;
using namespace wyq_common::config;
using test::TempHome;

using BadSources = TempHome;

TEST_F(BadSources, ReadRegularFileRefusesWhatIsNotABoundedRegularFile) {
  const fs::path p = home() / "f";
  for (auto kind : kBadSources) {
    if (kind == BadSource::DeepNesting || kind == BadSource::Garbage) continue;  // content is not its concern
    plant(p, kind, 1000);
    std::error_code open_error;
    auto r = platform::read_regular_file(p, 1000, &open_error);
    ASSERT_FALSE(r) << name(kind);
    EXPECT_THAT(r.error().message, testing::HasSubstr(p.string())) << name(kind);
    EXPECT_FALSE(open_error) << name(kind);
  }
  write(p, std::string(1000, 'x'));
  EXPECT_EQ(platform::read_regular_file(p, 1000).value(), std::string(1000, 'x'));
  std::error_code open_error;
  EXPECT_FALSE(platform::read_regular_file(home() / "missing", 10, &open_error));
  EXPECT_EQ(open_error, std::errc::no_such_file_or_directory);
}

// One store: where its file lives, and a load that must give its defaults.
struct StoreCase {
  std::string name;
  std::function<fs::path()> path;
  std::function<bool()> loads_defaults;
  std::string logged;
};

std::vector<StoreCase> store_cases() {
  return {
      {"device record", [] { return Config::file_path(""); }, [] { return Config::load() == Config{}; },
       "Failed to load config"},
      {"settings", [] { return Config::file_path("2"); }, [] { return Config2::read_file() == Config2{}; },
       "Failed to load config"},
      {"local", [] { return Config::file_path("_local"); }, [] { return LocalConfig::load() == LocalConfig{}; },
       "Failed to load config"},
      {"status", [] { return Config::file_path("_status"); },
       [] { return StatusConfig::load() == StatusConfig{}; }, "Failed to load config"},
      {"user defaults", [] { return Config::file_path("_default"); },
       [] { return UserDefaultConfig::load() == UserDefaultConfig{}; }, "Failed to load config"},
      {"peer", [] { return Config::path("peers/p1.toml"); },
       [] { return PeerConfig::load("p1") == PeerConfig::defaults(); }, "Failed to load peer config"},
  };
}

TEST_F(BadSources, EveryStoreGivesItsDefaultsAndSaysWhy) {
  for (const auto& store : store_cases()) {
    for (auto kind : kBadSources) {
      SCOPED_TRACE(store.name + ", " + name(kind));
      plant(store.path(), kind);
      log::Capture log;
      EXPECT_TRUE(store.loads_defaults());
      EXPECT_GE(log.count_containing(store.logged), 1u);
      std::error_code ec;
      fs::remove_all(store.path(), ec);
    }
  }
}

TEST_F(BadSources, AddressBookCacheKeepsAFileItCannotReadAndDropsGarbage) {
  for (auto kind : kBadSources) {
    if (kind == BadSource::DeepNesting) continue;  // sealed JSON, whose depth its reader limits
    SCOPED_TRACE(name(kind));
    plant(Ab::path(), kind, 20u << 20);
    EXPECT_EQ(Ab::load(), Ab{});
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(Ab::path(), ec)), kind != BadSource::Garbage);
    fs::remove_all(Ab::path(), ec);
  }
}

TEST_F(BadSources, UnreadableSettingsAreNamedWithTheCopyKeptAside) {
  const fs::path p = Config::file_path("2");
  plant(p, BadSource::Garbage);
  (void)Config2::get();
  auto seen = unreadable_files();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, p);
  EXPECT_TRUE(seen[0].kept_as.empty());

  ASSERT_TRUE(Config::set_option("k", "v"));
  seen = unreadable_files();
  ASSERT_EQ(seen.size(), 1u);
  fs::path aside = p;
  aside += ".bad";
  EXPECT_EQ(seen[0].kept_as, aside);
  EXPECT_THAT(read(aside), testing::HasSubstr("unclosed"));
}

TEST_F(BadSources, DeviceRecordWithAMistypedIdentityIsKeptAsideBeforeANewOne) {
  const std::string original = "id = 123456789\nkey_pair = [[1, 2], [3, 4]]\n";
  const fs::path p = Config::file_path("");
  write(p, original);
  std::string id = Config::get_id();
  EXPECT_FALSE(id.empty());
  fs::path aside = p;
  aside += ".bad";
  EXPECT_EQ(read(aside), original);
  EXPECT_NE(read(p), original);

  // A record of the right types is rewritten in place, nothing kept aside.
  fs::remove(aside);
  write(p, "key_pair = 'not a pair'\nenc_id = 'x'\n");
  (void)Config::load();
  ASSERT_TRUE(Config::store(Config{}));
  EXPECT_EQ(read(aside), "key_pair = 'not a pair'\nenc_id = 'x'\n");
}

TEST(TomlDepth, CountsStructureNotText) {
  struct Case {
    std::string text;
    size_t depth;
  } cases[] = {
      {"a = 1\n", 1},
      {"[a.b.c]\nx = 1\n", 4},
      {"[[a . b]]\n", 2},
      {"a.b.c = 1\n", 3},
      {"x = [[1], [2, [3]]]\n", 4},
      {"x = {a.b = {c = 1}}\n", 6},
      {"s = '[a.b.c.d.e]'\nt = \"x.y.z[{\"\n", 1},
      {"m = '''\n[a.b.c.d]\n'''''\nn = 1\n", 1},
      {"m = \"\"\"\\\"\"\"[a.b.c]\"\"\"\n", 1},
      {"# [a.b.c.d]\nk = 1 # x.y.z\n", 1},
      {"d = 1979-05-27 07:32:00\n[a]\n", 1},
      {"x = [\n  1,\n  [2], # [a.b.c.d.e]\n]\n[a.b]\n", 3},
      {"\"a.b.c\".'d.e' = 1\n", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::toml_nesting_depth(c.text, 100), c.depth) << c.text;
}

TEST(TomlDepth, DeepTextIsRefusedAsBadToml) {
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  constexpr size_t kDeep = 30000;
  std::string cases[] = {
      TempHome::deep_toml(kDeep),
      "[[" + repeat("a.", kDeep) + "a]]\n",
      repeat("a.", kDeep) + "a = 1\n",
      "x = " + repeat("[", kDeep) + repeat("]", kDeep) + "\n",
      "x = " + repeat("{a = ", kDeep) + "1" + repeat("}", kDeep) + "\n",
      "[" + repeat("a.", 40) + "a]\n" + repeat("b.", 40) + "b = 1\n",
  };
  for (const auto& text : cases) {
    auto r = detail::parse_toml(text);
    ASSERT_FALSE(r) << text.substr(0, 40);
    EXPECT_EQ(r.error().message, "Bad TOML data");
  }
  EXPECT_TRUE(detail::parse_toml("[" + repeat("a.", detail::kMaxTomlDepth - 1) + "a]\n"));
}

// The lock keeps a second process out from the read to the rename.
TEST_F(BadSources, FileLockSerialisesProcessesAndLeavesNothingBehind) {
  const fs::path p = Config::file_path("_x");
  fs::path lock_file = p;
  lock_file += ".lock";
  {
    auto held = detail::FileLock::acquire(p);
    ASSERT_TRUE(held);
    auto again = detail::FileLock::acquire(p);  // re-entrant in one thread
    ASSERT_TRUE(again);
    EXPECT_EQ(mode(lock_file), 0600u);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int fd = ::open(lock_file.c_str(), O_RDWR);
      _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_FALSE(fs::exists(lock_file));
  ASSERT_TRUE(write_config_file(p, "a = 1\n"));
  EXPECT_THAT(entries(p.parent_path()), testing::ElementsAre(p.filename().string()));
}

}  // namespace
