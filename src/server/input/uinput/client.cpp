#include "server/input/uinput/client.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "channel/noted.h"
#include "channel/run_blocking.h"
#include "channel/slot.h"
#include "platform/thread.h"
#include "server/display/display_layout.h"
#include "server/input/mouse_move_handle.h"
#include "text/utf8.h"
#include "wyq_common/log.h"
#include "wyq_common/log_throttle.h"

namespace server::uinput {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::uinput::client";

using wyq_common::make_error;

// Runs `op` to completion on `io`; an escaping exception becomes an error.
template <typename T>
Result<T> block_on(asio::io_context& io, asio::awaitable<Result<T>> op) {
  std::optional<Result<T>> out;
  // The completion value must be default-constructible; a connection is not.
  auto wrapped = [](asio::awaitable<Result<T>> inner) -> asio::awaitable<std::optional<Result<T>>> {
    co_return co_await std::move(inner);
  };
  asio::co_spawn(io, wrapped(std::move(op)), [&](std::exception_ptr e, std::optional<Result<T>> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        out = make_error(ex.what());
      } catch (...) {
        out = make_error("uinput exchange failed");
      }
    } else {
      out = std::move(r);
    }
  });
  io.restart();
  io.run();
  return out ? std::move(*out) : make_error("uinput exchange did not finish");
}

ipc::Data keyboard_data(ipc::DataKeyboard request) {
  ipc::Data d;
  d.value = ipc::Data::Keyboard{std::move(request)};
  return d;
}
ipc::Data mouse_data(ipc::DataMouse request) {
  ipc::Data d;
  d.value = ipc::Data::Mouse{std::move(request)};
  return d;
}

template <typename Op>
ipc::DataKeyboard key_request(const marlow::Key& key) {
  return ipc::DataKeyboard{Op{to_ipc_key(key)}};
}

std::string key_log(const ipc::Key& key) {
  if (key.name == ipc::KeyName::Layout) return "Layout(<redacted>)";
  if (key.name == ipc::KeyName::Raw) return fmt::format("Raw({})", key.value);
  return std::string(ipc::key_name(key.name));
}

wyq_common::LogThrottle& layout_failure_throttle() {
  static auto* t = new wyq_common::LogThrottle(std::chrono::seconds(5));
  return *t;
}

void log_layout_failure(const wyq_common::Error& error) {
  auto [allowed, count] = layout_failure_throttle().should_log();
  if (!allowed) return;
  WLOG_ERROR("Uinput layout-aware keyboard input failed: {}{}", error.message, wyq_common::LogThrottle::suffix(count));
}

int32_t clamp_wheel(int32_t n) { return std::clamp(n, -kMaxWheelNotches, kMaxWheelNotches); }

channel::Slot<std::function<void()>>& starter_slot() {
  static auto* s = new channel::Slot<std::function<void()>>;
  return *s;
}

asio::thread_pool& refresh_pool() {
  static auto* p = new asio::thread_pool(1);
  return *p;
}

}  // namespace

// The IPC encoding and the simulator list the named keys in one order; the casts
// between them rest on it.
static_assert(ipc::kKeyNameCount == marlow::kNamedKeyCount + 2);
static_assert(static_cast<int>(ipc::KeyName::F9) == static_cast<int>(marlow::NamedKey::F9));
static_assert(static_cast<int>(ipc::KeyName::Numpad9) == static_cast<int>(marlow::NamedKey::Numpad9));
static_assert(static_cast<int>(ipc::KeyName::Scroll) == static_cast<int>(marlow::NamedKey::Scroll));
static_assert(static_cast<int>(ipc::KeyName::RightAlt) == static_cast<int>(marlow::NamedKey::RightAlt));
static_assert(static_cast<size_t>(ipc::KeyName::Layout) == marlow::kNamedKeyCount);

ipc::Key to_ipc_key(const marlow::Key& key) {
  if (auto c = key.layout_char()) return ipc::Key::layout(*c);
  if (auto code = key.raw_code()) return ipc::Key::raw(*code);
  // The named keys share their order with the IPC encoding.
  return ipc::Key::named(static_cast<ipc::KeyName>(key.index()));
}

