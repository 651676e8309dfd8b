// A peer connection over libnice, OpenSSL DTLS and usrsctp.
//
// Everything below runs on the stack's GLib thread (loop.h); public calls are
// carried there by `call`. Handlers of the user are always posted, never called
// from inside libnice, OpenSSL or usrsctp, and usrsctp is never fed from inside
// one of its own callbacks: what it hands us is queued and handled afterwards.

#include "wyq_common/webrtc/stack/peer_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "checksum.h"
#include "datagram_batch.h"
#include "dtls_identity.h"
#include "loop.h"
#include "nice_library.h"
#include "wyq_common/log.h"
#include "wyq_common/webrtc/stack/dcep.h"
#include "wyq_common/webrtc/stack/sdp.h"

namespace wyq_common::webrtc::stack {

namespace {

constexpr std::string_view kLogTarget = "wyq_common::webrtc::stack";
constexpr int kDtlsMtu = 1200;
constexpr unsigned kPacingMs = 50;  // RFC 8445 Ta floor for an unauthenticated peer
constexpr uint16_t kSctpStreams = 1024;
constexpr int kSctpBuffer = 1024 * 1024;
// Asked of the kernel for the selected pair's socket (it caps it at the system's
// limit): the default (208 KiB) holds fewer datagrams than a window in flight, and
// every one it drops halves the window.
constexpr int kUdpBuffer = 4 * 1024 * 1024;
// A DTLS record carries at most 2^14 bytes of plaintext.
constexpr size_t kDtlsPlaintext = 16384;
// With congestion control off: wide, yet short of what a default UDP receive
// buffer (208 KiB) holds, which a larger burst overflows.
constexpr uint32_t kWideWindowMtus = 128;

// Written from whichever thread calls the setter and read on the loop thread in start_sctp, hence
// atomic. A change reaches the connections whose SCTP socket is set up after it.
std::atomic<bool> g_congestion_off{false};

// The peer connections usrsctp may still name in its output callback. Never
// destroyed: the loop thread's SCTP timers still run while static objects go.
std::mutex& g_live_mutex = *new std::mutex;
std::set<void*>& g_live = *new std::set<void*>;

class Pc;

// One data channel. Its mutable state belongs to the loop thread: the public methods hop there
// through `call` or `post`. It holds the connection weakly because the connection holds its
// channels strongly, so a channel kept by the user after the connection is gone still answers, and
// its writes fail as closed.
class Channel final : public DataChannel, public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::weak_ptr<Pc> pc, std::string label, ChannelOptions options)
      : pc_(std::move(pc)), label_(std::move(label)), options_(std::move(options)) {}

  std::string label() const override { return label_; }
  ChannelOptions options() const override { return options_; }
  bool is_open() const override {
    return call([&] { return open_ && !closed_; });
  }
  void on_open(std::function<void()> handler) override;
  void on_close(std::function<void()> handler) override;
  void read(ReadDone done) override;
  void write(Message message, WriteDone done) override;
  void close() override;

  // Loop thread only.
  void opened();
  void closed();
  void deliver(Message m);
  void fail(ChannelError e);
  void write_now(Message message, WriteDone done);

  std::weak_ptr<Pc> pc_;
  std::string label_;
  ChannelOptions options_;
  // Empty until open_pending_channels assigns a stream, or set at once for a channel the peer
  // opened. write_now refuses messages while it is empty.
  std::optional<uint16_t> sid_;
  bool local_ = true;
  bool open_ = false;
  bool closed_ = false;
  // The first failure is kept. pump_reads reports it to every read once the inbox is drained, in
  // place of the plain end that an ordinary close gives.
  std::optional<ChannelError> error_;
  std::function<void()> on_open_;
  std::function<void()> on_close_;
  std::deque<Message> inbox_;
  // At most one read waits at a time; read() turns a second one away with InvalidInput.
  ReadDone pending_read_;
  // Bytes of a message whose last piece has not arrived. handle_message bounds it by
  // kMaxMessageSize.
  std::vector<uint8_t> partial_;
  uint32_t partial_ppid_ = 0;

 private:
  void pump_reads();
};

// One SCTP message waiting in `writes_`. The ppid is in host order until flush_writes converts it,
// and `done` is empty for control messages.
struct Outgoing {
  uint16_t sid;
  uint32_t ppid;
  std::vector<uint8_t> data;
  ChannelOptions options;
  DataChannel::WriteDone done;
};

// An owned copy of one delivery from usrsctp, either a notification or a piece of a message. `eor`
// marks the last piece; `sid` and `ppid` matter only for data.
struct SctpEvent {
  std::vector<uint8_t> data;
  bool notification;
  bool eor;
  uint16_t sid;
  uint32_t ppid;
};

// libnice's entry points; every peer connection has opened them in init().
const nice::Library& ice() { return **nice::library(); }

std::string candidate_type_name(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
  }
  return "host";
}

// Readable form used in the selected pair's description: "udp srflx ip:port (base-ip:base-port)".
// The part in brackets is left out for host candidates and when the base address is not valid.
std::string candidate_text(NiceCandidate* c) {
  gchar ip[NICE_ADDRESS_STRING_LEN];
  ice().nice_address_to_string(&c->addr, ip);
  std::string related;
  if (c->type != NICE_CANDIDATE_TYPE_HOST && ice().nice_address_is_valid(&c->base_addr)) {
    gchar rip[NICE_ADDRESS_STRING_LEN];
    ice().nice_address_to_string(&c->base_addr, rip);
    related = fmt::format(" ({}:{})", rip, ice().nice_address_get_port(&c->base_addr));
  }
  return fmt::format("{} {} {}:{}{}", c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp",
                     candidate_type_name(c->type), ip, ice().nice_address_get_port(&c->addr), related);
}

// Addresses a remote candidate may not name: nothing to check against there,
// or a whole network to flood.
bool unusable_remote_address(const NiceAddress& a) {
  sockaddr_storage ss{};
  ice().nice_address_copy_to_sockaddr(&a, reinterpret_cast<sockaddr*>(&ss));
  if (ss.ss_family == AF_INET) {
    const uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr);
    // Refuses the all-zero address, the limited broadcast address and multicast. The multicast
    // block fixes the top four bits to 1110, so a first octet from 224 (0xe0) to 239 (0xef) shifts
    // down to 0xe.
    return ip == 0 || ip == 0xffffffffu || (ip >> 28) == 0xe;
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&ip) || IN6_IS_ADDR_MULTICAST(&ip);
  }
  // Neither IPv4 nor IPv6, so there is nothing to judge and the address is refused.
  return true;
}

// Accepts everything but IPv6 link-local addresses. A /10 fixes ten bits, so the third hex digit
// can run from 8 (1000) to b (1011), which gives the four prefixes tested below.
bool default_local_filter(std::string_view address) {
  std::string lower(address);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // No colon means IPv4, which has no prefix to check here.
  if (lower.find(':') == std::string::npos) return true;
  // fe80::/10
  return !(lower.starts_with("fe8") || lower.starts_with("fe9") || lower.starts_with("fea") ||
           lower.starts_with("feb"));
}

