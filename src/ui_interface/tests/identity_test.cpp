// The identity and permanent password through the session server, and the identity
// change against rendezvous test servers and a main channel in the test process.

#include <gtest/gtest.h>
#include <sodium.h>

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <vector>

#include "asio_test_support.h"
#include "fake_main.h"
#include "platform/machine_id.h"
#include "rendezvous_test_server.h"
#include "ui_interface/identity.h"
#include "wyq_common/base64.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace {

using namespace ui_test;
using test::RendezvousTestServer;
using wyq_common::config::Config;

// One signing key for several test servers, as one operator's servers share theirs.
std::string shared_seed() {
  std::vector<uint8_t> seed(32);
  randombytes_buf(seed.data(), seed.size());
  return wyq_common::base64_encode(std::span<const uint8_t>(seed));
}

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

class Identity : public ipc_test::ChannelTest {
 protected:
  void SetUp() override {
    ipc_test::ChannelTest::SetUp();
    saved_paths_ = platform::machine_id_paths();
    // Blanks around it, as the files hold it: the trimmed text is what is sent.
    std::ofstream(home() / "machine-id") << "  0123456789abcdef\n";
    platform::machine_id_paths() = {(home() / "machine-id").string()};
    // The store outlives a test's HOME within one process: no key or server from another test.
    (void)Config::set_option("key", "");
    (void)Config::set_option("custom-rendezvous-server", "");
  }
  void TearDown() override {
    platform::machine_id_paths() = saved_paths_;
    wyq_common::config::BUILTIN_SETTINGS().clear();
    ipc_test::ChannelTest::TearDown();
  }
  // A main channel that lists `servers` as the session server's rendezvous servers.
  static FakeMain::Answer listing(std::string servers) {
    return [servers](const Data& d) {
      if (d == config("rendezvous_servers", std::nullopt)) return std::vector<Data>{config("rendezvous_servers", servers)};
      return std::vector<Data>{};
    };
  }
  static std::vector<Received> adoptions(FakeMain& main) {
    std::vector<Received> out;
    for (const auto& r : main.received()) {
      if (auto* c = std::get_if<Data::Config>(&r.data.value); c && std::get<0>(c->value) == "id" && std::get<1>(c->value)) {
        out.push_back(r);
      }
    }
    return out;
  }

  std::vector<std::string> saved_paths_;
};

