#include "kestrel/common/camera.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kestrel::common::camera {
namespace {

namespace fs = std::filesystem;

class Cameras : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pt-dev-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    set_device_dir(dir_.string());
  }
  void TearDown() override {
    set_device_dir("/dev");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(Cameras, NodesThatAreNotCaptureDevicesAreSkipped) {
  // Each step adds a node no camera can be read from; the result stays the same.
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> nodes{
      {"empty directory", [](const fs::path&) {}},
      {"regular file", [](const fs::path& d) { std::ofstream(d / "video0") << "x"; }},
      {"character device without video", [](const fs::path& d) { fs::create_symlink("/dev/null", d / "video1"); }},
      {"directory", [](const fs::path& d) { fs::create_directory(d / "video2"); }},
      {"dangling link", [](const fs::path& d) { fs::create_symlink(d / "missing", d / "video3"); }},
      {"FIFO", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "video4").c_str(), 0600), 0); }},
  };
  for (const auto& [what, add] : nodes) {
    SCOPED_TRACE(what);
    add(dir_);
    auto list = camera_displays();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "No camera found");
    EXPECT_TRUE(camera_infos().empty());
    EXPECT_FALSE(camera_resolution(0));
  }
}

TEST_F(Cameras, MissingDeviceDirectoryIsAQueryError) {
  set_device_dir((dir_ / "absent").string());
  auto list = camera_displays();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message.starts_with("Query cameras error: ")) << list.error().message;
  EXPECT_FALSE(camera_resolution(0));
}

}  // namespace
}  // namespace kestrel::common::camera
