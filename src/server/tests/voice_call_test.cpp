// The voice call of a session, the switch-sides way in, and the audit records a
// session posts, each seen from the outside: the test peer, the fake connection
// manager, the main IPC channel and the management-API fixture.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "device_fixture.h"
#include "eventually.h"
#include "fake_cm.h"
#include "ipc/client.h"
#include "ipc/server.h"
#include "ipc/switch_sides.h"
#include "media/audio_player.h"
#include "server/core/cm_channel.h"
#include "server/connection/connection.h"
#include "server/connection/login/login_handler.h"
#include "server/connection/voice/voice_handler.h"
#include "server/login/login_failures.h"
#include "wyq_common/base64.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"
#include "wyq_common/transport/transport.h"

namespace {

using test::eventually;

using namespace std::chrono_literals;
using test::Device;
using test::Json;
using wyq_common::config::Config;

// Set as the permanent password and also sent by log_in, so a login refused in these tests is
// refused for another reason.
constexpr const char* kPassword = "Correct-Horse-1";


// protobuf's JSON form writes 64-bit numbers as text.
int64_t as_i64(const Json& j) {
  // Accepts both forms and gives 0 for anything else, such as null. Text that does not begin with
  // a number makes stoll throw.
  if (j.is_string()) return std::stoll(j.get<std::string>());
  return j.is_number() ? j.get<int64_t>() : 0;
}

bool is_data(const Json& e, std::string_view tag) {
  // The order of the tests matters: value() throws on something that is not an object, so "data"
  // is checked for being one before its "t" is read, and events of another kind stop at the first
  // test.
  return e.value("ev", "") == "data" && e["data"].is_object() && e["data"].value("t", "") == tag;
}

// What audio player threads received; installed as the body of new players.
// The threads share the record, so one that ends after the test still has it.
// A player's place is the order its thread began, which need not be the order
// the players were made in: a thread started later may run first.
struct PlayerRecorder {
  struct Record {
    // Guards everything below it, since player threads write while the test reads.
    std::mutex mu;
    std::vector<std::vector<media::MediaData>> players;
    std::vector<bool> player_ended;  // by place, beside `players`
    int ended = 0;
  };
  std::shared_ptr<Record> record = std::make_shared<Record>();

  PlayerRecorder() {
    // The lambda takes its own copy of the pointer, so a thread does not depend on the recorder
    // still being alive.
    media::set_audio_player_loop([r = record](media::MediaReceiver rx) {
      size_t index;
      {
        std::lock_guard lock(r->mu);
        // The place is fixed under the lock and used as an index from then on. A reference into
        // the vector would dangle once another player makes it grow.
        index = r->players.size();
        r->players.emplace_back();
        r->player_ended.push_back(false);
      }
      // The lock is taken per item and not around pop_blocking; held there, it would block count()
      // and items() for as long as a player waits for data. The loop ends when pop_blocking
      // returns nothing.
      while (auto item = rx.pop_blocking()) {
        std::lock_guard lock(r->mu);
        r->players[index].push_back(std::move(*item));
      }
      std::lock_guard lock(r->mu);
      r->player_ended[index] = true;
      ++r->ended;
    });
  }
  // Takes the recording body out again, so that players made by later tests do not get it.
  ~PlayerRecorder() { media::set_audio_player_loop(nullptr); }
  size_t count() {
    std::lock_guard lock(record->mu);
    return record->players.size();
  }
  size_t items(size_t player) {
    std::lock_guard lock(record->mu);
    // A player whose thread has not begun yet has 0 items, which lets a test poll this before the
    // thread exists.
    return player < record->players.size() ? record->players[player].size() : 0;
  }
  int ended() {
    std::lock_guard lock(record->mu);
    return record->ended;
  }
};

// ---- audio of the peer, in process ----

class VoiceAudio : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Port 0 lets the system pick a free one. The blocking connect completes against the listening
    // socket before accept is called, so one thread can do both ends.
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    client_.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket served = acceptor.accept();
    // Read before the socket is moved into the transport; a moved-from socket has no endpoint to
    // ask for.
    const auto local = served.local_endpoint();
    conn_ = std::make_shared<server::Connection>(
        7, wyq_common::Stream(wyq_common::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(served)), local)),
        io_.get_executor());
    // Stands in for a login, which these tests do not perform.
    conn_->login().state().authorized = true;
  }
  void TearDown() override {
    // The connection goes first, while the home and the io_context it was made with are still
    // there.
    conn_.reset();
    TempHome::TearDown();
  }
  template <typename A>
  auto run(A a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    // An io_context that ran out of work stays stopped. Without restart the second run() would
    // return at once and get() would wait forever.
    io_.restart();
    io_.run();
    return f.get();
  }

  asio::io_context io_;
  asio::ip::tcp::socket client_{io_};
  std::shared_ptr<server::Connection> conn_;
};

