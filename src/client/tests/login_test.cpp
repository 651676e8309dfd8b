#include "client/login/login.h"

#include <sodium.h>

#include <cerrno>
#include <future>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "asio_test_support.h"
#include "client/session/session.h"
#include "ipc/listener.h"
#include "ipc/server.h"
#include "ipc/switch_sides.h"
#include "ipc_channel_support.h"
#include "wyq_common/config/ab_cache.h"
#include "wyq_common/base64.h"
#include "wyq_common/compress/compress.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"
#include "wyq_common/log.h"
#include "wyq_common/config/password_security.h"
#include "wyq_common/config/peer_config.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/transport/transport.h"

namespace {

using asio::ip::tcp;
using client::ConnType;
using client::PasswordSource;
using client::session::Session;
using wyq_common::config::PeerConfig;
using Bytes = std::vector<uint8_t>;

struct Box {
  std::string type, title, text;
  bool operator==(const Box&) const = default;
};

class RecordingUi : public client::session::SessionUiHandler {
 public:
  std::vector<Box> boxes;
  void show_msgbox(std::string_view type, std::string_view title, std::string_view text) override {
    boxes.push_back({std::string(type), std::string(title), std::string(text)});
  }
  void show_peer_info(const message::PeerInfo&) override {}
  void hide_waiting() override {}
  void show_connected(client::ConnType) override {}
  void show_display_switch(const message::SwitchDisplay&) override {}
  void show_chat_message(std::string_view) override {}
  void notify_switched_back(std::string_view) override {}
  void notify_first_frame() override {}
  nlohmann::json end_event() const override { return {{"ev", "ended"}}; }
  void emit(nlohmann::json) override {}
};

Bytes sha256(std::string_view a, std::string_view b = {}) {
  std::string joined = std::string(a) + std::string(b);
  Bytes out(32);
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(joined.data()), joined.size());
  return out;
}
std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }
// SHA-256(SHA-256(password || salt) || challenge), computed here on its own.
Bytes expected_login(std::string_view password, std::string_view salt, std::string_view challenge) {
  return sha256(text_of(sha256(password, salt)), challenge);
}

constexpr std::string_view kSalt = "s4lt";
constexpr std::string_view kChallenge = "ch4llg";

message::Hash make_hash() {
  message::Hash h;
  h.salt = std::string(kSalt);
  h.challenge = std::string(kChallenge);
  return h;
}

class LoginTest : public ipc_test::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    wyq_common::config::Config::set_options({});
    wyq_common::config::FIXED_SETTINGS().clear();
    wyq_common::config::BUILTIN_SETTINGS().clear();
  }
  void TearDown() override {
    wyq_common::config::FIXED_SETTINGS().clear();
    wyq_common::config::BUILTIN_SETTINGS().clear();
    ChannelTest::TearDown();
  }

  Session make(std::string id, ConnType kind = ConnType::DefaultConn, std::optional<std::string> su = std::nullopt,
               std::optional<std::string> preset = std::nullopt, std::string start = {}) {
    return Session::create(ui_, std::move(id), kind, std::move(su), std::move(preset), std::nullopt, std::move(start));
  }

  // Runs `op` with one end of a loopback TCP pair, closes it, and returns every
  // message the other end received.
  std::vector<message::Message> exchange(const std::function<asio::awaitable<void>(wyq_common::Stream&)>& op) {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket near(io_);
    near.connect(acceptor.local_endpoint());
    tcp::socket far = acceptor.accept();
    const auto near_local = near.local_endpoint();
    const auto far_local = far.local_endpoint();
    std::optional<wyq_common::Stream> stream(
        wyq_common::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(near)), near_local));
    wyq_common::FramedStream peer(std::make_unique<wyq_common::TcpTransport>(std::move(far)), far_local);
    test::run(io_, op(*stream));
    stream.reset();
    std::vector<message::Message> out;
    test::run(io_, [&]() -> asio::awaitable<void> {
      while (true) {
        auto item = co_await peer.next();
        if (!item || !*item) co_return;
        auto msg = message::Message::parse_from_bytes(**item);
        EXPECT_TRUE(msg);
        if (msg) out.push_back(std::move(*msg));
      }
    }());
    return out;
  }

  std::vector<message::Message> hash_exchange(const Session& s, bool expect_more = true) {
    return exchange([&](wyq_common::Stream& st) -> asio::awaitable<void> {
      auto hash = make_hash();
      const bool more = co_await client::handle_hash(s.config(), s.start_password, std::move(hash), s, st);
      EXPECT_EQ(more, expect_more);
    });
  }

  static Bytes login_password_of(const std::vector<message::Message>& sent) {
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1 || !sent[0].has_login_request()) {
      ADD_FAILURE() << "no login request";
      return {};
    }
    const auto p = sent[0].login_request().password.span();
    return {p.begin(), p.end()};
  }

  static void put_peer_password(std::string_view id, Bytes digest) {
    auto p = PeerConfig::load(id);
    p.password = std::move(digest);
    p.store_locked(id);
  }

  asio::io_context io_;
  std::shared_ptr<RecordingUi> ui_ = std::make_shared<RecordingUi>();
};

