#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/identity/app.h"
#include "temp_home.h"
#include "wyq_common/config/local_config.h"

namespace {

namespace fs = std::filesystem;
using wyq_common::config::LocalConfig;

class VideoSaveDir : public test::TempHome {
 protected:
  void user_dirs(const std::string& text) {
    fs::create_directories(home() / ".config");
    std::ofstream(home() / ".config" / "user-dirs.dirs") << text;
  }
};

TEST_F(VideoSaveDir, OptionWinsTrimmedAndUncreated) {
  LocalConfig::set_option("video-save-directory", "  /nowhere/rec  ");
  EXPECT_EQ(common::video_save_directory(), "/nowhere/rec");
  EXPECT_FALSE(fs::exists("/nowhere/rec"));
  LocalConfig::set_option("video-save-directory", "   ");  // blanks fall through
  EXPECT_EQ(common::video_save_directory(), home().string());
}

TEST_F(VideoSaveDir, UserDirsGiveVideosWithTheAppNameElseDesktopElseHome) {
  const std::string app = common::get_app_name_copy();
  user_dirs("# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  EXPECT_EQ(common::video_save_directory(), (home() / "Filme" / app).string());
  EXPECT_TRUE(fs::is_directory(home() / "Filme" / app));

  // No Videos entry: an existing Desktop, else the home directory.
  user_dirs("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(common::video_save_directory(), home().string());
  fs::create_directories(home() / "Schreibtisch");
  EXPECT_EQ(common::video_save_directory(), (home() / "Schreibtisch").string());
}

}  // namespace
