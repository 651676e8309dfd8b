// The session peer's file actions through a real session task over a socket pair,
// against real trees under a temporary directory.

#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/block.h"
#include "ipc_task_support.h"
#include "ui_cm_interface/file_actions.h"
#include "ui_cm_interface/ipc_task.h"

namespace {

namespace fs = std::filesystem;
using cm_test::TaskRig;
using ipc::Data;
using ipc::FS;
using Action = decltype(ipc::FS::value);

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

std::string sha256(std::string_view bytes) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() % 7);  // compressible, not trivially
  return s;
}

class FileActions : public ::testing::Test {
 protected:
  void SetUp() override {
    cm_test::clear_table();
    char tmpl[] = "/tmp/pt-cmfa-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    rig.start();
    ipc::Login login;
    login.id = 5;
    ASSERT_TRUE(rig.send(Data{login}));
    ASSERT_TRUE(rig.pump([&] { return !rig.rec.events.empty(); }));
  }
  void TearDown() override {
    cm_test::clear_table();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  bool act(Action action) { return rig.send(Data{Data::FS{FS{std::move(action)}}}); }

  // The next value from the task, waited for.
  std::optional<Data> next() {
    if (!rig.pump([&] { return !rig.received.empty(); })) return std::nullopt;
    Data d = std::move(rig.received.front());
    rig.received.pop_front();
    return d;
  }
  // The next value as a peer file response.
  std::optional<message::FileResponse> response() {
    auto d = next();
    if (!d) return std::nullopt;
    auto* raw = std::get_if<Data::RawMessage>(&d->value);
    if (!raw) return std::nullopt;
    auto msg = message::Message::parse_from_bytes(std::span<const uint8_t>(raw->value.data(), raw->value.size()));
    if (!msg || !msg->has_file_response()) return std::nullopt;
    return msg->file_response();
  }
  // True when nothing arrives for a while (a request that must not be answered).
  bool quiet() {
    (void)rig.pump([] { return false; }, std::chrono::milliseconds(200));
    return rig.received.empty();
  }

  TaskRig rig;
  fs::path root_;
};

TEST_F(FileActions, ListingsAndErrors) {
  fs::create_directories(root_ / "d/empty");
  spit(root_ / "d/a.txt", "abc");

  ASSERT_TRUE(act(FS::ReadDir{(root_ / "d").string(), false}));
  auto listing = response();
  ASSERT_TRUE(listing && listing->has_dir());
  EXPECT_EQ(listing->dir().entries.size(), 2u);

  // An empty path lists the home directory of the user the manager runs as.
  fs::create_directories(root_ / "home");
  spit(root_ / "home/in-home.txt", "h");
  const char* saved = std::getenv("HOME");
  const std::string old_home = saved ? saved : "";
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ASSERT_TRUE(act(FS::ReadDir{"", false}));
  auto home = response();
  if (saved) {
    ::setenv("HOME", old_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(home && home->has_dir());
  EXPECT_EQ(home->dir().path, (root_ / "home").string());
  ASSERT_EQ(home->dir().entries.size(), 1u);
  EXPECT_EQ(home->dir().entries[0].name, "in-home.txt");

  // Every failure is answered: the peer would wait otherwise.
  struct Case {
    Action action;
    int32_t id;
    int32_t file_num;
  };
  const std::string missing = (root_ / "missing").string();
  const std::vector<Case> failures = {
      {FS::ReadDir{missing, false}, 0, -1},
      {FS::ReadEmptyDirs{missing, false}, 0, -1},
      {FS::RemoveFile{missing, 3, 2}, 3, 2},
      {FS::RemoveDir{(root_ / "d").string(), 4, false}, 4, 0},  // not empty
      {FS::Rename{6, (root_ / "d/a.txt").string(), "../x"}, 6, 0},
      {FS::Rename{7, (root_ / "d/a.txt").string(), "sub/x"}, 7, 0},
  };
  for (const auto& c : failures) {
    ASSERT_TRUE(act(c.action));
    auto r = response();
    ASSERT_TRUE(r && r->has_error()) << c.id;
    EXPECT_EQ(r->error().id, c.id);
    EXPECT_EQ(r->error().file_num, c.file_num);
    EXPECT_FALSE(r->error().error.empty());
  }
  EXPECT_FALSE(fs::exists(root_ / "x"));
  EXPECT_TRUE(fs::exists(root_ / "d/a.txt"));

  ASSERT_TRUE(act(FS::ReadEmptyDirs{(root_ / "d").string(), false}));
  auto empties = response();
  ASSERT_TRUE(empties && empties->has_empty_dirs());
  ASSERT_EQ(empties->empty_dirs().empty_dirs.size(), 1u);
  EXPECT_EQ(empties->empty_dirs().empty_dirs[0].path, (root_ / "d/empty").string());

  ASSERT_TRUE(act(FS::CreateDir{(root_ / "new/deep").string(), 8}));
  auto made = response();
  ASSERT_TRUE(made && made->has_done());
  EXPECT_EQ(made->done().id, 8);
  EXPECT_TRUE(fs::is_directory(root_ / "new/deep"));

  ASSERT_TRUE(act(FS::Rename{9, (root_ / "d/a.txt").string(), "b.txt"}));
  auto renamed = response();
  ASSERT_TRUE(renamed && renamed->has_done());
  EXPECT_EQ(slurp(root_ / "d/b.txt"), "abc");

  // Unknown jobs and an offset note get no answer.
  ASSERT_TRUE(act(FS::WriteDone{99, 0}));
  ASSERT_TRUE(act(FS::WriteError{99, 0, "x"}));
  ASSERT_TRUE(act(FS::CancelWrite{99}));
  ASSERT_TRUE(act(FS::CheckDigest{99, 0, 1, 1, true, false}));
  ASSERT_TRUE(act(FS::WriteOffset{99, 0, 0}));
  EXPECT_TRUE(quiet());
}

TEST_F(FileActions, RecursiveRemoveLeavesWhatALinkPointsTo) {
  fs::create_directories(root_ / "victim/sub");
  fs::create_directories(root_ / "outside");
  spit(root_ / "outside/keep.txt", "keep");
  spit(root_ / "victim/sub/f.txt", "gone");
  fs::create_directory_symlink(root_ / "outside", root_ / "victim/sub/link");
  fs::create_symlink(root_ / "outside/keep.txt", root_ / "victim/file_link");

  ASSERT_TRUE(act(FS::RemoveDir{(root_ / "victim").string(), 11, true}));
  auto r = response();
  ASSERT_TRUE(r && r->has_done());
  EXPECT_EQ(r->done().id, 11);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "victim")));
  EXPECT_EQ(slurp(root_ / "outside/keep.txt"), "keep");
}

