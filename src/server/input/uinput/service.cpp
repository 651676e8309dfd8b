#include "server/input/uinput/service.h"

#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <cmath>
#include <limits>
#include <map>

#include "channel/run_to_completion.h"
#include "ipc/auth/ipc_auth.h"
#include "ipc/debug_form.h"
#include "ipc/listener.h"
#include "server/input/uinput/key_codes.h"
#include "server/input/uinput/key_map.h"
#include "server/input/uinput/service_log.h"
#include "wyq_common/log_throttle.h"

namespace server::uinput {

namespace {

using ipc::Data;
using ipc::DataKeyboard;
using ipc::DataMouse;

constexpr std::string_view kKeyboardName = "Tarnovel UInput Keyboard";
constexpr std::string_view kMouseName = "Tarnovel UInput Mouse";

// Devices open per uid on one channel; the tasks of a channel share one loop,
// but tests run several loops in one process.
class DeviceQuota {
 public:
  bool take(uid_t uid) {
    std::lock_guard lock(mu_);
    auto& n = used_[uid];
    if (n >= kMaxDevicesPerUid) return false;
    ++n;
    return true;
  }
  void give_back(uid_t uid) {
    std::lock_guard lock(mu_);
    auto it = used_.find(uid);
    if (it != used_.end() && it->second > 0 && --it->second == 0) used_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<uid_t, size_t> used_;
};
DeviceQuota& keyboard_quota() {
  static DeviceQuota q;
  return q;
}
DeviceQuota& mouse_quota() {
  static DeviceQuota q;
  return q;
}

// Held by a connection's task for its whole life.
class QuotaLease {
 public:
  QuotaLease(DeviceQuota* quota, uid_t uid) : quota_(quota), uid_(uid) {}
  QuotaLease(QuotaLease&& o) noexcept : quota_(std::exchange(o.quota_, nullptr)), uid_(o.uid_) {}
  QuotaLease& operator=(QuotaLease&&) = delete;
  ~QuotaLease() {
    if (quota_) quota_->give_back(uid_);
  }

 private:
  DeviceQuota* quota_;
  uid_t uid_;
};

std::optional<QuotaLease> take_quota(DeviceQuota& quota, std::string_view postfix, int fd) {
  auto cred = ipc::peer_credentials(fd);
  if (!cred) return std::nullopt;
  if (!quota.take(cred->uid)) {
    ULOG_WARN("Refused connection on uinput ipc channel {}: uid {} already holds {} devices", postfix, cred->uid,
              kMaxDevicesPerUid);
    return std::nullopt;
  }
  return QuotaLease(&quota, cred->uid);
}

void log_task_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    ULOG_ERROR("uinput task failed: {}", ex.what());
  } catch (...) {
    ULOG_ERROR("uinput task failed");
  }
}

struct ListenerTexts {
  std::string_view postfix;
  std::string_view start_line;
  std::string_view open_failed;    // one "{}" for the error
  std::string_view accept_failed;  // one "{}" for the error
};

// Accepts, authorises and hands each stream to `on_accept` on this loop.
template <class OnAccept>
asio::awaitable<void> run_listener(const ListenerTexts& t, std::function<void(bool)> ready, OnAccept on_accept) {
  ULOG_INFO("{}", t.start_line);
  auto listener = co_await ipc::new_listener(std::string(t.postfix));
  if (!listener) {
    ULOG_ERROR("{}", fmt::format(fmt::runtime(t.open_failed), listener.error().message));
    if (ready) ready(false);
    co_return;
  }
  if (ready) ready(true);
  for (;;) {
    std::error_code ec;
    ipc::Socket sock = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      ULOG_ERROR("{}", fmt::format(fmt::runtime(t.accept_failed), ec.message()));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!authorize_uinput_peer(t.postfix, sock.native_handle())) continue;  // the socket closes here
    ULOG_DEBUG("Got new connection of uinput ipc {}", t.postfix);
    on_accept(ipc::Connection(std::move(sock)));
  }
}