// Takes the oldest entry of this thread's OpenSSL error queue and then empties the queue, so that
// a later failure is not reported with a stale reason.
std::string ssl_error_text() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The connection itself, brought up in stages: both descriptions known and ICE connected, then the
// DTLS handshake, then the fingerprint check, then the SCTP association, then channels. Each stage
// starts the next, and the flags ice_ready_, dtls_started_, dtls_up_ and sctp_up_ record how far
// it has come. libnice, OpenSSL's write BIO and usrsctp all hold it as a raw pointer, so shutdown
// must unhook every one of them before the object goes.
class Pc final : public PeerConnection, public std::enable_shared_from_this<Pc> {
 public:
  explicit Pc(Configuration c) : cfg_(std::move(c)) {}
  // No task posted from here can reach the object, since weak_from_this is already expired. That
  // is why shutdown sends its last datagrams itself instead of leaving them to the posted flush.
  ~Pc() override { shutdown(false); }

  Result<void> init();

  // Returns at once with a channel that is not open yet. Before the association is up it waits in
  // `pending_local_`; afterwards it gets its stream and its open message straight away.
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                           const ChannelOptions& options) override {
    return call([&]() -> Result<std::shared_ptr<DataChannel>> {
      if (closed_) return make_error("peer connection is closed");
      auto ch = std::make_shared<Channel>(weak_from_this(), label, options);
      pending_local_.push_back(ch);
      if (sctp_up_) open_pending_channels();
      return std::static_pointer_cast<DataChannel>(ch);
    });
  }
  Result<SessionDescription> create_offer() override {
    return call([&]() -> Result<SessionDescription> { return describe("offer", std::nullopt); });
  }
  Result<SessionDescription> create_answer() override {
    return call([&]() -> Result<SessionDescription> {
      if (!remote_) return make_error("no remote offer to answer");
      // The answer is written in the same SDP form as the offer it replies to.
      return describe("answer", remote_->form);
    });
  }
  Result<void> set_local_description(const SessionDescription& d) override {
    return call([&]() -> Result<void> { return apply_local(d); });
  }
  Result<void> set_remote_description(const SessionDescription& d) override {
    return call([&]() -> Result<void> { return apply_remote(d); });
  }
  std::optional<SessionDescription> local_description() const override {
    return call([&] { return local_desc_; });
  }
  std::optional<SessionDescription> remote_description() const override {
    return call([&] { return remote_desc_; });
  }
  Result<void> add_remote_candidate(const IceCandidate& c) override {
    return call([&]() -> Result<void> {
      if (!remote_) {
        // Candidates may overtake the description they belong to. Success here means only that the
        // text was kept; it is checked in apply_remote, where a bad one is logged and dropped.
        early_candidates_.push_back(c.candidate);
        return {};
      }
      return add_candidate(c.candidate);
    });
  }
  std::optional<CandidatePairInfo> selected_pair() const override {
    return call([&] { return pair_; });
  }
  PeerState state() const override {
    return call([&] { return state_; });
  }
  void close() override {
    call([&] { shutdown(true); });
  }
  void on_local_candidate(std::function<void(std::optional<IceCandidate>)> h) override {
    call([&] { on_candidate_ = std::move(h); });
  }
  void on_state_change(std::function<void(PeerState)> h) override {
    call([&] { on_state_ = std::move(h); });
  }
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> h) override {
    call([&] { on_channel_ = std::move(h); });
  }

  // Loop thread only, from here on.
  void queue_write(Outgoing o);
  void reset_stream(uint16_t sid);
  void dtls_send_sctp(const void* data, size_t len);
  void sctp_received(SctpEvent e);
  void nice_received(const uint8_t* data, size_t len);
  void component_state(guint state);
  void local_candidate(NiceCandidate* c);
  void gathering_done();
  void selected(NiceCandidate* l, NiceCandidate* r);
  void sctp_writable() { schedule_flush(); }
  void queue_datagram(const void* data, size_t len);

 private:
  Result<SessionDescription> describe(const std::string& type, std::optional<SdpForm> form);
  Result<void> apply_local(const SessionDescription& d);
  Result<void> apply_remote(const SessionDescription& d);
  Result<void> add_candidate(const std::string& candidate);
  void maybe_start();
  void set_state(PeerState s);
  void start_dtls();
  void dtls_step();
  void arm_dtls_timer();
  void dtls_done();
  void start_sctp();
  void open_pending_channels();
  void handle_notification(const std::vector<uint8_t>& data);
  void handle_message(SctpEvent& e);
  void flush_writes();
  void schedule_flush();
  void schedule_sctp_events();
  void send_datagrams();
  void forget_direct_route();
  void fail(const std::string& why);
  void shutdown(bool notify);
  // Runs `f` later on the loop thread, and only if the connection still exists by then. User
  // handlers are looked up when the task runs, so one installed in between is the one called. The
  // weak reference keeps a queued task from prolonging the connection's life.
  template <typename F>
  void notify(F f) {
    post([w = weak_from_this(), f = std::move(f)] {
      if (auto self = w.lock()) f(*self);
    });
  }

  Configuration cfg_;
  DtlsIdentity id_;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  std::string ufrag_, pwd_;
  uint64_t session_id_ = 0;
  // Empty until a local description is applied, then true for an offer. apply_remote uses it to
  // tell which description type may come next.
  std::optional<bool> offerer_;
  std::optional<ApplicationSection> remote_;
  std::optional<SessionDescription> local_desc_, remote_desc_;
  std::string local_setup_;
  std::vector<std::string> early_candidates_;
  size_t remote_candidates_ = 0;
  bool remote_end_of_candidates_ = false;
  bool gathering_ = false;
  // Stays set once ICE has connected. It lets maybe_start begin DTLS when ICE was ready before the
  // second description arrived.
  bool ice_ready_ = false;
  PeerState state_ = PeerState::New;
  std::optional<CandidatePairInfo> pair_;

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Borrowed: `ssl_` owns it after SSL_set_bio and frees it. Test `ssl_` before touching it.
  BIO* rbio_ = nullptr;
  bool dtls_client_ = false;
  bool dtls_started_ = false;
  bool dtls_up_ = false;
  guint dtls_timer_ = 0;
  // Records leave after the event that made them, all together.
  DatagramBatch datagrams_;
  bool datagrams_scheduled_ = false;
  // The selected pair's socket and peer when no relay is between: sent to directly.
  GSocket* direct_socket_ = nullptr;
  sockaddr_storage direct_peer_{};
  socklen_t direct_peer_len_ = 0;
  bool segmentation_ = true;
  // Holds the largest possible record, so one SSL_read yields a whole SCTP packet, which is the
  // unit usrsctp_conninput expects.
  std::vector<uint8_t> plaintext_ = std::vector<uint8_t>(kDtlsPlaintext);

  struct socket* sock_ = nullptr;
  bool sctp_up_ = false;
  uint16_t remote_port_ = 5000;
  size_t remote_max_message_ = kMaxMessageSize;
  std::deque<SctpEvent> sctp_events_;
  bool sctp_events_scheduled_ = false;
  std::deque<Outgoing> writes_;
  bool flush_scheduled_ = false;
  guint retry_timer_ = 0;
  uint16_t next_sid_ = 0;
  // Strong references by stream id. A channel closed on this side stays here until the peer resets
  // its direction too, which keeps the id from being given to a new channel while the old one is
  // still closing.
  std::map<uint16_t, std::shared_ptr<Channel>> channels_;
  std::vector<std::shared_ptr<Channel>> pending_local_;
  bool closed_ = false;

  std::function<void(std::optional<IceCandidate>)> on_candidate_;
  std::function<void(PeerState)> on_state_;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_;

  friend class Channel;
};

// ---- libnice glue