TEST_F(FileActions, UploadWritesTheFilesAndRefusesUnsafeNames) {
  const std::string one = random_bytes(300000, 1);  // several blocks
  const std::string two = "short";
  const fs::path dest = root_ / "up";
  fs::create_directories(dest);
  FS::NewWrite w;
  w.path = dest.string();
  w.id = 21;
  w.files = {{"one.bin", 1700000000}, {"sub/two.txt", 1700000000}};
  w.total_size = one.size() + two.size();
  w.conn_id = 5;
  ASSERT_TRUE(act(w));
  const std::pair<std::string, const std::string*> files[] = {{"one.bin", &one}, {"sub/two.txt", &two}};
  for (int32_t n = 0; n < 2; ++n) {
    const std::string& body = *files[n].second;
    for (size_t at = 0; at < body.size(); at += base::fs::kBlockSize) {
      const std::string piece = body.substr(at, base::fs::kBlockSize);
      ASSERT_TRUE(act(FS::WriteBlock{21, n, {}, false}));
      ASSERT_TRUE(rig.send_raw(ipc::Bytes(piece.begin(), piece.end())));
    }
    ASSERT_TRUE(act(FS::WriteBlock{21, n, {}, false}));
    ASSERT_TRUE(rig.send_raw({}));
  }
  ASSERT_TRUE(act(FS::WriteDone{21, 1}));
  auto done = response();
  ASSERT_TRUE(done && done->has_done());
  EXPECT_EQ(done->done().id, 21);
  EXPECT_EQ(sha256(slurp(dest / "one.bin")), sha256(one));
  EXPECT_EQ(sha256(slurp(dest / "sub/two.txt")), sha256(two));

  FS::NewWrite evil;
  evil.path = dest.string();
  evil.id = 22;
  evil.file_num = 3;
  evil.files = {{"../evil", 0}};
  ASSERT_TRUE(act(evil));
  auto refused = response();
  ASSERT_TRUE(refused && refused->has_error());
  EXPECT_EQ(refused->error().id, 22);
  EXPECT_EQ(refused->error().file_num, 3);
  ASSERT_TRUE(act(FS::WriteBlock{22, 0, {}, false}));
  ASSERT_TRUE(rig.send_raw({'x'}));
  EXPECT_TRUE(quiet());
  EXPECT_FALSE(fs::exists(root_ / "evil"));
}

