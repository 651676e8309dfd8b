#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/ipc_dir.h"
#include "wyq_common/log.h"

namespace {

using namespace wyq_common;
using namespace wyq_common::config;
using test::TempHome;

// A minimal record for exercising the store.
struct Rec {
  std::string v;
  static Result<Rec> from_toml(std::string_view text) {
    if (text.find("bad") != std::string_view::npos) return make_error("rejected");
    return Rec{std::string(text)};
  }
  std::string to_toml() const { return v; }
};

using Store = TempHome;

TEST_F(Store, FileNamesFollowTheApplicationName) {
  set_app_name("PellamTarnovel");
  fs::path dir = home() / ".config" / "pellamtarnovel";
  EXPECT_EQ(Config::file_path(""), dir / "PellamTarnovel.toml");
  EXPECT_EQ(Config::file_path("2"), dir / "PellamTarnovel2.toml");
  EXPECT_EQ(Config::file_path("_local"), dir / "PellamTarnovel_local.toml");
  EXPECT_EQ(Config::file_path("_status"), dir / "PellamTarnovel_status.toml");
  EXPECT_EQ(Config::file_path("_default"), dir / "PellamTarnovel_default.toml");
  EXPECT_EQ(Config::path("peers/abc.toml"), dir / "peers" / "abc.toml");
  EXPECT_EQ(Config::with_toml_extension("/x/a.b"), fs::path("/x/a.b.toml"));
  EXPECT_EQ(Config::with_toml_extension("/x/.x"), fs::path("/x/.x.toml"));

  set_app_name("Pellam Tarnovel\tX");
  EXPECT_EQ(Config::file_path(""), home() / ".config" / "pellamtarnovelx" / "Pellam Tarnovel\tX.toml");
}

TEST_F(Store, ConfigDirectoryFromEnvironment) {
  ::setenv("XDG_CONFIG_HOME", "/xdg/conf", 1);
  EXPECT_EQ(Config::path("f"), fs::path("/xdg/conf/tarnovel/f"));
  for (const char* ignored : {"", "relative/dir"}) {
    ::setenv("XDG_CONFIG_HOME", ignored, 1);
    EXPECT_EQ(Config::path("f"), home() / ".config/tarnovel/f") << ignored;
  }
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(Config::log_path(), home() / ".local/share/logs/Tarnovel");
  EXPECT_TRUE(fs::is_directory(Config::log_path()));
}

TEST_F(Store, IpcSocketPaths) {
  set_app_name("PellamTarnovel");
  struct Case {
    std::string postfix;
    std::string dir;
  } cases[] = {
      {"", "/tmp/PellamTarnovel-1000"},
      {"_cm", "/tmp/PellamTarnovel-1000"},
      {"_pa", "/tmp/PellamTarnovel-1000"},
      {"_uinput", "/tmp/PellamTarnovel-1000"},
      {"_service", "/tmp/PellamTarnovel-service"},
      {"_uinput_keyboard", "/tmp/PellamTarnovel-service"},
      {"_uinput_mouse", "/tmp/PellamTarnovel-service"},
      {"_uinput_control", "/tmp/PellamTarnovel-service"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipc::socket_dir(1000, c.postfix), c.dir) << c.postfix;
  EXPECT_EQ(ipc::get_path("_cm"), fmt::format("/tmp/PellamTarnovel-{}/ipc_cm", ::geteuid()));
  EXPECT_EQ(ipc::get_path("_service"), "/tmp/PellamTarnovel-service/ipc_service");
}

// Another user taking /tmp/{app}-{uid} first: the listener makes a private
// directory and records it, and a client of the same user resolves to it.
TEST_F(Store, ASquattedSocketDirectoryMovesToAPrivateOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a directory of another user";
  set_app_name(fmt::format("PtSquat{}", ::getpid()));
  const uid_t me = ::geteuid();
  const std::string usual = fmt::format("/tmp/PtSquat{}-{}", ::getpid(), me);
  ASSERT_EQ(::mkdir(usual.c_str(), 0777), 0);
  ASSERT_EQ(::chown(usual.c_str(), 65534, 65534), 0);
  const bool runtime = fs::is_directory(fmt::format("/run/user/{}", me));

  const std::string listen = ipc::get_listen_path("_cm");
  const std::string dir = fs::path(listen).parent_path().string();
  EXPECT_NE(dir, usual);
  EXPECT_EQ(ipc::get_path("_cm"), listen);
  EXPECT_EQ(ipc::socket_dir(me, ""), dir);
  // A second start reuses the recorded directory instead of making another.
  EXPECT_EQ(ipc::get_listen_path(""), dir + "/ipc");
  if (!runtime) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, me);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A record naming a directory outside our own prefix, or one opened to others, is ignored.
    for (const std::string& bad : {std::string("/tmp\n"), dir + "/../x\n"}) {
      ASSERT_TRUE(write_config_file(Config::path("ipc_dir"), bad));
      EXPECT_EQ(ipc::socket_dir(me, ""), usual) << bad;
    }
    ASSERT_TRUE(write_config_file(Config::path("ipc_dir"), dir + "\n"));
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(ipc::socket_dir(me, ""), usual);
    fs::remove_all(dir);
  }
  fs::remove_all(usual);
  // The usual place is taken again once it is free.
  EXPECT_EQ(ipc::socket_dir(me, "_cm"), usual);
  // The shared service directory never moves.
  EXPECT_EQ(ipc::socket_dir(me, "_service"), fmt::format("/tmp/PtSquat{}-service", ::getpid()));
}

