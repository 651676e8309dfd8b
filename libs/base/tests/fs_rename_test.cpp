/*
 * Checks how a rename request is answered: a bad request with its own error text, a good one by
 * moving the entry within its parent directory. The fixture starts from a home holding one file,
 * d/old. Some tests go through answer_rename, which wraps the outcome in an answer carrying the
 * request's id; others call rename_file, whose result holds the message itself. The directory is
 * looked at after the call as well, so a refusal that still touched the disk would show.
 */
#include "base/fs/listing.h"
#include "fs_test_util.h"

namespace {

namespace fs = std::filesystem;

class FsRename : public test::TempHome {
 protected:
  void SetUp() override {
    // The base class has to run first: home() is used for the paths below.
    TempHome::SetUp();
    dir_ = home() / "d";
    write(dir_ / "old", "content");
  }
  fs::path dir_;
};

TEST_F(FsRename, RefusedRequestsGiveTheirText) {
  const std::string old = (dir_ / "old").string();
  const std::string missing = (dir_ / "missing").string();
  struct Case {
    std::string path, new_name, text;
  };
  // The lengths given with "a\0b" and "n\0" keep the null byte in the string; built from the
  // literal alone it would end before that byte and test something else.
  const Case cases[] = {
      {"", "x", "path cannot be empty"},
      {std::string("a\0b", 3), "x", "path contains null bytes"},
      {old, "", "new file name cannot be empty"},
      {old, std::string("n\0", 2), "file name contains null bytes"},
      {old, "../escaped", "path traversal detected in file name"},
      {old, "..", "path traversal detected in file name"},
      {old, "/etc/passwd", "absolute path detected in file name"},
      {old, "sub/new", "invalid new file name"},
      {old, ".", "invalid new file name"},
      {missing, "x", "\"" + missing + "\" not exists"},
      {"/", "x", "Parent directoy of \"/\" not exists"},
  };
  for (const auto& c : cases) {
    message::FileRename request;
    request.id = 12;
    request.path = c.path;
    request.new_name = c.new_name;
    auto answer = base::fs::answer_rename(request);
    ASSERT_TRUE(answer.has_error()) << c.text;
    EXPECT_EQ(answer.error().error, c.text);
    EXPECT_EQ(answer.error().id, 12);
    EXPECT_EQ(answer.error().file_num, 0);
  }
  // After all eleven refusals the directory must be as it was, and "../escaped" must not have
  // landed one level up.
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"old"}));
  EXPECT_FALSE(fs::exists(home() / "escaped"));
}

TEST_F(FsRename, RenamesInsideTheParent) {
  message::FileRename request;
  request.id = 5;
  request.path = (dir_ / "old").string();
  request.new_name = "new name";
  auto answer = base::fs::answer_rename(request);
  ASSERT_TRUE(answer.has_done());
  EXPECT_EQ(answer.done().id, 5);
  EXPECT_EQ(answer.done().file_num, 0);
  EXPECT_EQ(read(dir_ / "new name"), "content");
  EXPECT_FALSE(fs::exists(dir_ / "old"));

  // A trailing separator names the same entry.
  fs::create_directories(dir_ / "sub");
  ASSERT_TRUE(base::fs::rename_file((dir_ / "sub").string() + "/", "moved"));
  EXPECT_TRUE(fs::is_directory(dir_ / "moved"));
}

// Links planted at either name are moved or replaced themselves; what they point at stays.
TEST_F(FsRename, PlantedLinksAreNotFollowed) {
  write(home() / "target", "precious");
  fs::create_symlink(home() / "target", dir_ / "link");
  ASSERT_TRUE(base::fs::rename_file((dir_ / "link").string(), "link2"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link2"));
  EXPECT_EQ(read(home() / "target"), "precious");

  ASSERT_TRUE(base::fs::rename_file((dir_ / "old").string(), "link2"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "link2"));
  EXPECT_EQ(read(dir_ / "link2"), "content");
  EXPECT_EQ(read(home() / "target"), "precious");
}

TEST_F(FsRename, SystemFailureGivesItsText) {
  fs::create_directories(dir_ / "full");
  write(dir_ / "full" / "x", "x");
  fs::create_directories(dir_ / "other");
  // A directory cannot replace a non-empty directory.
  auto r = base::fs::rename_file((dir_ / "other").string(), "full");
  ASSERT_FALSE(r);
  // The rest of the text comes from the system, so the test looks for the marker alone.
  EXPECT_NE(r.error().message.find("os error"), std::string::npos) << r.error().message;
}

}  // namespace