// The format is itself the first item a player gets, so one format and two frames make three.
// Without a format each frame is dropped with a warning, two in all. With audio disabled both are
// dropped earlier and silently, so even frames without a player warn about nothing, and every call
// still returns true.
TEST_F(VoiceAudio, FormatsStartAPlayerAndFramesFollowItUnlessAudioIsDisabled) {
  message::AudioFormat format;
  format.sample_rate = 48000;
  format.channels = 2;
  message::AudioFrame frame;
  frame.data = {1, 2, 3};
  const struct {
    const char* what;
    bool disable_audio;
    bool format_first;
    size_t players;
    size_t items;         // reaching the first player
    size_t no_sender;     // frames warned about
  } cases[] = {
      {"format then two frames", false, true, 1, 3, 0},
      {"frames without a format", false, false, 0, 0, 2},
      {"audio disabled: format and frames dropped", true, true, 0, 0, 0},
      {"audio disabled, frames only", true, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlayerRecorder players;
    wyq_common::log::Capture logs;
    // Drops any sender left by the connection so far, so a row without a format really has no
    // player.
    conn_->voice().state().voice_audio_sender.reset();
    conn_->permissions().disable_audio = c.disable_audio;
    if (c.format_first) {
      EXPECT_TRUE(run(conn_->voice().on_audio_format(format)));
    }
    EXPECT_TRUE(run(conn_->voice().on_audio_frame(frame)));
    EXPECT_TRUE(run(conn_->voice().on_audio_frame(frame)));
    // Polled because the player takes its items on a thread of its own.
    EXPECT_TRUE(eventually([&] { return players.count() == c.players && players.items(0) == c.items; }))
        << players.count() << " players, " << players.items(0) << " items";
    EXPECT_EQ(logs.count("Processing audio frame without the voice call audio sender."), c.no_sender);
    // Giving up the sender closes the channel, which ends the player's loop. Waiting for that
    // keeps its thread from running on into the next row.
    conn_->voice().state().voice_audio_sender.reset();
    EXPECT_TRUE(eventually([&] { return players.ended() == static_cast<int>(c.players); }));
  }
}

// The second format must reach a new player while the first one's channel closes. Since places
// follow thread start, the test tells the players apart by which one has ended, not by their
// position.
TEST_F(VoiceAudio, ANewFormatReplacesThePlayerAndEndsTheOldOne) {
  PlayerRecorder players;
  message::AudioFormat a, b;
  a.sample_rate = 48000;
  b.sample_rate = 16000;
  b.channels = 1;
  EXPECT_TRUE(run(conn_->voice().on_audio_format(a)));
  EXPECT_TRUE(run(conn_->voice().on_audio_format(b)));
  ASSERT_TRUE(eventually(
      [&] { return players.count() == 2 && players.items(0) == 1 && players.items(1) == 1 && players.ended() == 1; }));
  // Held for the rest of the checks, because the second player is still running and shares this
  // record.
  std::lock_guard lock(players.record->mu);
  const auto& got = players.record->players;
  // The ended player is the one the first format made; the new format went to the other.
  const size_t old_one = players.record->player_ended[0] ? 0 : 1;
  ASSERT_TRUE(players.record->player_ended[old_one]);
  ASSERT_FALSE(players.record->player_ended[1 - old_one]);
  ASSERT_EQ(got[old_one].size(), 1u);
  EXPECT_EQ(std::get<media::MediaData::AudioFormat>(got[old_one][0].value).format.sample_rate, 48000u);
  ASSERT_EQ(got[1 - old_one].size(), 1u);
  EXPECT_EQ(std::get<media::MediaData::AudioFormat>(got[1 - old_one][0].value).format.channels, 1u);
}

// The player gives up its receiver at once, so the format sent to it fails and leaves one note.
// The second call has no player at all and must stay silent, which is why the count is exactly 1.
TEST_F(VoiceAudio, AFormatForAPlayerThatHasEndedIsDroppedWithANote) {
  wyq_common::log::Capture logs;
  std::promise<void> gone;
  media::set_audio_player_loop([&](media::MediaReceiver rx) {
    { auto dropped = std::move(rx); }
    gone.set_value();
  });
  auto player = media::spawn_audio_player_thread();
  // The promise is set after the receiver is gone, so from here on the channel is surely closed.
  // It also keeps the thread from using the local promise after the test.
  gone.get_future().wait();
  media::set_audio_player_loop(nullptr);
  server::VoiceHandler::send_audio_format(player, message::AudioFormat{});
  server::VoiceHandler::send_audio_format(std::nullopt, message::AudioFormat{});
  EXPECT_EQ(logs.count_containing("audio format dropped: channel closed"), 1u);
}

// ---- the call, through the test peer and the fake manager ----

class VoiceSession : public Device {
 protected:
  // Goes through the whole opening in the order the server expects and returns the login_response
  // event, whether it admits or refuses. It uses EXPECT because the ASSERT macros cannot be used
  // in a function that returns a value. Each call sends a new session_id, so one login is not
  // taken for a continuation of another.
  Json log_in(test::TestPeer& peer, const std::string& name = "0", Json fields = Json::object()) {
    EXPECT_EQ(connect(peer, name)["ev"], "connected");
    EXPECT_EQ(peer.handshake(1, "sealed", name)["ev"], "signed_id");
    EXPECT_EQ(peer.expect("hash", 5, name)["ev"], "msg");
    fields["cmd"] = "login";
    fields["password"] = kPassword;
    fields["peer"] = name;
    fields["session_id"] = static_cast<int>(++sessions_);
    peer.call(fields);
    return peer.expect("login_response", 5, name);
  }
  // A private application name, so that the manager's and the main socket are this test's.
  void use_own_sockets() {
    // The process id keeps test programs running side by side apart. The saved name also tells
    // TearDown that there is something to undo.
    saved_app_ = wyq_common::config::get_app_name();
    wyq_common::config::set_app_name("PtVoice" + std::to_string(::getpid()));
  }
  void TearDown() override {
    // The directories are removed while the private name is still set, since they were made under
    // it. The error_code form keeps a directory that does not exist from throwing.
    if (!saved_app_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(ipc::socket_dir(::geteuid(), server::kCmPostfix), ec);
      std::filesystem::remove_all(ipc::socket_dir(::geteuid(), ""), ec);
      wyq_common::config::set_app_name(saved_app_);
    }
    Device::TearDown();
  }
  std::string saved_app_;
  int sessions_ = 0;
};

// The server fills in its arrival time when the request has no timestamp, returns the peer's own
// one otherwise, and adds its time of answering. An answer uses up the pending request, so a
// further one is only logged.
TEST_F(VoiceSession, VoiceCallAnswersCarryBothTimestampsAndASecondAnswerIsRefused) {
  ASSERT_TRUE(Config::set_permanent_password(kPassword));
  // Must come before the fake manager, whose socket path is worked out under the application name
  // in force at that moment.
  use_own_sockets();
  test::FakeCm cm(ipc::socket_dir(::geteuid(), server::kCmPostfix) + "/ipc_cm");
  test::TestPeer peer;
  ASSERT_TRUE(log_in(peer)["msg"]["login_response"].contains("peer_info"));
  const struct {
    const char* what;
    int64_t req_timestamp;  // 0: the arrival time stands in
    bool accepted;
    const char* cm_reply;
  } cases[] = {
      {"accepted, no timestamp", 0, true, "StartVoiceCall"},
      {"refused, the peer's timestamp", 1700000000123, false, "CloseVoiceCall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = wyq_common::get_time();
    Json request = {{"is_connect", true}};
    if (c.req_timestamp) request["req_timestamp"] = std::to_string(c.req_timestamp);
    ASSERT_EQ(peer.send({{"voice_call_request", request}})["ev"], "sent");
    // The answer may only be sent once the manager has been told of the call; before that there is
    // no pending request and it would be refused. The time read next is then an upper limit for
    // the arrival.
    ASSERT_TRUE(is_data(cm.wait([](const Json& e) { return is_data(e, "VoiceCallIncoming"); }), "VoiceCallIncoming"));
    const int64_t arrived_by = wyq_common::get_time();
    cm.call({{"cmd", "send"}, {"data", {{"t", "VoiceCallResponse"}, {"c", c.accepted}}}});
    const Json answer = peer.expect("voice_call_response");
    ASSERT_EQ(answer["ev"], "msg") << answer.dump();
    const Json& r = answer["msg"]["voice_call_response"];
    // The JSON form may leave out a field that is false, so a missing one is read as a refusal.
    EXPECT_EQ(r.value("accepted", false), c.accepted);
    const int64_t req = as_i64(r["req_timestamp"]), ack = as_i64(r["ack_timestamp"]);
    if (c.req_timestamp) {
      EXPECT_EQ(req, c.req_timestamp);
    } else {
      EXPECT_GE(req, before);
      EXPECT_LE(req, arrived_by);
    }
    EXPECT_GE(ack, before);
    EXPECT_LE(ack, wyq_common::get_time());
    // The two can be compared only when both come from this machine's clock; the other timestamp
    // is whatever the peer sent.
    if (!c.req_timestamp) {
      EXPECT_GE(ack, req);
    }
    const std::string tag = c.cm_reply;
    ASSERT_TRUE(is_data(cm.wait([&](const Json& e) { return is_data(e, tag); }), tag));
  }

  // A second answer finds nothing pending: a warning, and nothing for the peer.
  wyq_common::log::Capture logs;
  cm.call({{"cmd", "send"}, {"data", {{"t", "VoiceCallResponse"}, {"c", true}}}});
  ASSERT_TRUE(eventually([&] { return logs.count("Possible a voice call attack.") == 1; }));
  // The warning shows that the answer was handled, and the sync then collects what reached the
  // peer, so the search cannot pass merely by looking too early.
  const Json synced = peer.sync();
  ASSERT_EQ(synced["ev"], "synced");
  EXPECT_EQ(synced.dump().find("voice_call_response"), std::string::npos) << synced.dump();
  for (const auto& e : cm.pending()) EXPECT_FALSE(is_data(e, "StartVoiceCall")) << e.dump();

  // The peer hangs up: the manager is told.
  ASSERT_EQ(peer.send({{"voice_call_request", {{"is_connect", false}}}})["ev"], "sent");
  EXPECT_TRUE(is_data(cm.wait([](const Json& e) { return is_data(e, "CloseVoiceCall"); }), "CloseVoiceCall"));
}

// ---- switching sides ----

// The login a switched viewer sends: a remote-desktop request from `my_id`.
Json switch_response(const std::string& my_id, const std::string& uuid_bytes) {
  // protobuf's JSON form carries bytes as base64 and 64-bit numbers as text, hence the encoded
  // uuid and the quoted session_id. No password is sent: the code alone has to admit the viewer.
  return {{"switch_sides_response",
           {{"uuid", wyq_common::base64_encode(uuid_bytes)},
            {"lr", {{"my_id", my_id}, {"my_name", "switcher"}, {"version", "1.3.0"}, {"session_id", "77"}}}}}};
}

// The code is asked for over the main IPC channel and then presented by viewers with a wrong id,
// in the wrong form, correctly, and again. Only the correct one may be admitted, and only once.
TEST_F(VoiceSession, ACodeFromTheMainChannelLetsTheSwitchedViewerInOnce) {
  use_own_sockets();
  asio::co_spawn(io_, ipc::run_listener(""), asio::detached);
  // The code this device's viewer asks for, for the peer it will switch with.
  std::optional<std::string> code_text;
  // Repeated because the listener was only just spawned and may not accept yet. Each try runs on
  // an io_context of its own, driven to the end by this thread, so a failed one leaves nothing
  // behind.
  ASSERT_TRUE(eventually([&] {
    asio::io_context io;
    auto f = asio::co_spawn(io, [&]() -> asio::awaitable<std::optional<std::string>> {
      auto conn = co_await ipc::connect(1000, "");
      if (!conn) co_return std::nullopt;
      // Named: g++ 12 destroys a temporary inside a co_await twice.
      const ipc::Data request{ipc::Data::SwitchSidesRequest{"123456789"}};
      if (!co_await conn->send(request)) co_return std::nullopt;
      auto answer = co_await conn->next_timeout(2000);
      if (!answer || !*answer) co_return std::nullopt;
      auto* code = std::get_if<ipc::Data::SwitchSidesRequest>(&(*answer)->value);
      if (!code) co_return std::nullopt;
      co_return code->value;
    }, asio::use_future);
    io.run();
    code_text = f.get();
    return code_text.has_value();
  }));
  const auto code = ipc::parse_uuid(*code_text);
  ASSERT_TRUE(code) << *code_text;
  // The raw bytes of the code, which is the form the login compares; the second row sends the text
  // form and must fail.
  const std::string bytes(code->begin(), code->end());

  const struct {
    const char* what;
    std::string my_id;
    std::string uuid;
    bool reissue;  // an answer takes the pending code out, matching or not
    bool admitted;
  } cases[] = {
      {"another peer's id", "987654321", bytes, false, false},
      {"the uuid as text", "123456789", *code_text, false, false},
      {"the code", "123456789", bytes, true, true},
      {"the code once more", "123456789", bytes, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The refused rows before this one have used the pending code up, so the same one is
    // registered again. The last row has no such help, which makes it the proof that a code works
    // once.
    if (c.reissue) ipc::new_switch_sides_uuid("123456789", *code);
    const std::string name = "s" + std::to_string(n++);
    test::TestPeer peer;
    ASSERT_EQ(connect(peer, name)["ev"], "connected");
    ASSERT_EQ(peer.handshake(1, "sealed", name)["ev"], "signed_id");
    ASSERT_EQ(peer.expect("hash", 5, name)["ev"], "msg");
    ASSERT_EQ(peer.send(switch_response(c.my_id, c.uuid), name)["ev"], "sent");
    if (c.admitted) {
      Json response = peer.expect("login_response", 5, name);
      EXPECT_TRUE(response["msg"]["login_response"].contains("peer_info")) << response.dump();
    } else {
      // A refusal is silent: the connection still answers the sync, but no login_response is among
      // what it sent.
      const Json synced = peer.sync(name);
      ASSERT_EQ(synced["ev"], "synced");
      EXPECT_EQ(synced.dump().find("login_response"), std::string::npos) << synced.dump();
    }
    peer.close(name);
  }
}

// ---- audit records ----

TEST_F(VoiceSession, ALockedOutAddressPostsAnAlarmAndSessionsPostConnectionRecords) {
  test::ApiServer api(home());
  ASSERT_NE(api.port(), 0);
  for (const char* kind : {"/api/audit/conn", "/api/audit/alarm"}) api.answer(kind, 200, "");
  ASSERT_TRUE(Config::set_permanent_password(kPassword));
  // One trailing "/" of the address is not doubled.
  Config::set_option("api-server", api.base() + "/");
  // The failure counts are shared by the whole process, so those of earlier tests could refuse a
  // login here.
  server::clear_login_failures_for_test();
  auto seen = [&](const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : api.requests()) {
      if (r.method == "POST" && r.path == path) out.push_back(Json::parse(r.body));
    }
    return out;
  };

  // Seven wrong passwords this minute already: the next attempt is refused.
  Json refusal;
  size_t sessions = 0;
  // The counts hold for one minute only. If the minute changes between setting them and the login,
  // the attempt gets through, so a second one is allowed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Every attempt counts, the refused one too, since each will post its own "close" record.
    ++sessions;
    const int32_t minute = server::current_login_failure_minute();
    {
      server::LOGIN_FAILURES(server::LoginFailureKind::Password).with([&](auto& counters) {
        // The password sent is the right one, so it is these seven failures for the address that
        // cause the refusal.
        counters["127.0.0.1"] = {minute, 7, 7};
      });
    }
    test::TestPeer peer;
    refusal = log_in(peer, "lock");
    peer.close("lock");
    // A minute that turned over in between lets the attempt through; try once more.
    if (server::current_login_failure_minute() == minute) break;
  }
  EXPECT_EQ(refusal["msg"]["login_response"].value("error", ""), "Please try 1 minute later") << refusal.dump();
  ASSERT_TRUE(eventually([&] { return !seen("/api/audit/alarm").empty(); }, 10s));
  const Json alarm = seen("/api/audit/alarm").front();
  EXPECT_EQ(alarm["typ"], 2);
  // The info field is JSON written as text inside the record, so it has to be parsed a second
  // time.
  EXPECT_EQ(Json::parse(alarm["info"].get<std::string>())["ip"], "127.0.0.1") << alarm.dump();
  EXPECT_EQ(alarm["id"], Config::get_id());
  // Without this the login below would be refused by the same counts.
  server::clear_login_failures_for_test();

  // A session's own records go to the "conn" address, in order.
  ++sessions;
  {
    test::TestPeer peer;
    ASSERT_TRUE(log_in(peer, "ok")["msg"]["login_response"].contains("peer_info"));
    peer.close("ok");
  }
  // Every session, the refused ones too, ends with its "close"; the login's own
  // record (no "action") comes between a session's two.
  const auto closes = [&] {
    const auto c = seen("/api/audit/conn");
    return static_cast<size_t>(
        std::count_if(c.begin(), c.end(), [](const Json& r) { return r.value("action", "") == "close"; }));
  };
  // Records are posted in the background, so the order is checked only after every session's
  // "close" has arrived; before that, the last record could be of another kind.
  ASSERT_TRUE(eventually([&] { return closes() >= sessions; }, 10s)) << closes() << " of " << sessions;
  const auto conn = seen("/api/audit/conn");
  EXPECT_EQ(conn.front().value("action", ""), "new");
  EXPECT_EQ(conn.back().value("action", ""), "close");
  // The option was set with a trailing "/", so joining it to a path without care would show up as
  // "//" in one of the requests.
  for (const auto& r : api.requests()) EXPECT_EQ(r.path.find("//"), std::string::npos) << r.path;
}

}  // namespace
