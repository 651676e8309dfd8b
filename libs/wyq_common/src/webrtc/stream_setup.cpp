// Making one side of a WebRTC negotiation, the handlers that keep its state, and
// the process's cache of the streams made.

#include <asio/ip/address.hpp>

#include "channel/slot.h"
#include "stream_parts.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"
#include "wyq_common/webrtc/signalling.h"

namespace wyq_common::webrtc {

std::optional<std::string> endpoint_size_warning(size_t endpoint_bytes) {
  if (endpoint_bytes <= kEndpointUdpBudget) return std::nullopt;
  return fmt::format(
      "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never "
      "receive it",
      endpoint_bytes, kEndpointUdpBudget);
}

namespace {

constexpr std::string_view kLogTarget = "wyq_common::webrtc";

// What the answering side holds until the peer opens a channel.
class PlaceholderChannel final : public stack::DataChannel {
 public:
  std::string label() const override { return {}; }
  stack::ChannelOptions options() const override { return {}; }
  bool is_open() const override { return false; }
  void on_open(std::function<void()>) override {}
  void on_close(std::function<void()>) override {}
  void read(ReadDone done) override { done(std::unexpected(stack::ChannelError{{}, "data channel is not open"})); }
  void write(stack::Message, WriteDone done) override {
    done(std::unexpected(stack::ChannelError{{}, "data channel is not open"}));
  }
  void close() override {}
};

struct Hooks {
  channel::Slot<PeerFactory> factory;
  channel::Slot<stack::Configuration> last;
};

Hooks& hooks() {
  // Never destroyed, like the cache: reached from the loop threads during exit.
  static Hooks& h = *new Hooks;
  return h;
}

Result<std::shared_ptr<stack::PeerConnection>> create_peer(const stack::Configuration& configuration) {
  hooks().last.set(configuration);
  const PeerFactory factory = hooks().factory.get();
  if (factory) return factory(configuration);
  return stack::create_peer_connection(configuration);
}

// IPv6 link-local addresses are never offered.
bool offered_address(std::string_view text) {
  asio::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  return ec || !address.is_v6() || !address.to_v6().is_link_local();
}

const char* flag_text(bool b) { return b ? "true" : "false"; }

void on_local_ice_candidate(const std::shared_ptr<std::mutex>& mutex,
                            const std::shared_ptr<std::shared_ptr<CandidateReceiver::Queue>>& tx,
                            std::optional<stack::IceCandidate> candidate) {
  std::shared_ptr<CandidateReceiver::Queue> queue;
  {
    std::lock_guard lock(*mutex);
    if (!*tx) return;
    if (!candidate) {
      // The end of gathering: later candidates find no queue.
      std::exchange(*tx, nullptr)->end();
      return;
    }
    queue = *tx;
  }
  auto json = write_candidate_json(local_candidate_init(candidate->candidate));
  if (!json) {
    WLOG_WARN("failed to serialize local ICE candidate: {}", json.error().what());
    return;
  }
  queue->push(std::move(*json));
}

void on_peer_connection_state(const std::shared_ptr<ChannelSlot>& channel, StateSender& state,
                              const std::weak_ptr<stack::PeerConnection>& weak_peer, std::atomic<bool>& disconnected,
                              stack::PeerState s) {
  const std::string name(stack::state_name(s));
  WLOG_DEBUG("WebRTC session peer connection state: {}", name);
  if (s == stack::PeerState::Connected) disconnected = false;
  if (s == stack::PeerState::Disconnected) disconnected = true;
  if (s != stack::PeerState::Failed && s != stack::PeerState::Closed) return;
  state.publish({StreamState::Kind::Closed, name});
  WLOG_DEBUG("WebRTC session closing due to {}", name);
  if (auto ch = channel->get()) ch->close();
  WLOG_DEBUG("WebRTC session stream closed");
  auto peer = weak_peer.lock();
  if (!peer) return;
  peer->on_local_candidate([](std::optional<stack::IceCandidate>) {});
  std::vector<std::string> removed;
  std::vector<WebRtcStream> released;
  {
    auto& cache = peer_cache();
    std::lock_guard lock(cache.mutex);
    for (auto& [key, stream] : cache.streams) {
      if (stream.shared().peer_connection.get() == peer.get()) released.push_back(stream.clone());
    }
    removed = remove_cached_streams_of(cache.streams, peer.get());
  }
  for (const auto& key : removed) WLOG_DEBUG("WebRTC session removed key: {}", key);
}

void on_data_channel(const std::shared_ptr<ChannelSlot>& slot, const std::shared_ptr<StateSender>& state,
                     stack::ChannelGate& gate, const std::shared_ptr<stack::DataChannel>& channel) {
  // The gate logs and closes on open every channel it refuses.
  if (!gate.admit(channel)) return;
  WLOG_DEBUG("Remote data channel {} ready", channel->label());
  slot->set(channel);
  channel->on_open([state] { state->publish({StreamState::Kind::Open, {}}); });
}

// Closes a peer connection that failed during set-up and passes the error on.
template <typename T>
Result<T> fail_after_close(const std::shared_ptr<stack::PeerConnection>& peer, Error error) {
  peer->close();
  return std::unexpected(std::move(error));
}

}  // namespace

PeerCache& peer_cache() {
  // Never destroyed: the loop threads, which outlive the static destructors,
  // still reach its streams from peer-connection callbacks during exit.
  static PeerCache& cache = *new PeerCache;
  return cache;
}

std::vector<std::string> remove_cached_streams_of(std::map<std::string, WebRtcStream>& streams,
                                                  const stack::PeerConnection* peer) {
  std::vector<std::string> removed;
  for (auto it = streams.begin(); it != streams.end();) {
    if (it->second.shared().peer_connection.get() == peer) {
      removed.push_back(it->first);
      it = streams.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void set_peer_factory_for_tests(PeerFactory factory) { hooks().factory.set(std::move(factory)); }

stack::Configuration last_configuration_for_tests() { return hooks().last.get(); }

std::vector<stack::IceServerAddress> stack_ice_servers(const std::vector<IceServer>& servers) {
  std::vector<stack::IceServerAddress> out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      // "scheme:host:port", the host bracketed when it is IPv6.
      const size_t scheme_end = url.find(':');
      const size_t port_at = url.rfind(':');
      if (scheme_end == std::string::npos || port_at <= scheme_end) continue;
      const std::string scheme = url.substr(0, scheme_end);
      std::string host = url.substr(scheme_end + 1, port_at - scheme_end - 1);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      stack::IceServerAddress a;
      a.turn = scheme == "turn" || scheme == "turns";
      a.host = std::move(host);
      a.port = static_cast<uint16_t>(std::strtoul(url.c_str() + port_at + 1, nullptr, 10));
      a.transport = scheme == "turns" || scheme == "stuns" ? stack::IceTransport::Tls : stack::IceTransport::Udp;
      if (a.turn) {
        a.username = server.username;
        a.credential = server.credential;
      }
      out.push_back(std::move(a));
    }
  }
  return out;
}

namespace {

// The peer's offer: its description and the key its fingerprint gives.
struct RemoteOffer {
  SessionDescription description;
  std::string key;
};

Result<RemoteOffer> read_remote_offer(const std::string& remote_endpoint) {
  auto json = decode_endpoint(remote_endpoint);
  if (!json) return std::unexpected(json.error());
  auto description = read_session_description(*json);
  if (!description) return std::unexpected(description.error());
  auto fingerprint = sdp_fingerprint_of(description->sdp);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return RemoteOffer{std::move(*description), std::move(*fingerprint)};
}

// An answer made before for the same offer, while it still works and has the relay rule asked for.
std::optional<HandoffGuard> cached_answer(const std::string& key, bool relay_only) {
  auto& cache = peer_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.streams.find("answer:" + key);
  if (it == cache.streams.end()) return std::nullopt;
  const WebRtcStream& cached = it->second;
  const auto& shared = cached.shared();
  if (cached.relay_only() == relay_only && !shared.handoff.abandoned && !*shared.disconnected &&
      cached.state().kind != StreamState::Kind::Closed) {
    WLOG_DEBUG("Start webrtc with cached peer");
    return HandoffGuard(cached.clone());
  }
  WLOG_DEBUG("Ignoring cached webrtc peer (relay_only {}, wanted {})", flag_text(cached.relay_only()),
             flag_text(relay_only));
  return std::nullopt;
}

stack::Configuration peer_configuration(bool answering, bool relay_only) {
  stack::Configuration configuration;
  configuration.local_address_filter = offered_address;
  if (answering) configuration.max_binding_requests = kAnswerBindingRequests;
  stack::set_congestion_control_off(config::Config::get_option("allow-webrtc-congestion-control") != "Y");
  configuration.ice_servers = stack_ice_servers(parse_ice_servers(config::Config::get_option("ice-servers")));
  configuration.relay_only = relay_only;
  return configuration;
}

// Local candidates go to the queue until the end of gathering.
void send_local_candidates(stack::PeerConnection& peer, const std::shared_ptr<CandidateReceiver::Queue>& queue) {
  auto tx_mutex = std::make_shared<std::mutex>();
  auto tx = std::make_shared<std::shared_ptr<CandidateReceiver::Queue>>(queue);
  peer.on_local_candidate(
      [tx_mutex, tx](std::optional<stack::IceCandidate> c) { on_local_ice_candidate(tx_mutex, tx, std::move(c)); });
}

// The offering side opens the channel; the answering side waits for the peer's.
Result<void> set_up_channel(stack::PeerConnection& peer, WebRtcStream::Shared& shared, bool answering) {
  auto slot = shared.data_channel;
  if (answering) {
    slot->set(std::make_shared<PlaceholderChannel>());
    auto sender = std::make_shared<StateSender>(shared.state);
    auto gate = std::make_shared<stack::ChannelGate>();
    peer.on_data_channel(
        [slot, sender, gate](std::shared_ptr<stack::DataChannel> ch) { on_data_channel(slot, sender, *gate, ch); });
    return {};
  }
  auto channel = peer.create_data_channel(std::string(kChannelLabel), {});
  if (!channel) return std::unexpected(channel.error());
  auto sender = std::make_shared<StateSender>(shared.state);
  (*channel)->on_open([sender] {
    WLOG_DEBUG("Local data channel bootstrap open.");
    sender->publish({StreamState::Kind::Open, {}});
  });
  slot->set(*channel);
  return {};
}

void watch_peer_state(const std::shared_ptr<stack::PeerConnection>& peer, const WebRtcStream::Shared& shared) {
  auto state_sender = std::make_shared<StateSender>(shared.state);
  peer->on_state_change([slot = shared.data_channel, state_sender, weak = std::weak_ptr<stack::PeerConnection>(peer),
                         disconnected = shared.disconnected](stack::PeerState s) {
    on_peer_connection_state(slot, *state_sender, weak, *disconnected, s);
  });
}

// The local endpoint of the answer to `remote`.
Result<std::string> answer_offer(stack::PeerConnection& peer, const RemoteOffer& remote, bool relay_only) {
  const SessionDescription& offer = remote.description;
  if (auto r = peer.set_remote_description({std::string(sdp_type_name(offer.type)), offer.sdp}); !r) {
    return std::unexpected(r.error());
  }
  auto answer = peer.create_answer();
  if (!answer) return std::unexpected(answer.error());
  auto text = encode_endpoint({SdpType::Answer, answer->sdp}, relay_only);
  if (!text) return std::unexpected(text.error());
  if (auto r = peer.set_local_description(*answer); !r) return std::unexpected(r.error());
  WLOG_DEBUG("remote offer SDP received ({} bytes), local answer endpoint {} bytes", offer.sdp.size(), text->size());
  WLOG_DEBUG("Start webrtc with remote key: {}", remote.key);
  return std::move(*text);
}

// The local endpoint of a new offer, and the key its fingerprint gives.
struct LocalOffer {
  std::string endpoint;
  std::string key;
};

Result<LocalOffer> make_offer(stack::PeerConnection& peer, bool relay_only) {
  auto offer = peer.create_offer();
  if (!offer) return std::unexpected(offer.error());
  auto text = encode_endpoint({SdpType::Offer, offer->sdp}, relay_only);
  if (!text) return std::unexpected(text.error());
  if (auto r = peer.set_local_description(*offer); !r) return std::unexpected(r.error());
  WLOG_DEBUG("local offer SDP built ({} bytes, endpoint {} bytes)", offer->sdp.size(), text->size());
  auto fingerprint = sdp_fingerprint_of(offer->sdp);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  WLOG_DEBUG("Start webrtc with local key: {}", *fingerprint);
  return LocalOffer{std::move(*text), std::move(*fingerprint)};
}

// The stream goes into the cache under its side and key; one it replaces is closed.
HandoffGuard cache_stream(WebRtcStream stream, const std::string& key, bool answering) {
  std::optional<WebRtcStream> replaced;
  HandoffGuard guard;
  {
    auto& cache = peer_cache();
    std::lock_guard lock(cache.mutex);
    const std::string cache_key = (answering ? "answer:" : "offer:") + key;
    auto it = cache.streams.find(cache_key);
    if (it != cache.streams.end()) {
      replaced = std::move(it->second);
      it->second = stream.clone();
    } else {
      cache.streams.emplace(cache_key, stream.clone());
    }
    guard = HandoffGuard(std::move(stream));
  }
  if (replaced) close_peer_in_background(replaced->peer_connection());
  return guard;
}

}  // namespace

Result<HandoffGuard> make_stream(const std::string& remote_endpoint, uint64_t connect_timeout_ms, bool relay_only) {
  WLOG_DEBUG("New webrtc stream (remote endpoint: {} bytes)", remote_endpoint.size());
  const bool answering = !remote_endpoint.empty();
  std::optional<RemoteOffer> remote;
  if (answering) {
    auto offer = read_remote_offer(remote_endpoint);
    if (!offer) return std::unexpected(offer.error());
    if (auto cached = cached_answer(offer->key, relay_only)) return std::move(*cached);
    remote = std::move(*offer);
  }

  const stack::Configuration configuration = peer_configuration(answering, relay_only);
  auto shared = std::make_shared<WebRtcStream::Shared>();
  auto queue = std::make_shared<CandidateReceiver::Queue>();
  shared->candidate_rx.emplace(queue);
  auto created = create_peer(configuration);
  if (!created) return std::unexpected(created.error());
  auto peer = *created;
  shared->peer_connection = peer;
  send_local_candidates(*peer, queue);
  if (auto r = set_up_channel(*peer, *shared, answering); !r) return fail_after_close<HandoffGuard>(peer, r.error());
  watch_peer_state(peer, *shared);

  std::string endpoint;
  std::string key;
  if (answering) {
    auto answer = answer_offer(*peer, *remote, relay_only);
    if (!answer) return fail_after_close<HandoffGuard>(peer, answer.error());
    endpoint = std::move(*answer);
    key = remote->key;
  } else {
    auto offer = make_offer(*peer, relay_only);
    if (!offer) return fail_after_close<HandoffGuard>(peer, offer.error());
    endpoint = std::move(offer->endpoint);
    key = std::move(offer->key);
  }
  if (auto warning = endpoint_size_warning(endpoint.size())) WLOG_WARN("{}", *warning);
  shared->local_endpoint = std::move(endpoint);
  return cache_stream(WebRtcStream(shared, key, connect_timeout_ms, relay_only), key, answering);
}

}  // namespace wyq_common::webrtc