void on_nice_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  // `data` is the raw connection pointer given in init. It stays valid because shutdown detaches
  // this callback and disconnects the signals below before the object is destroyed.
  static_cast<Pc*>(data)->nice_received(reinterpret_cast<const uint8_t*>(buf), len);
}
void on_component_state(NiceAgent*, guint, guint, guint state, gpointer data) {
  static_cast<Pc*>(data)->component_state(state);
}
void on_new_candidate(NiceAgent*, NiceCandidate* c, gpointer data) { static_cast<Pc*>(data)->local_candidate(c); }
void on_gathering_done(NiceAgent*, guint, gpointer data) { static_cast<Pc*>(data)->gathering_done(); }
void on_selected_pair(NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r, gpointer data) {
  static_cast<Pc*>(data)->selected(l, r);
}

// ---- DTLS: one datagram per record, gathered by the peer connection.

int bio_write(BIO* b, const char* data, int len) {
  // The batch takes the whole record, so OpenSSL never sees a short or blocked write. A datagram
  // lost later looks like network loss, which the DTLS timer and SCTP retransmission make up for.
  static_cast<Pc*>(BIO_get_data(b))->queue_datagram(data, static_cast<size_t>(len));
  return len;
}
// OpenSSL flushes the BIO during the handshake and takes anything but a positive answer as
// failure, so the flush must report 1 although nothing is buffered here. Commands not listed
// answer 0.
long bio_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kDtlsMtu;
    default: return 0;
  }
}
// Built once for the process on first use and shared by all connections.
BIO_METHOD* nice_bio_method() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice datagrams");
    BIO_meth_set_write(method, bio_write);
    BIO_meth_set_ctrl(method, bio_ctrl);
    BIO_meth_set_create(method, [](BIO* b) {
      // OpenSSL refuses to write through a BIO that is not marked initialised.
      BIO_set_init(b, 1);
      return 1;
    });
    return method;
  }();
  return m;
}

}  // namespace

// ---- usrsctp glue (not in the anonymous namespace: the runtime names the output)

int sctp_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  {
    // The lock covers the lookup only and is released before the send. shutdown takes the address
    // out of the set after usrsctp_close, so the closing abort still passes this check.
    std::lock_guard lock(g_live_mutex);
    if (!g_live.contains(addr)) return 0;
  }
  // The runtime leaves the checksum to us (see checksum.h).
  fill_sctp_checksum(buffer, length);
  static_cast<Pc*>(addr)->dtls_send_sctp(buffer, length);
  return 0;
}

int sctp_receive(struct socket*, union sctp_sockstore, void* data, size_t len, struct sctp_rcvinfo info, int flags,
                 void* ulp) {
  // usrsctp calls with no data to signal the end of the socket. The end of the association is
  // handled through its notifications instead.
  if (data == nullptr) return 1;
  SctpEvent e;
  e.data.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + len);
  // usrsctp hands the buffer over to the callback, which must free it. The bytes were copied above
  // because the event outlives this call.
  free(data);
  e.notification = (flags & MSG_NOTIFICATION) != 0;
  e.eor = (flags & MSG_EOR) != 0;
  // The stream id arrives in host order, but the ppid is passed through as sent on the wire and
  // has to be converted, matching the htonl in flush_writes.
  e.sid = info.rcv_sid;
  e.ppid = ntohl(info.rcv_ppid);
  static_cast<Pc*>(ulp)->sctp_received(std::move(e));
  return 1;
}

namespace {

// The lock stays held during the call, which works because sctp_writable only posts a task.
// Anything added here must neither take g_live_mutex again nor call into usrsctp.
void sctp_upcall(struct socket*, void* arg, int) {
  std::lock_guard lock(g_live_mutex);
  if (g_live.contains(arg)) {
    // Never written to from inside usrsctp: the flush runs after it returns.
    static_cast<Pc*>(arg)->sctp_writable();
  }
}

// Builds the identity, the agent with its one stream, and the callbacks. A failure may leave the
// object half built; shutdown copes with that by testing each handle before releasing it.
Result<void> Pc::init() {
  if (auto lib = nice::library(); !lib) return std::unexpected(lib.error());
  auto id = make_dtls_identity();
  if (!id) return std::unexpected(id.error());
  id_ = std::move(*id);
  std::random_device rd;
  // Shifting a 32-bit value by 31 fills bits 31 to 62, and the second value touches only bits 0 to
  // 31. Bit 63 therefore stays clear and the id fits a signed 64-bit number.
  session_id_ = (static_cast<uint64_t>(rd()) << 31) ^ rd();
  agent_ = ice().nice_agent_new_full(loop_context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  if (agent_ == nullptr) return make_error("cannot create the ICE agent");
  g_object_set(agent_, "stun-max-retransmissions", cfg_.max_binding_requests, "stun-pacing-timer", kPacingMs,
               "force-relay", cfg_.relay_only ? TRUE : FALSE, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
  // Host candidates carry addresses: the agent has no multicast DNS.
  GList* ips = ice().nice_interfaces_get_local_ips(FALSE);
  for (GList* i = ips; i != nullptr; i = i->next) {
    const char* ip = static_cast<const char*>(i->data);
    // A filter from the configuration can only narrow the choice: an address must also pass the
    // default filter, so link-local IPv6 is left out whatever the user's filter says.
    const bool ok = cfg_.local_address_filter ? cfg_.local_address_filter(ip) : default_local_filter(ip);
    if (!ok || !default_local_filter(ip)) continue;
    NiceAddress a;
    if (ice().nice_address_set_from_string(&a, ip)) ice().nice_agent_add_local_address(agent_, &a);
  }
  g_list_free_full(ips, g_free);
  // One component is enough, since all channels share one DTLS session. The literal 1 in the later
  // agent calls is this component's id.
  stream_ = ice().nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) return make_error("cannot add the ICE stream");
  ice().nice_agent_set_stream_name(agent_, stream_, "application");
  // The hosts were looked up before (resolve_ice_servers), off this thread.
  // libnice takes one STUN server: the first listed; every TURN server is a relay.
  bool stun_set = false;
  for (const auto& s : cfg_.ice_servers) {
    const char* ip = s.host.c_str();
    if (!s.turn) {
      if (stun_set) {
        WLOG_DEBUG("STUN server {} not used: the agent takes one", s.host);
        continue;
      }
      g_object_set(agent_, "stun-server", ip, "stun-server-port", static_cast<guint>(s.port), nullptr);
      stun_set = true;
      continue;
    }
    const NiceRelayType type = s.transport == IceTransport::Udp   ? NICE_RELAY_TYPE_TURN_UDP
                               : s.transport == IceTransport::Tcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                  : NICE_RELAY_TYPE_TURN_TLS;
    ice().nice_agent_set_relay_info(agent_, stream_, 1, ip, s.port, s.username.c_str(), s.credential.c_str(), type);
  }
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  // Both strings belong to the caller, so they are copied and freed. describe puts the same
  // credentials in each description it writes.
  ice().nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  ufrag_ = ufrag;
  pwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);
  // Attached to the loop's context, so datagrams and signals arrive on the loop thread and need no
  // lock on the connection's state.
  ice().nice_agent_attach_recv(agent_, stream_, 1, loop_context(), on_nice_recv, this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(on_component_state), this);
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(on_new_candidate), this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(on_gathering_done), this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(on_selected_pair), this);
  // Done last, once nothing else can fail. From here on sctp_output and sctp_upcall accept this
  // address until shutdown erases it.
  std::lock_guard lock(g_live_mutex);
  g_live.insert(this);
  return {};
}