ipc::MouseButton to_ipc_button(marlow::MouseButton button) { return static_cast<ipc::MouseButton>(button); }

std::string redacted_debug(const ipc::DataKeyboard& request) {
  return std::visit(
      [](const auto& op) -> std::string {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, ipc::DataKeyboard::Sequence>) {
          return fmt::format("Sequence(len={})", text::utf8_code_points_per_byte(op.value).size());
        } else {
          return fmt::format("{}({})", Op::tag, key_log(op.value));
        }
      },
      request.value);
}

// ---- channel ----

UinputChannel::UinputChannel(std::unique_ptr<asio::io_context> io, ipc::Connection conn)
    : io_(std::move(io)), conn_(std::move(conn)) {}

Result<UinputChannel> UinputChannel::connect(std::string_view postfix, uint64_t ms) {
  auto io = std::make_unique<asio::io_context>();
  auto conn = block_on<ipc::Connection>(*io, ipc::connect(ms, postfix));
  if (!conn) return std::unexpected(conn.error());
  return UinputChannel(std::move(io), std::move(*conn));
}

Result<void> UinputChannel::send(const ipc::Data& data) {
  auto op = [](ipc::Connection& c, const ipc::Data& d) -> asio::awaitable<Result<void>> { co_return co_await c.send(d); };
  return block_on<void>(*io_, op(*conn_, data));
}

Result<std::optional<ipc::Data>> UinputChannel::next_timeout(uint64_t ms) {
  auto op = [](ipc::Connection& c, uint64_t ms) -> asio::awaitable<Result<std::optional<ipc::Data>>> {
    co_return co_await c.next_timeout(ms);
  };
  return block_on<std::optional<ipc::Data>>(*io_, op(*conn_, ms));
}

// ---- keyboard ----

Result<void> UInputKeyboard::send(const ipc::DataKeyboard& request) {
  WLOG_TRACE("uinput keyboard request {}", redacted_debug(request));
  return channel_.send(keyboard_data(request));
}

void UInputKeyboard::plain_send(const ipc::DataKeyboard& request) {
  if (auto r = send(request); !r) channel::note_failure(kLogTarget, r.error().message);
}

Result<bool> UInputKeyboard::request_key_state(const marlow::Key& key) {
  if (auto r = send(key_request<ipc::DataKeyboard::GetKeyState>(key)); !r) return std::unexpected(r.error());
  auto reply = channel_.next_timeout(kKeyStateWaitMs);
  if (!reply) {
    return make_error(fmt::format("FATAL error, wait keyboard result timeout {}, {}", reply.error().message, kKeyStateWaitMs));
  }
  if (!*reply) return make_error("FATAL error, wait keyboard result, receive None");
  if (auto* kr = std::get_if<ipc::Data::KeyboardResponse>(&(*reply)->value)) {
    if (auto* state = std::get_if<ipc::DataKeyboardResponse::GetKeyState>(&kr->value.value)) return state->value;
    const auto& failed = std::get<ipc::DataKeyboardResponse::GetKeyStateError>(kr->value.value);
    return make_error(fmt::format("Failed to query uinput key state: {}", failed.value));
  }
  return make_error(fmt::format("FATAL error, wait keyboard result other response: {}", ipc::fmt_debug(**reply)));
}

Result<ModifierSnapshot> UInputKeyboard::query_modifier_snapshot() {
  ModifierSnapshot snap;
  auto caps = request_key_state(marlow::NamedKey::CapsLock);
  if (!caps) return std::unexpected(caps.error());
  snap.caps_lock = *caps;
  auto num = request_key_state(marlow::NamedKey::NumLock);
  if (!num) return std::unexpected(num.error());
  snap.num_lock = *num;
  bool shortcut = false;
  for (marlow::NamedKey k : {marlow::NamedKey::Control, marlow::NamedKey::Alt, marlow::NamedKey::Meta}) {
    auto down = request_key_state(k);
    if (!down) return std::unexpected(down.error());
    if (*down) {
      shortcut = true;
      break;
    }
  }
  if (!shortcut) {
    snap.shortcut = 2;
    return snap;
  }
  auto shift = request_key_state(marlow::NamedKey::Shift);
  if (!shift) return std::unexpected(shift.error());
  snap.shortcut = *shift ? 1 : 0;
  return snap;
}