// A write that fails is answered once, with its error, whether a block or the
// commit fails, and leaves no staging file behind.
TEST_F(FileActions, AFailedWriteIsAnsweredOnceAndLeavesNothing) {
  fs::create_directories(root_ / "dir/inner");
  spit(root_ / "plain", "x");
  struct Case {
    std::string what;
    fs::path path;
    std::string name;
    bool drop_staging;  // the staging file vanishes before the commit
  } cases[] = {
      {"an empty name onto an existing directory", root_ / "dir/inner", "", false},
      {"a regular file as a parent", root_ / "plain", "a.txt", false},
      {"the staging file gone at the commit", root_ / "dir", "b.txt", true},
  };
  int32_t id = 40;
  for (const auto& c : cases) {
    ++id;
    FS::NewWrite w;
    w.path = c.path.string();
    w.id = id;
    w.files = {{c.name, 1700000000}};
    w.total_size = 5;
    w.conn_id = 5;
    ASSERT_TRUE(act(w)) << c.what;
    for (const std::string piece : {"hello", ""}) {
      ASSERT_TRUE(act(FS::WriteBlock{id, 0, {}, false})) << c.what;
      ASSERT_TRUE(rig.send_raw(ipc::Bytes(piece.begin(), piece.end()))) << c.what;
    }
    if (c.drop_staging) {
      ASSERT_TRUE(rig.pump([&] { return fs::exists(c.path / (c.name + ".download")); })) << c.what;
      fs::remove(c.path / (c.name + ".download"));
    }
    ASSERT_TRUE(act(FS::WriteDone{id, 0})) << c.what;
    auto answer = response();
    ASSERT_TRUE(answer && answer->has_error()) << c.what;
    EXPECT_EQ(answer->error().id, id) << c.what;
    EXPECT_TRUE(quiet()) << c.what << ": a second answer";
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.path().extension() == ".download" || e.path().extension() == ".digest") left.push_back(e.path());
    }
    EXPECT_TRUE(left.empty()) << c.what << ": " << left.front();
  }
  EXPECT_EQ(slurp(root_ / "plain"), "x");
  EXPECT_TRUE(fs::is_directory(root_ / "dir/inner"));
}

TEST_F(FileActions, CheckDigestAsksForNewFilesAndAnswersForHeldOnes) {
  const fs::path dest = root_ / "dst";
  fs::create_directories(dest);
  spit(dest / "held.txt", "held");
  FS::NewWrite w;
  w.path = dest.string();
  w.id = 31;
  w.files = {{"new.txt", 0}, {"held.txt", 0}};
  w.overwrite_detection = true;
  ASSERT_TRUE(act(w));
  ASSERT_TRUE(act(FS::CheckDigest{31, 0, 5, 1700000000, true, false}));
  auto ask = next();
  ASSERT_TRUE(ask);
  auto* raw = std::get_if<Data::RawMessage>(&ask->value);
  ASSERT_TRUE(raw);
  auto msg = message::Message::parse_from_bytes(std::span<const uint8_t>(raw->value.data(), raw->value.size()));
  ASSERT_TRUE(msg && msg->has_file_action() && msg->file_action().has_send_confirm());
  EXPECT_EQ(msg->file_action().send_confirm().offset_blk(), 0u);

  ASSERT_TRUE(act(FS::CheckDigest{31, 1, 5, 1700000000, false, false}));
  auto digest = response();
  ASSERT_TRUE(digest && digest->has_digest());
  EXPECT_EQ(digest->digest().file_size, 4u);
  EXPECT_FALSE(digest->digest().is_upload);
}

