#include "base/fs/digest.h"
#include "base/fs/transfer_job.h"

#include <sys/stat.h>

#include <limits>

#include "fs_test_util.h"

namespace {

namespace fs = std::filesystem;
using base::fs::AskUser;
using base::fs::DigestDecision;
using base::fs::OverwriteStrategy;
using message::FileTransferDigest;
using message::FileTransferSendConfirmRequest;

constexpr time_t kTime = 1700000000;

FileTransferDigest announced(uint64_t size, uint64_t modified, bool resume) {
  FileTransferDigest d;
  d.id = 7;
  d.file_num = 2;
  d.file_size = size;
  d.last_modified = modified;
  d.is_resume = resume;
  return d;
}

// The confirmation's offset, or -1 for skip.
int64_t confirmed_offset(const DigestDecision& decision) {
  const auto* c = std::get_if<FileTransferSendConfirmRequest>(&decision);
  EXPECT_NE(c, nullptr);
  if (c == nullptr) return -2;
  EXPECT_EQ(c->id, 7);
  EXPECT_EQ(c->file_num, 2);
  return c->has_skip() ? -1 : static_cast<int64_t>(c->offset_blk());
}

class FsDigest : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(home() / "dl");
    target_ = (home() / "dl" / "t.bin").string();
  }
  // A download of three files into "dl", the third of which is `target_`.
  base::fs::TransferJob download(bool resume) {
    auto job = base::fs::TransferJob::new_write(7, base::fs::JobType::Generic, "/remote",
                                                base::fs::JobPath{(home() / "dl").string()}, 0, false, true, true);
    std::vector<message::FileEntry> files(3);
    files[0].name = "x";
    files[1].name = "y";
    files[2].name = "t.bin";
    EXPECT_TRUE(job.set_files(files));
    job.is_resume = resume;
    return job;
  }
  void put_target(const std::string& content, time_t sec, long nsec) {
    write(target_, content);
    test::set_mtime(target_, sec, nsec);
  }
  void put_partial(size_t held, const std::string& record) {
    write(target_ + ".download", std::string(held, 'x'));
    write(target_ + ".digest", record);
  }
  std::string target_;
};