TEST_F(Identity, GetIdTakesTheServersIdentity) {
  struct Case {
    const char* what;
    std::string local;
    bool server;
    std::string want;
    bool confirmed_after;
  };
  const Case cases[] = {
      {"same as the local one", "server_id_1", true, "server_id_1", true},
      {"another one", "local_id_1", true, "server_id_1", false},
      {"no server", "local_id_1", false, "local_id_1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config::set_id(c.local);
    Config::set_key_confirmed(true);
    std::optional<FakeMain> main;
    if (c.server) {
      main.emplace([](const Data& d) {
        if (d == config("id", std::nullopt)) return std::vector<Data>{config("id", "server_id_1")};
        if (d == config("salt", std::nullopt)) return std::vector<Data>{config("salt", "salt-1")};
        return std::vector<Data>{};
      });
    }
    EXPECT_EQ(ui_interface::get_id(), c.want);
    EXPECT_EQ(Config::get_id(), c.want);
    EXPECT_EQ(Config::get_key_confirmed(), c.confirmed_after);
    if (c.server) {
      EXPECT_EQ(Config::get_salt(), "salt-1");
    }
    main.reset();
    std::error_code ec;
    std::filesystem::remove_all(ipc::socket_dir(::geteuid(), ""), ec);
  }
}

TEST_F(Identity, PermanentPasswordGoesThroughTheServerUnlessDisabled) {
  FakeMain main([](const Data& d) {
    if (auto* c = std::get_if<Data::Config>(&d.value); c && std::get<0>(c->value) == "permanent-password") {
      return std::vector<Data>{config("permanent-password", "Y")};
    }
    return std::vector<Data>{};
  });
  wyq_common::config::BUILTIN_SETTINGS().set("disable-change-permanent-password", "Y");
  EXPECT_FALSE(ui_interface::set_permanent_password("Secret-1"));
  EXPECT_TRUE(main.received().empty());
  wyq_common::config::BUILTIN_SETTINGS().clear();
  EXPECT_TRUE(ui_interface::set_permanent_password("Secret-1"));
  EXPECT_EQ(main.wait_for(FakeMain::is_config("permanent-password", "Secret-1"), 1).size(), 1u);
}

// The server's word only: without an answer the local file does not count.
TEST_F(Identity, PermanentPasswordSetIsTheServersAnswer) {
  ASSERT_TRUE(Config::set_permanent_password("Local-secret-1"));
  ASSERT_TRUE(Config::has_permanent_password());
  for (const auto& [answer, want] : {std::pair{" Y ", true}, {"Y", true}, {"N", false}, {"", false}}) {
    SCOPED_TRACE(answer);
    FakeMain main([answer = std::string(answer)](const Data& d) {
      if (d == config("permanent-password-set", std::nullopt))
        return std::vector<Data>{config("permanent-password-set", answer)};
      return std::vector<Data>{};
    });
    EXPECT_EQ(ui_interface::is_permanent_password_set(), want);
  }
  std::error_code ec;
  std::filesystem::remove_all(ipc::socket_dir(::geteuid(), ""), ec);
  wyq_common::log::Capture logs;
  EXPECT_FALSE(ui_interface::is_permanent_password_set());
  EXPECT_EQ(logs.count("Failed to query permanent password state from daemon"), 1u);
}

TEST_F(Identity, RefusedBeforeAnyTraffic) {
  FakeMain main(listing("127.0.0.1:1"));
  for (const std::string id : {"abcde", "1abcdef", "abcdefghijklmnopq", "bad id!"}) {
    EXPECT_EQ(ui_interface::change_id(id, "old_id_1"), "Invalid format") << id;
  }
  platform::machine_id_paths() = {(home() / "no-such-file").string()};
  EXPECT_EQ(ui_interface::change_id("new_id_1", "old_id_1"), "Unknown error");
  EXPECT_TRUE(main.received().empty());
}

TEST_F(Identity, EveryServerMustAgreeBeforeTheSessionServerAdopts) {
  const std::string seed = shared_seed();
  RendezvousTestServer agrees({"--seed", seed});
  RendezvousTestServer busy({"--seed", seed, "--id-change-result", "too_frequent"});
  RendezvousTestServer also_agrees({"--seed", seed});
  ASSERT_EQ(agrees.key(), busy.key());
  (void)Config::set_option("key", agrees.key());

  {
    FakeMain main(listing(agrees.host() + "," + busy.host()));
    EXPECT_EQ(ui_interface::change_id("new_id_1", "old_id_1"), "Too frequent");
    EXPECT_TRUE(main.wait_for(FakeMain::is_config("id", "new_id_1"), 1, 300ms).empty());
  }
  std::error_code ec;
  std::filesystem::remove_all(ipc::socket_dir(::geteuid(), ""), ec);
  {
    FakeMain main(listing(agrees.host() + "," + also_agrees.host()));
    EXPECT_EQ(ui_interface::change_id("new_id_1", "old_id_1"), "");
    EXPECT_EQ(main.wait_for(FakeMain::is_config("id", "new_id_1"), 1).size(), 1u);
    EXPECT_EQ(adoptions(main).size(), 1u);
  }
  // Each server had the request over its secured connection, after the key exchange.
  for (auto* rv : {&agrees, &busy, &also_agrees}) {
    const auto kx = rv->wait_for(RendezvousTestServer::is("kx"), 1);
    const auto asked = rv->wait_for(RendezvousTestServer::is("tcp", "register_pk"), 1);
    ASSERT_FALSE(kx.empty());
    ASSERT_FALSE(asked.empty());
    EXPECT_LT(kx[0]["t"].get<double>(), asked[0]["t"].get<double>());
    EXPECT_TRUE(asked[0]["encrypted"].get<bool>());
    EXPECT_EQ(asked[0]["id"], "new_id_1");
    EXPECT_EQ(asked[0]["old_id"], "old_id_1");
    EXPECT_EQ(asked[0]["uuid"], hex("0123456789abcdef"));
    EXPECT_EQ(asked[0]["pk"], "");
    EXPECT_FALSE(asked[0]["no_register_device"].get<bool>());
  }
  // The identity change itself writes nothing here.
  EXPECT_NE(Config::get_id(), "new_id_1");
}

TEST_F(Identity, NoServerToAskIsNoSuccess) {
  struct Case {
    const char* what;
    std::string listed;
  };
  const Case cases[] = {{"empty list", ""}, {"blank pieces", " , "}, {"nothing listening", "127.0.0.1:1"}};
  for (const auto& c : cases) {
    FakeMain main(listing(c.listed));
    EXPECT_EQ(ui_interface::change_id("new_id_1", "old_id_1"), "Failed to connect to rendezvous server") << c.what;
    EXPECT_TRUE(main.wait_for(FakeMain::is_config("id", "new_id_1"), 1, 300ms).empty()) << c.what;
    std::error_code ec;
    std::filesystem::remove_all(ipc::socket_dir(::geteuid(), ""), ec);
  }
}

TEST_F(Identity, AgreementWithoutASessionServerIsNotDone) {
  RendezvousTestServer agrees({"--kx", "none"});
  (void)Config::set_option("custom-rendezvous-server", agrees.host());
  const std::string before = Config::get_id();
  const std::string answer = ui_interface::change_id("new_id_1", before);
  EXPECT_TRUE(answer.starts_with("Failed to persist id: ")) << answer;
  EXPECT_EQ(Config::get_id(), before);
  // Without a server key the request went in the clear, and was answered.
  const auto asked = agrees.wait_for(RendezvousTestServer::is("tcp", "register_pk"), 1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0]["encrypted"].get<bool>());
}

