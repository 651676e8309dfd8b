// Transfer jobs on real temporary trees: what the sending side reads and sends,
// what the receiving side writes, resumes and commits.

#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <random>

#include <nlohmann/json.hpp>

#include "base/fs/file_ops.h"
#include "base/fs/listing.h"
#include "base/fs/read_jobs.h"
#include "base/fs/transfer_job.h"
#include "fs_test_util.h"

namespace {

namespace fs = std::filesystem;
using base::fs::JobType;
using base::fs::TransferJob;
using message::FileTransferBlock;

constexpr uint64_t kTime = 1700000000;

std::string pattern(size_t n) {
  std::string s;
  while (s.size() < n) s += "line of a compressible file\n";
  s.resize(n);
  return s;
}

TransferJob read_job(const fs::path& p, bool detect = false, JobType type = JobType::Generic) {
  auto job = TransferJob::new_read(4, type, "/remote", base::fs::JobPath{p.string()}, 0, false, false, detect);
  EXPECT_TRUE(job) << job.error().message;
  return job ? std::move(*job) : TransferJob{};
}

// Every message one `handle_read_jobs` pass sends, and its result.
struct Pass {
  std::vector<message::Message> sent;
  std::string status;
};
Pass run_pass(std::vector<TransferJob>& jobs) {
  asio::io_context io;
  Pass pass;
  base::fs::MessageSink sink = [&](const message::Message& m) -> asio::awaitable<wyq_common::Result<void>> {
    pass.sent.push_back(m);
    co_return wyq_common::Result<void>{};
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await base::fs::handle_read_jobs(jobs, sink);
        EXPECT_TRUE(r) << r.error().message;
        if (r) pass.status = *r;
      },
      asio::detached);
  io.run();
  return pass;
}

class FsJobs : public test::TempHome {};

TEST_F(FsJobs, JobFilesLeaveOutHiddenEntriesAndLinks) {
  const fs::path t = home() / "t";
  write(t / "a", "1");
  write(t / ".h" / "b", "22");
  write(t / "sub" / "c", "333");
  fs::create_symlink(t / "a", t / "link");
  fs::create_directory_symlink(t / "sub", t / "dlink");
  TransferJob job = read_job(t);
  EXPECT_EQ(test::names_of(job.files), (std::vector<std::string>{"a", "sub/c"}));
  EXPECT_EQ(job.total_size, 4u);
  EXPECT_EQ(job.confirmation.state, base::fs::Confirmation::State::untracked);
}