TEST(FsDigestRecord, ReadsObjectsAndArraysOnly) {
  struct Case {
    std::string text;
    std::optional<base::fs::FileDigest> want;
  };
  const Case cases[] = {
      {R"({"size":10,"modified":20})", base::fs::FileDigest{10, 20}},
      {R"( {"modified":20,"other":[1],"size":10} )", base::fs::FileDigest{10, 20}},
      {"[10,20]\n", base::fs::FileDigest{10, 20}},
      {R"({"size":18446744073709551615,"modified":0})", base::fs::FileDigest{UINT64_MAX, 0}},
      {R"({"size":10})", std::nullopt},
      {R"({"size":10,"size":11,"modified":20})", std::nullopt},
      {R"({"size":-1,"modified":20})", std::nullopt},
      {R"({"size":1.5,"modified":20})", std::nullopt},
      {R"({"size":"10","modified":20})", std::nullopt},
      {R"({"size":18446744073709551616,"modified":0})", std::nullopt},
      {"[10,20,30]", std::nullopt},
      {R"({"size":10,"modified":20} x)", std::nullopt},
      {"\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::fs::parse_digest_record(c.text), c.want) << c.text;
}

TEST_F(FsDigest, UploadAnswerFollowsTheLocalFile) {
  struct Case {
    const char* what;
    bool target;
    long nsec;
    uint64_t size, modified;
    bool identical;
  };
  const Case cases[] = {
      {"same size and whole second", true, 0, 5, kTime, true},
      {"same seconds with a fraction", true, 500, 5, kTime, false},
      {"other size", true, 0, 6, kTime, false},
      {"other time", true, 0, 5, kTime + 1, false},
  };
  for (const auto& c : cases) {
    put_target("hello", kTime, c.nsec);
    auto reply = base::fs::read_digest_file(false, target_, announced(c.size, c.modified, false));
    ASSERT_TRUE(reply && *reply) << c.what;
    const auto& d = **reply;
    EXPECT_EQ(d.is_identical, c.identical) << c.what;
    EXPECT_EQ(d.id, 7);
    EXPECT_EQ(d.file_num, 2);
    EXPECT_EQ(d.last_modified, static_cast<uint64_t>(kTime));
    EXPECT_EQ(d.file_size, 5u);
    EXPECT_EQ(d.transferred_size, 0u);
    EXPECT_FALSE(d.is_upload);
    EXPECT_FALSE(d.is_resume);
  }
}

TEST_F(FsDigest, UploadWithNothingToCompareHasNoDigest) {
  for (bool as_dir : {false, true}) {
    if (as_dir) fs::create_directories(target_);
    // Leftovers alone do not count on this side.
    write(target_ + ".digest", "[5,1]");
    auto reply = base::fs::read_digest_file(true, target_, announced(5, kTime, true));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_FALSE(reply->has_value()) << as_dir;
  }
}

TEST_F(FsDigest, UploadResumesAMatchingPartialCopy) {
  const std::string record = fmt::format(R"({{"size":100000,"modified":{}}})", kTime);
  struct Case {
    const char* what;
    bool resume;
    size_t held;
    std::string record;
    uint64_t want_transferred;  // 0: the target's own digest
  };
  const Case cases[] = {
      {"matching", true, 65536, record, 65536},
      {"not a resumed job", false, 65536, record, 0},
      {"empty staging file", true, 0, record, 0},
      {"sender file changed", true, 65536, R"({"size":100000,"modified":1})", 0},
      {"unreadable record", true, 65536, record + "x", 0},
  };
  for (const auto& c : cases) {
    put_target("hello", kTime, 0);
    put_partial(c.held, c.record);
    auto reply = base::fs::read_digest_file(c.resume, target_, announced(100000, kTime, c.resume));
    ASSERT_TRUE(reply && *reply) << c.what;
    const auto& d = **reply;
    EXPECT_EQ(d.transferred_size, c.want_transferred) << c.what;
    EXPECT_EQ(d.is_identical, c.want_transferred != 0) << c.what;
    EXPECT_EQ(d.file_size, c.want_transferred ? 100000u : 5u) << c.what;
    EXPECT_FALSE(d.is_upload);
    EXPECT_FALSE(d.is_resume);
  }
}

TEST_F(FsDigest, TimeBefore1970IsAnError) {
  write(target_, "hello");
  struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target_.c_str(), times, 0), 0);
  struct stat st{};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  if (st.st_mtim.tv_sec >= 0) GTEST_SKIP() << "file system cannot store times before 1970";
  auto reply = base::fs::read_digest_file(false, target_, announced(5, 0, false));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message.find("before 1970"), std::string::npos) << reply.error().message;

  auto job = download(false);
  EXPECT_FALSE(job.check_partial_download(true, announced(5, 0, false)).has_value());
}

TEST(FsDigestDecision, ResumeThenStrategy) {
  struct Case {
    const char* what;
    bool identical, job_resume;
    uint64_t transferred;
    OverwriteStrategy strategy;
    int64_t offset;  // -1 skip, -3 ask
  };
  const Case cases[] = {
      {"resume", true, true, 65536, OverwriteStrategy::Skip, 65536},
      {"largest 32-bit offset", true, true, UINT32_MAX, OverwriteStrategy::Skip, UINT32_MAX},
      {"4 GiB partial copy is not resumed", true, true, uint64_t{1} << 32, OverwriteStrategy::Overwrite, 0},
      {"job not resumed", true, false, 65536, OverwriteStrategy::Skip, -1},
      {"nothing held", true, true, 0, OverwriteStrategy::Overwrite, 0},
      {"not identical", false, true, 65536, OverwriteStrategy::Overwrite, 0},
      {"ask", true, false, 0, OverwriteStrategy::Ask, -3},
  };
  for (const auto& c : cases) {
    auto d = announced(5, kTime, false);
    d.is_identical = c.identical;
    d.transferred_size = c.transferred;
    d.is_upload = true;
    auto decision = base::fs::decide_on_digest(d, c.job_resume, c.strategy);
    if (c.offset == -3) {
      EXPECT_EQ(std::get<AskUser>(decision), (AskUser{7, 2, true})) << c.what;
    } else {
      EXPECT_EQ(confirmed_offset(decision), c.offset) << c.what;
    }
  }
}