TEST_F(LoginTest, PasswordChoiceOrder) {
  const auto salted = [](std::string_view pw) { return sha256(pw, kSalt); };
  const struct {
    const char* what;
    std::string start;
    std::optional<std::string> preset;
    Bytes stored;  // the peer's saved digest
    std::string builtin;
    Bytes sent;
    PasswordSource source;
  } cases[] = {
      {"start password", "abc", std::nullopt, {}, "", expected_login("abc", kSalt, kChallenge), {}},
      {"preset wins over the start password", "abc", "preset", {}, "",
       expected_login("preset", kSalt, kChallenge), {PasswordSource::SharedAb{"preset"}}},
      {"an empty preset is dropped", "abc", "", {}, "", expected_login("abc", kSalt, kChallenge), {}},
      {"the saved digest", "", std::nullopt, salted("saved"), "", expected_login("saved", kSalt, kChallenge), {}},
      {"the built-in default", "", std::nullopt, {}, "dflt", expected_login("dflt", kSalt, kChallenge),
       {PasswordSource::SharedAb{"dflt"}}},
      {"nothing: empty field", "", std::nullopt, {}, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ui_->boxes.clear();
    put_peer_password("12345", c.stored);
    wyq_common::config::BUILTIN_SETTINGS().clear();
    if (!c.builtin.empty()) wyq_common::config::BUILTIN_SETTINGS().set("default-connect-password", c.builtin);
    auto s = make("12345", ConnType::DefaultConn, std::nullopt, c.preset, c.start);
    EXPECT_EQ(login_password_of(hash_exchange(s)), c.sent);
    const auto cfg = s.config()->read([](const client::SessionConfig& x) { return x; });
    EXPECT_EQ(cfg.password_source, c.source);
    EXPECT_EQ(cfg.hash.challenge, kChallenge);
    EXPECT_FALSE(cfg.preset_password);
    if (c.sent.empty()) {
      EXPECT_EQ(ui_->boxes, (std::vector<Box>{{"input-password", "Password Required", ""}}));
    } else {
      EXPECT_TRUE(ui_->boxes.empty());
    }
  }
}

TEST_F(LoginTest, SecondHashUsesThePresetDigestChosenBefore) {
  auto s = make("12345", ConnType::DefaultConn, std::nullopt, "preset");
  s.config()->write([](client::SessionConfig& c) {
    c.password = Bytes(32, 7);
    return 0;
  });
  const auto first = expected_login("preset", kSalt, kChallenge);
  EXPECT_EQ(login_password_of(hash_exchange(s)), first);
  EXPECT_EQ(login_password_of(hash_exchange(s)), first);
}

TEST_F(LoginTest, TypedPasswordLogin) {
  const struct {
    const char* what;
    std::string typed;
    Bytes session_digest;
    Bytes stored;
    Bytes sent;
  } cases[] = {
      {"typed", "abc", sha256("other", kSalt), {}, expected_login("abc", kSalt, kChallenge)},
      {"empty typed, session digest", "", sha256("kept", kSalt), {}, expected_login("kept", kSalt, kChallenge)},
      {"empty typed, saved digest", "", {}, sha256("saved", kSalt), expected_login("saved", kSalt, kChallenge)},
      // The peer then asks its own user; the digest of the bare challenge would be a wrong password.
      {"empty typed, nothing stored", "", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_peer_password("12345", c.stored);
    auto s = make("12345");
    s.config()->write([&](client::SessionConfig& x) {
      x.hash = make_hash();
      x.password = c.session_digest;
      x.password_source = PasswordSource{PasswordSource::SharedAb{"x"}};
      return 0;
    });
    auto sent = exchange([&](wyq_common::Stream& st) {
      return client::send_login(s.config(), "", "", c.typed, true, st);
    });
    EXPECT_EQ(login_password_of(sent), c.sent);
    const auto cfg = s.config()->read([](const client::SessionConfig& x) { return x; });
    // Only a typed password changes the choice to remember.
    EXPECT_EQ(cfg.remember, !c.typed.empty() || !c.stored.empty());
    if (!c.typed.empty()) {
      EXPECT_EQ(cfg.password, sha256(c.typed, kSalt));
      EXPECT_EQ(cfg.password_source, PasswordSource{});
    }
  }
}

TEST_F(LoginTest, TerminalAdministratorGetsABoxInsteadOfALogin) {
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known);
    ui_->boxes.clear();
    auto s = make("12345", ConnType::Terminal, std::nullopt, std::nullopt, known ? "abc" : "");
    s.config()->write([](client::SessionConfig& c) {
      c.terminal_admin = true;
      return 0;
    });
    EXPECT_TRUE(hash_exchange(s).empty());
    EXPECT_EQ(ui_->boxes,
              (std::vector<Box>{{known ? "terminal-admin-login" : "terminal-admin-login-password", "", ""}}));
  }
}