marlow::Key to_marlow(const ipc::Key& k) {
  switch (k.name) {
    case ipc::KeyName::Layout: return marlow::Key::layout(static_cast<char32_t>(k.value));
    case ipc::KeyName::Raw: return marlow::Key::raw(static_cast<uint16_t>(k.value));
    default: return marlow::Key(static_cast<marlow::NamedKey>(static_cast<uint8_t>(k.name)));
  }
}

// The trace line never shows typed characters.
std::string describe(const DataKeyboard& req) {
  if (const auto* s = std::get_if<DataKeyboard::Sequence>(&req.value)) return fmt::format("Sequence(len={})", s->value.size());
  const ipc::Key* key = std::visit(
      [](const auto& v) -> const ipc::Key* {
        if constexpr (requires { v.value.name; }) return &v.value;
        return nullptr;
      },
      req.value);
  if (key && key->name == ipc::KeyName::Layout) return "Layout(<redacted>)";
  ipc::dbg::Out o;
  ipc::dbg::debug(o, req);
  return o.s;
}

Result<void> key_then_report(UinputFile& f, uint16_t code, int32_t value) {
  const InputEvent ev[] = {{kEvKey, code, value}};
  if (auto r = write_events(f, ev); !r) return r;
  const InputEvent rep[] = {kReport};
  return write_events(f, rep);
}

Result<void> click_then_report(UinputFile& f, uint16_t code) {
  const InputEvent ev[] = {{kEvKey, code, 1}, {kEvKey, code, 0}};
  if (auto r = write_events(f, ev); !r) return r;
  const InputEvent rep[] = {kReport};
  return write_events(f, rep);
}

// The Linux code of a raw X keycode, when the virtual keyboard has that key.
std::optional<uint16_t> raw_linux_code(uint32_t code) {
  if (code < 8) {
    ULOG_ERROR("Invalid Raw keycode {} (must be >= 8 due to XKB offset), skipping", code);
    return std::nullopt;
  }
  if (!is_registered_key_code(code - 8)) {
    ULOG_DEBUG("Raw keycode {} has no key on the virtual keyboard, skipping", code);
    return std::nullopt;
  }
  return static_cast<uint16_t>(code - 8);
}

void key_event(const ipc::Key& key, int32_t value, UInputKeyboardDevice& dev) {
  std::optional<uint16_t> code;
  if (key.name == ipc::KeyName::Raw) {
    code = raw_linux_code(key.value);
  } else if (auto m = map_key(to_marlow(key)); m && is_registered_key_code(m->code)) {
    code = m->code;
  }
  if (!code) return;
  if (auto r = key_then_report(*dev.uinput, *code, value); !r) ULOG_DEBUG_AT(r.error().message);
}

void key_click(const ipc::Key& key, UInputKeyboardDevice& dev) {
  std::optional<uint16_t> code;
  if (key.name == ipc::KeyName::Raw) {
    code = raw_linux_code(key.value);
  } else if (auto m = map_key(to_marlow(key)); m && is_registered_key_code(m->code)) {
    code = m->code;
  }
  if (!code) return;
  if (auto r = click_then_report(*dev.uinput, *code); !r) ULOG_DEBUG_AT(r.error().message);
}

bool bit(const std::array<uint8_t, kKeyBitmapSize>& bits, unsigned code) {
  return code / 8 < bits.size() && (bits[code / 8] >> (code % 8)) & 1;
}

wyq_common::LogThrottle& key_state_throttle() {
  static wyq_common::LogThrottle t(std::chrono::seconds(5));
  return t;
}