// Only writes text: no state changes and no gathering starts until the description is applied with
// apply_local. Any type other than "offer" reads `remote_`, which the caller must have checked.
Result<SessionDescription> Pc::describe(const std::string& type, std::optional<SdpForm> form) {
  if (closed_) return make_error("peer connection is closed");
  ApplicationSection s;
  s.form = form.value_or(SdpForm::Rfc8841);
  s.ice_ufrag = ufrag_;
  s.ice_pwd = pwd_;
  s.fingerprint = id_.fingerprint;
  s.trickle = true;
  s.max_message_size = kMaxMessageSize;
  if (type == "offer") {
    s.setup = "actpass";
  } else {
    // The answer must settle the roles. An offer of "active" is answered with "passive"; "passive"
    // and "actpass" are both answered with "active".
    s.setup = remote_->setup == "active" ? "passive" : "active";
    s.mid = remote_->mid;
  }
  return SessionDescription{type, write_sdp(s, session_id_)};
}

Result<void> Pc::apply_local(const SessionDescription& d) {
  if (closed_) return make_error("peer connection is closed");
  auto s = read_sdp(d.sdp);
  if (!s) return std::unexpected(s.error());
  // The text has been through the caller's hands. A description made by another connection would
  // announce a certificate that this one cannot present, and the peer's fingerprint check would
  // fail.
  if (s->fingerprint != id_.fingerprint) return make_error("local description has a foreign fingerprint");
  const bool offer = d.type == "offer";
  // An offer must come before any remote description and an answer after one. Offer with a remote
  // compares true with true and is refused, and so is answer without a remote, false with false.
  if (offer == static_cast<bool>(remote_)) return make_error(fmt::format("unexpected local {}", d.type));
  offerer_ = offer;
  local_setup_ = s->setup;
  local_desc_ = d;
  // The offerer takes the controlling ICE role. It is set before gathering begins.
  g_object_set(agent_, "controlling-mode", offer ? TRUE : FALSE, nullptr);
  // Gathering is started once, even if a local description is applied again.
  if (!gathering_) {
    gathering_ = true;
    if (!ice().nice_agent_gather_candidates(agent_, stream_)) return make_error("cannot gather ICE candidates");
  }
  maybe_start();
  return {};
}

Result<void> Pc::apply_remote(const SessionDescription& d) {
  if (closed_) return make_error("peer connection is closed");
  auto s = read_sdp(d.sdp);
  if (!s) return std::unexpected(s.error());
  if (remote_) return make_error("remote description already set");
  // With no local offer applied, value_or gives false: "offer" compares true with false and
  // passes, while "answer" compares false with false and is refused. After a local offer it is the
  // other way round.
  if ((d.type == "offer") == offerer_.value_or(false)) return make_error(fmt::format("unexpected remote {}", d.type));
  remote_ = *s;
  remote_desc_ = d;
  remote_port_ = s->sctp_port;
  // Zero in the description means the peer sets no limit, so our own maximum applies. A larger
  // limit is also cut to ours. write_now checks each message against the result.
  remote_max_message_ = s->max_message_size == 0 ? kMaxMessageSize : std::min(s->max_message_size, kMaxMessageSize);
  ice().nice_agent_set_remote_credentials(agent_, stream_, s->ice_ufrag.c_str(), s->ice_pwd.c_str());
  // Early candidates are taken first, then those in the description. They are added only now,
  // after the remote credentials have been set. A bad candidate does not fail the description.
  auto early = std::move(early_candidates_);
  early_candidates_.clear();
  for (const auto& c : s->candidates) early.push_back(c);
  for (const auto& c : early) {
    if (auto r = add_candidate(c); !r) WLOG_DEBUG("remote candidate dropped: {}", r.error().what());
  }
  // Must follow the loop above, as it tells the agent that no more candidates will come.
  if (s->end_of_candidates) add_candidate("");
  maybe_start();
  return {};
}

Result<void> Pc::add_candidate(const std::string& candidate) {
  if (closed_) return make_error("peer connection is closed");
  // Only the prefix, as a browser sends it, ends the peer's candidates too.
  if (candidate.empty() || candidate == "candidate:" || candidate == "a=candidate:") {
    // The agent is told once, however many end markers arrive.
    if (!remote_end_of_candidates_) ice().nice_agent_peer_candidate_gathering_done(agent_, stream_);
    remote_end_of_candidates_ = true;
    return {};
  }
  // Only candidates that were accepted count towards the limit.
  if (remote_candidates_ >= kMaxRemoteCandidates) {
    return make_error(fmt::format("more than {} remote candidates", kMaxRemoteCandidates));
  }
  if (candidate.find(".local") != std::string::npos) return make_error("multicast DNS candidates are not resolved");
  // The agent's parser wants the SDP attribute line, while browsers send the bare value:
  // "candidate:1 ..." becomes "a=candidate:1 ...", and a line that already has the prefix is left
  // alone.
  std::string line = candidate.starts_with("a=") ? candidate : "a=" + candidate;
  NiceCandidate* c = ice().nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
  if (c == nullptr) return make_error(fmt::format("unreadable candidate \"{}\"", candidate));
  if (c->component_id != 1 || unusable_remote_address(c->addr)) {
    ice().nice_candidate_free(c);
    return make_error(fmt::format("candidate \"{}\" names an unusable address or component", candidate));
  }
  ++remote_candidates_;
  GSList* list = g_slist_append(nullptr, c);
  ice().nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(ice().nice_candidate_free));
  return {};
}

// Called after either description is applied and does nothing until both are there, so their order
// does not matter.
void Pc::maybe_start() {
  if (!local_desc_ || !remote_) return;
  // RFC 8842: "actpass" leaves the choice to the answerer, which goes active.
  const std::string& remote_setup = remote_->setup;
  // Both ends must reach opposite results. With "actpass" here, a remote "passive" makes this side
  // the client and a remote "active" makes it the server. The same flag later decides whether this
  // side uses even or odd stream ids.
  dtls_client_ = local_setup_ == "active" || (local_setup_ == "actpass" && remote_setup == "passive");
  if (state_ == PeerState::New) set_state(PeerState::Connecting);
  if (ice_ready_) start_dtls();
}

// Repeated states are swallowed and Closed is final. The state travels by value in the task, so
// the handler sees each change in order even if `state_` has moved on.
void Pc::set_state(PeerState s) {
  if (state_ == s || state_ == PeerState::Closed) return;
  state_ = s;
  notify([s](Pc& pc) {
    if (pc.on_state_) pc.on_state_(s);
  });
}

void Pc::local_candidate(NiceCandidate* c) {
  gchar* sdp = ice().nice_agent_generate_local_candidate_sdp(agent_, c);
  if (sdp == nullptr) return;
  std::string text(sdp);
  g_free(sdp);
  // Handed out without the attribute prefix, the form browsers use. add_candidate accepts it with
  // or without.
  if (text.starts_with("a=")) text.erase(0, 2);
  notify([text](Pc& pc) {
    if (pc.on_candidate_) pc.on_candidate_(IceCandidate{text});
  });
}

void Pc::gathering_done() {
  notify([](Pc& pc) {
    if (pc.on_candidate_) pc.on_candidate_(std::nullopt);
  });
}

