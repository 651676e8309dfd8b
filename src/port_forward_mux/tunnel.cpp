// Windows, commands, frame queues and the controlling side's tunnel of a
// multiplexed port forward. Any thread may call in: each window, queue, cell and
// table has its own short lock. Order: the channel table before a channel's window
// lock; the refusal limiter only after the table is released. Wake-ups and watcher
// callbacks run after the lock that guards them is released.

#include "port_forward_mux/tunnel.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "channel/loop_waker.h"
#include "wyq_common/log.h"

namespace port_forward_mux {

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::port_forward_mux::tunnel";

// A sink whose queues have no reader: every send fails.
TunnelSender unread_sink() {
  TunnelQueues queues;
  return TunnelSender::controller(queues.data.sender(), queues.control.sender());
}

// The wire field is signed; the id travels bit for bit.
uint32_t wire_id(int32_t id) { return static_cast<uint32_t>(id); }
}  // namespace

Watchers::Token Watchers::add(std::function<void()> fn) {
  auto token = std::make_shared<std::function<void()>>(std::move(fn));
  std::lock_guard lock(mu_);
  std::erase_if(fns_, [](const auto& w) { return w.expired(); });
  fns_.push_back(token);
  return token;
}

void Watchers::notify() {
  std::vector<Token> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : fns_) {
      if (auto fn = w.lock()) live.push_back(std::move(fn));
    }
  }
  for (const auto& fn : live) (*fn)();
}

void ChangeSignal::changed() {
  cv_.notify_all();
  watchers_.notify();
}

void ChangeSignal::raise() {
  {
    std::lock_guard lock(mu_);
    ++version_;
  }
  changed();
}

void ChangeSignal::set(bool value) {
  {
    std::lock_guard lock(mu_);
    value_ = value;
    ++version_;
  }
  changed();
}

void ChangeSignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed();
}

bool ChangeSignal::value() const {
  std::lock_guard lock(mu_);
  return value_;
}

uint64_t ChangeSignal::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

bool ChangeSignal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool ChangeSignal::wait_past(uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return closed_ || version_ > seen; });
}

uint32_t frame_cost(size_t payload_len) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(base::port_forward::cost(payload_len), std::numeric_limits<uint32_t>::max()));
}

void SendWindow::add(uint32_t n) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    const uint64_t sum = static_cast<uint64_t>(credit_) + n;
    credit_ = static_cast<uint32_t>(std::min<uint64_t>(sum, MAX_WINDOW));
    wake = wake_;
  }
  woken_.notify();
  if (wake) wake();
}

uint32_t SendWindow::take_grant(uint32_t least, uint32_t most) {
  std::lock_guard lock(mu_);
  if (credit_ < least) return 0;
  const uint32_t grant = std::min(credit_, most);
  credit_ -= grant;
  return grant;
}

void SendWindow::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

uint32_t SendWindow::credit() const {
  std::lock_guard lock(mu_);
  return credit_;
}

bool SendWindow::try_take(uint32_t cost) {
  std::lock_guard lock(mu_);
  if (credit_ < cost) return false;
  credit_ -= cost;
  return true;
}

bool SendWindow::wait_until(std::chrono::steady_clock::time_point deadline) { return woken_.wait_until(deadline); }

bool RecvWindow::take(uint32_t cost) {
  std::lock_guard lock(mu_);
  if (credit_ < cost) return false;
  credit_ -= cost;
  return true;
}

std::optional<uint32_t> RecvWindow::written(uint32_t cost) {
  std::lock_guard lock(mu_);
  consumed_ = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(consumed_) + cost, MAX_WINDOW));
  if (consumed_ < WINDOW_RETURN_THRESHOLD) return std::nullopt;
  const uint32_t back = consumed_;
  consumed_ = 0;
  credit_ = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(credit_) + back, MAX_WINDOW));
  return back;
}

void RecvWindow::grow(uint32_t n) {
  std::lock_guard lock(mu_);
  credit_ = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(credit_) + n, std::numeric_limits<uint32_t>::max()));
}

uint32_t RecvWindow::credit() const {
  std::lock_guard lock(mu_);
  return credit_;
}

uint32_t RecvWindow::consumed() const {
  std::lock_guard lock(mu_);
  return consumed_;
}

bool RefusalLimiter::should_report(const std::string& text, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [&](const auto& e) { return e.second <= now && now - e.second >= REFUSAL_QUIET; });
  if (auto it = seen_.find(text); it != seen_.end()) {
    it->second = now;
    return false;
  }
  if (seen_.size() >= MAX_REFUSAL_TEXTS) return false;
  seen_.emplace(text, now);
  return true;
}

// Shared by the senders and the one reader of a frame queue.
class FrameQueue {
 public:
  explicit FrameQueue(size_t capacity) : capacity_(capacity) {}