ipc::DataKeyboardResponse key_state(const ipc::Key& key, UInputKeyboardDevice& dev) {
  using R = ipc::DataKeyboardResponse;
  if (key.name == ipc::KeyName::CapsLock || key.name == ipc::KeyName::NumLock) {
    auto leds = dev.node->led_bits();
    const unsigned led = key.name == ipc::KeyName::CapsLock ? kLedCapsL : kLedNumL;
    return R{R::GetKeyState{leds && (((*leds)[0] >> led) & 1)}};
  }
  auto keys = dev.node->key_bits();
  if (!keys) {
    if (key.name != ipc::KeyName::Raw) return R{R::GetKeyState{false}};
    auto [allowed, count] = key_state_throttle().should_log();
    if (allowed) {
      ULOG_ERROR("Failed to query uinput layout modifier state: {}{}", keys.error().message,
                 wyq_common::LogThrottle::suffix(count));
    }
    return R{R::GetKeyStateError{keys.error().message}};
  }
  const auto& b = *keys;
  bool down = false;
  switch (key.name) {
    case ipc::KeyName::Alt: down = bit(b, 56) || bit(b, 100); break;
    case ipc::KeyName::Control: down = bit(b, 29) || bit(b, 97); break;
    case ipc::KeyName::Meta: down = bit(b, 125) || bit(b, 126); break;
    case ipc::KeyName::Shift: down = bit(b, 42) || bit(b, 54); break;
    case ipc::KeyName::Raw: down = key.value >= 8 && key.value - 8 < 768 && bit(b, key.value - 8); break;
    default: break;
  }
  return R{R::GetKeyState{down}};
}

Result<void> checked(Result<void> r, std::string_view what) {
  if (!r) return wyq_common::make_error(fmt::format("{}: {}", what, r.error().message));
  return {};
}

Result<void> synchronize(UInputMouseDevice& dev) {
  if (auto r = write_event_exact(*dev.uinput, kReport); !r) return r;
  device_system()->pause_ms(1);
  return {};
}

constexpr uint16_t kButtons[] = {kBtnLeft, kBtnMiddle, kBtnSide, kBtnExtra, kBtnRight};

std::optional<size_t> button_index(ipc::MouseButton b) {
  switch (b) {
    case ipc::MouseButton::Left: return 0;
    case ipc::MouseButton::Middle: return 1;
    case ipc::MouseButton::Right: return 4;
    default: return std::nullopt;
  }
}

Result<void> button(UInputMouseDevice& dev, size_t index, int32_t value) {
  if (auto r = write_event_exact(*dev.uinput, {kEvKey, kButtons[index], value}); !r) return r;
  return synchronize(dev);
}

Result<void> move(UInputMouseDevice& dev, uint16_t type, int32_t x, int32_t y) {
  const uint16_t cx = type == kEvAbs ? kAbsX : kRelX;
  const uint16_t cy = type == kEvAbs ? kAbsY : kRelY;
  if (auto r = write_event_exact(*dev.uinput, {type, cx, x}); !r) return r;
  if (auto r = write_event_exact(*dev.uinput, {type, cy, y}); !r) return r;
  return synchronize(dev);
}

void wheel(UInputMouseDevice& dev, uint16_t axis, int32_t n, int32_t step_for_positive) {
  if (n == 0 || n == std::numeric_limits<int32_t>::min()) return;
  const int32_t steps = std::min(std::abs(n), kMaxWheelSteps);
  const int32_t value = n > 0 ? step_for_positive : -step_for_positive;
  for (int32_t i = 0; i < steps; ++i) {
    if (auto r = write_event_exact(*dev.uinput, {kEvRel, axis, value}); !r) {
      ULOG_DEBUG_AT(r.error().message);
      continue;
    }
    if (auto r = synchronize(dev); !r) ULOG_DEBUG_AT(r.error().message);
  }
}

asio::awaitable<void> serve_keyboard_leased(ipc::Connection conn, std::optional<QuotaLease> lease) {
  (void)lease;
  co_await serve_keyboard(std::move(conn));
}
asio::awaitable<void> serve_mouse_leased(ipc::Connection conn, MouseRange range, std::optional<QuotaLease> lease) {
  (void)lease;
  co_await serve_mouse(std::move(conn), range);
}

}  // namespace

MouseRangeSlot& UINPUT_MOUSE_RANGE() {
  static MouseRangeSlot slot;
  return slot;
}