void Pc::selected(NiceCandidate* l, NiceCandidate* r) {
  // Records still queued were meant for the old pair, so they leave before the route is replaced.
  send_datagrams();
  forget_direct_route();
  if (GSocket* socket = ice().nice_agent_get_selected_socket(agent_, stream_, 1); socket != nullptr) {
    const int fd = g_socket_get_fd(socket);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kUdpBuffer, sizeof kUdpBuffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kUdpBuffer, sizeof kUdpBuffer);
    // A relay wraps every datagram: only the agent may send there.
    const bool direct = l->type != NICE_CANDIDATE_TYPE_RELAYED && l->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
                        r->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
                        g_socket_get_socket_type(socket) == G_SOCKET_TYPE_DATAGRAM;
    if (direct) {
      ice().nice_address_copy_to_sockaddr(&r->addr, reinterpret_cast<sockaddr*>(&direct_peer_));
      // The system call needs the length of the actual address family, not of the storage.
      direct_peer_len_ = direct_peer_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      // Keeps the reference that the agent returned. forget_direct_route drops it when the pair
      // changes or the connection shuts down.
      direct_socket_ = socket;
    } else {
      g_object_unref(socket);
    }
  }
  pair_ = CandidatePairInfo{candidate_type_name(l->type), candidate_type_name(r->type),
                            fmt::format("(local) {} <-> (remote) {}", candidate_text(l), candidate_text(r))};
}

// Both connected and ready lead to start_dtls, which ignores the second call. A failure ends the
// connection for good; other states, such as disconnected, change nothing here.
void Pc::component_state(guint s) {
  switch (s) {
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      ice_ready_ = true;
      if (local_desc_ && remote_) start_dtls();
      break;
    case NICE_COMPONENT_STATE_FAILED: fail("ICE failed"); break;
    default: break;
  }
}

void Pc::start_dtls() {
  if (dtls_started_ || closed_) return;
  // Set before anything is created and not cleared again, so a connection has a single DTLS
  // session.
  dtls_started_ = true;
  ctx_ = SSL_CTX_new(DTLS_method());
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx_, id_.cert.get());
  SSL_CTX_use_PrivateKey(ctx_, id_.key.get());
  // Self-signed on both ends: the peer is known by the fingerprint in its description.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
  // Peers that also carry media expect the extension offered.
  SSL_CTX_set_tlsext_use_srtp(ctx_, "SRTP_AES128_CM_SHA1_80");
  ssl_ = SSL_new(ctx_);
  rbio_ = BIO_new(BIO_s_mem());
  // An empty memory BIO must say "try again" (-1) rather than "end of file" (0). Otherwise the
  // read loop in nice_received would see a broken transport, not WANT_READ, each time it had
  // consumed the last record.
  BIO_set_mem_eof_return(rbio_, -1);
  BIO* wbio = BIO_new(nice_bio_method());
  // A raw pointer, valid because shutdown frees `ssl_`, and this BIO with it, while the connection
  // still exists.
  BIO_set_data(wbio, this);
  SSL_set_bio(ssl_, rbio_, wbio);
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl_, kDtlsMtu);
  if (dtls_client_) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  // As client this sends the first flight; as server it only begins to wait for the peer's.
  dtls_step();
}

// Moves the handshake on as far as the received bytes allow. It is driven from start_dtls, from
// each incoming datagram and from the retransmission timer. It may end in fail, which frees
// `ssl_`, so callers must look at the state again afterwards.
void Pc::dtls_step() {
  if (dtls_up_ || ssl_ == nullptr) return;
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    remove_timer(dtls_timer_);
    dtls_timer_ = 0;
    dtls_done();
    return;
  }
  const int err = SSL_get_error(ssl_, r);
  // Waiting for more input or output is normal progress; anything else is fatal.
  if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
    fail("DTLS handshake failed: " + ssl_error_text());
    return;
  }
  arm_dtls_timer();
}

// Mirrors OpenSSL's own retransmission timeout in a loop timer, since nothing else would resend a
// lost flight. If OpenSSL has no timeout running, the timer is left as it is.
void Pc::arm_dtls_timer() {
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return;
  remove_timer(dtls_timer_);
  // The division drops part of a millisecond, and firing early would find the timeout not yet due.
  // 0 s and 999500 µs give 999 + 1 = 1000 ms.
  const unsigned ms = static_cast<unsigned>(tv.tv_sec * 1000 + tv.tv_usec / 1000) + 1;
  dtls_timer_ = add_timer(ms, [w = weak_from_this()] {
    if (auto self = w.lock()) {
      // Returning false ends this timer, so its id is forgotten first. dtls_step may then arm a
      // new one without removing a spent id.
      self->dtls_timer_ = 0;
      if (self->ssl_ != nullptr && !self->dtls_up_) {
        if (DTLSv1_handle_timeout(self->ssl_) < 0) {
          self->fail("DTLS handshake timed out");
        } else {
          self->dtls_step();
        }
      }
    }
    return false;
  });
}

// The verify callback accepts any certificate, so this comparison is what ties the session to the
// peer named in the signalling. Without a certificate the fingerprint is empty and is refused.
void Pc::dtls_done() {
  X509* peer = SSL_get1_peer_certificate(ssl_);
  const std::string fp = peer != nullptr ? sha256_fingerprint(peer) : std::string();
  X509_free(peer);
  if (fp.empty() || fp != remote_->fingerprint) {
    fail("DTLS peer certificate does not match the remote fingerprint");
    return;
  }
  // Must be set before start_sctp: usrsctp_connect emits its first packet at once, and
  // dtls_send_sctp drops packets while this is false.
  dtls_up_ = true;
  set_state(PeerState::Connected);
  start_sctp();
}