TEST_F(Identity, EachAnswerOfAServerHasItsText) {
  RendezvousTestServer rv({"--commands", "--kx", "none"});
  struct Case {
    const char* answer;
    const char* text;
  };
  const Case cases[] = {
      {"ok", ""},
      {"id_exists", "Not available"},
      {"too_frequent", "Too frequent"},
      {"invalid_id_format", "Invalid format"},
      {"not_support", "server_not_support"},
      {"server_error", "Server error"},
      {"uuid_mismatch", "Unknown error"},
      {"not_deployed", "Unknown error"},
      {"other", "Unknown error"},
      {"silent", "Unknown error"},
  };
  size_t sets = 0;
  for (const auto& c : cases) {
    rv.command({{"cmd", "set"}, {"id_change_result", c.answer}});
    ASSERT_EQ(rv.wait_for(RendezvousTestServer::is("set"), ++sets).size(), sets);
    auto slot = std::make_shared<ui_interface::ErrorSlot>();
    slot->set("earlier");
    asio::io_context io;
    test::run(io, ui_interface::register_id_with_server(rv.host(), "old_id_1", "new_id_1", {'u'}, slot, 1500));
    // Agreement leaves another task's failure in place.
    EXPECT_EQ(slot->get(), *c.text ? c.text : "earlier") << c.answer;
  }
  auto slot = std::make_shared<ui_interface::ErrorSlot>();
  asio::io_context io;
  test::run(io, ui_interface::register_id_with_server("127.0.0.1:1", "old_id_1", "new_id_1", {'u'}, slot, 1500));
  EXPECT_EQ(slot->get(), "Failed to connect to rendezvous server");
}

}  // namespace
