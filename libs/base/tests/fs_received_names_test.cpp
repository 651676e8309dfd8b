// Names from the peer through the four checks, and links planted below a download
// destination: refused before anything is written, and nothing lands outside.

#include <gtest/gtest.h>

#include <functional>

#include "base/fs/file_names.h"
#include "base/fs/names.h"
#include "base/fs/transfer_job.h"
#include "fs_test_util.h"

namespace {

namespace fs = std::filesystem;
using base::fs::JobType;
using base::fs::TransferJob;

template <typename T>
std::string text_of(const wyq_common::Result<T>& r) {
  return r ? "ok" : r.error().message;
}

TEST(FsReceivedNames, TheFourChecks) {
  struct Case {
    std::string name;
    const char* file_name;        // check_file_name
    const char* listing_linux;    // validate_listing_entries, a File entry from a Linux peer
    const char* listing_windows;  // the same from a Windows peer
    const char* transfer;         // validate_transfer_path from a Linux peer
  };
  const std::string listing = "invalid file name in remote directory listing: ";
  const std::string dl = "invalid download file name: ";
  const Case cases[] = {
      {"a.txt", "ok", "ok", "ok", "ok"},
      {"a/../b", "path traversal detected in file name", "*/", "*/", "ok"},
      {"..", "path traversal detected in file name", "*", "*", "path traversal detected in file name"},
      {"../x", "path traversal detected in file name", "*/", "*/", "ok"},
      {"a..b", "ok", "ok", "ok", "ok"},
      {"...", "ok", "ok", "ok", "ok"},
      {"/etc/passwd", "absolute path detected in file name", "*/", "*/", "ok"},
      {"/../x", "path traversal detected in file name", "*/", "*/", "ok"},
      {std::string("a\0b", 3), "file name contains null bytes", "*0", "*0", "file name contains null bytes"},
      {"docs/./report.txt", "ok", "*/", "*/", "ok"},
      {"a//b", "ok", "*/", "*/", "ok"},
      {".", "ok", "*", "*", "+"},
      {"", "ok", "*", "*", "+"},
      {"/", "absolute path detected in file name", "*/", "*/", "+"},
      {"dir/", "ok", "*/", "*/", "ok"},
      {"a\\b", "ok", "ok", "*\\", "ok"},
      {"..\\x", "ok", "ok", "*\\", "ok"},
      {"C:evil", "ok", "ok", "*C", "ok"},
      {"c:", "ok", "ok", "*C", "ok"},
      {".hidden", "ok", "ok", "ok", "ok"},
      {"x/..", "path traversal detected in file name", "*/", "*/", "path traversal detected in file name"},
      {"..a", "ok", "ok", "ok", "ok"},
      {"名前.txt", "ok", "ok", "ok", "ok"},
      {"a b", "ok", "ok", "ok", "ok"},
      {"/home/user/dir/", "absolute path detected in file name", "*/", "*/", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(base::fs::check_file_name(c.name)), c.file_name);
    message::FileEntry e;
    e.entry_type = message::FileType::File;
    e.name = c.name;
    auto expect_listing = [&](const char* want, bool windows) {
      const std::string got = text_of(base::fs::validate_listing_entries({e}, windows));
      if (std::string_view(want) == "ok") {
        EXPECT_EQ(got, "ok") << windows;
      } else {
        EXPECT_EQ(got, listing + c.name) << windows;
      }
    };
    expect_listing(c.listing_linux, false);
    expect_listing(c.listing_windows, true);
    const std::string transfer = text_of(base::fs::validate_transfer_path(c.name, false));
    if (std::string_view(c.transfer) == "+") {
      EXPECT_TRUE(transfer.starts_with(dl)) << transfer;
    } else {
      EXPECT_EQ(transfer, c.transfer);
    }
  }
  // Drive roots of a Windows peer; the last component of a Windows path.
  message::FileEntry drive;
  drive.entry_type = message::FileType::DirDrive;
  drive.name = "C:";
  EXPECT_TRUE(base::fs::validate_listing_entries({drive}, true));
  EXPECT_TRUE(base::fs::validate_transfer_path("C:\\Users\\x\\", true));
  EXPECT_EQ(text_of(base::fs::validate_transfer_path("C:\\Users\\..\\", true)),
            "path traversal detected in file name");
  EXPECT_EQ(text_of(base::fs::validate_transfer_path("/", false)), dl);
}

class FsPlantedLinks : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    dest_ = home() / "dest";
    outside_ = home() / "outside";
    fs::create_directories(dest_);
    fs::create_directories(outside_);
  }
  // A tracked download of one file named `name` below the destination.
  TransferJob download(const std::string& name, bool tracked = true) {
    TransferJob job = TransferJob::new_write(1, JobType::Generic, "/r", base::fs::JobPath{dest_.string()}, 0, false,
                                             tracked, false);
    message::FileEntry e;
    e.name = name;
    e.modified_time = 1700000000;
    std::vector<message::FileEntry> files{e, e};
    files[1].name = "other";
    (void)job.set_files(files);
    if (job.files.empty()) job.files = files;  // the checks at write time are tested too
    return job;
  }
  static message::FileTransferBlock block(const std::string& data) {
    message::FileTransferBlock b;
    b.id = 1;
    b.file_num = 0;
    b.data = base::wire::Bytes(std::string_view(data));
    return b;
  }
  // Nothing appeared outside the destination.
  void expect_outside_untouched() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"keep"});
    EXPECT_EQ(read(outside_ / "keep"), "old");
  }
  fs::path dest_, outside_;
};

