// Removing a directory tree for the peer: links are removed, not followed; the
// home directory and "/" are refused; a tree that stays is a failure.

#include "base/fs/file_ops.h"
#include "base/fs/listing.h"
#include "fs_test_util.h"

namespace {

namespace fs = std::filesystem;

class FsRemoveTree : public test::TempHome {};

TEST_F(FsRemoveTree, RemovesTheTreeButNothingALinkPointsTo) {
  write(home() / "outside" / "keep", "k");
  const fs::path tree = home() / "tree";
  write(tree / "a", "1");
  write(tree / "sub" / "deeper" / "b", "2");
  fs::create_directories(tree / "empty");
  fs::create_directory_symlink(home() / "outside", tree / "sub" / "dirlink");
  fs::create_symlink(home() / "outside" / "keep", tree / "filelink");
  ASSERT_TRUE(base::fs::remove_dir_tree(tree.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read(home() / "outside" / "keep"), "k");

  // A link given as the tree itself goes alone.
  fs::create_directory_symlink(home() / "outside", home() / "alias");
  ASSERT_TRUE(base::fs::remove_dir_tree((home() / "alias").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home() / "alias")));
  EXPECT_TRUE(fs::exists(home() / "outside" / "keep"));
}

TEST_F(FsRemoveTree, RefusalsAndReportedFailures) {
  for (const std::string& p : {std::string("/"), home().string(), home().string() + "/", home().string() + "/."}) {
    auto r = base::fs::remove_dir_tree(p);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error().message.starts_with("refusing to remove")) << r.error().message;
  }
  EXPECT_TRUE(fs::exists(home()));
  EXPECT_EQ(base::fs::remove_dir_tree("").error().message, "directory path cannot be empty");
  EXPECT_FALSE(base::fs::remove_dir_tree((home() / "missing").string()));

  // The walk stops at its limit, and the tree that remains is reported.
  const fs::path tree = home() / "many";
  for (int i = 0; i < 10; ++i) write(tree / ("f" + std::to_string(i)), "x");
  auto limited = base::fs::remove_dir_tree(tree.string(), 5);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(fs::exists(tree));
  ASSERT_TRUE(base::fs::remove_dir_tree(tree.string(), 10));
}

TEST_F(FsRemoveTree, PathChecksOfTheSmallOperations) {
  EXPECT_EQ(base::fs::create_dir("").error().message, "directory path cannot be empty");
  EXPECT_EQ(base::fs::remove_file(std::string("a\0b", 3)).error().message, "file path contains null bytes");
  ASSERT_TRUE(base::fs::create_dir((home() / "x" / "y").string()));
  ASSERT_TRUE(base::fs::create_dir((home() / "x" / "y").string()));
  std::vector<message::FileEntry> entries(1);
  entries[0].name = "a\\b\\c.txt";
  base::fs::backslashes_to_slashes(entries);
  EXPECT_EQ(entries[0].name, "a/b/c.txt");

  // The search for empty directories stops at its limit too.
  for (int i = 0; i < 5; ++i) fs::create_directories(home() / "e" / ("d" + std::to_string(i)));
  EXPECT_EQ(base::fs::list_empty_dirs((home() / "e").string(), false)->size(), 5u);
  EXPECT_EQ(base::fs::list_empty_dirs((home() / "e").string(), false, 1)->size(), 1u);
}

}  // namespace