bool range_acceptable(const MouseRange& r) {
  const int64_t sx = int64_t(r.maxx) - r.minx, sy = int64_t(r.maxy) - r.miny;
  return sx > 0 && sy > 0 && sx <= kMaxAxisSpan && sy <= kMaxAxisSpan;
}

int32_t half_delta(int32_t d) {
  const double v = std::ceil(static_cast<double>(static_cast<float>(d) * 0.5f));
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

bool authorize_uinput_peer(std::string_view postfix, int socket_fd) {
  if (postfix != "_service" && !postfix.starts_with("_uinput_")) return true;
  auto cred = ipc::peer_credentials(socket_fd);
  const auto active = ipc::ipc_auth::active_user_uid();
  if (!cred || (cred->uid != 0 && (!active || *active != cred->uid))) {
    ipc::ipc_auth::log_rejected_uinput_peer(postfix, cred ? std::optional<uint32_t>(cred->uid) : std::nullopt, active);
    return false;
  }
  auto again = ipc::peer_credentials(socket_fd);
  Result<void> verdict = (!again || again->pid < 1) ? std::unexpected(ipc::ipc_auth::error_peer_pid_unresolved(postfix))
                                                    : ipc::ipc_auth::verify_peer_executable(again->pid, postfix);
  if (!verdict) {
    ULOG_WARN("Rejected connection on protected uinput ipc channel due to executable mismatch: postfix={}, err={}",
              postfix, verdict.error().message);
    return false;
  }
  return true;
}

Result<UInputKeyboardDevice> build_virtual_keyboard() {
  auto sys = device_system();
  auto file = sys->open_uinput();
  if (!file) return std::unexpected(file.error());
  UinputFile& f = **file;
  if (auto r = checked(f.enable_type(kEvKey), "UI_SET_EVBIT EV_KEY"); !r) return std::unexpected(r.error());
  for (uint16_t code : kRegisteredKeyCodes) {
    if (auto r = checked(f.set_bit(kEvKey, code), "UI_SET_KEYBIT"); !r) return std::unexpected(r.error());
  }
  if (auto r = checked(f.enable_type(kEvLed), "UI_SET_EVBIT EV_LED"); !r) return std::unexpected(r.error());
  for (uint16_t led : {kLedNumL, kLedCapsL, kLedScrollL}) {
    if (auto r = checked(f.set_bit(kEvLed, led), "UI_SET_LEDBIT"); !r) return std::unexpected(r.error());
  }
  if (auto r = checked(f.enable_type(kEvMsc), "UI_SET_EVBIT EV_MSC"); !r) return std::unexpected(r.error());
  if (auto r = checked(f.set_bit(kEvMsc, kMscScan), "UI_SET_MSCBIT"); !r) return std::unexpected(r.error());
  const DeviceIdentity id{kBusUsb, 0x1234, 0x5678, 0x111, std::string(kKeyboardName)};
  if (auto r = checked(f.dev_setup(id), "UI_DEV_SETUP"); !r) return std::unexpected(r.error());
  if (auto r = checked(f.dev_create(), "UI_DEV_CREATE"); !r) return std::unexpected(r.error());
  auto raw = f.sysname();
  if (!raw) return wyq_common::make_error(fmt::format("Failed to find event, err: {}", raw.error().message));
  auto name = sysname_text(*raw);
  if (!name) return std::unexpected(name.error());
  auto node = sys->open_event_node(*name);
  if (!node) return std::unexpected(node.error());
  return UInputKeyboardDevice{std::move(*file), std::move(*node)};
}

Result<UInputMouseDevice> build_virtual_mouse(int32_t minx, int32_t maxx, int32_t miny, int32_t maxy) {
  auto sys = device_system();
  auto file = sys->open_uinput();
  if (!file) return std::unexpected(file.error());
  UinputFile& f = **file;
  // Every request is checked: a half-built device must not replace a working one.
  Result<void> r = checked(f.enable_type(kEvKey), "UI_SET_EVBIT EV_KEY");
  for (uint16_t b : {kBtnLeft, kBtnRight, kBtnMiddle}) {
    if (r) r = checked(f.set_bit(kEvKey, b), "UI_SET_KEYBIT");
  }
  if (r) r = checked(f.enable_type(kEvAbs), "UI_SET_EVBIT EV_ABS");
  if (r) r = checked(f.set_bit(kEvAbs, kAbsX), "UI_SET_ABSBIT ABS_X");
  if (r) r = checked(f.abs_setup(kAbsX, minx, maxx), "UI_ABS_SETUP ABS_X");
  if (r) r = checked(f.set_bit(kEvAbs, kAbsY), "UI_SET_ABSBIT ABS_Y");
  if (r) r = checked(f.abs_setup(kAbsY, miny, maxy), "UI_ABS_SETUP ABS_Y");
  if (r) r = checked(f.enable_type(kEvRel), "UI_SET_EVBIT EV_REL");
  for (uint16_t a : {kRelX, kRelY, kRelWheel, kRelHWheel}) {
    if (r) r = checked(f.set_bit(kEvRel, a), "UI_SET_RELBIT");
  }
  if (r) r = checked(f.dev_setup({kBusVirtual, 0x2222, 0x3333, 0, std::string(kMouseName)}), "UI_DEV_SETUP");
  if (r) r = checked(f.dev_create(), "UI_DEV_CREATE");
  if (!r) return std::unexpected(r.error());
  sys->pause_ms(300);
  return UInputMouseDevice{std::move(*file)};
}

void destroy_virtual_mouse(UInputMouseDevice& device) {
  if (!device.uinput) return;
  if (auto r = device.uinput->dev_destroy(); !r) ULOG_DEBUG_AT(r.error().message);
  device.uinput.reset();
}

asio::awaitable<void> handle_keyboard(const DataKeyboard& request, UInputKeyboardDevice& device,
                                      ipc::Connection& connection) {
  ULOG_TRACE("handle_keyboard received: {}", describe(request));
  if (const auto* s = std::get_if<DataKeyboard::Sequence>(&request.value)) {
    if (!s->value.empty()) input_text_wayland(s->value, device);
  } else if (const auto* d = std::get_if<DataKeyboard::KeyDown>(&request.value)) {
    if (d->value.name == ipc::KeyName::Layout) {
      input_char_wayland_key_event(static_cast<char32_t>(d->value.value), true, device);
    } else {
      key_event(d->value, 1, device);
    }
  } else if (const auto* u = std::get_if<DataKeyboard::KeyUp>(&request.value)) {
    if (u->value.name == ipc::KeyName::Layout) {
      input_char_wayland_key_event(static_cast<char32_t>(u->value.value), false, device);
    } else {
      key_event(u->value, 0, device);
    }
  } else if (const auto* c = std::get_if<DataKeyboard::KeyClick>(&request.value)) {
    if (c->value.name == ipc::KeyName::Layout) {
      std::string one;
      const char32_t ch = static_cast<char32_t>(c->value.value);
      // Outside ASCII the typing path only skips the character.
      one = ch < 0x80 ? std::string(1, static_cast<char>(ch)) : std::string("\xEF\xBF\xBD");
      input_text_wayland(one, device);
    } else {
      key_click(c->value, device);
    }
  } else if (const auto* g = std::get_if<DataKeyboard::GetKeyState>(&request.value)) {
    Data reply{Data::KeyboardResponse{key_state(g->value, device)}};
    if (auto r = co_await connection.send(reply); !r) ULOG_DEBUG_AT(r.error().message);
  }
}

asio::awaitable<void> handle_mouse(const DataMouse& request, UInputMouseDevice& device, ipc::Connection& connection) {
  (void)connection;
  {
    ipc::dbg::Out o;
    ipc::dbg::debug(o, request);
    ULOG_TRACE("handle_mouse {}", o.s);
  }
  Result<void> r;
  if (const auto* m = std::get_if<DataMouse::MoveTo>(&request.value)) {
    r = move(device, kEvAbs, m->x, m->y);
  } else if (const auto* rel = std::get_if<DataMouse::MoveRelative>(&request.value)) {
    r = move(device, kEvRel, half_delta(rel->x), half_delta(rel->y));
  } else if (const auto* d = std::get_if<DataMouse::Down>(&request.value)) {
    if (auto i = button_index(d->value)) r = button(device, *i, 1);
  } else if (const auto* u = std::get_if<DataMouse::Up>(&request.value)) {
    if (auto i = button_index(u->value)) r = button(device, *i, 0);
  } else if (const auto* c = std::get_if<DataMouse::Click>(&request.value)) {
    if (auto i = button_index(c->value)) {
      r = button(device, *i, 1);
      if (r) r = button(device, *i, 0);
    }
  } else if (const auto* sy = std::get_if<DataMouse::ScrollY>(&request.value)) {
    wheel(device, kRelWheel, sy->value, -1);
  } else if (const auto* sx = std::get_if<DataMouse::ScrollX>(&request.value)) {
    // The device declares the horizontal wheel; positive scrolls right.
    wheel(device, kRelHWheel, sx->value, 1);
  }
  if (!r) ULOG_DEBUG_AT(r.error().message);
  co_return;
}

asio::awaitable<void> serve_keyboard(ipc::Connection connection) {
  auto device = build_virtual_keyboard();
  if (!device) {
    ULOG_ERROR("Failed to create keyboard {}", device.error().message);
    co_return;
  }
  ULOG_DEBUG("UInput keyboard device created successfully");
  for (;;) {
    auto next = co_await connection.next();
    if (!next) {
      ULOG_INFO("UInput keyboard ipc connection closed: {}", next.error().message);
      co_return;
    }
    if (!*next) continue;
    if (const auto* k = std::get_if<Data::Keyboard>(&(*next)->value)) {
      co_await handle_keyboard(k->value, *device, connection);
    } else {
      ULOG_WARN("Unexpected data type in keyboard handler");
    }
  }
}

asio::awaitable<void> serve_mouse(ipc::Connection connection, MouseRange range) {
  ULOG_INFO("Creating uinput mouse with x range [{}, {}] and y range [{}, {}]", range.minx, range.maxx, range.miny,
            range.maxy);
  auto device = build_virtual_mouse(range.minx, range.maxx, range.miny, range.maxy);
  if (!device) {
    ULOG_ERROR("Failed to create mouse, {}", device.error().message);
    co_return;
  }
  for (;;) {
    auto next = co_await connection.next();
    if (!next) {
      ULOG_INFO("UInput mouse ipc connection closed: {}", next.error().message);
      destroy_virtual_mouse(*device);
      co_return;
    }
    if (!*next) continue;
    const auto* m = std::get_if<Data::Mouse>(&(*next)->value);
    if (!m) continue;
    if (std::holds_alternative<DataMouse::Refresh>(m->value.value)) {
      const MouseRange now = UINPUT_MOUSE_RANGE().get();
      ULOG_INFO("Recreating uinput mouse with x range [{}, {}] and y range [{}, {}]", now.minx, now.maxx, now.miny,
                now.maxy);
      Result<UInputMouseDevice> fresh = range_acceptable(now)
                                            ? build_virtual_mouse(now.minx, now.maxx, now.miny, now.maxy)
                                            : wyq_common::make_error("no usable desktop rectangle stored");
      if (!fresh) {
        ULOG_ERROR("Failed to recreate uinput mouse, keeping current: {}", fresh.error().message);
        continue;
      }
      destroy_virtual_mouse(*device);
      *device = std::move(*fresh);
      if (auto r = co_await connection.send(Data{Data::Empty{}}); !r) ULOG_DEBUG_AT(r.error().message);
      continue;
    }
    co_await handle_mouse(m->value, *device, connection);
  }
}

asio::awaitable<void> serve_control(ipc::Connection connection) {
  for (;;) {
    auto next = co_await connection.next();
    if (!next) co_return;
    if (!*next) continue;
    const auto* c = std::get_if<Data::Control>(&(*next)->value);
    if (!c) continue;
    const auto& res = std::get<ipc::Resolution>(c->value.value);
    const MouseRange r{res.minx, res.maxx, res.miny, res.maxy};
    // The kernel would take a degenerate or huge range and the mouse would lose its axes.
    if (!range_acceptable(r)) {
      ULOG_WARN("Refused uinput mouse range: minx={}, maxx={}, miny={}, maxy={}", r.minx, r.maxx, r.miny, r.maxy);
      continue;
    }
    UINPUT_MOUSE_RANGE().set(r);
    if (auto s = co_await connection.send(Data{Data::Empty{}}); !s) ULOG_DEBUG_AT(s.error().message);
  }
}

void spawn_keyboard_handler(ipc::Connection connection) {
  ULOG_DEBUG("spawn_keyboard_handler: new keyboard handler connection");
  auto ex = connection.socket().get_executor();
  asio::co_spawn(ex, serve_keyboard(std::move(connection)), log_task_exception);
}

void spawn_mouse_handler(ipc::Connection connection, int32_t minx, int32_t maxx, int32_t miny, int32_t maxy) {
  auto ex = connection.socket().get_executor();
  asio::co_spawn(ex, serve_mouse(std::move(connection), MouseRange{minx, maxx, miny, maxy}), log_task_exception);
}

void spawn_control_handler(ipc::Connection connection) {
  auto ex = connection.socket().get_executor();
  asio::co_spawn(ex, serve_control(std::move(connection)), log_task_exception);
}

asio::awaitable<void> run_keyboard_service(std::function<void(bool)> ready) {
  static constexpr ListenerTexts t{kKeyboardPostfix, "start uinput keyboard service",
                                   "Failed to start uinput keyboard ipc service: {}",
                                   "Couldn't get uinput keyboard client: {}"};
  co_await run_listener(t, std::move(ready), [](ipc::Connection conn) {
    auto lease = take_quota(keyboard_quota(), kKeyboardPostfix, conn.socket().native_handle());
    if (!lease) return;
    ULOG_DEBUG("spawn_keyboard_handler: new keyboard handler connection");
    auto ex = conn.socket().get_executor();
    asio::co_spawn(ex, serve_keyboard_leased(std::move(conn), std::move(lease)), log_task_exception);
  });
}

asio::awaitable<void> run_mouse_service(std::function<void(bool)> ready) {
  static constexpr ListenerTexts t{kMousePostfix, "start uinput mouse service",
                                   "Failed to start uinput mouse ipc service: {}", "Couldn't get uinput mouse client: {}"};
  co_await run_listener(t, std::move(ready), [](ipc::Connection conn) {
    const MouseRange r = UINPUT_MOUSE_RANGE().get();
    if (r.minx == r.maxx || r.miny == r.maxy) return;
    auto lease = take_quota(mouse_quota(), kMousePostfix, conn.socket().native_handle());
    if (!lease) return;
    auto ex = conn.socket().get_executor();
    asio::co_spawn(ex, serve_mouse_leased(std::move(conn), r, std::move(lease)), log_task_exception);
  });
}

asio::awaitable<void> run_control_service(std::function<void(bool)> ready) {
  static constexpr ListenerTexts t{kControlPostfix, "start uinput control service",
                                   "Failed to start uinput control ipc service: {}",
                                   "Couldn't get uinput control client: {}"};
  co_await run_listener(t, std::move(ready), [](ipc::Connection conn) { spawn_control_handler(std::move(conn)); });
}

namespace {
void run_on_own_loop(asio::awaitable<void> (*body)(std::function<void(bool)>)) {
  if (auto ended = channel::run_to_completion(body({})); !ended) log_task_exception(ended.error());
}
}  // namespace

void start_keyboard_service() { run_on_own_loop(run_keyboard_service); }
void start_mouse_service() { run_on_own_loop(run_mouse_service); }
void start_control_service() { run_on_own_loop(run_control_service); }

}  // namespace server::uinput
