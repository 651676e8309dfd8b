// The file messages of a logged-in file-transfer session, between the test peer
// and the fake connection manager.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "device_fixture.h"
#include "fake_cm.h"
#include "ipc/server.h"
#include "server/core/cm_channel.h"
#include "server/connection/connection.h"
#include "server/connection/files/file_handler.h"
#include "wyq_common/base64.h"
#include "wyq_common/compress/compress.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

using test::Device;
using test::Json;
using wyq_common::config::Config;
using Reader = server::FileHandler::DownloadReader;

constexpr const char* kPassword = "Correct-Horse-1";

bool is_data(const Json& e, const std::string& text) {
  return e.value("ev", "") == "data" && e.dump().find(text) != std::string::npos;
}
// The FS variant name of a manager event, or the Data variant name.
std::string fs_kind(const Json& e) {
  const Json& d = e.value("data", Json::object());
  if (d.value("t", "") == "FS") return d["c"].value("t", "");
  return d.value("t", "");
}

class FileSession : public Device {
 protected:
  void SetUp() override {
    Device::SetUp();
    ASSERT_TRUE(Config::set_permanent_password(kPassword));
    saved_app_ = wyq_common::config::get_app_name();
    wyq_common::config::set_app_name("PtFiles" + std::to_string(::getpid()));
    dir_ = ipc::socket_dir(::geteuid(), server::kCmPostfix);
    cm_ = std::make_unique<test::FakeCm>(dir_ + "/ipc_cm");
  }
  void TearDown() override {
    server::FileHandler::set_download_reader(Reader::Auto);
    wyq_common::config::BUILTIN_SETTINGS().set("one-way-file-transfer", "");
    cm_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    wyq_common::config::set_app_name(saved_app_);
    Device::TearDown();
  }
  // A logged-in file-transfer peer whose first listing reached the manager.
  void log_in(test::TestPeer& peer) {
    ASSERT_EQ(connect(peer)["ev"], "connected");
    ASSERT_EQ(peer.handshake(1, "sealed")["ev"], "signed_id");
    ASSERT_EQ(peer.expect("hash", 5)["ev"], "msg");
    peer.call({{"cmd", "login"}, {"password", kPassword}, {"peer", "0"}, {"session_id", 1}, {"kind", "file_transfer"},
               {"fields", {{"dir", h()}}}});
    ASSERT_TRUE(peer.expect("login_response")["msg"]["login_response"].contains("peer_info"));
    ASSERT_EQ(fs_kind(cm_->wait([](const Json& e) { return is_data(e, "ReadDir"); })), "ReadDir");
  }
  // The next FS value or file log the manager received; the job lists that a
  // running download reports on each step are passed over.
  Json next_file_data() {
    return cm_->wait([](const Json& e) {
      return e.value("ev", "") == "data" && !fs_kind(e).empty() && fs_kind(e) != "Login" && !is_job_list(e);
    });
  }
  static bool is_job_list(const Json& e) {
    if (fs_kind(e) != "FileTransferLog") return false;
    const Json& c = e["data"]["c"];
    if (!c.is_array() || c.size() != 2 || c[0] != "transfer" || !c[1].is_string()) return false;
    const Json body = Json::parse(c[1].get<std::string>(), nullptr, false);
    return body.is_array();
  }
  static Json file_response(test::TestPeer& peer) {
    const Json got = peer.expect("file_response");
    EXPECT_EQ(got.value("ev", ""), "msg") << got.dump();
    return got.value("msg", Json::object()).value("file_response", Json::object());
  }

  std::string h() const { return home().string(); }
  std::string saved_app_, dir_;
  std::unique_ptr<test::FakeCm> cm_;
};