// Feeds one datagram to OpenSSL and passes what it decrypts to usrsctp. Datagrams that come before
// start_dtls are dropped; the peer's handshake retransmission brings them again.
void Pc::nice_received(const uint8_t* data, size_t len) {
  // A first byte from 20 to 63 marks DTLS when protocols share a port (RFC 7983). The length is
  // tested first so that an empty datagram is not read.
  if (closed_ || ssl_ == nullptr || len == 0 || data[0] < 20 || data[0] > 63) return;
  BIO_write(rbio_, data, static_cast<int>(len));
  if (!dtls_up_) {
    dtls_step();
    if (!dtls_up_) return;
  }
  // One datagram can hold several records, so this reads until OpenSSL asks for more. `ssl_` is
  // checked here because start_sctp can fail inside dtls_step, which leaves dtls_up_ true but the
  // session already freed.
  while (ssl_ != nullptr && !closed_) {
    const int n = SSL_read(ssl_, plaintext_.data(), static_cast<int>(plaintext_.size()));
    if (n > 0) {
      if (sock_ != nullptr) usrsctp_conninput(this, plaintext_.data(), static_cast<size_t>(n), 0);
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    // The peer's close alert is an orderly end and leads to Closed, while a read error leads to
    // Failed.
    if (err == SSL_ERROR_ZERO_RETURN) {
      WLOG_DEBUG("peer closed the DTLS session");
      shutdown(true);
    } else if (err != SSL_ERROR_WANT_READ) {
      fail("DTLS read failed: " + ssl_error_text());
    }
    break;
  }
}

// Collects the records made during one event and sends them from a single posted task. A full
// batch leaves at once; the task already posted then sends whatever has gathered since, or finds
// nothing to do.
void Pc::queue_datagram(const void* data, size_t len) {
  datagrams_.add(data, len);
  if (datagrams_.full()) {
    send_datagrams();
  } else if (!datagrams_scheduled_) {
    datagrams_scheduled_ = true;
    notify([](Pc& pc) {
      pc.datagrams_scheduled_ = false;
      pc.send_datagrams();
    });
  }
}

// Sends the batch straight to the peer's socket address if there is a direct route, else record by
// record through the agent. The batch is cleared whatever the outcome, leaving losses to
// retransmission.
void Pc::send_datagrams() {
  if (datagrams_.empty()) return;
  if (direct_socket_ != nullptr) {
    datagrams_.send_to(g_socket_get_fd(direct_socket_), reinterpret_cast<const sockaddr*>(&direct_peer_),
                       direct_peer_len_, segmentation_);
  } else if (agent_ != nullptr) {
    const auto sizes = datagrams_.sizes();
    for (size_t i = 0; i < sizes.size(); ++i) {
      ice().nice_agent_send(agent_, stream_, 1, static_cast<guint>(sizes[i]),
                            reinterpret_cast<const gchar*>(datagrams_.record(i)));
    }
  }
  datagrams_.clear();
}

void Pc::forget_direct_route() {
  if (direct_socket_ != nullptr) g_object_unref(direct_socket_);
  direct_socket_ = nullptr;
}

// Packets produced before the handshake ends or after the session is freed are dropped silently.
void Pc::dtls_send_sctp(const void* data, size_t len) {
  if (ssl_ == nullptr || !dtls_up_) return;
  SSL_write(ssl_, data, static_cast<int>(len));
}

// Creates the association on top of DTLS. Options come before bind and connect because the
// association takes its settings from the socket when it starts. Success is not known on return:
// it arrives as SCTP_COMM_UP in handle_notification.
void Pc::start_sctp() {
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, sctp_receive, nullptr, 0, this);
  if (sock_ == nullptr) {
    fail("cannot create the SCTP socket");
    return;
  }
  // Connect and send must return at once, or one connection would hold up the loop thread that all
  // of them share.
  usrsctp_set_non_blocking(sock_, 1);
  usrsctp_set_upcall(sock_, sctp_upcall, this);
  // Lingering for zero seconds makes usrsctp_close send an abort instead of a graceful shutdown.
  const linger lg{1, 0};
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  const int on = 1;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &kSctpBuffer, sizeof kSctpBuffer);
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &kSctpBuffer, sizeof kSctpBuffer);
  // Closing a channel is done by resetting its stream, so the association has to permit reset
  // requests.
  sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  for (const uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = kSctpStreams;
  init.sinit_max_instreams = kSctpStreams;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  sctp_paddrparams pp{};
  // Path MTU discovery is turned off and the size fixed.
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = kDtlsMtu;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
  if (congestion_control_off()) {
    // usrsctp has no switch for it: no burst limit and a window that starts wide.
    sctp_assoc_value burst{SCTP_FUTURE_ASSOC, 0};
    usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_MAX_BURST, &burst, sizeof burst);
    usrsctp_sysctl_set_sctp_initial_cwnd(kWideWindowMtus);
  } else {
    // This setting is global to usrsctp, not per socket, so it is written back here in case an
    // earlier connection widened it.
    usrsctp_sysctl_set_sctp_initial_cwnd(3);
  }
  // In AF_CONN an address is just a pointer. The same one comes back as `addr` in sctp_output and
  // is given to usrsctp_conninput, and shutdown deregisters it.
  usrsctp_register_address(this);
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(5000);
  local.sconn_addr = this;
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    fail(fmt::format("SCTP bind failed: {}", std::strerror(errno)));
    return;
  }
  // Only the port differs from the local address, since DTLS already leads to a single peer. Both
  // sides connect and neither listens; SCTP resolves the crossing setups into one association.
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port_);
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 && errno != EINPROGRESS) {
    fail(fmt::format("SCTP connect failed: {}", std::strerror(errno)));
  }
}

void Pc::sctp_received(SctpEvent e) {
  sctp_events_.push_back(std::move(e));
  schedule_sctp_events();
}

void Pc::schedule_sctp_events() {
  if (sctp_events_scheduled_) return;
  sctp_events_scheduled_ = true;
  notify([](Pc& pc) {
    pc.sctp_events_scheduled_ = false;
    // A handler may shut the connection down, so closed_ is tested before each event. The event is
    // moved out of the queue before it is handled.
    while (!pc.sctp_events_.empty() && !pc.closed_) {
      SctpEvent e = std::move(pc.sctp_events_.front());
      pc.sctp_events_.pop_front();
      if (e.notification) {
        pc.handle_notification(e.data);
      } else {
        pc.handle_message(e);
      }
    }
  });
}

void Pc::handle_notification(const std::vector<uint8_t>& data) {
  // The common header takes 2 + 2 + 4 bytes. The larger structures are checked for size before
  // their fields are read.
  if (data.size() < 8) return;  // type, flags and length
  const auto* n = reinterpret_cast<const sctp_notification*>(data.data());
  if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && data.size() >= sizeof(sctp_assoc_change)) {
    const uint16_t st = n->sn_assoc_change.sac_state;
    if (st == SCTP_COMM_UP) {
      if (sctp_up_) return;
      sctp_up_ = true;
      // The DTLS client opens even streams and the server odd ones, so both can open channels at
      // the same moment without picking the same id.
      next_sid_ = dtls_client_ ? 0 : 1;
      open_pending_channels();
    } else if (st == SCTP_COMM_LOST || st == SCTP_SHUTDOWN_COMP || st == SCTP_CANT_STR_ASSOC) {
      shutdown(true);
    }
  } else if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT && data.size() >= sizeof(sctp_stream_reset_event)) {
    const auto& ev = n->sn_strreset_event;
    // The length given inside the event is not relied on beyond the bytes that were received.
    const size_t length = std::min<size_t>(ev.strreset_length, data.size());
    if ((ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) == 0 || length < sizeof(sctp_stream_reset_event)) return;
    // Stream ids of two bytes each follow the fixed part: a length six bytes above it means three
    // ids.
    const size_t count = (length - sizeof(sctp_stream_reset_event)) / 2;
    for (size_t i = 0; i < count; ++i) {
      const uint16_t sid = ev.strreset_stream_list[i];
      auto it = channels_.find(sid);
      if (it == channels_.end()) continue;
      auto ch = it->second;
      channels_.erase(it);
      // When the peer closed first, our own direction still has to be reset. When the channel was
      // closed here, Channel::close has done that already.
      if (!ch->closed_) reset_stream(sid);
      ch->closed();
    }
  }
}

// Gives each waiting channel the next free id of this side's parity (0, 2, 4 or 1, 3, 5) and
// queues its open message. The caller must have seen the association come up, since next_sid_ is
// only set then.
void Pc::open_pending_channels() {
  for (auto& ch : pending_local_) {
    while (channels_.contains(next_sid_)) next_sid_ += 2;
    // Ids end at 1022 or 1023. Once past them next_sid_ stays there, so the remaining channels
    // fail as well and the counter cannot wrap.
    if (next_sid_ >= kSctpStreams) {
      ch->fail({ChannelErrorKind::Closed, "no SCTP stream left"});
      continue;
    }
    ch->sid_ = next_sid_;
    next_sid_ += 2;
    channels_[*ch->sid_] = ch;
    // The channel counts as open only when the acknowledgement, or data, comes back. Writes are
    // taken from now on, because `sid_` is set and the queue keeps them behind this message.
    queue_write({*ch->sid_, kPpidControl, encode_dcep_open({ch->label_, ch->options_}), {}, {}});
  }
  pending_local_.clear();
}