Result<void> UInputKeyboard::repress(const layout::KeyStroke& combo) {
  for (uint16_t m : combo.modifiers) {
    if (auto r = send(key_request<ipc::DataKeyboard::KeyDown>(marlow::Key::raw(m))); !r) return r;
  }
  return send(key_request<ipc::DataKeyboard::KeyDown>(combo.key));
}

Result<void> UInputKeyboard::press_combo(char32_t c, const layout::KeyStroke& combo) {
  if (auto held = held_chars_.find(c); held != held_chars_.end()) return repress(held->second);
  layout::KeyStroke pressed{{}, combo.key};
  for (uint16_t m : combo.modifiers) {
    auto down = request_key_state(marlow::Key::raw(m));
    if (!down) return std::unexpected(down.error());
    // A modifier the user already holds is theirs to release.
    if (!*down) pressed.modifiers.push_back(m);
  }
  Result<void> sent;
  for (uint16_t m : pressed.modifiers) {
    sent = send(key_request<ipc::DataKeyboard::KeyDown>(marlow::Key::raw(m)));
    if (!sent) break;
  }
  if (sent) sent = send(key_request<ipc::DataKeyboard::KeyDown>(pressed.key));
  if (sent) {
    held_chars_.insert_or_assign(c, std::move(pressed));
    return {};
  }
  if (auto released = release_combo(pressed); !released) {
    return make_error(fmt::format("{}; failed to release uinput modifiers: {}", sent.error().message,
                                  released.error().message));
  }
  return sent;
}

Result<void> UInputKeyboard::release_combo(const layout::KeyStroke& combo) {
  Result<void> first = send(key_request<ipc::DataKeyboard::KeyUp>(combo.key));
  for (auto it = combo.modifiers.rbegin(); it != combo.modifiers.rend(); ++it) {
    auto r = send(key_request<ipc::DataKeyboard::KeyUp>(marlow::Key::raw(*it)));
    if (!r && first) first = r;
  }
  return first;
}

Result<void> UInputKeyboard::release_char(char32_t c) {
  auto held = held_chars_.find(c);
  if (held == held_chars_.end()) return {};
  layout::KeyStroke combo = std::move(held->second);
  held_chars_.erase(held);
  return release_combo(combo);
}

Result<void> UInputKeyboard::type_text_with_layout(std::string_view text) {
  if (text.empty()) return {};
  auto snap = query_modifier_snapshot();
  if (!snap) return std::unexpected(snap.error());
  std::optional<wyq_common::Error> resolve_error;
  // A broken sequence yields U+FFFD and the next byte.
  for (char32_t c : text::utf8_code_points_per_byte(text)) {
    auto combo = layout::resolve_char(c, *snap);
    if (!combo) {
      if (!resolve_error) resolve_error = combo.error();
      continue;
    }
    if (auto r = press_combo(c, *combo); !r) return r;
    if (auto r = release_char(c); !r) return r;
  }
  if (resolve_error) return std::unexpected(*resolve_error);
  return {};
}

void UInputKeyboard::key_sequence(std::string_view text) {
  // Whole characters up to the cap.
  const auto kept = text::utf8_first_chars(text, kMaxSequenceChars);
  if (kept.size() < text.size()) WLOG_WARN("Typed text cut to {} characters", kMaxSequenceChars);
  text = kept;
  Result<void> r = layout::layout_available() ? type_text_with_layout(text)
                                              : send(ipc::DataKeyboard{ipc::DataKeyboard::Sequence{std::string(text)}});
  if (!r) log_layout_failure(r.error());
}

