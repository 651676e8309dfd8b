// The session loop's command handling, seen from the peer: a loopback stream
// whose far end the test plays and decodes with the stock protobuf classes.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/io_loop/io_loop.h"
#include "client/session/gates.h"
#include "message.pb.h"
#include "stream_pair.h"
#include "temp_home.h"
#include "pellam_viewer/handlers.h"
#include "wyq_common/config/peer_config.h"
#include "wyq_common/transport/transport.h"

namespace {

using client::io_loop::IoLoop;
using client::io_loop::PeerConnection;
using media::MediaData;
using client::session::Session;
using Json = nlohmann::json;
namespace cmd = client::cmd;

struct Recorder {
  std::mutex mu;
  std::vector<Json> events;
  pellam_viewer::EventSink sink() {
    return [this](const Json& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  std::vector<Json> boxes() {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& e : events) {
      if (e.value("ev", "") == "msgbox") out.push_back(e);
    }
    return out;
  }
};

wyq::Message decode(const wyq_common::Bytes& frame) {
  wyq::Message m;
  EXPECT_TRUE(m.ParseFromArray(frame.data(), static_cast<int>(frame.size())));
  return m;
}

bool is_close_reason(const wyq::Message& m) { return m.has_misc() && m.misc().has_close_reason(); }

constexpr const char* kBarrier = "barrier";
client::SessionCommand barrier() {
  message::Message m;
  m.mut_misc().mut_chat_message().text = kBarrier;
  return client::message_command(std::move(m));
}

// One round on a loopback stream. `far` plays the peer: it may send, and reads
// with `next`; once it returns, the commands are queued, then a Close, and
// everything the loop sends up to its close reason is collected.
struct Round {
  asio::io_context ctx;
  Recorder rec;
  Session session;
  std::shared_ptr<IoLoop> loop;
  std::vector<wyq::Message> received;  // before the close reason
  bool loop_ended_first = false;

  explicit Round(client::ConnType kind = client::ConnType::DefaultConn)
      : session(Session::create(std::make_shared<pellam_viewer::ViewerScreenHandler>(rec.sink(), false),
                                "127.0.0.1:1", kind, std::nullopt, std::nullopt, std::nullopt)),
        loop(std::make_shared<IoLoop>(session)) {}

  struct Far {
    wyq_common::Stream& stream;
    bool ended = false;  // the end is read once; the harness may ask again
    asio::awaitable<std::optional<wyq::Message>> next() {
      if (ended) co_return std::nullopt;
      auto item = co_await stream.next();
      if (!item || !*item) {
        ended = true;
        co_return std::nullopt;
      }
      co_return decode(**item);
    }
    asio::awaitable<void> send(const wyq::Message& m) {
      auto bytes = m.SerializeAsString();
      (void)co_await stream.send_raw(wyq_common::Bytes(bytes.begin(), bytes.end()));
    }
  };

