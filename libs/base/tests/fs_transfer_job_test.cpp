// The read-job record: its file list (with the early stop at a file limit), the
// skip and continuation of a file, its status text and its removal from a list.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/fs/transfer_job.h"
#include "fs_test_util.h"

namespace {

using base::fs::JobType;
using base::fs::TransferJob;

// The helpers here hide the fixture's own: `write` takes a path relative to the home, and `read`
// opens a read job and does not return a file's text.
class TransferJobTest : public test::TempHome {
 protected:
  void write(const std::string& rel, const std::string& body) {
    const auto p = home() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << body;
  }
  TransferJob read(const std::string& path, size_t max_files = SIZE_MAX) {
    auto job = TransferJob::new_read(3, JobType::Generic, path, base::fs::JobPath{path}, 0, false, false, false,
                                     max_files);
    EXPECT_TRUE(job) << job.error().message;
    // After a failure the test goes on with an empty job, since the error has been reported above
    // and there is no job to move out.
    return job ? std::move(*job) : TransferJob{};
  }
};

TEST_F(TransferJobTest, ListsTheTreeOrTheOneFileAndRefusesWhatIsNotThere) {
  write("t/a.txt", "12345");
  write("t/d/b.txt", "12");
  write("single.bin", "xyz");
  const TransferJob tree = read((home() / "t").string());
  // Names are relative to the root of the tree, and names_of sorts them, so the order of the walk
  // does not matter. The sizes add up to 5 + 2 = 7.
  EXPECT_EQ(test::names_of(tree.files), (std::vector<std::string>{"a.txt", "d/b.txt"}));
  EXPECT_EQ(tree.total_size, 7u);
  const TransferJob one = read((home() / "single.bin").string());
  ASSERT_EQ(one.files.size(), 1u);
  // A job for one file lists it under an empty name, as the job's path already names the file
  // itself.
  EXPECT_EQ(one.files[0].name, "");
  EXPECT_EQ(one.total_size, 3u);
  const std::string missing = (home() / "missing").string();
  auto none = TransferJob::new_read(1, JobType::Generic, missing, base::fs::JobPath{missing}, 0, false, false, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Not exists");
  // The byte ff cannot occur in UTF-8, so this path is no valid text.
  const std::string bad = "/tmp/\xff";
  auto invalid = TransferJob::new_read(1, JobType::Generic, bad, base::fs::JobPath{bad}, 0, false, false, false);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Invalid path");
}

// A limit of N stops the walk at the (N+1)th file: the directories after it are never
// entered, so a huge tree costs no more than the limit.
TEST_F(TransferJobTest, TheWalkStopsOnceTheFileLimitIsPassed) {
  for (int d = 0; d < 5; ++d) {
    for (int f = 0; f < 4; ++f) write("big/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
  }
  const std::string path = (home() / "big").string();
  // A tree of 5 * 4 = 20 files. A limit of 3 lists 4, and 19 lists 20; from 20 on the tree itself
  // is the smaller number. The one file too many shows that the limit was passed.
  const struct {
    size_t limit, listed;
  } cases[] = {{0, 1}, {3, 4}, {4, 5}, {19, 20}, {20, 20}, {100, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(read(path, c.limit).files.size(), c.listed);
  }
}

TEST_F(TransferJobTest, SkipAndContinuationMoveTheCurrentFile) {
  write("two/a", "1");
  write("two/b", "2");
  write("one", "1");
  TransferJob single = read((home() / "one").string());
  single.skip_current_file();
  // With one file the skip moves past the end of the list and the job has a note; with two files
  // one is still to come, and there is none.
  EXPECT_EQ(single.file_num, 1);
  EXPECT_EQ(single.skipped_note(), std::optional<std::string>("skipped"));
  TransferJob pair = read((home() / "two").string());
  pair.skip_current_file();
  EXPECT_EQ(pair.skipped_note(), std::nullopt);

  TransferJob resumed = read((home() / "two").string());
  resumed.file_is_waiting = true;
  // The offset is a byte count, however the field is named.
  message::FileTransferSendConfirmRequest from;
  from.id = resumed.id;
  from.file_num = 0;
  from.set_offset_blk(1048576);
  resumed.confirm(from);
  EXPECT_TRUE(resumed.file_confirmed);
  ASSERT_TRUE(resumed.stream.has_value());
  // A seek by 0 from the current position moves nothing and reports where the descriptor stands.
  // The file holds one byte; a position past its end is allowed.
  EXPECT_EQ(::lseek(resumed.stream->fd(), 0, SEEK_CUR), 1048576);
  // The bytes before the offset count as finished and as transferred, and the job stays on the
  // same file.
  EXPECT_EQ(resumed.finished_size, 1048576u);
  EXPECT_EQ(resumed.transferred, 1048576u);
  EXPECT_EQ(resumed.file_num, 0);
}

TEST_F(TransferJobTest, StatusTextAndRemovalFromAList) {
  write("s/a", "1");
  TransferJob job = read((home() / "s").string());
  job.conn_id = 12;
  const std::string status = base::fs::job_status_json(job, false, true, "");
  EXPECT_TRUE(status.starts_with("{\"cancel\":true,\"connId\":12,")) << status;
  EXPECT_TRUE(status.ends_with("\"type\":\"Generic\"}")) << status;
  // value() gives back the 1 if the key is missing, so a result of null shows that the key is
  // there and holds null.
  EXPECT_EQ(nlohmann::json::parse(status).value("defaultOverwriteStrategy", nlohmann::json(1)), nullptr);

  std::vector<TransferJob> jobs(4);
  for (int i = 0; i < 4; ++i) jobs[static_cast<size_t>(i)].id = i + 1;
  // No job has the id 9: nothing comes back and the list keeps its four entries.
  EXPECT_FALSE(base::fs::remove_job(9, jobs));
  EXPECT_EQ(jobs.size(), 4u);
  auto removed = base::fs::remove_job(2, jobs);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, 2);
  // The removal closes the gap and keeps the order of the others.
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].id, 1);
  EXPECT_EQ(jobs[1].id, 3);
  EXPECT_EQ(jobs[2].id, 4);
}

}  // namespace
