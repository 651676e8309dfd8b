#include <sys/stat.h>

#include "base/fs/listing.h"
#include "fs_test_util.h"
#include "wyq_common/log.h"

namespace {

namespace fs = std::filesystem;

using message::FileType;
using test::find_entry;
using test::names_of;
using V = std::vector<std::string>;

class FsListing : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    root_ = home() / "t";
    fs::create_directories(root_);
  }
  fs::path root_;
};

TEST_F(FsListing, HiddenEntriesOnlyWhenAsked) {
  write(root_ / ".profile", "p");
  write(root_ / "a.b", "ab");
  write(root_ / "notes", "n");

  auto all = base::fs::list_directory(root_.string(), true);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->id, 0);
  EXPECT_EQ(all->path, root_.string());
  EXPECT_EQ(names_of(all->entries), (V{".profile", "a.b", "notes"}));
  EXPECT_TRUE(find_entry(all->entries, ".profile")->is_hidden);
  EXPECT_FALSE(find_entry(all->entries, "a.b")->is_hidden);

  auto visible = base::fs::list_directory(root_.string(), false);
  ASSERT_TRUE(visible);
  EXPECT_EQ(names_of(visible->entries), (V{"a.b", "notes"}));
}

TEST_F(FsListing, KindsSizesAndTimes) {
  write(root_ / "file", "12345");
  fs::create_directory(root_ / "dir");
  fs::create_directory_symlink(root_ / "dir", root_ / "dirlink");
  fs::create_symlink(root_ / "file", root_ / "filelink");
  fs::create_symlink(root_ / "missing", root_ / "dangling");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  test::set_mtime(root_ / "file", 1700000000, 900000000);
  test::set_mtime(root_ / "dir", -10, 0);
  test::set_mtime(root_ / "filelink", 1600000000, 0);

  auto listing = base::fs::list_directory(root_.string(), false);
  ASSERT_TRUE(listing);
  struct Want {
    const char* name;
    FileType type;
    uint64_t size;
  };
  for (const Want& w : {Want{"file", FileType::File, 5}, Want{"dir", FileType::Dir, 0},
                        Want{"dirlink", FileType::DirLink, 0}, Want{"filelink", FileType::FileLink, 0},
                        Want{"dangling", FileType::FileLink, 0}, Want{"pipe", FileType::File, 0}}) {
    const auto* e = find_entry(listing->entries, w.name);
    ASSERT_NE(e, nullptr) << w.name;
    EXPECT_EQ(e->entry_type, w.type) << w.name;
    EXPECT_EQ(e->size, w.size) << w.name;
  }
  EXPECT_EQ(find_entry(listing->entries, "file")->modified_time, 1700000000u);
  EXPECT_EQ(find_entry(listing->entries, "dir")->modified_time, 0u);  // before 1970
  EXPECT_EQ(find_entry(listing->entries, "filelink")->modified_time, 1600000000u);  // the link's own
}

TEST_F(FsListing, NamesThatAreNotUtf8AreLeftOut) {
  write(root_ / "ok", "x");
  write(root_ / "bad\xff", "x");
  fs::create_directory(root_ / "sub\xfe");
  write(root_ / "sub\xfe" / "inner", "x");

  auto listing = base::fs::list_directory(root_.string(), true);
  ASSERT_TRUE(listing);
  EXPECT_EQ(names_of(listing->entries), (V{"ok"}));
  auto files = base::fs::list_job_files(root_.string(), true);
  ASSERT_TRUE(files);
  EXPECT_EQ(names_of(*files), (V{"ok"}));
}

TEST_F(FsListing, ReadDirWithoutPathListsHome) {
  write(home() / "in-home", "x");
  message::ReadDir request;
  auto answer = base::fs::answer_read_dir(request);
  ASSERT_TRUE(answer.has_dir());
  EXPECT_EQ(answer.dir().id, 0);
  EXPECT_EQ(answer.dir().path, home().string());
  EXPECT_NE(find_entry(answer.dir().entries, "in-home"), nullptr);
}

TEST_F(FsListing, ReadDirFailuresAnswerAnError) {
  write(root_ / "plain", "x");
  for (std::string path : {(root_ / "missing").string(), (root_ / "plain").string(), std::string("a\0b", 3)}) {
    message::ReadDir request;
    request.path = path;
    auto answer = base::fs::answer_read_dir(request);
    ASSERT_TRUE(answer.has_error()) << path;
    EXPECT_EQ(answer.error().id, 0);
    EXPECT_EQ(answer.error().file_num, -1);
    EXPECT_FALSE(answer.error().error.empty());
  }
}

// A link planted in the tree points outside it; nothing behind the link may show up.
class FsJobFiles : public FsListing {
 protected:
  void SetUp() override {
    FsListing::SetUp();
    write(root_ / "a.txt", "aaa");
    write(root_ / "s" / "f", "f");
    write(root_ / "s" / ".h", "h");
    write(root_ / ".hid" / "x", "x");
    fs::create_directories(root_ / "empty");
    write(home() / "outside" / "secret", "s");
    fs::create_directory_symlink(home() / "outside", root_ / "s" / "planted");
    fs::create_symlink(home() / "outside" / "secret", root_ / "secret-link");
  }
};

TEST_F(FsJobFiles, RegularFilesOnlyWithRelativeNames) {
  auto visible = base::fs::list_job_files(root_.string(), false);
  ASSERT_TRUE(visible);
  EXPECT_EQ(names_of(*visible), (V{"a.txt", "s/f"}));
  auto all = base::fs::list_job_files(root_.string(), true);
  ASSERT_TRUE(all);
  EXPECT_EQ(names_of(*all), (V{".hid/x", "a.txt", "s/.h", "s/f"}));
  EXPECT_EQ(find_entry(*all, "a.txt")->size, 3u);
  EXPECT_TRUE(find_entry(*all, "s/.h")->is_hidden);
}