  void run(std::vector<client::SessionCommand> commands,
           std::function<asio::awaitable<void>(Far&)> far = nullptr) {
    const uint32_t round = session.round().begin();
    auto [near, far_stream] = test::stream_pair(ctx);
    auto far_end = std::make_shared<wyq_common::Stream>(std::move(far_stream));
    int done = 0;
    auto finished = [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      if (++done == 2) ctx.stop();
    };
    asio::co_spawn(ctx, loop->run_established(PeerConnection{std::move(near), true}, round), finished);
    asio::co_spawn(
        ctx,
        [&, far_end, commands = std::move(commands)]() mutable -> asio::awaitable<void> {
          Far f{*far_end};
          if (far) co_await far(f);
          // What the commands queue in turn (the record status) comes after the
          // barrier, and before the close reason.
          for (auto& c : commands) session.send(std::move(c));
          session.send(barrier());
          while (auto m = co_await f.next()) {
            if (is_close_reason(*m)) co_return;
            if (m->has_misc() && m->misc().has_chat_message() && m->misc().chat_message().text() == kBarrier) {
              session.send(cmd::Close{});
              continue;
            }
            received.push_back(std::move(*m));
          }
          loop_ended_first = true;
        },
        finished);
    ctx.run();
  }
};

wyq::Message refresh_display(int32_t d) {
  wyq::Message m;
  m.mutable_misc()->set_refresh_video_display(d);
  return m;
}

client::SessionCommand wire_command(const wyq::Message& stock) {
  auto bytes = stock.SerializeAsString();
  auto parsed = message::Message::parse_from_bytes(wyq_common::Bytes(bytes.begin(), bytes.end()));
  EXPECT_TRUE(parsed.has_value());
  return client::message_command(std::move(*parsed));
}

class SessionCommands : public test::TempHome {};

// What the peer receives for each command, and what stays local.
TEST_F(SessionCommands, EachCommandSendsItsMessage) {
  wyq::Message cliprdr;
  cliprdr.mutable_cliprdr()->mutable_format_list();
  wyq::Message chat;
  chat.mutable_misc()->mutable_chat_message()->set_text("hi");
  struct Case {
    const char* what;
    std::vector<client::SessionCommand> commands;
    std::function<void(const std::vector<wyq::Message>&)> check;
  };
  const auto nothing = [](const std::vector<wyq::Message>& got) { EXPECT_TRUE(got.empty()) << got.size(); };
  std::vector<Case> cases;
  cases.push_back({"direct elevation", {cmd::ElevateDirect{}}, [](const auto& got) {
                     ASSERT_EQ(got.size(), 1u);
                     EXPECT_TRUE(got[0].misc().elevation_request().direct());
                   }});
  cases.push_back({"elevation with logon", {cmd::ElevateWithLogon{"admin", "s3cret"}}, [](const auto& got) {
                     ASSERT_EQ(got.size(), 1u);
                     const auto& logon = got[0].misc().elevation_request().logon();
                     EXPECT_EQ(logon.username(), "admin");
                     EXPECT_EQ(logon.password(), "s3cret");
                   }});
  cases.push_back({"screenshot", {cmd::TakeScreenshot{2, "sid-7"}}, [](const auto& got) {
                     ASSERT_EQ(got.size(), 1u);
                     EXPECT_EQ(got[0].screenshot_request().display(), 2);
                     EXPECT_EQ(got[0].screenshot_request().sid(), "sid-7");
                   }});
  cases.push_back({"voice call then hang-up", {cmd::NewVoiceCall{}, cmd::CloseVoiceCall{}}, [](const auto& got) {
                     ASSERT_EQ(got.size(), 2u);
                     EXPECT_TRUE(got[0].voice_call_request().is_connect());
                     EXPECT_GT(got[0].voice_call_request().req_timestamp(), 0);
                     EXPECT_FALSE(got[1].voice_call_request().is_connect());
                   }});
  cases.push_back({"recording reported once per change",
                   {cmd::RecordScreen{true}, cmd::RecordScreen{true}, cmd::RecordScreen{false}},
                   [](const auto& got) {
                     ASSERT_EQ(got.size(), 2u);
                     EXPECT_TRUE(got[0].misc().client_record_status());
                     EXPECT_FALSE(got[1].misc().client_record_status());
                   }});
  cases.push_back({"a message goes out as queued", {wire_command(chat)}, [](const auto& got) {
                     ASSERT_EQ(got.size(), 1u);
                     EXPECT_EQ(got[0].misc().chat_message().text(), "hi");
                   }});
  cases.push_back({"file clipboard before login is dropped", {wire_command(cliprdr)}, nothing});
  cases.push_back({"initial clipboard nobody waits for is dropped",
                   {cmd::InitialClipboard{message::Message{}, client::session::clipboard_listener_sequence()}},
                   nothing});
  cases.push_back({"remote file operations",
                   {cmd::SendFiles{}, cmd::CreateDir{1, "/tmp/x", true}, cmd::RemoveFile{1, "a", 0, true},
                    cmd::RenameFile{1, "a", "b", true}, cmd::CancelJob{1}},
                   [](const auto& got) {
                     // The upload of an empty path fails locally and sends nothing.
                     ASSERT_EQ(got.size(), 4u);
                     EXPECT_EQ(got[0].file_action().create().path(), "/tmp/x");
                     EXPECT_EQ(got[1].file_action().remove_file().path(), "a");
                     EXPECT_EQ(got[2].file_action().rename().new_name(), "b");
                     EXPECT_EQ(got[3].file_action().cancel().id(), 1);
                   }});
  cases.push_back({"ignored kinds", {cmd::Cancel{}, cmd::AcceptInsecure{}, cmd::NewRdp{}, cmd::ResetDecoder{}},
                   nothing});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Round r;
    r.run(std::move(c.commands));
    EXPECT_FALSE(r.loop_ended_first) << "the loop ended before the close command";
    c.check(r.received);
    EXPECT_EQ(static_cast<uint8_t>(r.session.round().state), 2);
  }
}

// A wish to record is dropped when the peer does not allow recording.
TEST_F(SessionCommands, RecordingNeedsThePeersPermission) {
  Round r;
  r.session.config()->write([](client::SessionConfig& c) {
    c.recording_allowed = false;
    return 0;
  });
  r.run({cmd::RecordScreen{true}});
  EXPECT_TRUE(r.received.empty());
  EXPECT_FALSE(r.session.config()->read([](const client::SessionConfig& c) { return c.recording_requested; }));
}

// Refresh requests mark the decoders they concern; resets and recording reach
// the decoder queues of the displays named.
TEST_F(SessionCommands, DecoderEntriesFollowRefreshResetAndRecording) {
  Round r;
  channel::MailboxReceiver<media::MediaData> q0, q1;
  auto& e0 = r.loop->add_decoder_entry(0, q0.sender());
  auto& e1 = r.loop->add_decoder_entry(1, q1.sender());
  auto drain = [](channel::MailboxReceiver<media::MediaData>& q) {
    std::string kinds;
    while (auto item = q.try_pop()) {
      if (std::holds_alternative<media::MediaData::Reset>(item->value)) kinds += "reset ";
      if (auto* rec = std::get_if<media::MediaData::RecordScreen>(&item->value)) {
        kinds += rec->start ? "record " : "stop ";
      }
    }
    return kinds;
  };
  r.run({wire_command(refresh_display(1)), wire_command(refresh_display(9)), cmd::ResetDecoder{1},
         cmd::ResetDecoder{7}, cmd::ResetDecoder{}, cmd::RecordScreen{true}});
  EXPECT_FALSE(e0.discard->get());
  EXPECT_TRUE(e1.discard->get());
  EXPECT_EQ(drain(q0), "reset record ");
  EXPECT_EQ(drain(q1), "reset reset record ");
  ASSERT_EQ(r.received.size(), 3u);  // both refresh requests and the record status
  EXPECT_EQ(r.received[0].misc().refresh_video_display(), 1);

  Round all;
  auto& a0 = all.loop->add_decoder_entry(0, q0.sender());
  auto& a1 = all.loop->add_decoder_entry(3, q1.sender());
  wyq::Message refresh;
  refresh.mutable_misc()->set_refresh_video(true);
  all.run({wire_command(refresh)});
  EXPECT_TRUE(a0.discard->get());
  EXPECT_TRUE(a1.discard->get());
}

// The first peer information starts the initial clipboard read; its result goes
// out only while the loop waits for it and only when it is not stale.
TEST_F(SessionCommands, InitialClipboardAfterLogin) {
  enum class Then { Nothing, ClipboardSentMeanwhile, StaleFirst };
  struct Case {
    const char* what;
    bool sync_enabled;
    Then then;
    std::vector<std::string> expected;  // texts of the clipboards the peer gets
    int reads;
  };
  const Case cases[] = {
      {"the read result is sent", true, Then::Nothing, {"initial"}, 1},
      {"the toggle off starts no read", false, Then::Nothing, {}, 0},
      {"a clipboard sent meanwhile wins", true, Then::ClipboardSentMeanwhile, {"newer"}, 1},
      {"a stale read is read again", true, Then::StaleFirst, {"initial"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The toggle is the saved one: the peer information reloads the saved settings.
    auto saved = wyq_common::config::PeerConfig::load("127.0.0.1:1");
    saved.sync_init_clipboard = c.sync_enabled;
    saved.store_locked("127.0.0.1:1");
    Round r;
    // The peer lets this side type and share its clipboard.
    r.session.set_peer_allows_keyboard(true);
    r.session.set_peer_allows_clipboard(true);
    int reads = 0;
    auto clip = [](const std::string& text) {
      wyq::Message m;
      m.mutable_clipboard()->set_content(text);
      return m;
    };
    wyq::Message marker;
    marker.mutable_misc()->mutable_chat_message()->set_text("read done");
    IoLoop::set_initial_clipboard_task([&](Session s, std::string version, std::string platform) {
      ++reads;
      EXPECT_EQ(version, "1.4.2");
      EXPECT_EQ(platform, "Linux");
      if (c.then == Then::ClipboardSentMeanwhile) s.send(wire_command(clip("newer")));
      uint64_t seq = client::session::clipboard_listener_sequence();
      if (c.then == Then::StaleFirst && reads == 1) client::session::advance_clipboard_listener_sequence();
      auto result = wire_command(clip("initial"));
      s.send(cmd::InitialClipboard{std::get<cmd::Message>(std::move(result)).msg, seq});
      // Commands run in order: the marker reaches the peer after the result was handled.
      if (reads == c.reads) s.send(wire_command(marker));
    });
    r.run({}, [&](Round::Far& far) -> asio::awaitable<void> {
      wyq::Message login;
      auto* pi = login.mutable_login_response()->mutable_peer_info();
      pi->set_version("1.4.2");
      pi->set_platform("Linux");
      pi->add_displays()->set_width(800);
      co_await far.send(login);
      // Frames are handled in order: the echo shows that the login answer was.
      wyq::Message probe;
      probe.mutable_test_delay()->set_time(1);
      co_await far.send(probe);
      bool echoed = false, read_done = c.reads == 0;
      while (!(echoed && read_done)) {
        auto m = co_await far.next();
        if (!m) break;
        if (m->has_test_delay()) echoed = true;
        if (m->has_misc() && m->misc().has_chat_message()) read_done = true;
        if (m->has_clipboard()) r.received.push_back(*m);
      }
    });
    IoLoop::set_initial_clipboard_task(nullptr);
    std::vector<std::string> texts;
    for (const auto& m : r.received) {
      if (m.has_clipboard()) texts.push_back(m.clipboard().content());
    }
    EXPECT_EQ(texts, c.expected);
    EXPECT_EQ(reads, c.reads);
  }
}

// A session kind the peer cannot serve ends the round after the gate's box, with
// the peer information kept.
TEST_F(SessionCommands, TerminalGateEndsTheRound) {
  Round r(client::ConnType::Terminal);
  r.run({}, [&](Round::Far& far) -> asio::awaitable<void> {
    wyq::Message login;
    auto* pi = login.mutable_login_response()->mutable_peer_info();
    pi->set_version("1.4.0");
    pi->set_platform("Linux");
    co_await far.send(login);
    while (co_await far.next()) {
    }
  });
  EXPECT_TRUE(r.loop_ended_first || r.received.empty());
  auto boxes = r.rec.boxes();
  ASSERT_EQ(boxes.size(), 1u) << Json(boxes).dump();
  EXPECT_EQ(boxes[0].value("title", ""), "Remote terminal not supported");
  EXPECT_TRUE(r.session.config()->read([](const client::SessionConfig& c) { return c.peer_info.has_value(); }));
}

}  // namespace