TEST_F(LoginTest, IncomingOnlyRefusesEvenWithAPassword) {
  wyq_common::config::FIXED_SETTINGS().set("conn-type", "incoming");
  auto s = make("12345", ConnType::DefaultConn, std::nullopt, std::nullopt, "abc");
  const auto sent = hash_exchange(s, false);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_misc());
  EXPECT_EQ(sent[0].misc().close_reason(), "Connection not allowed in incoming-only mode");
  EXPECT_EQ(ui_->boxes, (std::vector<Box>{{"error", "Connection Error", "Incoming only mode"}}));
}

// The main channel is the real one, served on a loop of its own.
void serve_main_channel(ipc_test::LoopThread& loop) {
  std::promise<std::string> bound;
  auto f = bound.get_future();
  asio::co_spawn(loop.io(), [&bound]() -> asio::awaitable<void> {
    auto l = co_await ipc::new_listener("");
    if (!l) {
      bound.set_value(l.error().message);
      co_return;
    }
    bound.set_value("");
    (void)co_await ipc::serve_listener(std::move(*l), "");
  }, asio::detached);
  ASSERT_EQ(f.get(), "");
}

TEST_F(LoginTest, SwitchSidesLoginIsAnsweredOnlyForACodeTheServiceConfirms) {
  ipc_test::LoopThread loop;
  serve_main_channel(loop);
  const auto code = ipc::new_uuid_v4();
  ASSERT_TRUE(ipc::accept_switch_sides_request("12345", code));
  const struct {
    const char* what;
    std::string uuid;
    bool confirmed;
  } cases[] = {
      {"accepted code", ipc::format_uuid(code), true},
      {"the same code again", ipc::format_uuid(code), false},
      {"never accepted", ipc::format_uuid(ipc::new_uuid_v4()), false},
      {"not a uuid", "not-a-uuid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wyq_common::log::Capture logs;
    auto s = make("12345", ConnType::DefaultConn, c.uuid, std::nullopt, "abc");
    const auto sent = hash_exchange(s);
    ASSERT_EQ(sent.size(), 1u);
    const auto cfg = s.config()->read([](const client::SessionConfig& x) { return x; });
    EXPECT_FALSE(cfg.switch_uuid);
    EXPECT_EQ(cfg.switch_confirmed, c.confirmed);
    EXPECT_EQ(sent[0].has_switch_sides_response(), c.confirmed);
    EXPECT_EQ(sent[0].has_login_request(), !c.confirmed);
    EXPECT_EQ(logs.count("Ignored untrusted switch_uuid"), c.uuid != "not-a-uuid" && !c.confirmed ? 1u : 0u);
    if (c.confirmed) {
      const auto& r = sent[0].switch_sides_response();
      EXPECT_EQ(r.uuid.span().size(), 16u);
      EXPECT_TRUE(std::equal(code.begin(), code.end(), r.uuid.span().begin()));
      EXPECT_TRUE(r.lr->password.empty());
      EXPECT_EQ(r.lr->username, "12345");
    } else {
      EXPECT_EQ(login_password_of(sent), expected_login("abc", kSalt, kChallenge));
    }
  }
}

TEST_F(LoginTest, SwitchSidesCheckWithoutAServiceIsFalse) {
  asio::io_context io;
  EXPECT_FALSE(test::run(io, ipc::confirm_switch_sides_uuid("12345", ipc::format_uuid(ipc::new_uuid_v4()),
                                                            ipc::SwitchSidesUuidMode::Check)));
}

class AddressBook : public LoginTest {
 protected:
  void put_cache(std::string_view json) const {
    const auto packed = wyq_common::compress::compress(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    auto sealed = wyq_common::config::symmetric_crypt(packed, true);
    ASSERT_TRUE(sealed);
    write(wyq_common::config::Ab::path(), std::string(sealed->begin(), sealed->end()));
  }
};

TEST_F(AddressBook, FirstMatchingPeerOfTheTwoOwnBooks) {
  const std::string good = wyq_common::base64_encode(std::string_view("digest-one"));
  const std::string other = wyq_common::base64_encode(std::string_view("digest-two"));
  const std::string cache = R"({"access_token":"tok","ab_entries":[
    {"name":"Shared book","peers":[{"id":"12345","hash":")" + other + R"("}]},
    {"name":"My address book","peers":[{"id":"123456","hash":")" + other + R"("},
                                       {"id":"12345","hash":"not base64!"},
                                       {"id":"12345","hash":")" + good + R"("}]},
    {"name":"Legacy address book","peers":[{"id":"12345","hash":")" + other + R"("}]}]})";
  put_cache(cache);
  const struct {
    const char* token;
    std::string found;
  } cases[] = {{"tok", "digest-one"}, {"", ""}, {"other", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    wyq_common::config::LocalConfig::set_option("access_token", c.token);
    auto s = make("12345");
    Bytes pw;
    client::get_address_book_password(s.config(), pw);
    EXPECT_EQ(text_of(pw), c.found);
    const auto source = s.config()->read([](const client::SessionConfig& x) { return x.password_source; });
    EXPECT_EQ(source, c.found.empty() ? PasswordSource{} : PasswordSource{PasswordSource::PersonalAb{c.found}});
  }
}