// Puts the pieces of a message together and then sorts it by ppid: acknowledgement, open request
// or user data.
void Pc::handle_message(SctpEvent& e) {
  auto it = channels_.find(e.sid);
  std::shared_ptr<Channel> ch = it == channels_.end() ? nullptr : it->second;
  // Data on a stream without a channel has no receiver. Only an open message may use an unknown
  // stream.
  if (ch == nullptr && e.ppid != kPpidControl) return;
  if (ch != nullptr) {
    // Checked before the piece is appended, so the buffer never exceeds the limit. The stream is
    // then reset and the reader gets InvalidData after the messages already in its inbox.
    if (ch->partial_.size() + e.data.size() > kMaxMessageSize) {
      ch->partial_.clear();
      channels_.erase(e.sid);
      reset_stream(e.sid);
      ch->fail(
          {ChannelErrorKind::InvalidData, fmt::format("data channel message larger than {} bytes", kMaxMessageSize)});
      return;
    }
    // A message that arrives whole skips the buffer and is not copied.
    if (!e.eor || !ch->partial_.empty()) {
      ch->partial_.insert(ch->partial_.end(), e.data.begin(), e.data.end());
      if (!e.eor) return;
      e.data = std::move(ch->partial_);
      ch->partial_.clear();
    }
  } else if (!e.eor) {
    return;  // an open message never spans deliveries at our buffer sizes
  }
  if (e.ppid == kPpidControl) {
    if (!e.data.empty() && e.data[0] == kDcepAck) {
      if (ch != nullptr && ch->local_) ch->opened();
      return;
    }
    if (ch != nullptr) return;  // a second open on a stream in use
    auto open = decode_dcep_open(e.data);
    if (!open) {
      WLOG_DEBUG("refusing data channel on stream {}: {}", e.sid, open.error().what());
      // The stream is reset without an entry in `channels_`, so later data on it is ignored.
      reset_stream(e.sid);
      return;
    }
    auto remote = std::make_shared<Channel>(weak_from_this(), open->label, open->options);
    remote->local_ = false;
    remote->sid_ = e.sid;
    channels_[e.sid] = remote;
    // Queued before the user hears of the channel, so the acknowledgement precedes anything the
    // user writes.
    queue_write({e.sid, kPpidControl, encode_dcep_ack(), {}, {}});
    remote->opened();
    notify([remote](Pc& pc) {
      if (pc.on_channel_) pc.on_channel_(remote);
    });
    return;
  }
  // Data before the acknowledgement implies it (RFC 8832 section 6).
  if (ch->local_ && !ch->open_) ch->opened();
  // Drops the placeholder byte that stands for an empty message, the counterpart of what write_now
  // adds.
  const bool empty = e.ppid == kPpidBinaryEmpty || e.ppid == kPpidStringEmpty;
  if (empty) e.data.clear();
  ch->deliver(Message{std::move(e.data), e.ppid == kPpidBinary || e.ppid == kPpidBinaryEmpty});
}

void Pc::queue_write(Outgoing o) {
  writes_.push_back(std::move(o));
  schedule_flush();
}

void Pc::schedule_flush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  notify([](Pc& pc) {
    pc.flush_scheduled_ = false;
    pc.flush_writes();
  });
}

// Sends in strict order of arrival. If usrsctp has no room, the front message stays in place and
// everything behind it waits, whichever channel it belongs to.
void Pc::flush_writes() {
  while (!writes_.empty() && sock_ != nullptr && sctp_up_ && !closed_) {
    Outgoing& o = writes_.front();
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = o.sid;
    spa.sendv_sndinfo.snd_ppid = htonl(o.ppid);
    // The conditional applies to the whole `||` expression: ordered channels and control messages
    // get 0, the others SCTP_UNORDERED. SCTP_EOR marks each send as one complete message.
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (o.options.ordered || o.ppid == kPpidControl ? 0 : SCTP_UNORDERED);
    // Control messages are sent reliably whatever the channel's options are. If both limits are
    // set, the retransmission count wins over the lifetime.
    if (o.ppid != kPpidControl && (o.options.max_retransmits || o.options.max_packet_life_time)) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = o.options.max_retransmits ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = o.options.max_retransmits.value_or(o.options.max_packet_life_time.value_or(0));
    }
    const ssize_t n =
        usrsctp_sendv(sock_, o.data.data(), o.data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
      // Woken by the upcall when the peer acknowledges; the timer covers a missed wake.
      if (retry_timer_ == 0) {
        retry_timer_ = add_timer(5, [w = weak_from_this()] {
          if (auto self = w.lock()) {
            self->retry_timer_ = 0;
            self->flush_writes();
          }
          return false;
        });
      }
      return;
    }
    // The callback is moved out and the entry popped before the call, because the callback may
    // queue another write. `o` must not be used after the pop. Success means that usrsctp accepted
    // the message, not that the peer has it.
    auto done = std::move(o.done);
    writes_.pop_front();
    if (done) {
      if (n < 0) {
        done(std::unexpected(
            ChannelError{ChannelErrorKind::Closed, fmt::format("SCTP send failed: {}", std::strerror(errno))}));
      } else {
        done({});
      }
    }
  }
}

void Pc::reset_stream(uint16_t sid) {
  if (sock_ == nullptr) return;
  // The structure ends in a list without a size of its own, so the buffer adds room for the single
  // id.
  std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(uint16_t));
  auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  srs->srs_assoc_id = SCTP_ALL_ASSOC;
  // Each side can end only its own sending direction. The peer answers by resetting the other,
  // which arrives as the stream reset event.
  srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  srs->srs_number_streams = 1;
  srs->srs_stream_list[0] = sid;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(buf.size()));
}

// The state is set first because shutdown(false) announces nothing, and its last line keeps Failed
// instead of turning it into Closed.
void Pc::fail(const std::string& why) {
  if (closed_) return;
  WLOG_DEBUG("peer connection failed: {}", why);
  set_state(PeerState::Failed);
  shutdown(false);
}