  // False when the reader is gone; a full bounded queue leaves `msg` in place.
  enum class Push { Done, Full, Gone };
  Push push(message::Message& msg) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (reader_gone_) return Push::Gone;
      if (capacity_ != 0 && items_.size() >= capacity_) return Push::Full;
      items_.push_back(std::move(msg));
      wake = wake_;
    }
    if (wake) wake();
    return Push::Done;
  }
  std::optional<message::Message> pop() {
    std::vector<std::shared_ptr<channel::LoopWaker<asio::steady_timer>>> room;
    std::optional<message::Message> msg;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      msg = std::move(items_.front());
      items_.pop_front();
      room.swap(room_waiters_);
    }
    for (auto& w : room) w->wake();
    return msg;
  }
  // Registers a sender that waits for room; false when there is room already.
  bool wait_for_room(std::shared_ptr<channel::LoopWaker<asio::steady_timer>> waker) {
    std::lock_guard lock(mu_);
    if (reader_gone_ || items_.size() < capacity_) return false;
    room_waiters_.push_back(std::move(waker));
    return true;
  }
  void set_waker(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }
  void close() {
    std::vector<std::shared_ptr<channel::LoopWaker<asio::steady_timer>>> room;
    std::deque<message::Message> dropped;
    {
      std::lock_guard lock(mu_);
      reader_gone_ = true;
      wake_ = nullptr;
      room.swap(room_waiters_);
      dropped.swap(items_);
    }
    for (auto& w : room) w->wake();
  }
  bool reader_alive() const {
    std::lock_guard lock(mu_);
    return !reader_gone_;
  }

 private:
  mutable std::mutex mu_;
  const size_t capacity_;
  std::deque<message::Message> items_;
  bool reader_gone_ = false;
  std::function<void()> wake_;
  std::vector<std::shared_ptr<channel::LoopWaker<asio::steady_timer>>> room_waiters_;
};

asio::awaitable<bool> FrameSender::send(message::Message msg) const {
  std::shared_ptr<channel::LoopWaker<asio::steady_timer>> waker;
  for (;;) {
    switch (q_->push(msg)) {
      case FrameQueue::Push::Done: co_return true;
      case FrameQueue::Push::Gone: co_return false;
      case FrameQueue::Push::Full: break;
    }
    if (!waker) waker = std::make_shared<channel::LoopWaker<asio::steady_timer>>(co_await asio::this_coro::executor);
    if (q_->wait_for_room(waker)) co_await waker->wait();
  }
}

bool FrameSender::push(message::Message msg) const { return q_->push(msg) == FrameQueue::Push::Done; }

bool FrameSender::reader_alive() const { return q_->reader_alive(); }

FrameReceiver::FrameReceiver(size_t capacity) : q_(std::make_shared<FrameQueue>(capacity)) {}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& o) noexcept {
  if (this != &o) {
    close();
    q_ = std::move(o.q_);
  }
  return *this;
}

FrameReceiver::~FrameReceiver() { close(); }

void FrameReceiver::close() {
  if (q_) q_->close();
  q_.reset();
}

std::optional<message::Message> FrameReceiver::try_pop() { return q_->pop(); }

void FrameReceiver::set_waker(std::function<void()> wake) { q_->set_waker(std::move(wake)); }

namespace {
std::unexpected<wyq_common::IoError> broken_pipe(std::string text) {
  return std::unexpected(wyq_common::IoError{wyq_common::IoErrorKind::BrokenPipe, std::move(text)});
}
}  // namespace

TunnelSender TunnelSender::controller(FrameSender data, FrameSender control) {
  return TunnelSender(Controller{std::move(data), std::move(control)});
}

TunnelSender TunnelSender::controlled(PostFn post) { return TunnelSender(Controlled{std::move(post)}); }

asio::awaitable<std::expected<void, TunnelSender::Error>> TunnelSender::send(message::Message msg) const {
  if (const auto* c = std::get_if<Controller>(&v_)) {
    if (!co_await c->data.send(std::move(msg))) co_return broken_pipe("tunnel writer gone");
    co_return std::expected<void, Error>{};
  }
  co_return send_now(std::move(msg));
}

std::expected<void, TunnelSender::Error> TunnelSender::send_now(message::Message msg) const {
  if (const auto* c = std::get_if<Controller>(&v_)) {
    if (!c->control.push(std::move(msg))) return broken_pipe("tunnel writer gone");
    return {};
  }
  if (!std::get<Controlled>(v_).post(std::move(msg))) return broken_pipe("connection writer gone");
  return {};
}

bool TunnelSender::closed() const {
  if (const auto* c = std::get_if<Controller>(&v_)) return !c->data.reader_alive();
  return false;
}

Tunnel::Tunnel() : Tunnel(unread_sink()) {}

Tunnel::Tunnel(TunnelSender sink) : sink_(std::move(sink)) {}