marlow::InjectResult UInputKeyboard::key_down(marlow::Key key) {
  auto c = key.layout_char();
  if (!c) {
    plain_send(key_request<ipc::DataKeyboard::KeyDown>(key));
    return {};
  }
  Result<void> r;
  if (auto held = held_chars_.find(*c); held != held_chars_.end()) {
    // Auto-repeat: the keys of the first press again.
    r = repress(held->second);
  } else if (layout::layout_available()) {
    auto snap = query_modifier_snapshot();
    if (!snap) {
      r = std::unexpected(snap.error());
    } else if (auto combo = layout::resolve_char(*c, *snap); !combo) {
      r = std::unexpected(combo.error());
    } else {
      r = press_combo(*c, *combo);
    }
  } else {
    r = press_combo(*c, layout::KeyStroke{{}, key});
  }
  if (!r) log_layout_failure(r.error());
  return r;
}

void UInputKeyboard::key_up(marlow::Key key) {
  auto c = key.layout_char();
  if (!c) {
    plain_send(key_request<ipc::DataKeyboard::KeyUp>(key));
    return;
  }
  if (auto r = release_char(*c); !r) log_layout_failure(r.error());
}

void UInputKeyboard::key_click(marlow::Key key) {
  auto c = key.layout_char();
  if (c && layout::layout_available()) {
    if (auto r = type_text_with_layout(text::utf8_of(*c)); !r) log_layout_failure(r.error());
    return;
  }
  plain_send(key_request<ipc::DataKeyboard::KeyClick>(key));
}

bool UInputKeyboard::get_key_state(marlow::Key key) {
  auto r = request_key_state(key);
  if (!r) {
    WLOG_ERROR("Failed to get key state {}", r.error().message);
    return false;
  }
  return *r;
}

// ---- mouse ----

void UInputMouse::plain_send(const ipc::DataMouse& request) {
  if (auto r = channel_.send(mouse_data(request)); !r) channel::note_failure(kLogTarget, r.error().message);
}

void UInputMouse::mouse_move_to(int32_t x, int32_t y) { plain_send(ipc::DataMouse{ipc::DataMouse::MoveTo{x, y}}); }
void UInputMouse::mouse_move_relative(int32_t dx, int32_t dy) {
  plain_send(ipc::DataMouse{ipc::DataMouse::MoveRelative{dx, dy}});
}
marlow::InjectResult UInputMouse::mouse_down(marlow::MouseButton button) {
  plain_send(ipc::DataMouse{ipc::DataMouse::Down{to_ipc_button(button)}});
  return {};
}
void UInputMouse::mouse_up(marlow::MouseButton button) {
  plain_send(ipc::DataMouse{ipc::DataMouse::Up{to_ipc_button(button)}});
}
void UInputMouse::mouse_click(marlow::MouseButton button) {
  plain_send(ipc::DataMouse{ipc::DataMouse::Click{to_ipc_button(button)}});
}
void UInputMouse::mouse_scroll_x(int32_t length) {
  plain_send(ipc::DataMouse{ipc::DataMouse::ScrollX{clamp_wheel(length)}});
}
void UInputMouse::mouse_scroll_y(int32_t length) {
  plain_send(ipc::DataMouse{ipc::DataMouse::ScrollY{clamp_wheel(length)}});
}

Result<void> UInputMouse::refresh() {
  if (auto r = channel_.send(mouse_data(ipc::DataMouse{ipc::DataMouse::Refresh{}})); !r) return r;
  auto reply = channel_.next_timeout(kRefreshWaitMs);
  if (!reply) return make_error(fmt::format("uinput mouse refresh timeout {}, {}", kRefreshWaitMs, reply.error().message));
  if (!*reply) return make_error("uinput mouse refresh failed, connection closed");
  if (std::holds_alternative<ipc::Data::Empty>((*reply)->value)) return {};
  return make_error(fmt::format("unexpected uinput mouse refresh response: {}", ipc::fmt_debug(**reply)));
}

// ---- start ----

void set_layout_refresh_starter(std::function<void()> starter) {
  starter_slot().set(std::move(starter));
}