// Tears down from the top layer to the bottom, since each layer still sends its farewell through
// the one below: SCTP's abort needs DTLS, and the DTLS close alert needs the socket. Every handle
// is tested, so it also works on a connection that never got far.
void Pc::shutdown(bool notify_closed) {
  if (closed_) return;
  // Set first, so that a second call, or an event raised by the steps below, finds the connection
  // already closed.
  closed_ = true;
  for (auto& [sid, ch] : channels_) ch->closed();
  for (auto& ch : pending_local_) ch->closed();
  channels_.clear();
  pending_local_.clear();
  for (auto& w : writes_) {
    if (w.done) w.done(std::unexpected(ChannelError{ChannelErrorKind::Closed, "peer connection closed"}));
  }
  writes_.clear();
  if (sock_ != nullptr) {
    // The abort it sends still goes out through DTLS, so the peer learns at once.
    usrsctp_set_upcall(sock_, nullptr, nullptr);
    usrsctp_close(sock_);
    usrsctp_deregister_address(this);
    sock_ = nullptr;
  }
  {
    // Comes after usrsctp_close, or sctp_output would discard the abort. From here on late calls
    // from usrsctp's timers are ignored.
    std::lock_guard lock(g_live_mutex);
    g_live.erase(this);
  }
  remove_timer(dtls_timer_);
  remove_timer(retry_timer_);
  dtls_timer_ = retry_timer_ = 0;
  if (ssl_ != nullptr) {
    // A close alert makes sense only once the handshake has completed.
    if (dtls_up_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
  // The abort and the close alert go out before the socket does.
  send_datagrams();
  forget_direct_route();
  if (agent_ != nullptr) {
    // The signals hold a raw pointer to this object, and the agent may outlive it if anyone else
    // has a reference.
    g_signal_handlers_disconnect_by_data(agent_, this);
    ice().nice_agent_attach_recv(agent_, stream_, 1, loop_context(), nullptr, nullptr);
    ice().nice_agent_remove_stream(agent_, stream_);
    g_object_unref(agent_);
    agent_ = nullptr;
  }
  if (notify_closed) {
    const auto prev = state_;
    if (prev != PeerState::Closed && prev != PeerState::Failed) set_state(PeerState::Closed);
  }
  // Written directly, so no handler is told. This covers the destructor, where no notification is
  // wanted.
  state_ = state_ == PeerState::Failed ? PeerState::Failed : PeerState::Closed;
}

// ---- channels

void Channel::on_open(std::function<void()> handler) {
  // A handler installed after the channel opened is still called once, so there is no race between
  // opening and registering. on_close does the same.
  call([&] {
    if (open_ && !closed_) {
      post(std::move(handler));
    } else {
      on_open_ = std::move(handler);
    }
  });
}

void Channel::on_close(std::function<void()> handler) {
  call([&] {
    if (closed_) {
      post(std::move(handler));
    } else {
      on_close_ = std::move(handler);
    }
  });
}

void Channel::opened() {
  if (open_ || closed_) return;
  open_ = true;
  if (on_open_) post(std::move(on_open_));
  on_open_ = nullptr;
}

// Runs once. It does not touch the inbox, so messages already received can still be read.
void Channel::closed() {
  if (closed_) return;
  closed_ = true;
  if (on_close_) post(std::move(on_close_));
  on_close_ = nullptr;
  // Never called now; it may hold the channel itself.
  on_open_ = nullptr;
  pump_reads();
}

// The error must be stored before closed(), which may answer a waiting read at once.
void Channel::fail(ChannelError e) {
  if (!error_) error_ = std::move(e);
  closed();
}

void Channel::deliver(Message m) {
  inbox_.push_back(std::move(m));
  pump_reads();
}

// Answers the waiting read, if there is one and something to say. Messages come first, then the
// error, then the end: with two messages queued and the channel closed, reads give the first, the
// second, and from then on an empty optional.
void Channel::pump_reads() {
  if (!pending_read_) return;
  std::expected<std::optional<Message>, ChannelError> result;
  if (!inbox_.empty()) {
    result = std::optional<Message>(std::move(inbox_.front()));
    inbox_.pop_front();
  } else if (error_) {
    result = std::unexpected(*error_);
  } else if (closed_) {
    result = std::optional<Message>();
  } else {
    return;
  }
  auto done = std::move(pending_read_);
  pending_read_ = nullptr;
  post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

void Channel::read(ReadDone done) {
  call([&] {
    // Only the new read is refused; the one already waiting stays in place.
    if (pending_read_) {
      post([done = std::move(done)] {
        done(std::unexpected(ChannelError{ChannelErrorKind::InvalidInput, "a read is already pending"}));
      });
      return;
    }
    pending_read_ = std::move(done);
    pump_reads();
  });
}

void Channel::write(Message message, WriteDone done) {
  // Queued without waiting for the loop: a writer keeps several messages in
  // flight, and the loop takes them in the order they came.
  auto task = [self = shared_from_this(), message = std::move(message), done = std::move(done)]() mutable {
    self->write_now(std::move(message), std::move(done));
  };
  // Without a running loop a posted task would not be carried out, so it runs here and the caller
  // still gets an answer.
  if (on_loop_thread() || loop_context() == nullptr) {
    task();
  } else {
    post(std::move(task));
  }
}

// Checks the message on the loop thread and hands it to the connection's queue. Refusals are
// posted, so `done` does not run inside the caller's write.
void Channel::write_now(Message message, WriteDone done) {
  auto fail_with = [&](ChannelErrorKind kind, std::string text) {
    post([done = std::move(done), kind, text = std::move(text)] {
      if (done) done(std::unexpected(ChannelError{kind, text}));
    });
  };
  auto pc = pc_.lock();
  // A channel still waiting for its stream id is refused here as well; the message is not kept for
  // later.
  if (closed_ || pc == nullptr || !sid_) return fail_with(ChannelErrorKind::Closed, "data channel is not open");
  if (message.data.size() > pc->remote_max_message_) {
    return fail_with(ChannelErrorKind::InvalidInput,
                     fmt::format("message of {} bytes is larger than the peer takes ({} bytes)", message.data.size(),
                                 pc->remote_max_message_));
  }
  uint32_t ppid = message.binary ? kPpidBinary : kPpidString;
  if (message.data.empty()) {
    // SCTP carries no empty message: one zero byte under the "empty" identifier.
    ppid = message.binary ? kPpidBinaryEmpty : kPpidStringEmpty;
    message.data.push_back(0);
  }
  pc->queue_write({*sid_, ppid, std::move(message.data), options_, std::move(done)});
}

// Ends our direction and marks the channel closed without waiting for the peer. A later call does
// nothing.
void Channel::close() {
  call([&] {
    if (closed_) return;
    if (auto pc = pc_.lock(); pc != nullptr && sid_) pc->reset_stream(*sid_);
    closed();
  });
}

}  // namespace

bool DataChannel::reliable_ordered() const {
  const auto o = options();
  return o.ordered && !o.max_packet_life_time && !o.max_retransmits;
}

// Lets through the first channel that is ordered and fully reliable, and no other. An unsuitable
// channel does not use up the place, so a proper one may still follow it.
bool ChannelGate::admit(const std::shared_ptr<DataChannel>& channel) {
  if (!channel->reliable_ordered()) {
    WLOG_WARN("Rejecting WebRTC data channel {}: not ordered and fully reliable", channel->label());
  } else if (taken_) {
    WLOG_WARN("Ignoring extra WebRTC data channel {}", channel->label());
  } else {
    taken_ = true;
    return true;
  }
  // Refused channels are closed once they open. The handler is stored in the channel itself, so a
  // strong reference here would keep the channel alive through its own handler.
  channel->on_open([weak = std::weak_ptr<DataChannel>(channel)] {
    if (auto c = weak.lock()) c->close();
  });
  return false;
}

std::string_view state_name(PeerState s) {
  switch (s) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  return "Unspecified";
}

void set_congestion_control_off(bool off) { g_congestion_off = off; }
bool congestion_control_off() { return g_congestion_off; }

// Must not be called on the loop thread, as the host lookup waits in the calling thread.
// Everything after it runs on the loop.
Result<std::shared_ptr<PeerConnection>> create_peer_connection(const Configuration& configuration) {
  if (loop_context() == nullptr) return make_error("the WebRTC I/O runtime is not available");
  // Looked up here, with a deadline: on the loop thread a slow resolver would
  // stall every peer connection of the process.
  Configuration resolved = configuration;
  resolved.ice_servers = resolve_ice_servers(configuration.ice_servers, kIceLookupDeadline);
  return call([&]() -> Result<std::shared_ptr<PeerConnection>> {
    // Torn down on the loop thread, whichever thread lets go of it last.
    std::shared_ptr<Pc> pc(new Pc(resolved), [](Pc* p) {
      // If the loop no longer takes tasks, the object is deleted on the current thread rather than
      // leaked.
      if (on_loop_thread() || !post([p] { delete p; })) delete p;
    });
    // On failure `pc` is released here, on the loop thread, so the deleter destroys it at once and
    // shutdown frees whatever init had created.
    if (auto r = pc->init(); !r) return std::unexpected(r.error());
    return std::static_pointer_cast<PeerConnection>(pc);
  });
}

}  // namespace wyq_common::webrtc::stack