std::pair<std::shared_ptr<Tunnel>, TunnelQueues> Tunnel::make() {
  TunnelQueues queues;
  auto tunnel = std::make_shared<Tunnel>(TunnelSender::controller(queues.data.sender(), queues.control.sender()));
  return {std::move(tunnel), std::move(queues)};
}

Tunnel::~Tunnel() {
  // Watchers of the closed signal must not wait on a tunnel nobody holds.
  close_all();
  closed_signal_->close();
}

wyq_common::Result<uint32_t> Tunnel::add_channel(ChannelEntry entry) {
  std::lock_guard lock(table_mu_);
  if (table_.size() >= MAX_CHANNELS) return wyq_common::make_error(std::string(base::port_forward::kTooManyLocal));
  // Fewer than 2^32 live ids, so a free one is always found; a live one is never reused.
  uint32_t id = next_id_++;
  while (table_.contains(id)) id = next_id_++;
  table_.emplace(id, std::move(entry));
  return id;
}

void Tunnel::remove_channel(uint32_t id) {
  decltype(table_)::node_type gone;
  std::lock_guard lock(table_mu_);
  gone = table_.extract(id);
}

size_t Tunnel::channel_count() const {
  std::lock_guard lock(table_mu_);
  return table_.size();
}

bool Tunnel::has_channel(uint32_t id) const {
  std::lock_guard lock(table_mu_);
  return table_.contains(id);
}

std::optional<ChannelEntry> Tunnel::channel(uint32_t id) const {
  std::lock_guard lock(table_mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Tunnel::handle_frame(const message::PortForwardChannel& frame,
                                                std::chrono::steady_clock::time_point now) {
  using Case = message::PortForwardChannel::UnionCase;
  switch (frame.union_case()) {
    case Case::kNone: return std::nullopt;
    case Case::kOpen:
      WLOG_DEBUG("ignoring open for channel {} on the controller", wire_id(frame.open().channel_id));
      return std::nullopt;
    case Case::kOpened: {
      const auto& opened = frame.opened();
      const uint32_t id = wire_id(opened.channel_id);
      if (opened.success) {
        std::lock_guard lock(table_mu_);
        auto it = table_.find(id);
        if (it != table_.end() && !it->second.opened) {
          it->second.opened = true;
          if (opened.window > INITIAL_WINDOW) it->second.send->add(opened.window - INITIAL_WINDOW);
        }
        return std::nullopt;
      }
      {
        decltype(table_)::node_type node;  // dropped after the unlock: its sender may wake the writer
        std::lock_guard lock(table_mu_);
        node = table_.extract(id);
        if (node.empty()) return std::nullopt;
        WLOG_DEBUG("port forward channel {} refused: {}", id, opened.message);
        (void)node.mapped().commands.push(ChannelCommand{ChannelCommand::Close{}});
      }
      if (!opened.message.empty() && limiter_.should_report(opened.message, now)) return opened.message;
      return std::nullopt;
    }
    case Case::kData: {
      const auto& data = frame.data();
      const uint32_t id = wire_id(data.channel_id);
      decltype(table_)::node_type gone;
      std::lock_guard lock(table_mu_);
      auto it = table_.find(id);
      if (it == table_.end()) {
        WLOG_DEBUG("port forward data for unknown channel {}", id);
        return std::nullopt;
      }
      if (it->second.recv->take(frame_cost(data.data.size()))) {
        if (!it->second.commands.push(ChannelCommand{ChannelCommand::Data{data.data}})) gone = table_.extract(it);
        return std::nullopt;
      }
      WLOG_WARN("port forward channel {} overran its window", id);
      (void)it->second.commands.push(ChannelCommand{ChannelCommand::Abort{}});
      gone = table_.extract(it);
      return std::nullopt;
    }
    case Case::kClose: {
      decltype(table_)::node_type node;
      std::lock_guard lock(table_mu_);
      node = table_.extract(wire_id(frame.close().channel_id));
      if (!node.empty()) (void)node.mapped().commands.push(ChannelCommand{ChannelCommand::Close{}});
      return std::nullopt;
    }
    case Case::kWindowUpdate: {
      const auto& update = frame.window_update();
      std::lock_guard lock(table_mu_);
      auto it = table_.find(wire_id(update.channel_id));
      if (it != table_.end()) it->second.send->add(update.add);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void Tunnel::close_all() {
  std::unordered_map<uint32_t, ChannelEntry> gone;
  {
    std::lock_guard lock(table_mu_);
    gone.swap(table_);
    closed_ = true;
  }
  gone.clear();  // the last senders go: every channel's writer sees its queue closed
  closed_signal_->set(true);
}

bool Tunnel::closed() const {
  std::lock_guard lock(table_mu_);
  return closed_;
}

TunnelState::Value TunnelState::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

void TunnelState::set(Value value) {
  Value replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(value_, std::move(value));
    ++version_;
  }
  watchers_.notify();  // the replaced tunnel reference goes after the watchers ran
}

uint64_t TunnelState::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

}  // namespace port_forward_mux