TEST_F(LoginTest, TwoFactorCodeCarriesTheDeviceIdOnlyWhenTrustIsAsked) {
  for (const bool trust : {false, true}) {
    SCOPED_TRACE(trust);
    auto s = make("12345");
    if (trust) {
      s.config()->write([](client::SessionConfig& c) {
        c.config.options["trust-this-device"] = "Y";
        return 0;
      });
    }
    const auto sent =
        exchange([&](wyq_common::Stream& st) { return client::send_2fa(s.config(), "123456", st); });
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].has_auth_2fa());
    EXPECT_EQ(sent[0].auth_2fa().code, "123456");
    EXPECT_EQ(sent[0].auth_2fa().hwid.size(), trust ? 32u : 0u);
  }
}

TEST_F(LoginTest, ConnectionErrorOrRestartNotice) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::now();
  const struct {
    bool requested;
    std::optional<std::chrono::seconds> since;
    std::string error;
    Box box;
    std::string log;
    wyq_common::log::Level level = wyq_common::log::Level::Error;
  } cases[] = {
      {true, 299s, "reset", {"restarting", "Restarting remote device", "Connection in progress. Please wait."},
       "Restart remote device, suppress connection error: reset", wyq_common::log::Level::Info},
      {true, 300s, "reset", {"error", "Connection Error", "reset"}, "Connection closed: reset(104)"},
      {true, std::nullopt, "reset", {"error", "Connection Error", "reset"}, "Connection closed: reset(104)"},
      {false, 1s, "reset", {"error", "Connection Error", "reset"}, "Connection closed: reset(104)"},
      {false, std::nullopt, "", {"error", "Connection Error", ""}, "Connection closed: (104)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    ui_->boxes.clear();
    auto s = make("12345");
    s.config()->write([&](client::SessionConfig& x) {
      x.restart_requested = c.requested;
      if (c.since) x.restart_time = t0;
      return 0;
    });
    wyq_common::log::Capture logs;
    errno = ECONNRESET;  // 104
    client::report_connection_error(s, c.error, t0 + c.since.value_or(0s));
    EXPECT_EQ(ui_->boxes, std::vector<Box>{c.box});
    const auto records = logs.records();
    const auto line = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.message == c.log; });
    ASSERT_NE(line, records.end());
    EXPECT_EQ(line->level, c.level);
    EXPECT_EQ(line->target, "libtarnovel::client");
  }
}

}  // namespace
