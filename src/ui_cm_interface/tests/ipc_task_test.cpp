// One session task over a real socket pair: the cycle rules, the job timer, the
// outgoing queue and the frames of file blocks.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc_task_support.h"
#include "ui_cm_interface/client.h"
#include "ui_cm_interface/file_actions.h"
#include "ui_cm_interface/ipc_task.h"

namespace {

using cm_test::TaskRig;
using ipc::Data;
using nlohmann::json;
using namespace ui_cm_interface;

Data login(int32_t id) {
  ipc::Login l;
  l.id = id;
  l.peer_id = "peer" + std::to_string(id);
  l.name = "Alice";
  l.keyboard = true;
  return Data{l};
}

std::optional<CmClient> record(int32_t id) {
  for (auto& c : client_snapshot()) {
    if (c.id == id) return c;
  }
  return std::nullopt;
}

class Task : public ::testing::Test {
 protected:
  void SetUp() override { cm_test::clear_table(); }
  void TearDown() override { cm_test::clear_table(); }
  size_t events() const { return rig.rec.events.size(); }
  TaskRig rig;
};

TEST_F(Task, ReportsOfASessionUpdateTheRecordAndThePage) {
  rig.start();
  ASSERT_TRUE(rig.send(Data{Data::ChatMessage{"early"}}));
  ASSERT_TRUE(rig.pump([&] { return events() == 1; }));
  EXPECT_EQ(rig.rec.events[0], (json{{"ev", "chat"}, {"id", 0}, {"text", "early"}}));

  ASSERT_TRUE(rig.send(login(7)));
  ASSERT_TRUE(rig.pump([&] { return events() == 2; }));
  EXPECT_EQ(rig.rec.events[1]["ev"], "add");
  EXPECT_EQ(rig.rec.events[1]["client"]["id"], 7);

  // Only "privacy_mode" is the server's to switch; it re-sends the whole record.
  ASSERT_TRUE(rig.send(Data{Data::SwitchPermission{"keyboard", false}}));
  ASSERT_TRUE(rig.send(Data{Data::SwitchPermission{"privacy_mode", true}}));
  ASSERT_TRUE(rig.pump([&] { return events() == 3; }));
  EXPECT_EQ(rig.rec.events[2]["ev"], "add");
  EXPECT_EQ(rig.rec.events[2]["client"]["privacy_mode"], true);
  EXPECT_EQ(rig.rec.events[2]["client"]["keyboard"], true);

  ASSERT_TRUE(rig.send(Data{Data::VoiceCallIncoming{}}));
  ASSERT_TRUE(rig.pump([] { return record(7) && record(7)->incoming_voice_call; }));
  ASSERT_TRUE(rig.send(Data{Data::StartVoiceCall{}}));
  ASSERT_TRUE(rig.pump([] { return record(7) && record(7)->in_voice_call && !record(7)->incoming_voice_call; }));
  ASSERT_TRUE(rig.send(Data{Data::CloseVoiceCall{"done"}}));
  ASSERT_TRUE(rig.pump([] { return record(7) && !record(7)->in_voice_call; }));

  ASSERT_TRUE(rig.send(Data{Data::DataPortableService{ipc::DataPortableService{ipc::DataPortableService::CmShowElevation{true}}}}));
  ASSERT_TRUE(rig.pump([&] { return events() == 4; }));
  EXPECT_EQ(rig.rec.events[3], (json{{"ev", "elevation"}, {"show", true}}));

  ASSERT_TRUE(rig.send(Data{Data::Close{}}));
  ASSERT_TRUE(rig.pump([&] { return rig.ended; }));
  EXPECT_EQ(rig.rec.events.back(), (json{{"ev", "remove"}, {"id", 7}, {"close", true}}));
  EXPECT_FALSE(record(7));
  // One slow timer per cycle: the first, and the one after the Login.
  EXPECT_EQ(rig.timers, (std::vector<bool>{false, false}));
}

TEST_F(Task, DisconnectKeepsTheRecordAndEndOfStreamDropsIt) {
  for (bool disconnect : {true, false}) {
    cm_test::clear_table();
    TaskRig r;
    r.start();
    ASSERT_TRUE(r.send(login(3)));
    ASSERT_TRUE(r.pump([&] { return !r.rec.events.empty(); }));
    if (disconnect) {
      ASSERT_TRUE(r.send(Data{Data::Disconnected{}}));
    } else {
      r.hang_up();
    }
    ASSERT_TRUE(r.pump([&] { return r.ended; }));
    EXPECT_EQ(r.rec.events.back(), (json{{"ev", "remove"}, {"id", 3}, {"close", !disconnect}}));
    EXPECT_EQ(record(3).has_value(), disconnect);
    if (disconnect) {
      EXPECT_TRUE(record(3)->disconnected);
    }
  }
}

// "Termina la sessione" and "Rifiuta": the Close reaches the server, and the record
// (with the last one, the window) goes at once, whether or not the server answers.
TEST_F(Task, TheLocalUsersCloseEndsTheRecordWithoutWaitingForTheServer) {
  for (bool authorized : {true, false}) {
    SCOPED_TRACE(authorized);
    cm_test::clear_table();
    TaskRig r;
    r.start();
    ASSERT_TRUE(r.send(login(5)));
    ASSERT_TRUE(r.pump([&] { return !r.rec.events.empty(); }));
    if (authorized) {
      authorize(5);
      ASSERT_TRUE(r.pump([&] { return !r.received.empty(); }));
    }
    const auto start = std::chrono::steady_clock::now();
    ui_cm_interface::close(5);
    // The server of this rig never answers the Close.
    ASSERT_TRUE(r.pump([&] { return r.ended; }, std::chrono::seconds(2)));
    RecordProperty(authorized ? "close_ms_running" : "close_ms_request",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
    EXPECT_EQ(r.rec.events.back(), (json{{"ev", "remove"}, {"id", 5}, {"close", true}}));
    EXPECT_FALSE(record(5));
    ASSERT_TRUE(r.pump([&] { return r.server_eof; }));
    ASSERT_FALSE(r.received.empty());
    EXPECT_EQ(r.received.back().variant_name(), "Close");
  }
}

TEST_F(Task, NoLoginNoRemove) {
  rig.start();
  rig.hang_up();
  ASSERT_TRUE(rig.pump([&] { return rig.ended; }));
  EXPECT_TRUE(rig.rec.events.empty());
}

TEST_F(Task, AuthorizeStartsACycleThatKeepsReadJobsAndDropsWriteJobs) {
  std::vector<std::pair<size_t, size_t>> seen;  // write jobs, read jobs at each action
  int passes = 0;
  int passes_left = -1;  // the pass that empties the read jobs
  rig.hooks.file_action = [&](ipc::FS, TransferJobs& writes, TransferJobs& reads,
                              const CmSender&) -> asio::awaitable<void> {
    seen.emplace_back(writes.size(), reads.size());
    writes.emplace_back();
    if (reads.empty()) reads.emplace_back();
    co_return;
  };
  rig.hooks.job_pass = [&](TransferJobs& reads, const CmSender&, int32_t) -> asio::awaitable<void> {
    ++passes;
    if (passes_left > 0 && --passes_left == 0) reads.clear();
    co_return;
  };
  rig.start();
  ASSERT_TRUE(rig.send(login(9)));
  ASSERT_TRUE(rig.pump([&] { return events() == 1; }));
  const Data read_dir{Data::FS{ipc::FS{ipc::FS::ReadDir{"/", false}}}};
  ASSERT_TRUE(rig.send(read_dir));
  ASSERT_TRUE(rig.send(read_dir));
  // The fast timer serves the read jobs at once and again and again.
  ASSERT_TRUE(rig.pump([&] { return passes >= 3; }));
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 1}}));

  authorize(9);
  ASSERT_TRUE(rig.pump([&] { return !rig.received.empty(); }));
  EXPECT_EQ(rig.received.front().variant_name(), "Authorize");
  ASSERT_TRUE(rig.pump([&] { return rig.timers.size() == 5; }));
  EXPECT_EQ(rig.timers, (std::vector<bool>{false, false, true, true, false}));

  // The new cycle: its write jobs start empty, the read job is still there.
  passes_left = 2;
  ASSERT_TRUE(rig.send(read_dir));
  ASSERT_TRUE(rig.pump([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen[2], (std::pair<size_t, size_t>{0, 1}));
  // Once a pass leaves no job, the next tick goes back to the slow timer.
  ASSERT_TRUE(rig.pump([&] { return rig.timers.size() == 7; }));
  EXPECT_EQ(rig.timers[5], true);
  EXPECT_EQ(rig.timers[6], false);
  EXPECT_FALSE(rig.ended);
}

TEST_F(Task, WriteBlockBytesAreTheNextFrameAndBadFramesAreSkipped) {
  std::vector<ipc::Bytes> blocks;
  rig.hooks.file_action = [&](ipc::FS fs, TransferJobs&, TransferJobs&, const CmSender&) -> asio::awaitable<void> {
    if (auto* b = std::get_if<ipc::FS::WriteBlock>(&fs.value)) blocks.push_back(b->data);
    co_return;
  };
  rig.start();
  ASSERT_TRUE(rig.send(login(4)));
  ASSERT_TRUE(rig.send_raw({'n', 'o', 't', ' ', 'j', 's', 'o', 'n'}));
  ASSERT_TRUE(rig.send(Data{Data::FS{ipc::FS{ipc::FS::WriteBlock{1, 0, {}, false}}}}));
  // Bytes that read as a Close: only a parser of the frame would end the session.
  const std::string close = R"({"t":"Close"})";
  ASSERT_TRUE(rig.send_raw(ipc::Bytes(close.begin(), close.end())));
  ASSERT_TRUE(rig.send(Data{Data::ChatMessage{"after"}}));
  ASSERT_TRUE(rig.pump([&] { return events() == 2; }));
  EXPECT_EQ(rig.rec.events[1]["text"], "after");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(std::string(blocks[0].begin(), blocks[0].end()), close);
  EXPECT_FALSE(rig.ended);
}

TEST_F(Task, FileBlocksLeaveAsMessageAndRawFrame) {
  bool queued = false;
  rig.hooks.file_action = [&](ipc::FS, TransferJobs&, TransferJobs& reads, const CmSender&) -> asio::awaitable<void> {
    reads.emplace_back();
    co_return;
  };
  rig.hooks.job_pass = [&](TransferJobs& reads, const CmSender& tx, int32_t conn_id) -> asio::awaitable<void> {
    if (!queued) push_noted(tx, Data{Data::FileBlockFromCM{1, 0, {1, 2, 3}, false, conn_id}});
    queued = true;
    reads.clear();
    co_return;
  };
  rig.start();
  ASSERT_TRUE(rig.send(login(5)));
  ASSERT_TRUE(rig.send(Data{Data::FS{ipc::FS{ipc::FS::ReadFile{"/x", 1, 0, false, 5, false}}}}));
  ASSERT_TRUE(rig.pump([&] { return !rig.raw.empty(); }));
  ASSERT_EQ(rig.received.size(), 1u);
  const auto& block = std::get<Data::FileBlockFromCM>(rig.received[0].value);
  EXPECT_EQ(block.conn_id, 5);
  EXPECT_TRUE(block.data.empty());
  EXPECT_EQ(rig.raw[0], (ipc::Bytes{1, 2, 3}));
}

TEST_F(Task, FailedFileActionsAreAnsweredAtOnce) {
  rig.start();
  ASSERT_TRUE(rig.send(login(6)));
  ASSERT_TRUE(rig.send(Data{Data::FS{ipc::FS{ipc::FS::ReadDir{"/nonexistent-dir-of-the-test", false}}}}));
  ASSERT_TRUE(rig.send(Data{Data::FS{ipc::FS{ipc::FS::ReadFile{"/nonexistent-dir-of-the-test", 2, 0, false, 6, false}}}}));
  ASSERT_TRUE(rig.pump([&] { return rig.received.size() == 2; }));
  const auto& raw = std::get<Data::RawMessage>(rig.received[0].value).value;
  auto msg = message::Message::parse_from_bytes(std::span<const uint8_t>(raw.data(), raw.size()));
  ASSERT_TRUE(msg);
  ASSERT_TRUE(msg->has_file_response() && msg->file_response().has_error());
  EXPECT_EQ(msg->file_response().error().id, 0);
  EXPECT_EQ(msg->file_response().error().file_num, -1);
  const auto& init = std::get<Data::ReadJobInitResult>(rig.received[1].value);
  EXPECT_EQ(init.id, 2);
  ASSERT_TRUE(std::holds_alternative<std::string>(init.result.value));
  EXPECT_TRUE(std::get<std::string>(init.result.value).starts_with("validation failed: "));
}

TEST(FrameText, TooLargeAnswersBecomeErrorAnswers) {
  Data files{Data::AllFilesResult{3, 1, "/big", ipc::FileListResult::ok(ipc::Bytes(400, 7))}};
  auto text = frame_text(files, 300);
  ASSERT_TRUE(text);
  EXPECT_LE(text->size(), 300u);
  EXPECT_TRUE(std::holds_alternative<std::string>(std::get<Data::AllFilesResult>(files.value).result.value));

  message::FileDirectory dir;
  dir.id = 12;
  dir.path = std::string(400, 'p');
  message::FileResponse response;
  response.set_dir(dir);
  message::Message m;
  m.set_file_response(response);
  const auto bytes = m.write_to_bytes();
  Data listing{Data::RawMessage{ipc::Bytes(bytes.begin(), bytes.end())}};
  ASSERT_TRUE(frame_text(listing, 1000));
  const auto& raw = std::get<Data::RawMessage>(listing.value).value;
  auto answer = message::Message::parse_from_bytes(std::span<const uint8_t>(raw.data(), raw.size()));
  ASSERT_TRUE(answer && answer->file_response().has_error());
  EXPECT_EQ(answer->file_response().error().id, 12);

  // Nothing to answer with: nothing is sent, and the task goes on.
  Data chat{Data::ChatMessage{std::string(400, 'c')}};
  EXPECT_FALSE(frame_text(chat, 300));
  Data fits{Data::ChatMessage{"ok"}};
  EXPECT_TRUE(frame_text(fits, 300));
}

}  // namespace