// A read job whose file waits for the peer's confirmation holds back neither the
// job behind it nor the timer, which stays slow while every job waits.
TEST_F(FileActions, DownloadsArriveWholeAndAWaitingJobHoldsBackNothing) {
  const std::string big = random_bytes(3 * base::fs::kBlockSize + 17, 2);
  spit(root_ / "big.bin", big);
  spit(root_ / "small.txt", "small");
  ASSERT_TRUE(act(FS::ReadFile{(root_ / "big.bin").string(), 41, 0, false, 5, true}));
  auto init = next();
  ASSERT_TRUE(init);
  auto* r = std::get_if<Data::ReadJobInitResult>(&init->value);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<ipc::Bytes>(r->result.value));
  auto digest = next();
  ASSERT_TRUE(digest);
  auto* d = std::get_if<Data::FileDigestFromCM>(&digest->value);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->file_size, big.size());
  EXPECT_EQ(d->conn_id, 5);
  ASSERT_TRUE(rig.pump([&] { return !rig.timers.empty() && !rig.timers.back(); }));
  const size_t timers = rig.timers.size();
  EXPECT_TRUE(quiet());
  EXPECT_EQ(rig.timers.size(), timers);

  ASSERT_TRUE(act(FS::ReadFile{(root_ / "small.txt").string(), 42, 0, false, 5, false}));
  ASSERT_TRUE(next());  // its init result
  auto small_block = next();
  ASSERT_TRUE(small_block);
  ASSERT_TRUE(std::holds_alternative<Data::FileBlockFromCM>(small_block->value));
  EXPECT_EQ(std::get<Data::FileBlockFromCM>(small_block->value).id, 42);
  std::optional<Data> small_done;
  while (auto v = next()) {
    if (std::holds_alternative<Data::FileReadDone>(v->value)) {
      small_done = v;
      break;
    }
  }
  ASSERT_TRUE(small_done);
  EXPECT_EQ(std::get<Data::FileReadDone>(small_done->value).id, 42);

  rig.raw.clear();
  ASSERT_TRUE(act(FS::SendConfirmForRead{41, 7, false, 0, 5}));  // the job's own file, whatever is named
  std::string got;
  bool done = false;
  while (!done) {
    auto v = next();
    ASSERT_TRUE(v);
    if (auto* b = std::get_if<Data::FileBlockFromCM>(&v->value)) {
      ASSERT_TRUE(rig.pump([&] { return !rig.raw.empty(); }));
      ipc::Bytes bytes = std::move(rig.raw.front());
      rig.raw.pop_front();
      if (b->compressed) {
        auto out = base::fs::expand_block(bytes);
        ASSERT_TRUE(out);
        got.append(out->begin(), out->end());
      } else {
        got.append(bytes.begin(), bytes.end());
      }
    } else {
      ASSERT_TRUE(std::holds_alternative<Data::FileReadDone>(v->value)) << v->variant_name();
      done = true;
    }
  }
  EXPECT_EQ(sha256(got), sha256(big));
}

TEST_F(FileActions, ReadJobRefusalsAreAnswered) {
  ASSERT_TRUE(act(FS::ReadFile{(root_ / "missing").string(), 51, 0, false, 5, false}));
  auto init = next();
  ASSERT_TRUE(init);
  auto* r = std::get_if<Data::ReadJobInitResult>(&init->value);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<std::string>(r->result.value));
  EXPECT_TRUE(std::get<std::string>(r->result.value).starts_with("validation failed: "));

  fs::create_directories(root_ / "tree/a");
  spit(root_ / "tree/a/f", "f");
  spit(root_ / "tree/g", "g");
  ASSERT_TRUE(act(FS::ReadAllFiles{(root_ / "tree").string(), 52, false, 5}));
  auto all = next();
  ASSERT_TRUE(all);
  auto* a = std::get_if<Data::AllFilesResult>(&all->value);
  ASSERT_TRUE(a);
  ASSERT_TRUE(std::holds_alternative<ipc::Bytes>(a->result.value));
  const auto& bytes = std::get<ipc::Bytes>(a->result.value);
  auto dir = message::FileDirectory::parse_from_bytes(std::span<const uint8_t>(bytes.data(), bytes.size()));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->id, 52);
  EXPECT_EQ(dir->entries.size(), 2u);
}

TEST_F(FileActions, JobsPerConnectionAreCapped) {
  spit(root_ / "f.txt", "f");
  const auto cap = static_cast<int32_t>(base::fs::kMaxJobsPerConnection);
  for (int32_t id = 1; id <= cap + 1; ++id) {
    FS::NewWrite w;
    w.path = root_.string();
    w.id = id;
    w.files = {{"x", 0}};
    ASSERT_TRUE(act(w));
  }
  auto refused = response();
  ASSERT_TRUE(refused && refused->has_error());
  EXPECT_EQ(refused->error().id, cap + 1);

  // Jobs that wait for the peer stay; the one past the cap is refused.
  int refusals = 0, accepted = 0;
  for (int32_t id = 1; id <= cap + 1; ++id) {
    ASSERT_TRUE(act(FS::ReadFile{(root_ / "f.txt").string(), id, 0, false, 5, true}));
  }
  while (accepted + refusals < cap + 1) {
    auto v = next();
    ASSERT_TRUE(v);
    if (auto* r = std::get_if<Data::ReadJobInitResult>(&v->value)) {
      (std::holds_alternative<ipc::Bytes>(r->result.value) ? accepted : refusals)++;
    }
  }
  EXPECT_EQ(accepted, cap);
  EXPECT_EQ(refusals, 1);
}

}  // namespace