TEST_F(FileSession, OneWayModeRefusesChangesHereButStillTakesUploads) {
  wyq_common::config::BUILTIN_SETTINGS().set("one-way-file-transfer", "Y");
  test::TestPeer peer;
  log_in(peer);
  const struct {
    const char* name;
    Json action;
  } refused[] = {
      {"rename", {{"rename", {{"id", 4}, {"path", h() + "/a"}, {"new_name", "b"}}}}},
      {"create", {{"create", {{"id", 5}, {"path", h() + "/new"}}}}},
      {"remove_file", {{"remove_file", {{"id", 6}, {"path", h() + "/a"}}}}},
      {"send", {{"send", {{"id", 7}, {"path", h()}}}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    peer.send({{"file_action", c.action}});
    const Json r = file_response(peer);
    EXPECT_EQ(r.value("error", Json::object()).value("error", ""), "one-way-file-transfer-tip") << r.dump();
    EXPECT_EQ(r.value("error", Json::object()).value("id", 0), c.action.begin().value().value("id", 0));
    EXPECT_EQ(r.value("error", Json::object()).value("file_num", 0), 0);
  }
  peer.send({{"file_action",
              {{"receive", {{"id", 8}, {"path", h() + "/in"}, {"total_size", "3"},
                            {"files", Json::array({{{"name", "x"}, {"size", "3"}, {"modified_time", "1"}}})}}}}}});
  // The manager's channel keeps order: had a refused action reached it, it would come first.
  const Json first = next_file_data();
  ASSERT_EQ(fs_kind(first), "NewWrite") << first.dump();
  EXPECT_EQ(first["data"]["c"]["c"].value("id", 0), 8);
}

TEST_F(FileSession, ManagerResultsReachThePeerOnlyWhileTheJobIsKnown) {
  server::FileHandler::set_download_reader(Reader::Manager);
  wyq_common::log::Capture logs;
  test::TestPeer peer;
  log_in(peer);
  peer.send({{"file_action", {{"send", {{"id", 7}, {"path", h()}}}}}});
  const Json read = next_file_data();
  ASSERT_EQ(fs_kind(read), "ReadFile") << read.dump();
  const int conn_id = read["data"]["c"]["c"].value("conn_id", 0);

  // A digest leaves the job known: the block after it still arrives.
  const Json digest_data = {{"t", "FileDigestFromCM"},
                            {"c",
                             {{"id", 7}, {"file_num", 0}, {"last_modified", 5}, {"file_size", 2}, {"is_resume", false},
                              {"conn_id", conn_id}}}};
  cm_->call({{"cmd", "send"}, {"data", digest_data}});
  const Json digest = file_response(peer);
  EXPECT_EQ(digest.value("digest", Json::object()).value("id", 0), 7) << digest.dump();
  EXPECT_EQ(digest.value("digest", Json::object()).value("file_size", ""), "2") << digest.dump();
  cm_->call({{"cmd", "file_block"}, {"id", 7}, {"file_num", 0}, {"conn_id", conn_id}, {"hex", "0102"}});
  const Json block = file_response(peer);
  EXPECT_EQ(block.value("block", Json::object()).value("id", 0), 7) << block.dump();
  EXPECT_EQ(block.value("block", Json::object()).value("data", ""), "AQI=") << block.dump();

  peer.send({{"file_action", {{"cancel", {{"id", 7}}}}}});
  EXPECT_EQ(fs_kind(next_file_data()), "CancelWrite");
  EXPECT_EQ(fs_kind(next_file_data()), "CancelRead");
  cm_->call({{"cmd", "file_block"}, {"id", 7}, {"file_num", 0}, {"conn_id", conn_id}, {"hex", "0304"}});
  const Json done = {{"t", "FileReadDone"}, {"c", {{"id", 7}, {"file_num", 1}, {"conn_id", conn_id}}}};
  cm_->call({{"cmd", "send"}, {"data", done}});
  // The done is dropped after the block, in order; once it is logged the block was dropped too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (logs.count_containing("Dropping FileReadDone for cancelled/unknown job id=7") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(logs.count("Dropping file block for cancelled/unknown job id=7, file_num=0"), 1u);
  const Json synced = peer.sync();
  EXPECT_EQ(synced.value("ev", ""), "synced") << synced.dump();
  for (const auto& m : synced.value("skipped", Json::array())) EXPECT_NE(m, "file_response") << synced.dump();
}

TEST_F(FileSession, PeerBlockReachesTheManagerAsWriteBlockThenItsRawFrame) {
  test::TestPeer peer;
  log_in(peer);
  peer.send({{"file_response", {{"block", {{"id", 3}, {"file_num", 1}, {"data", "AAEC"}, {"compressed", true}}}}}});
  const Json write = next_file_data();
  ASSERT_EQ(fs_kind(write), "WriteBlock") << write.dump();
  EXPECT_EQ(write["data"]["c"]["c"]["data"], Json::array()) << write.dump();
  EXPECT_TRUE(write["data"]["c"]["c"].value("compressed", false));
  const Json raw = cm_->event("raw");
  EXPECT_EQ(raw.value("hex", ""), "000102") << raw.dump();
}

TEST_F(FileSession, LocalDownloadAnswersItsListOrItsFailureAndKeepsOnlyGoodJobs) {
  server::FileHandler::set_download_reader(Reader::Local);
  std::filesystem::create_directories(h() + "/share/sub");
  std::ofstream(h() + "/share/sub/f.txt") << "hello";
  test::TestPeer peer;
  log_in(peer);
  const struct {
    int id;
    std::string path;
    const char* error;  // nullptr: a listing
  } cases[] = {{9, h() + "/missing", "Not exists"}, {10, h() + "/share", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    peer.send({{"file_action", {{"send", {{"id", c.id}, {"path", c.path}}}}}});
    const Json r = file_response(peer);
    if (c.error) {
      EXPECT_EQ(r.value("error", Json::object()).value("error", ""), c.error) << r.dump();
      EXPECT_EQ(r.value("error", Json::object()).value("file_num", 0), 0) << r.dump();
      EXPECT_EQ(r.value("error", Json::object()).value("id", 0), c.id);
    } else {
      ASSERT_TRUE(r.contains("dir")) << r.dump();
      EXPECT_EQ(r.value("dir", Json::object()).value("id", 0), c.id);
      ASSERT_EQ(r["dir"]["entries"].size(), 1u) << r.dump();
      EXPECT_EQ(r["dir"]["entries"][0].value("name", ""), "sub/f.txt");
    }
    // Cancelling reports the status of a job kept here, and nothing for a refused one.
    peer.send({{"file_action", {{"cancel", {{"id", c.id}}}}}});
    EXPECT_EQ(fs_kind(next_file_data()), "CancelWrite");
    EXPECT_EQ(fs_kind(next_file_data()), "CancelRead");
    peer.send({{"file_action", {{"create", {{"id", 99}, {"path", h() + "/mark"}}}}}});
    const Json next = next_file_data();
    if (c.error) {
      EXPECT_EQ(fs_kind(next), "CreateDir") << next.dump();
    } else {
      ASSERT_EQ(fs_kind(next), "FileTransferLog") << next.dump();
      const Json status = Json::parse(next["data"]["c"][1].get<std::string>());
      EXPECT_TRUE(status.value("cancel", false));
      EXPECT_EQ(status.value("id", 0), c.id);
      EXPECT_EQ(fs_kind(next_file_data()), "CreateDir");
    }
    EXPECT_EQ(fs_kind(next_file_data()), "FileTransferLog");  // the "create_dir" log
  }
}

// The bytes of a block as the peer received them.
std::string block_bytes(const Json& block) {
  auto raw = wyq_common::base64_decode(block.value("data", ""));
  if (!raw) return "<bad base64>";
  if (block.value("compressed", false)) {
    auto out = wyq_common::compress::decompress(*raw);
    if (!out) return "<bad zstd>";
    raw = std::move(*out);
  }
  return {raw->begin(), raw->end()};
}

Json confirm_from_start(int id, int file_num) {
  return {{"file_action", {{"send_confirm", {{"id", id}, {"file_num", file_num}, {"offset_blk", 0}}}}}};
}

// Downloads read here go through the connection's file timer: each file waits for
// the peer's confirmation of its digest, and a job that waits holds up no other.
TEST_F(FileSession, DownloadsRunOnTheFileTimerAndAWaitingJobHoldsUpNoOther) {
  server::FileHandler::set_download_reader(Reader::Local);
  std::filesystem::create_directories(h() + "/tree/sub");
  std::ofstream(h() + "/tree/a.txt") << "alpha";
  std::ofstream(h() + "/tree/sub/b.txt") << "bravo bravo";
  std::filesystem::create_directories(h() + "/other");
  std::ofstream(h() + "/other/c.txt") << "charlie";
  test::TestPeer peer;
  log_in(peer);

  // Per job: its files by number, from the listing, and what arrived of each.
  std::map<int, std::vector<std::string>> names;
  std::map<int, std::map<int, std::string>> got;
  auto start = [&](int id, const std::string& path) {
    peer.send({{"file_action", {{"send", {{"id", id}, {"path", path}}}}}});
    const Json dir = file_response(peer);
    ASSERT_TRUE(dir.contains("dir")) << dir.dump();
    for (const auto& e : dir["dir"]["entries"]) names[id].push_back(e.value("name", ""));
  };
  auto expect_digest = [&](int id, int file_num) {
    const Json r = file_response(peer);
    ASSERT_TRUE(r.contains("digest")) << r.dump();
    EXPECT_EQ(r["digest"].value("id", 0), id);
    EXPECT_EQ(r["digest"].value("file_num", 0), file_num);
  };
  // Reads the blocks of one file of a job up to its empty end block.
  auto expect_file = [&](int id, int file_num) {
    while (true) {
      const Json r = file_response(peer);
      ASSERT_TRUE(r.contains("block")) << r.dump();
      ASSERT_EQ(r["block"].value("id", 0), id) << r.dump();
      ASSERT_EQ(r["block"].value("file_num", 0), file_num) << r.dump();
      const std::string bytes = block_bytes(r["block"]);
      if (bytes.empty()) return;
      got[id][file_num] += bytes;
    }
  };
  auto expect_done = [&](int id) {
    const Json r = file_response(peer);
    ASSERT_TRUE(r.contains("done")) << r.dump();
    EXPECT_EQ(r["done"].value("id", 0), id);
  };

  start(10, h() + "/tree");
  ASSERT_EQ(names[10].size(), 2u);
  expect_digest(10, 0);
  // Job 10 now waits; job 11 behind it goes through once confirmed.
  start(11, h() + "/other");
  expect_digest(11, 0);
  peer.send(confirm_from_start(11, 0));
  expect_file(11, 0);
  expect_done(11);
  EXPECT_EQ(got[11][0], "charlie");

  peer.send(confirm_from_start(10, 0));
  expect_file(10, 0);
  expect_digest(10, 1);
  peer.send(confirm_from_start(10, 1));
  expect_file(10, 1);
  expect_done(10);
  for (int n = 0; n < 2; ++n) {
    const std::string want = names[10][static_cast<size_t>(n)] == "a.txt" ? "alpha" : "bravo bravo";
    EXPECT_EQ(got[10][n], want) << names[10][static_cast<size_t>(n)];
  }
  // Each finished job is reported to the manager as done.
  for (int id : {11, 10}) {
    const Json log = next_file_data();
    ASSERT_EQ(fs_kind(log), "FileTransferLog") << log.dump();
    const Json status = Json::parse(log["data"]["c"][1].get<std::string>());
    EXPECT_EQ(status.value("id", 0), id);
    EXPECT_TRUE(status.value("done", false)) << status.dump();
  }
}

}  // namespace