TEST_F(FsDigest, DownloadAnnouncementChecksTheOwnTarget) {
  const std::string record = fmt::format("[100000,{}]", kTime);
  struct Case {
    const char* what;
    bool target, partial;
    std::string version;
    bool job_resume;
    OverwriteStrategy strategy;
    int64_t offset;  // -1 skip, -3 ask
  };
  const Case cases[] = {
      {"absent target", false, false, "1.4.2", true, OverwriteStrategy::Skip, 0},
      {"partial copy resumed", false, true, "1.4.2", true, OverwriteStrategy::Skip, 65536},
      // Without the staging check the partial copy is a leftover the strategy decides on.
      {"old peer: no staging check", false, true, "1.4.1", true, OverwriteStrategy::Skip, -1},
      {"job not resumed: no staging check", false, true, "1.4.3", false, OverwriteStrategy::Overwrite, 0},
      {"existing target, skip", true, false, "1.4.2", true, OverwriteStrategy::Skip, -1},
      {"existing target, ask", true, false, "1.4.2", false, OverwriteStrategy::Ask, -3},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(target_, ec);
    fs::remove(target_ + ".download", ec);
    fs::remove(target_ + ".digest", ec);
    if (c.target) put_target("hello", kTime, 0);
    if (c.partial) put_partial(65536, record);
    auto job = download(c.job_resume);
    const auto peer = announced(100000, kTime, c.job_resume);
    auto local = job.check_partial_download(base::fs::peer_resumes_downloads(c.version), peer);
    ASSERT_TRUE(local.has_value()) << c.what;
    DigestDecision decision = *local ? base::fs::decide_on_digest(**local, c.job_resume, c.strategy)
                                     : DigestDecision{base::fs::confirm_from(7, 2, 0)};
    if (c.offset == -3) {
      EXPECT_EQ(std::get<AskUser>(decision), (AskUser{7, 2, false})) << c.what;
    } else {
      EXPECT_EQ(confirmed_offset(decision), c.offset) << c.what;
    }
  }
}

TEST_F(FsDigest, AnnouncementDescribesTheFileThroughLinks) {
  put_target("hello", kTime, 250);
  fs::create_symlink(target_, home() / "link");
  const std::string link = (home() / "link").string();
  auto job = base::fs::TransferJob::new_read(3, base::fs::JobType::Generic, link, base::fs::JobPath{link}, 0, false,
                                             false, true);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->current_digest().error().message, "file is None");
  ASSERT_TRUE(job->open_current_file());
  // Read from the open file: what is sent is what was described.
  fs::remove(target_);
  auto d = job->current_digest();
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->modified, static_cast<uint64_t>(kTime));
  EXPECT_EQ(d->size, 5u);
}

TEST(FsDigestPeer, VersionGates) {
  EXPECT_FALSE(base::fs::peer_detects_overwrite("1.1.9"));
  EXPECT_TRUE(base::fs::peer_detects_overwrite("1.1.10"));
  EXPECT_FALSE(base::fs::peer_resumes_downloads("1.4.1"));
  EXPECT_TRUE(base::fs::peer_resumes_downloads("1.4.2"));
}

TEST(FsDigestListing, RemoteNamesAreCheckedAfterConversion) {
  struct Case {
    const char* what;
    int32_t id;
    std::string platform, name;
    std::string want_name;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"windows job path", 4, "Windows", "sub\\f.txt", "sub/f.txt", ""},
      {"linux keeps backslash", 4, "Linux", "sub\\f.txt", "sub\\f.txt", ""},
      {"windows traversal", 4, "Windows", "..\\evil", "../evil",
       "Rejected unsafe file list from remote peer for job 4: path traversal detected in file name"},
      {"absolute job path", 5, "Linux", "/etc/passwd", "/etc/passwd",
       "Rejected unsafe file list from remote peer for job 5: absolute path detected in file name"},
      {"display name", 0, "Linux", "notes", "notes", ""},
      {"display name with a separator", 0, "Windows", "a\\b", "a/b",
       "invalid file name in remote directory listing: a/b"},
  };
  for (const auto& c : cases) {
    message::FileDirectory dir;
    dir.id = c.id;
    message::FileEntry e;
    e.entry_type = message::FileType::File;
    e.name = c.name;
    dir.entries.push_back(e);
    if (c.id >= 1) dir.entries.push_back(e);  // a list of one empty-named entry is special
    auto r = base::fs::accept_remote_listing(dir, c.platform);
    EXPECT_EQ(dir.entries[0].name, c.want_name) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
    }
  }
}

}  // namespace