Result<UinputClients> create_uinput_clients() {
  auto kb = UinputChannel::connect("_uinput_keyboard");
  if (!kb) return std::unexpected(kb.error());
  UinputClients out;
  out.keyboard = std::make_unique<UInputKeyboard>(std::move(*kb));
  {
    const auto starter = starter_slot().get();
    if (starter) {
      starter();
    } else {
      layout::refresh();
    }
  }
  WLOG_INFO("UInput keyboard created");
  auto mouse = UinputChannel::connect("_uinput_mouse");
  if (!mouse) return std::unexpected(mouse.error());
  out.mouse = std::make_unique<UInputMouse>(std::move(*mouse));
  WLOG_INFO("UInput mouse created");
  return out;
}

void install_uinput_clients() {
  auto clients = create_uinput_clients();
  if (!clients) {
    channel::note_failure(kLogTarget, clients.error().message);
    return;
  }
  auto& simulator = marlow::shared();
  std::lock_guard lock(simulator.mu);
  simulator.value.is_x11 = false;
  simulator.value.set_custom_keyboard(std::move(clients->keyboard));
  simulator.value.set_custom_mouse(std::move(clients->mouse));
}

void start_uinput_devices(display_service::LayoutRecordsPtr layouts) {
  install_uinput_clients();
  platform::spawn_detached_thread([layouts = std::move(layouts)] {
    auto r = display_service::sync_startup_mouse_range(
        *layouts, display_service::default_layout_check_env(input_service::update_uinput_mouse_range));
    if (!r) WLOG_ERROR("Failed to update mouse resolution: {}", r.error().message);
  });
}

namespace {

// Moves go through the simulator on the handle's thread; the position is the
// last one asked for, which is where the placement put the pointer.
class HandleMover final : public kestrel::wayland::pipewire::PointerMover {
 public:
  bool queue(int32_t x, int32_t y) override {
    handle_.move(x, y);
    last_ = {x, y};
    return true;
  }
  std::pair<int32_t, int32_t> position() override { return last_; }

 private:
  input_service::TemporaryMouseMoveHandle handle_;
  std::pair<int32_t, int32_t> last_{0, 0};
};

}  // namespace

std::unique_ptr<kestrel::wayland::pipewire::PointerMover> make_pointer_mover() { return std::make_unique<HandleMover>(); }

Result<void> refresh_installed_mouse(marlow::SharedMarlow& simulator) {
  std::lock_guard lock(simulator.mu);
  marlow::MouseControl* mouse = simulator.value.custom_mouse();
  if (!mouse) return {};
  std::any erased = mouse->as_any_mut();
  auto* const* client = std::any_cast<UInputMouse*>(&erased);
  if (!client || !*client) return make_error("failed to downcast custom mouse to UInputMouse");
  return (*client)->refresh();
}

}  // namespace server::uinput

namespace server::input_service {

using uinput::Result;
using wyq_common::make_error;

asio::awaitable<Result<void>> update_uinput_mouse_resolution(int32_t minx, int32_t maxx, int32_t miny, int32_t maxy) {
  {
    auto conn = co_await ipc::connect(uinput::kUinputConnectMs, "_uinput_control");
    if (!conn) co_return std::unexpected(conn.error());
    ipc::Data request;
    request.value = ipc::Data::Control{ipc::DataControl{ipc::Resolution{minx, maxx, miny, maxy}}};
    if (auto r = co_await conn->send(request); !r) co_return r;
    // Whatever comes back acknowledges; only a failed read is an error.
    if (auto ack = co_await conn->next(); !ack) co_return std::unexpected(ack.error());
  }
  try {
    auto refresh = [] { return uinput::refresh_installed_mouse(marlow::shared()); };
    co_return co_await channel::run_blocking(uinput::refresh_pool(), std::move(refresh));
  } catch (const std::exception& e) {
    co_return make_error(fmt::format("uinput mouse refresh task failed: {}", e.what()));
  }
}

asio::awaitable<Result<void>> update_uinput_mouse_range(kestrel::wayland::display::DesktopRect rect) {
  return update_uinput_mouse_resolution(rect.left, rect.right, rect.top, rect.bottom);
}

}  // namespace server::input_service