TEST_F(FsPlantedLinks, LinksBelowTheDestinationAreRefused) {
  write(outside_ / "keep", "old");
  struct Case {
    const char* what;
    std::string name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a directory component", "sub/f.txt", [&] { fs::create_directory_symlink(outside_, dest_ / "sub"); }},
      {"the staging name", "f.txt", [&] { fs::create_symlink(outside_ / "keep", dest_ / "f.txt.download"); }},
      {"the digest name", "f.txt", [&] { fs::create_symlink(outside_ / "keep", dest_ / "f.txt.digest"); }},
      {"the target itself", "f.txt", [&] { fs::create_symlink(outside_ / "keep", dest_ / "f.txt"); }},
  };
  for (bool tracked : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (tracked ? " (tracked)" : " (untracked)"));
      fs::remove_all(dest_);
      fs::create_directories(dest_);
      c.plant();
      TransferJob job = download(c.name, tracked);
      if (tracked && std::string_view(c.what) != "the target itself") {
        EXPECT_EQ(text_of(job.download_target(0)), "symlink path component is not allowed");
      }
      auto w = job.write_block(block("payload"));
      (void)job.finish_download();
      job.commit_download();
      if (std::string_view(c.what) == "a directory component" || tracked) {
        EXPECT_FALSE(w.has_value());
      }
      expect_outside_untouched();
    }
  }
  // Traversal never gets as far as the disk.
  TransferJob job = download("../outside/keep");
  EXPECT_TRUE(job.files.empty() || !job.write_block(block("payload")));
  std::vector<message::FileEntry> files(2);
  files[0].name = "../x";
  files[1].name = "y";
  TransferJob fresh = TransferJob::new_write(1, JobType::Generic, "/r", base::fs::JobPath{dest_.string()}, 0, false,
                                             true, false);
  EXPECT_EQ(text_of(fresh.set_files(files)), "path traversal detected in file name");
  EXPECT_TRUE(fresh.files.empty());
  expect_outside_untouched();
  EXPECT_FALSE(fs::exists(home() / "x"));
}

TEST_F(FsPlantedLinks, TheDestinationItselfAndItsForm) {
  const struct {
    std::string dest;
    const char* error;
  } cases[] = {
      {"/", "download destination has no parent"},
      {"", "download destination has no parent"},
      {".", "invalid download destination"},
      {"a/..", "invalid download destination"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(base::fs::resolve_download_target(c.dest, "f")), c.error) << c.dest;
  fs::create_directory_symlink(outside_, home() / "linked");
  EXPECT_EQ(text_of(base::fs::resolve_download_target((home() / "linked").string(), "f")),
            "symlink path component is not allowed");
  // A single-file job: the target is the destination, the staging file beside it.
  auto single = base::fs::resolve_download_target((dest_ / "one.bin").string(), "");
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, (dest_ / "one.bin").string());
}

}  // namespace
