// What an authorised session gives back when it ends: its place in the codec
// negotiation and the frame-rate controller only for the kinds that get video,
// the relative-pointer entry and the authorised-list entry always.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <memory>
#include <optional>

#include "kestrel/codec/codec.h"
#include "server/connection/connection.h"
#include "server/connection/login/login_handler.h"
#include "server/core/registries.h"
#include "server/input/input_service.h"
#include "server/start/standard_services.h"
#include "server/video/video_loop.h"
#include "server/video/video_qos.h"
#include "temp_home.h"
#include "wyq_common/config/config.h"
#include "wyq_common/stream/stream.h"
#include "wyq_common/transport/transport.h"

namespace {

using asio::ip::tcp;
using server::AuthorizedConnType;
using server::Connection;
using server::SessionKind;
namespace codec = kestrel::common::codec;

class SessionRelease : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    wyq_common::config::Config::set_options({});
    srv_ = server::new_server(server::StandardServices{});
  }
  void TearDown() override {
    for (int32_t id : {70, 71}) {
      codec::Encoder::update(codec::EncodingUpdate::remove(id));
      for (const auto& conn : conns_) server::input_service::update_conn_id_set(*conn->input_record(), id, false);
    }
    { server::AUTHED_CONNS().set({}); }
    conns_.clear();
    srv_.reset();
    TempHome::TearDown();
  }

  // An authorised connection of `kind` with its registrations in place.
  std::shared_ptr<Connection> session(server::ConnId id, SessionKind kind, AuthorizedConnType authed_kind) {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();
    const auto local = served.local_endpoint();
    auto conn = std::make_shared<Connection>(
        id, wyq_common::Stream(wyq_common::FramedStream(std::make_unique<wyq_common::TcpTransport>(std::move(served)), local)),
        io_.get_executor(), srv_);
    conn->login().state().authorized = true;
    conn->login().state().login_kind = static_cast<uint8_t>(kind);
    codec::Encoder::update(codec::EncodingUpdate::new_only_vp9(id));
    server::input_service::update_conn_id_set(*conn->input_record(), id, true);
    {
      server::AUTHED_CONNS().with([&](std::vector<server::AuthedConn>& entries) {
        server::AuthedConn entry;
        entry.conn_id = id;
        entry.kind = authed_kind;
        entries.push_back(entry);
      });
    }
    conn->video()->qos.controller().with([&](server::VideoQoS& qos) { qos.add_user(id); });
    clients_.push_back(std::move(client));
    conns_.push_back(conn);
    return conn;
  }

  static bool authed(server::ConnId id) {
    return server::AUTHED_CONNS().with([&](std::vector<server::AuthedConn>& entries) {
      return std::any_of(entries.begin(), entries.end(), [id](const auto& e) { return e.conn_id == id; });
    });
  }
  // In the controller of the connection's server.
  static bool qos_user(const Connection& conn, server::ConnId id) {
    return conn.video()->qos.controller().with([&](server::VideoQoS& qos) { return qos.users.contains(id); });
  }

  asio::io_context io_;
  std::shared_ptr<server::Server> srv_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<tcp::socket> clients_;
};

TEST_F(SessionRelease, AFileTransferEndingLeavesTheVideoStateOfTheRemoteSession) {
  auto remote = session(71, SessionKind::Remote, AuthorizedConnType::Remote);
  auto files = session(70, SessionKind::FileTransfer, AuthorizedConnType::FileTransfer);
  files->release_session_resources();

  EXPECT_TRUE(codec::peer_decoding(70).has_value());  // the negotiation is not touched
  EXPECT_TRUE(qos_user(*files, 70));
  EXPECT_FALSE(server::input_service::conn_id_set_contains(*files->input_record(), 70));
  EXPECT_FALSE(authed(70));
  EXPECT_TRUE(authed(71));
  EXPECT_TRUE(codec::peer_decoding(71).has_value());
}

TEST_F(SessionRelease, TheLastRemoteSessionLeavesNegotiationControllerAndLists) {
  auto remote = session(71, SessionKind::Remote, AuthorizedConnType::Remote);
  remote->release_session_resources();
  EXPECT_FALSE(codec::peer_decoding(71).has_value());
  EXPECT_FALSE(qos_user(*remote, 71));
  EXPECT_FALSE(server::input_service::conn_id_set_contains(*remote->input_record(), 71));
  EXPECT_FALSE(authed(71));
  remote->video()->qos.controller().with([&](server::VideoQoS& qos) {
    EXPECT_EQ(qos.fps, server::kDefaultUserFps);  // back to the initial state
  });
}

}  // namespace