TEST_F(FsJobFiles, RootThatIsALinkIsListedThroughIt) {
  fs::create_directory_symlink(root_, home() / "root-link");
  auto files = base::fs::list_job_files((home() / "root-link").string(), false);
  ASSERT_TRUE(files);
  EXPECT_EQ(names_of(*files), (V{"a.txt", "s/f"}));
}

TEST_F(FsJobFiles, AnswerCarriesTheJob) {
  message::ReadAllFiles request;
  request.id = 7;
  request.path = root_.string();
  auto answer = base::fs::answer_read_all_files(request, 100);
  ASSERT_TRUE(answer.has_dir());
  EXPECT_EQ(answer.dir().id, 7);
  EXPECT_EQ(answer.dir().path, root_.string());
  EXPECT_EQ(answer.dir().entries.size(), 2u);
}

TEST_F(FsJobFiles, SingleFileHasAnEmptyName) {
  message::ReadAllFiles request;
  request.id = 3;
  request.path = (root_ / "a.txt").string();
  auto answer = base::fs::answer_read_all_files(request, 100);
  ASSERT_TRUE(answer.has_dir());
  ASSERT_EQ(answer.dir().entries.size(), 1u);
  EXPECT_EQ(answer.dir().entries[0].name, "");
  EXPECT_EQ(answer.dir().entries[0].entry_type, FileType::File);
  EXPECT_EQ(answer.dir().entries[0].size, 3u);
}

TEST_F(FsJobFiles, MissingOrEmptyPathIsNotExists) {
  wyq_common::log::Capture capture;
  for (std::string path : {(root_ / "missing").string(), std::string()}) {
    message::ReadAllFiles request;
    request.id = 9;
    request.path = path;
    auto answer = base::fs::answer_read_all_files(request, 100);
    ASSERT_TRUE(answer.has_error()) << path;
    EXPECT_EQ(answer.error().id, 9);
    EXPECT_EQ(answer.error().error, "Not exists");
    EXPECT_EQ(answer.error().file_num, -1);
  }
  EXPECT_EQ(capture.count("Failed to get recursive files for : Not exists"), 1u);
}

TEST_F(FsJobFiles, TooManyFilesIsRefused) {
  message::ReadAllFiles request;
  request.id = 4;
  request.path = root_.string();
  auto answer = base::fs::answer_read_all_files(request, 1);
  ASSERT_TRUE(answer.has_error());
  EXPECT_EQ(answer.error().id, 4);
  EXPECT_EQ(answer.error().error, "file transfer rejected: too many files (2 files exceeds limit of 1).");
  EXPECT_EQ(answer.error().file_num, -1);
}

TEST_F(FsListing, EmptyDirectories) {
  write(root_ / "file", "x");
  fs::create_directories(root_ / "e");
  write(root_ / "f" / "one", "x");
  write(root_ / "h" / ".only-hidden", "x");
  fs::create_directories(home() / "outside" / "empty-outside");
  fs::create_directory_symlink(home() / "outside", root_ / "planted");

  std::vector<std::string> without_hidden, with_hidden;
  auto a = base::fs::list_empty_dirs(root_.string(), false);
  ASSERT_TRUE(a);
  for (const auto& d : *a) {
    EXPECT_EQ(d.id, 0);
    EXPECT_TRUE(d.entries.empty());
    without_hidden.push_back(d.path);
  }
  std::sort(without_hidden.begin(), without_hidden.end());
  EXPECT_EQ(without_hidden, (V{(root_ / "e").string(), (root_ / "h").string()}));

  auto b = base::fs::list_empty_dirs(root_.string(), true);
  ASSERT_TRUE(b);
  for (const auto& d : *b) with_hidden.push_back(d.path);
  EXPECT_EQ(with_hidden, (V{(root_ / "e").string()}));
}

TEST_F(FsListing, EmptyDirectoryAnswers) {
  fs::create_directories(root_ / "only");
  message::ReadEmptyDirs request;
  request.path = root_.string();
  auto answer = base::fs::answer_read_empty_dirs(request);
  ASSERT_TRUE(answer && answer->has_empty_dirs());
  EXPECT_EQ(answer->empty_dirs().path, root_.string());
  ASSERT_EQ(answer->empty_dirs().empty_dirs.size(), 1u);
  EXPECT_EQ(answer->empty_dirs().empty_dirs[0].path, (root_ / "only").string());

  write(root_ / "file", "x");
  request.path = (root_ / "file").string();
  answer = base::fs::answer_read_empty_dirs(request);
  ASSERT_TRUE(answer && answer->has_empty_dirs());
  EXPECT_TRUE(answer->empty_dirs().empty_dirs.empty());

  for (std::string path : {std::string(), (root_ / "missing").string()}) {
    request.path = path;
    EXPECT_FALSE(base::fs::answer_read_empty_dirs(request).has_value()) << path;
  }
}

TEST_F(FsListing, UnreadableSubdirectoryContributesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  write(root_ / "ok" / "f", "x");
  write(root_ / "locked" / "g", "x");
  fs::permissions(root_ / "locked", fs::perms::none);
  auto files = base::fs::list_job_files(root_.string(), false);
  fs::permissions(root_ / "locked", fs::perms::owner_all);
  ASSERT_TRUE(files);
  EXPECT_EQ(names_of(*files), (V{"ok/f"}));
}

}  // namespace
