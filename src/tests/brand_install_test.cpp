// Installing as a system service: the files it writes, the script's quoting, the
// offset of the AppImage's file system, pkexec's answers and the brand tail file.

#include "brand_install.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "scoped_env.h"

namespace {

namespace fs = std::filesystem;

void put(std::string& s, size_t at, uint64_t v, size_t size, bool big) {
  if (s.size() < at + size) s.resize(at + size, '\0');
  for (size_t i = 0; i < size; ++i) s[at + (big ? size - 1 - i : i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Segment {
  uint64_t offset, filesz;
};

// An ELF header with its program headers at `phoff`, nothing else.
std::string elf(bool wide, bool big, uint64_t shoff, uint16_t shnum, uint16_t shentsize,
                const std::vector<Segment>& segments, uint64_t phoff = 0x40) {
  std::string s("\177ELF");
  s.resize(wide ? 64 : 52, '\0');
  s[4] = wide ? 2 : 1;
  s[5] = big ? 2 : 1;
  const size_t word = wide ? 8 : 4;
  const uint16_t phentsize = wide ? 56 : 32;
  put(s, wide ? 0x20 : 0x1C, segments.empty() ? 0 : phoff, word, big);
  put(s, wide ? 0x28 : 0x20, shoff, word, big);
  put(s, wide ? 0x36 : 0x2A, phentsize, 2, big);
  put(s, wide ? 0x38 : 0x2C, segments.size(), 2, big);
  put(s, wide ? 0x3A : 0x2E, shentsize, 2, big);
  put(s, wide ? 0x3C : 0x30, shnum, 2, big);
  for (size_t i = 0; i < segments.size(); ++i) {
    const size_t at = phoff + i * phentsize;
    put(s, at + (wide ? 0x08 : 0x04), segments[i].offset, word, big);
    put(s, at + (wide ? 0x20 : 0x10), segments[i].filesz, word, big);
  }
  return s;
}

std::string installed_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(InstalledFiles, UnitAndDesktopEntryAreExact) {
  EXPECT_EQ(brand::unit_text(),
            "[Unit]\nDescription=Pellam-Tarnovel\nDocumentation=https://pellamtarnovel.it\n"
            "Wants=network-online.target\nAfter=network-online.target systemd-user-sessions.service\n\n"
            "[Service]\nType=simple\nExecStart=/opt/pellamtarnovel/app/usr/bin/pellam-tarnovel-client --service\n"
            "KillMode=mixed\nTimeoutStopSec=30\nUser=root\nLimitNOFILE=100000\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(brand::desktop_entry_text(),
            "[Desktop Entry]\nType=Application\nName=Pellam-Tarnovel\n"
            "Exec=/opt/pellamtarnovel/app/usr/bin/pellam-tarnovel-client\n"
            "Icon=/opt/pellamtarnovel/app/Pellam-Tarnovel.png\nTerminal=false\nCategories=Network;RemoteAccess;\n");
}

TEST(ElfEnd, LargerOfSectionTableAndLastSegment) {
  const struct {
    const char* what;
    std::string head;
    std::optional<uint64_t> end;
  } cases[] = {
      {"sections last, 64-bit LE", elf(true, false, 0x3000, 30, 64, {{0, 0x1000}, {0x1000, 0x1800}}), 0x3000 + 30 * 64},
      {"segment last, 64-bit LE", elf(true, false, 0x100, 2, 64, {{0, 0x200}, {0x2000, 0x5000}}), 0x7000},
      {"no section table", elf(true, false, 0, 0, 0, {{0, 0x4321}}), 0x4321},
      {"32-bit big-endian", elf(false, true, 0x900, 10, 40, {{0x40, 0x100}}), 0x900 + 10 * 40},
      {"32-bit little-endian", elf(false, false, 0x10, 1, 40, {{0, 0x2000}}), 0x2000},
      {"not ELF", std::string("#!/bin/sh\necho hi\n"), std::nullopt},
      {"empty ELF", elf(true, false, 0, 0, 0, {}), std::nullopt},
      {"program headers past the head", elf(true, false, 0, 0, 0, {{0, 1}}, 0x40).substr(0, 80), std::nullopt},
      {"section offset overflows", elf(true, false, UINT64_MAX - 10, 2, 64, {}), std::nullopt},
      {"segment overflows", elf(true, false, 0, 0, 0, {{UINT64_MAX, 2}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto end = brand::elf_end(c.head);
    ASSERT_EQ(end.has_value(), c.end.has_value()) << (end ? "" : end.error().message);
    if (c.end) {
      EXPECT_EQ(*end, *c.end);
    } else {
      EXPECT_TRUE(end.error().message.starts_with("AppImage non valida: ")) << end.error().message;
    }
  }
}

class InstallerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pt-installer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  // A real toolchain ELF as the runtime, then a file system, then `tail`.
  fs::path appimage(const std::string& name, const std::string& tail) {
    const std::string runtime = installed_text("/bin/true");
    return write(name, runtime + "hsqs" + std::string(60, 'x') + tail);
  }
  fs::path dir_;
};

TEST_F(InstallerFiles, SquashfsStartsWhereTheRuntimeEnds) {
  const auto runtime_size = fs::file_size("/bin/true");
  auto offset = brand::appimage_squashfs_offset(appimage("a.AppImage", "").string());
  ASSERT_TRUE(offset.has_value()) << offset.error().message;
  EXPECT_EQ(*offset, runtime_size);

  auto plain = brand::appimage_squashfs_offset(write("plain", installed_text("/bin/true")).string());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message, "AppImage non valida: nessun file system squashfs dopo il runtime");
  auto script = brand::appimage_squashfs_offset(write("script", "#!/bin/sh\n").string());
  ASSERT_FALSE(script.has_value());
  EXPECT_EQ(script.error().message, "AppImage non valida: il runtime non è un programma ELF");
}

// Only an executable file named unsquashfs in one of the folders will do.
TEST_F(InstallerFiles, UnsquashfsIsLookedForBeforeThePrompt) {
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "plain");
  fs::create_directories(dir_ / "tools");
  fs::create_directories(dir_ / "folder/unsquashfs");
  write("plain/unsquashfs", "#!/bin/sh\n");
  fs::copy_file("/bin/true", dir_ / "tools/unsquashfs");
  const std::string d = dir_.string();
  struct Case {
    std::string folders;
    bool found;
  } cases[] = {{d + "/tools", true},        {d + "/empty:" + d + "/tools", true},
               {":" + d + "/tools:", true}, {d + "/empty", false},
               {d + "/plain", false},       {d + "/folder", false},
               {d + "/missing", false},     {"", false}};
  for (const auto& c : cases) {
    const auto r = brand::check_unsquashfs(c.folders);
    EXPECT_EQ(r.has_value(), c.found) << c.folders;
    if (!r) {
      EXPECT_EQ(r.error().message, brand::kNoUnsquashfs);
    }
  }
}

TEST(PkexecOutcome, CancelsRefusalsAndShowsEverythingElse) {
  const std::string cancelled(brand::kAuthorizationCancelled);
  const struct {
    int status;
    const char* err;
    std::optional<std::string> error;
  } cases[] = {
      {W_EXITCODE(0, 0), "noise\n", std::nullopt},
      {W_EXITCODE(126, 0), "", cancelled},
      {W_EXITCODE(127, 0),
       "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n", cancelled},
      {W_EXITCODE(127, 0), "", cancelled},
      // The script's own "command not found" is no cancelled prompt.
      {W_EXITCODE(127, 0), "sh: 4: unsquashfs: not found\n", std::string("sh: 4: unsquashfs: not found")},
      {W_EXITCODE(127, 0), "Error executing command as another user: No authentication agent found.\n",
       std::string("Error executing command as another user: No authentication agent found.")},
      // No polkit on the system bus: said in Italian, with what to do instead.
      {W_EXITCODE(127, 0),
       "Error getting authority: Error initializing authority: Could not connect: No such file or directory\n",
       std::string(brand::kNoAdminPasswordService)},
      {W_EXITCODE(1, 0), "  cp: cannot stat '/x': No such file or directory\n\n",
       std::string("cp: cannot stat '/x': No such file or directory")},
      {W_EXITCODE(1, 0), "bad \xff byte", std::string("bad \xef\xbf\xbd byte")},
      {9, "", std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = brand::pkexec_outcome(c.status, c.err);
    ASSERT_EQ(r.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.error().message, *c.error);
    }
  }
}

// The script text: the path reaches cp as one word, the tree comes from unsquashfs, and
// the here-documents carry the exact files.
TEST(InstallScript, QuotesThePathAndUnpacksWithoutRunningTheImage) {
  const std::string s = brand::install_script_text("/tmp/it's a $(x).AppImage", 188392, "/tmp/d/t'ail", "aa11", "bb22");
  EXPECT_NE(s.find("\ncp '/tmp/it'\\''s a $(x).AppImage' \"$T/client.AppImage\"\n"
                   "[ \"$(b2sum < \"$T/client.AppImage\")\" = \"bb22  -\" ] || {"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\ncp '/tmp/d/t'\\''ail' \"$T/brand.tail\"\n[ \"$(b2sum < \"$T/brand.tail\")\" = \"aa11  -\" ] || {"),
            std::string::npos);
  EXPECT_NE(s.find("\nunsquashfs -no-xattrs -o 188392 -d \"$T/squashfs-root\" \"$T/client.AppImage\" >/dev/null\n"),
            std::string::npos);
  EXPECT_NE(s.find("\ncat \"$T/brand.tail\" >> \"$T/squashfs-root/usr/bin/pellam-tarnovel-client\"\n"),
            std::string::npos);
  EXPECT_EQ(s.find("appimage-extract"), std::string::npos);
  EXPECT_EQ(s.find("./client.AppImage"), std::string::npos);
  EXPECT_TRUE(s.starts_with("set -e\nif [ -e /lib/systemd/system/pellamtarnovel.service ]; then echo "));
  // The person's own AppImage (no digest) is copied unchecked; the tail always is.
  const std::string own = brand::install_script_text("/a.AppImage", 1, "/t", "aa11", "");
  EXPECT_EQ(own.find("b2sum < \"$T/client.AppImage\""), std::string::npos);
  EXPECT_NE(own.find("b2sum < \"$T/brand.tail\""), std::string::npos);
  EXPECT_NE(s.find("<<'UNIT_EOF'\n" + brand::unit_text() + "UNIT_EOF\n"), std::string::npos);
  EXPECT_NE(s.find("<<'DESKTOP_EOF'\n" + brand::desktop_entry_text() + "DESKTOP_EOF\n"), std::string::npos);
  EXPECT_TRUE(
      s.ends_with("systemctl daemon-reload\nsystemctl enable pellamtarnovel\nsystemctl restart pellamtarnovel\n"));
  // Both scripts are valid shell.
  for (const std::string& script : {s, brand::uninstall_script_text()}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-n", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
  }
}

// A runner standing in for pkexec: it looks at the brand tail file while the script
// would read it.
class TailInspector : public platform::CommandRunner {
 public:
  TailInspector() { platform::set_command_runner(this); }
  ~TailInspector() override { platform::set_command_runner(nullptr); }

  wyq_common::Result<platform::ProgramOutput> run(const std::string& path,
                                                  const std::vector<std::string>& args) override {
    program = path;
    script = args.size() == 3 ? args[2] : "";
    const auto copy = script.find("' \"$T/brand.tail\"\n");
    const auto at = copy == std::string::npos ? copy : script.rfind("\ncp '", copy);
    if (at != std::string::npos) {
      tail = script.substr(at + 5, copy - at - 5);
      struct stat st {};
      if (::lstat(tail.c_str(), &st) == 0) file_mode = st.st_mode & 07777;
      if (::lstat(fs::path(tail).parent_path().c_str(), &st) == 0) dir_mode = st.st_mode & 07777;
      bytes = installed_text(tail);
    }
    platform::ProgramOutput out;
    out.exit_ok = true;
    return out;
  }

  std::string program, script, tail, bytes;
  unsigned file_mode = 0, dir_mode = 0;
};

TEST_F(InstallerFiles, BrandTailIsPrivateHoldsThePayloadAndIsRemoved) {
  if (::access("/usr/bin/pkexec", X_OK) != 0) GTEST_SKIP() << "pkexec is not installed";
  const std::string doc = R"({"name":"Acme"})";
  std::string trailer(4, '\0');
  trailer[0] = static_cast<char>(doc.size());
  const std::string payload = doc + trailer + "PELLAMTN";
  test::ScopedEnv tmpdir("TMPDIR", dir_.string());
  for (const auto& [name, tail, expected] :
       {std::tuple<std::string, std::string, std::string>{"branded.AppImage", payload + std::string(3, '\0'), payload},
        {"plain.AppImage", "", ""}}) {
    SCOPED_TRACE(name);
    TailInspector runner;
    const auto app = appimage(name, tail);
    ASSERT_TRUE(brand::install_script(app.string()).has_value());
    EXPECT_EQ(fs::path(runner.program).filename(), "pkexec");
    EXPECT_EQ(fs::path(runner.tail).filename(), "pellamtarnovel-brand.tail");
    EXPECT_NE(runner.script.find("\ncp '" + runner.tail + "' \"$T/brand.tail\"\n"), std::string::npos) << runner.script;
    EXPECT_EQ(fs::path(runner.tail).filename(), "pellamtarnovel-brand.tail");
    EXPECT_EQ(fs::path(runner.tail).parent_path().parent_path(), dir_);
    EXPECT_EQ(runner.file_mode, 0600u);
    EXPECT_EQ(runner.dir_mode, 0700u);
    EXPECT_EQ(runner.bytes, expected);
    EXPECT_FALSE(fs::exists(fs::path(runner.tail).parent_path())) << "the tail and its directory are removed";
  }
  // A file that is no AppImage never reaches pkexec.
  TailInspector runner;
  auto bad = brand::install_script(write("x.AppImage", "#!/bin/sh\n").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(runner.program.empty());
}

TEST(LaunchInstalled, StartsTheInstalledCopyWithoutTheAppImageVariables) {
  platform_test::FakeRunner runner;
  brand::launch_installed();
  EXPECT_EQ(runner.started, std::vector<std::string>{"env -u APPIMAGE -u APPDIR -u OWD -u ARGV0 -u LD_LIBRARY_PATH "
                                                     "/bin/sh -c sleep 2; exec "
                                                     "'/opt/pellamtarnovel/app/usr/bin/pellam-tarnovel-client'"});
}

}  // namespace