TEST_F(Store, WriteIsPrivateAtomicAndLeavesNoTemporaryFile) {
  fs::path target = config_dir() / "Tarnovel.toml";
  write(target, "old");
  fs::permissions(target, fs::perms(0644));
  ASSERT_TRUE(write_config_file(target, "a = 'new'\n"));
  EXPECT_EQ(read(target), "a = 'new'\n");
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_THAT(entries(config_dir()), testing::ElementsAre("Tarnovel.toml"));
}

TEST_F(Store, WriteFailuresAreReportedAndKeepTheOldFile) {
  log::Capture cap;
  auto r = write_config_file("", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Bad configuration directory: \"\" is a root or prefix");

  // A directory in the target's place makes the rename fail.
  fs::create_directories(config_dir() / "Tarnovel.toml");
  auto failed = store_config_text("", "x = 1\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to write configuration file");
  EXPECT_EQ(cap.count("Failed to store  config: Failed to write configuration file"), 1u);
  EXPECT_THAT(entries(config_dir()), testing::ElementsAre("Tarnovel.toml"));
}

TEST_F(Store, LoadingIsLenientAboutMissingFilesAndStrictAboutEncoding) {
  log::Capture cap;
  fs::path p = config_dir() / "r.toml";
  EXPECT_EQ(load_config_file<Rec>(p).v, "");
  EXPECT_TRUE(cap.records().empty());

  write(p, "\xEF\xBB\xBFk = 'v'\n");
  EXPECT_EQ(load_config_file<Rec>(p).v, "k = 'v'\n");

  write(p, "k = '\xC0\xAF'\n");  // overlong encoding
  EXPECT_EQ(load_config_file<Rec>(p).v, "");
  EXPECT_EQ(cap.count(fmt::format("Failed to load config '{}': Failed to read configuration file", p.string())), 1u);

  write(p, "bad");
  EXPECT_EQ(load_config_file<Rec>(p).v, "");
  EXPECT_EQ(cap.count(fmt::format("Failed to load config '{}': Bad TOML data", p.string())), 1u);
  EXPECT_EQ(read(p), "bad");  // a load never rewrites
}

TEST_F(Store, UnreadableFileGivesDefaults) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  log::Capture cap;
  fs::path p = config_dir() / "r.toml";
  write(p, "k = 1");
  fs::permissions(p, fs::perms::none);
  EXPECT_EQ(load_config_file<Rec>(p).v, "");
  EXPECT_EQ(cap.count(fmt::format("Failed to load config '{}': Failed to load configuration file", p.string())), 1u);
}

TEST_F(Store, AFileThatFailedToLoadIsKeptAsideBeforeTheFirstStore) {
  fs::path p = Config::file_path("_x");
  write(p, "bad");
  EXPECT_EQ(load_config_file<Rec>(p).v, "");
  ASSERT_TRUE(store_config_text("_x", "fresh = 1\n"));
  EXPECT_EQ(read(p), "fresh = 1\n");
  fs::path aside = p;
  aside += ".bad";
  EXPECT_EQ(read(aside), "bad");
  // Only once: the next store just replaces the file.
  ASSERT_TRUE(store_config_text("_x", "again = 1\n"));
  EXPECT_EQ(read(aside), "bad");
  EXPECT_EQ(read(p), "again = 1\n");
}

TEST_F(Store, RootHomeCorrection) {
  EXPECT_EQ(correct_root_home("/home/someone"), fs::path("/home/someone"));
  if (::geteuid() == 0) {
    EXPECT_EQ(correct_root_home("/root"), fs::path("/root"));
  }
}

}  // namespace