TEST_F(FsJobs, BlocksOfEmptyAndFullFiles) {
  const struct {
    size_t size;
    std::vector<size_t> raw;  // content bytes per block, the empty end block last
  } cases[] = {{0, {0}}, {131072, {131072, 0}}, {131073, {131072, 1, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    write(home() / "f.txt", pattern(c.size));
    write(home() / "g.txt", "next");
    // Two files, so that the job is seen moving on.
    fs::create_directories(home() / "d");
    fs::rename(home() / "f.txt", home() / "d" / "f.txt");
    fs::rename(home() / "g.txt", home() / "d" / "g.txt");
    TransferJob job = read_job(home() / "d");
    std::sort(job.files.begin(), job.files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_TRUE(job.open_current_file());
    std::vector<size_t> raw;
    for (size_t i = 0; i < c.raw.size(); ++i) {
      auto b = job.read_block();
      ASSERT_TRUE(b && *b);
      EXPECT_EQ((*b)->file_num, 0);
      EXPECT_EQ((*b)->blk_id, 0u);
      if (!(*b)->compressed) {
        raw.push_back((*b)->data.size());
      } else {
        raw.push_back(ZSTD_getFrameContentSize((*b)->data.data(), (*b)->data.size()));
      }
      if ((*b)->data.empty()) {
        EXPECT_FALSE((*b)->compressed);
      }
    }
    EXPECT_EQ(raw, c.raw);
    EXPECT_EQ(job.file_num, 1);
    EXPECT_FALSE(job.stream.has_value());
    EXPECT_EQ(job.finished_size, c.size);
    fs::remove_all(home() / "d");
  }
}

TEST_F(FsJobs, AlreadyCompressedNamesGoAsTheyAre) {
  const struct {
    const char* name;
    bool compressed;
  } cases[] = {{"data.tar.gz", false}, {".gz", false}, {"a.zip", false}, {"PHOTO.JPG", true},
               {"Makefile", true},     {"a.ZIP", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(home() / c.name, pattern(5000));
    TransferJob job = read_job(home() / c.name);
    ASSERT_TRUE(job.open_current_file());
    auto b = job.read_block();
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->compressed, c.compressed);
    EXPECT_EQ(job.transferred, (*b)->data.size());
  }
}

// A file that cannot be read ends its job with the error alone: no "done" after
// it, in the same pass or a later one, and the job is gone.
TEST_F(FsJobs, AFailedDownloadIsAnsweredOnceWithItsError) {
  const struct {
    const char* what;
    std::vector<std::string> files;
  } cases[] = {{"one file", {"only.txt"}}, {"the first of two", {"a.txt", "b.txt"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = home() / "dl";
    for (const auto& name : c.files) write(dir / name, "content");
    std::vector<TransferJob> jobs;
    jobs.push_back(read_job(c.files.size() == 1 ? dir / c.files[0] : dir));
    std::sort(jobs[0].files.begin(), jobs[0].files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    fs::remove(dir / c.files[0]);  // gone between the listing and the read
    int errors = 0, dones = 0;
    for (int pass = 0; pass < 4; ++pass) {
      const Pass p = run_pass(jobs);
      for (const auto& m : p.sent) {
        errors += m.file_response().has_error();
        dones += m.file_response().has_done();
      }
      if (pass == 0) {
        EXPECT_FALSE(p.status.empty());
        EXPECT_EQ(p.status.find("\"error\":\"\""), std::string::npos) << p.status;
      }
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(dones, 0);
    EXPECT_TRUE(jobs.empty());
    fs::remove_all(dir);
  }
}

TEST_F(FsJobs, DigestFirstThenBlocksAfterTheConfirmation) {
  write(home() / "one.txt", pattern(10));
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(home() / "one.txt", true));
  Pass first = run_pass(jobs);
  ASSERT_EQ(first.sent.size(), 1u);
  ASSERT_TRUE(first.sent[0].file_response().has_digest());
  EXPECT_EQ(first.sent[0].file_response().digest().file_size, 10u);
  EXPECT_TRUE(jobs[0].file_is_waiting);
  EXPECT_TRUE(run_pass(jobs).sent.empty());

  message::FileTransferSendConfirmRequest go;
  go.id = 4;
  go.file_num = 0;
  go.set_skip(false);
  jobs[0].confirm(go);
  Pass block = run_pass(jobs);
  ASSERT_EQ(block.sent.size(), 1u);
  EXPECT_TRUE(block.sent[0].file_response().has_block());
  EXPECT_TRUE(run_pass(jobs).sent[0].file_response().block().data.empty());
  Pass done = run_pass(jobs);
  ASSERT_EQ(done.sent.size(), 1u);
  EXPECT_EQ(done.sent[0].file_response().done().file_num, 1);
  EXPECT_TRUE(jobs.empty());

  // The status text: compact, keys in byte order.
  const auto keys = [](const std::string& text) {
    std::vector<std::string> out;
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  };
  EXPECT_EQ(keys(done.status),
            (std::vector<std::string>{"cancel", "connId", "dataSource", "defaultOverwriteStrategy", "done",
                                      "enableOverwriteDetection", "error", "fileConfirmed", "fileIsWaiting", "fileNum",
                                      "fileSkipped", "finishedSize", "id", "isLastJob", "isRemote", "isResume",
                                      "remote", "showHidden", "totalSize", "transferred", "type"}));
  EXPECT_EQ(done.status.find(' '), std::string::npos);
  EXPECT_TRUE(done.status.starts_with(R"({"cancel":false,"connId":0,"dataSource":")")) << done.status;
}

// A job waiting for the peer's answer to its digest is passed over; only when every
// job waits can nothing progress.
TEST_F(FsJobs, AJobWaitingForItsConfirmationHoldsUpNoJobBehindIt) {
  write(home() / "waits.txt", pattern(10));
  write(home() / "goes.txt", pattern(20));
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(home() / "waits.txt", true));
  jobs.push_back(read_job(home() / "goes.txt", false));
  jobs[1].id = 5;
  EXPECT_TRUE(base::fs::read_jobs_can_progress(jobs));
  Pass first = run_pass(jobs);
  // The digest of the first, then the second's block.
  ASSERT_EQ(first.sent.size(), 2u);
  EXPECT_TRUE(first.sent[0].file_response().has_digest());
  ASSERT_TRUE(first.sent[1].file_response().has_block());
  EXPECT_EQ(first.sent[1].file_response().block().id, 5);
  EXPECT_TRUE(base::fs::awaits_confirmation(jobs[0]));
  EXPECT_FALSE(base::fs::awaits_confirmation(jobs[1]));
  EXPECT_TRUE(run_pass(jobs).sent[0].file_response().block().data.empty());
  Pass done = run_pass(jobs);
  ASSERT_EQ(done.sent.size(), 1u);
  EXPECT_EQ(done.sent[0].file_response().done().id, 5);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(base::fs::read_jobs_can_progress(jobs));
  EXPECT_TRUE(run_pass(jobs).sent.empty());
}

TEST_F(FsJobs, PrintDataGoesRawWithoutAnEndBlock) {
  base::fs::JobMemory mem;
  mem.bytes.assign(131072 + 5, 'p');
  auto made = TransferJob::new_read(9, JobType::Printer, "", mem, 0, false, false, true);
  ASSERT_TRUE(made);
  std::vector<TransferJob> jobs;
  jobs.push_back(std::move(*made));
  std::vector<size_t> sizes;
  for (int i = 0; i < 2; ++i) {
    Pass p = run_pass(jobs);
    ASSERT_EQ(p.sent.size(), 1u);
    EXPECT_FALSE(p.sent[0].file_response().block().compressed);
    sizes.push_back(p.sent[0].file_response().block().data.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{131072, 5}));
  Pass end = run_pass(jobs);
  ASSERT_EQ(end.sent.size(), 1u);
  ASSERT_TRUE(end.sent[0].file_response().has_done());
  EXPECT_EQ(end.sent[0].file_response().done().file_num, 0);
}

TEST_F(FsJobs, SavedEntryAndListForms) {
  TransferJob job = TransferJob::new_write(3, JobType::Generic, "/r/x", base::fs::JobPath{"/l/\xff"}, 2, true, true,
                                           false);
  auto saved = base::fs::SavedTransferJob::from_job(job).to_json_string();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, "{\"id\":3,\"remote\":\"/r/x\",\"to\":\"/l/\xef\xbf\xbd\",\"show_hidden\":true,\"file_num\":2,"
                    "\"is_remote\":true}");
  std::vector<TransferJob> jobs;
  jobs.push_back(std::move(job));
  auto list = nlohmann::json::parse(base::fs::serialize_jobs(jobs));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["dataSource"], "");
}

// --- the receiving side ----------------------------------------------------------

class FsWriteJobs : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    dest_ = home() / "in";
  }
  TransferJob download(std::vector<std::string> names, bool resume = false) {
    TransferJob job = TransferJob::new_write(5, JobType::Generic, "/r", base::fs::JobPath{dest_.string()}, 0, false,
                                             true, true);
    std::vector<message::FileEntry> files;
    for (auto& n : names) {
      message::FileEntry e;
      e.name = n;
      e.size = 1;
      e.modified_time = kTime;
      files.push_back(e);
    }
    EXPECT_TRUE(job.set_files(files));
    job.is_resume = resume;
    job.digest_size = 2 * 1048576;
    job.digest_modified = kTime;
    return job;
  }
  static FileTransferBlock block(int32_t file_num, const std::string& data, bool compress = false) {
    FileTransferBlock b;
    b.id = 5;
    b.file_num = file_num;
    if (compress) {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
      b.data = base::wire::Bytes(std::string_view(out));
      b.compressed = true;
    } else {
      b.data = base::wire::Bytes(std::string_view(data));
    }
    return b;
  }
  static message::FileTransferSendConfirmRequest offset(int32_t file_num, uint32_t n) {
    message::FileTransferSendConfirmRequest r;
    r.id = 5;
    r.file_num = file_num;
    r.set_offset_blk(n);
    return r;
  }
  fs::path dest_;
};

TEST_F(FsWriteJobs, FreshDownloadIsStagedThenCommitted) {
  TransferJob job = download({"sub/a.txt", "b.txt"});
  ASSERT_TRUE(job.write_block(block(0, "hello")));
  EXPECT_FALSE(fs::exists(dest_ / "sub" / "a.txt"));
  EXPECT_EQ(read(dest_ / "sub" / "a.txt.download"), "hello");
  EXPECT_EQ(read(dest_ / "sub" / "a.txt.digest"), R"({"size":2097152,"modified":1700000000})");
  ASSERT_TRUE(job.write_block(block(0, pattern(1000), true)));
  EXPECT_EQ(job.finished_size, 1005u);
  EXPECT_LT(job.transferred, 1005u);
  // The next file's first block ends the previous file.
  ASSERT_TRUE(job.write_block(block(1, "")));
  EXPECT_EQ(read(dest_ / "sub" / "a.txt"), "hello" + pattern(1000));
  EXPECT_FALSE(fs::exists(dest_ / "sub" / "a.txt.download"));
  EXPECT_FALSE(fs::exists(dest_ / "sub" / "a.txt.digest"));
  struct stat st{};
  ASSERT_EQ(::stat((dest_ / "sub" / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(kTime));
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  ASSERT_TRUE(job.finish_download());
  EXPECT_EQ(read(dest_ / "b.txt"), "");
}

TEST_F(FsWriteJobs, OverwriteNeedsAConfirmationForThatFile) {
  write(dest_ / "a.txt", "old");
  TransferJob job = download({"a.txt", "b"});
  auto refused = job.write_block(block(0, "new"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "download overwrite requires confirmation");
  EXPECT_FALSE(fs::exists(dest_ / "a.txt.download"));
  job.confirm(offset(0, 0));
  ASSERT_TRUE(job.write_block(block(0, "new")));
  EXPECT_EQ(read(dest_ / "a.txt"), "old");
  ASSERT_TRUE(job.finish_download());
  EXPECT_EQ(read(dest_ / "a.txt"), "new");
}

TEST_F(FsWriteJobs, ResumeOnlyOntoTheOwnPartialCopy) {
  const std::string held(1048576, 'h');
  const struct {
    const char* what;
    size_t staging;
    bool second_link, side_file;
    const char* error;  // nullptr: resumed
  } cases[] = {
      {"exact length", 1048576, false, true, nullptr},
      {"one byte short", 1048575, false, true, "download resume offset does not match staging file size"},
      {"second hard link", 1048576, true, true, "hard-linked download resume staging file is not allowed"},
      {"no digest side file", 1048576, false, false, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home());
    fs::create_directories(home());
    write(dest_ / "big.bin.download", held.substr(0, c.staging));
    if (c.side_file) write(dest_ / "big.bin.digest", R"({"size":2097152,"modified":1700000000})");
    if (c.second_link) fs::create_hard_link(dest_ / "big.bin.download", home() / "elsewhere");
    TransferJob job = download({"big.bin", "x"}, true);
    message::FileTransferDigest peer;
    peer.id = 5;
    peer.file_size = 2 * 1048576;
    peer.last_modified = kTime;
    auto local = job.check_partial_download(true, peer);
    ASSERT_TRUE(local && *local);
    EXPECT_EQ((*local)->transferred_size, c.side_file ? c.staging : 0u);
    job.confirm(offset(0, 1048576));
    auto w = job.write_block(block(0, "tail"));
    if (c.error == nullptr) {
      ASSERT_TRUE(w) << w.error().message;
      EXPECT_EQ(job.transferred, 1048576u + 4);
      EXPECT_EQ(job.finished_size, 1048576u + 4);
      ASSERT_TRUE(job.finish_download());
      EXPECT_EQ(read(dest_ / "big.bin"), held + "tail");
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message, c.error);
      EXPECT_EQ(fs::file_size(dest_ / "big.bin.download"), c.staging);
      if (c.second_link) {
        EXPECT_EQ(read(home() / "elsewhere"), held);
      }
    }
  }
}

TEST_F(FsWriteJobs, AChangedSenderFileIsNotResumed) {
  write(dest_ / "big.bin.download", std::string(65536, 'h'));
  write(dest_ / "big.bin.digest", "[2097152,1700000000]");
  TransferJob job = download({"big.bin", "x"}, true);
  message::FileTransferDigest peer;
  peer.id = 5;
  peer.file_size = 2 * 1048576;
  peer.last_modified = kTime + 60;
  auto local = job.check_partial_download(true, peer);
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->transferred_size, 0u);
  EXPECT_EQ((*local)->file_size, 0u);
  EXPECT_EQ((*local)->last_modified, 0u);
  EXPECT_FALSE((*local)->is_identical);
  peer.last_modified = kTime;
  EXPECT_EQ((*job.check_partial_download(true, peer))->transferred_size, 65536u);
  EXPECT_EQ((*job.check_partial_download(false, peer))->transferred_size, 0u);
}

TEST_F(FsWriteJobs, BlocksThatDoNotExpandEndTheJob) {
  TransferJob big = download({"a", "b"});
  auto over = big.write_block(block(0, std::string(131073, 'z'), true));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "decompressed block exceeds 131072 bytes");
  EXPECT_TRUE(big.write_block(block(0, std::string(131072, 'z'), true)).has_value() == false);

  TransferJob job = download({"a", "b"});
  ASSERT_TRUE(job.write_block(block(0, "start")));
  FileTransferBlock bad = block(0, "not a zstd frame");
  bad.compressed = true;
  auto failed = job.write_block(bad);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::exists(dest_ / "a.download"));
  EXPECT_FALSE(fs::exists(dest_ / "a.digest"));
  EXPECT_FALSE(job.write_block(block(0, "more")));
  job.commit_download();
  EXPECT_FALSE(fs::exists(dest_ / "a"));
}

TEST_F(FsWriteJobs, APeersTimeIsClamped) {
  TransferJob job = TransferJob::new_write(5, JobType::Generic, "/r", base::fs::JobPath{dest_.string()}, 0, false,
                                           false, false);
  std::vector<message::FileEntry> files(2);
  files[0].name = "far";
  files[0].modified_time = UINT64_MAX;
  files[1].name = "next";
  ASSERT_TRUE(job.set_files(files));
  ASSERT_TRUE(job.write_block(block(0, "x")));
  ASSERT_TRUE(job.write_block(block(1, "y")));
  struct stat st{};
  ASSERT_EQ(::stat((dest_ / "far").c_str(), &st), 0);
  // Without the clamp the time would wrap to before 1970.
  EXPECT_GT(st.st_mtim.tv_sec, ::time(nullptr) + 86400);
}

TEST_F(FsWriteJobs, InMemoryWriteJobCollectsTheBytes) {
  TransferJob job = TransferJob::new_write(5, JobType::Printer, "", base::fs::JobMemory{}, 0, false, true, false);
  EXPECT_EQ(job.confirmation.state, base::fs::Confirmation::State::untracked);
  ASSERT_TRUE(job.write_block(block(0, "ab")));
  ASSERT_TRUE(job.write_block(block(0, std::string(9000, 'c'))));
  ASSERT_TRUE(job.write_block(block(0, "d")));
  auto bytes = TransferJob::take_memory_data(std::move(job));
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()), "ab" + std::string(9000, 'c') + "d");
}

}  // namespace
