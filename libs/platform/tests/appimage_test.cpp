// The GTK environment of an unpacked AppImage tree, on real directories.

#include "platform/appimage.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const char* const kVars[] = {"APPIMAGE",           "APPDIR",
                             "GTK_DATA_PREFIX",    "GTK_THEME",
                             "XDG_DATA_DIRS",      "GSETTINGS_SCHEMA_DIR",
                             "GI_TYPELIB_PATH",    "GIO_MODULE_DIR",
                             "GTK_EXE_PREFIX",     "GTK_PATH",
                             "GTK_IM_MODULE_FILE", "GDK_PIXBUF_MODULE_FILE"};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

class AppImageTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) saved_[v] = env(v);
    for (const char* v : kVars) ::unsetenv(v);
    cwd_ = fs::current_path();
    char tmpl[] = "/tmp/appimage_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    fs::current_path(cwd_);
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    fs::remove_all(base_);
  }
  // R/usr/bin/pellam-tarnovel-client, with AppRun in R and R/usr/lib as asked.
  fs::path tree(const std::string& root_name, bool apprun, bool lib) {
    fs::path r = base_ / root_name;
    fs::create_directories(r / "usr/bin");
    if (apprun) std::ofstream(r / "AppRun") << "#!/bin/sh\n";
    if (lib) fs::create_directories(r / "usr/lib");
    return r;
  }
  static std::string exe(const fs::path& r) { return (r / "usr/bin/pellam-tarnovel-client").string(); }

  std::map<std::string, std::optional<std::string>> saved_;
  fs::path cwd_;
  fs::path base_;
};

TEST_F(AppImageTree, UnpackedTreeGetsItsOwnGtkModulesAndData) {
  const fs::path r = tree("usr/lib/pellamtarnovel/app", true, true);
  const std::string R = r.string();
  platform::repair_appimage_environment_for(exe(r));
  const std::map<std::string, std::string> want = {
      {"APPDIR", R},
      {"GTK_DATA_PREFIX", R},
      {"GTK_THEME", "Adwaita"},
      {"XDG_DATA_DIRS", R + "/usr/share:/usr/local/share:/usr/share"},
      {"GSETTINGS_SCHEMA_DIR", R + "/usr/share/glib-2.0/schemas"},
      {"GI_TYPELIB_PATH", R + "/usr/lib/girepository-1.0"},
      {"GIO_MODULE_DIR", R + "/usr/lib/gio/modules"},
      {"GTK_EXE_PREFIX", R + "/usr"},
      {"GTK_PATH", R + "/usr/lib/gtk-3.0"},
      {"GTK_IM_MODULE_FILE", R + "/usr/lib/gtk-3.0/3.0.0/immodules.cache"},
      {"GDK_PIXBUF_MODULE_FILE", R + "/usr/lib/gdk-pixbuf-2.0/2.10.0/loaders.cache"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(env(k.c_str()), v) << k;
  EXPECT_EQ(fs::current_path(), r / "usr");
}

TEST_F(AppImageTree, PresentValuesAreKeptWhenTheyAreText) {
  const fs::path r = tree("app", true, true);
  ::setenv("GTK_THEME", "HighContrast", 1);
  ::setenv("XDG_DATA_DIRS", "/opt/share", 1);
  platform::repair_appimage_environment_for(exe(r));
  EXPECT_EQ(env("GTK_THEME"), "HighContrast");
  EXPECT_EQ(env("XDG_DATA_DIRS"), r.string() + "/usr/share:/opt/share");

  ::setenv("GTK_THEME", "\xFF", 1);
  platform::repair_appimage_environment_for(exe(r));
  EXPECT_EQ(env("GTK_THEME"), "Adwaita");
}

TEST_F(AppImageTree, NothingChangesOutsideTheLayout) {
  struct Case {
    const char* what;
    bool apprun, lib;
    const char* appimage;
  } cases[] = {
      {"no usr/lib", true, false, nullptr},
      {"no AppRun", false, true, nullptr},
      {"run from the AppImage file", true, true, "/x/Pellam-Tarnovel.AppImage"},
      {"APPIMAGE empty", true, true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path r = tree("t" + std::to_string(n++), c.apprun, c.lib);
    if (c.appimage) ::setenv("APPIMAGE", c.appimage, 1);
    platform::repair_appimage_environment_for(exe(r));
    ::unsetenv("APPIMAGE");
    EXPECT_EQ(env("APPDIR"), std::nullopt) << c.what;
    EXPECT_EQ(env("GTK_THEME"), std::nullopt) << c.what;
    EXPECT_EQ(fs::current_path(), cwd_) << c.what;
  }
  // Less than three levels below the root.
  platform::repair_appimage_environment_for("/a/x");
  platform::repair_appimage_environment_for("/x");
  EXPECT_EQ(env("APPDIR"), std::nullopt);
}

TEST_F(AppImageTree, DanglingAppRunLinkAndNonUtf8Root) {
  const fs::path r = tree("r\xFF", false, true);
  fs::create_symlink(base_ / "nowhere", r / "AppRun");
  platform::repair_appimage_environment_for(exe(r));
  EXPECT_EQ(env("APPDIR"), (base_ / "r\xEF\xBF\xBD").string());
  EXPECT_EQ(fs::current_path(), r / "usr");
}

TEST_F(AppImageTree, OwnImageIsTheAppImageEvenWhenEmpty) {
  ::setenv("APPIMAGE", "", 1);
  EXPECT_EQ(platform::own_image_path(), "");
  ::setenv("APPIMAGE", "/x/P.AppImage", 1);
  EXPECT_EQ(platform::own_image_path(), "/x/P.AppImage");
  ::unsetenv("APPIMAGE");
  auto own = platform::own_image_path();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
