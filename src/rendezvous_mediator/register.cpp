// Registration messages, the channel they travel on, the handling of the
// server's answers, and the plain UDP socket of the registration loop.

#include "common/identity/app.h"
#include "rendezvous_mediator/mediator.h"
#include "wyq_common/config/config.h"
#include "wyq_common/error.h"
#include "wyq_common/config/uuid.h"
#include "wyq_common/log.h"
#include "wyq_common/timeout.h"

namespace rendezvous_mediator {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::rendezvous_mediator";

using wyq_common::make_error;
using wyq_common::Result;
using wyq_common::config::Config;

constexpr std::string_view kSocketEnded = "socket ended";

class FramedRendezvousSocket final : public RendezvousSocket {
 public:
  explicit FramedRendezvousSocket(wyq_common::udp::FramedSocket socket) : socket_(std::move(socket)) {}

  asio::awaitable<Result<void>> send_to(std::vector<uint8_t> bytes, const UdpTarget& to) override {
    co_return co_await socket_.send_bytes(bytes, to);
  }

  asio::awaitable<UdpRecv> next_timeout(uint64_t ms) override {
    auto r = co_await wyq_common::timeout(ms, receive());
    if (r) co_return UdpRecv{UdpRecv::Kind::Datagram, std::move(*r), {}};
    if (r.error().message == wyq_common::kDeadlineElapsed) co_return UdpRecv{};
    if (r.error().message == kSocketEnded) co_return UdpRecv{UdpRecv::Kind::Ended, {}, {}};
    co_return UdpRecv{UdpRecv::Kind::Failed, {}, r.error().message};
  }

 private:
  // Every outcome but a datagram is an error, so that the deadline can tell itself apart.
  asio::awaitable<Result<Datagram>> receive() {
    auto next = co_await socket_.next();
    if (!next) co_return make_error(std::string(kSocketEnded));
    if (!*next) co_return make_error(next->error().message);
    co_return Datagram{std::move((*next)->payload), std::move((*next)->source)};
  }

  wyq_common::udp::FramedSocket socket_;
};

}  // namespace

std::unique_ptr<RendezvousSocket> rendezvous_socket(wyq_common::udp::FramedSocket socket) {
  return std::make_unique<FramedRendezvousSocket>(std::move(socket));
}

asio::awaitable<Result<void>> ServerChannel::send(const rendezvous::RendezvousMessage& msg) {
  if (auto* d = std::get_if<Datagram>(&via)) co_return co_await d->socket->send_to(msg.write_to_bytes(), d->to);
  co_return co_await std::get<Stream>(via).stream->send(msg);
}

asio::awaitable<Result<void>> register_pk(const RendezvousMediator& record, ServerChannel& channel,
                                          int64_t deployment_pause_ms, Clock::time_point now) {
  (void)record;
  const bool paused = LAST_PK_REGISTRATION().with([&](std::optional<Clock::time_point>& last) {
    if (DEPLOYMENT_REQUIRED().load()) {
      if (last && (now < *last || now - *last < std::chrono::milliseconds(deployment_pause_ms))) return true;
      last = now;
    } else {
      last.reset();
    }
    return false;
  });
  if (paused) co_return Result<void>{};
  const auto pair = Config::get_key_pair();
  const auto uuid = wyq_common::get_uuid();
  const auto id = Config::get_id();
  rendezvous::RendezvousMessage msg;
  auto& pk = msg.mut_register_pk();
  pk.id = id;
  pk.uuid = base::wire::Bytes(std::span<const uint8_t>(uuid));
  pk.pk = base::wire::Bytes(std::span<const uint8_t>(pair.public_key));
  pk.old_id.clear();
  pk.no_register_device = common::get_builtin_option("register-device") == "N";
  co_return co_await channel.send(msg);
}

asio::awaitable<Result<void>> send_register_peer(const RendezvousMediator& record, ServerChannel& channel,
                                                 int64_t deployment_pause_ms) {
  const bool other_host = UUID_MISMATCH_HOST().with(
      [&](const std::string& mismatch) { return !mismatch.empty() && mismatch != record.host; });
  if (other_host) co_return Result<void>{};
  if (!Config::get_key_confirmed() || !Config::get_host_key_confirmed(record.host_label)) {
    WLOG_INFO("register_pk of {} due to key not confirmed", record.host_label);
    co_return co_await register_pk(record, channel, deployment_pause_ms);
  }
  rendezvous::RendezvousMessage msg;
  auto& peer = msg.mut_register_peer();
  peer.id = Config::get_id();
  peer.serial = Config::get_serial();
  WLOG_TRACE("Register my id \"{}\" to rendezvous server \"{}\"", peer.id, to_string(record.server_addr));
  co_return co_await channel.send(msg);
}

asio::awaitable<Result<void>> handle_server_answer(RendezvousMediator& record, const rendezvous::RendezvousMessage& msg,
                                                   ServerChannel& channel, const incoming::ConnectionHostPtr& conn_host,
                                                   const LatencyStep& latency_step, int64_t deployment_pause_ms) {
  using Case = rendezvous::RendezvousMessage::UnionCase;
  switch (msg.union_case()) {
    case Case::kRegisterPeerResponse: {
      latency_step();
      if (msg.register_peer_response().request_pk) {
        WLOG_INFO("request_pk received from {}", record.host);
        co_return co_await register_pk(record, channel, deployment_pause_ms);
      }
      co_return Result<void>{};
    }
    case Case::kRegisterPkResponse: {
      latency_step();
      const auto& answer = msg.register_pk_response();
      using R = rendezvous::RegisterPkResponse_Result;
      switch (answer.result) {
        case R::OK: {
          Config::set_key_confirmed(true);
          Config::set_host_key_confirmed(record.host_label, true);
          UUID_MISMATCH_HOST().set({});
          DEPLOYMENT_REQUIRED().exchange(false);
          break;
        }
        case R::UUID_MISMATCH: {
          if (auto refused = request_handlers().register_refused) {
            if (auto r = co_await refused(record, channel); !r) co_return r;
          }
          break;
        }
        case R::NOT_DEPLOYED: {
          if (!DEPLOYMENT_REQUIRED().exchange(true)) {
            WLOG_WARN("Server requires deployment. Run `tarnovel --deploy --token <api_token>` on this device.");
          }
          Config::set_key_confirmed(false);
          Config::set_host_key_confirmed(record.host_label, false);
          break;
        }
        default:
          WLOG_ERROR("unknown RegisterPkResponse");
          break;
      }
      if (answer.keep_alive > 0) {
        record.keep_alive_ms = keep_alive_ms_from_seconds(answer.keep_alive);
        WLOG_INFO("keep_alive: {}ms", record.keep_alive_ms);
      }
      co_return Result<void>{};
    }
    case Case::kPunchHole:
    case Case::kRequestRelay:
    case Case::kFetchLocalAddr:
    case Case::kIceCandidate: co_await hand_off_server_request(record, msg, conn_host); co_return Result<void>{};
    default:
      co_return Result<void>{};
  }
}

}  // namespace rendezvous_mediator
