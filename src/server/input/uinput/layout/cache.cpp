#include "server/input/uinput/layout/cache.h"

#include <glib.h>
#include <pthread.h>

#include <array>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <xkbcommon/xkbcommon.h>

#include "channel/slot.h"
#include "platform/thread.h"
#include "server/input/uinput/key_codes.h"
#include "server/input/uinput/key_map.h"
#include "wyq_common/log.h"
#include "wyq_common/log_throttle.h"

namespace server::uinput::layout {

using wyq_common::LogThrottle;
using wyq_common::make_error;
using wyq_common::Result;

namespace {
constexpr std::string_view kLogTarget = "libtarnovel::server::uinput::layout::cache";
constexpr auto kThrottlePeriod = std::chrono::seconds(5);
constexpr auto kInputWait = std::chrono::milliseconds(25);
constexpr uint16_t kLeftShiftKeycode = 50;

std::mutex& detector_mu() {
  static std::mutex mu;
  return mu;
}
std::function<DetectResult()>& detector_slot() {
  static std::function<DetectResult()> fn;
  return fn;
}
DetectResult run_detector() {
  std::function<DetectResult()> fn;
  {
    std::lock_guard lk(detector_mu());
    fn = detector_slot();
  }
  return fn ? fn() : detect_layout_source();
}

std::function<std::chrono::steady_clock::time_point()>& clock_slot() {
  static std::function<std::chrono::steady_clock::time_point()> fn;
  return fn;
}
std::chrono::steady_clock::time_point now() {
  std::function<std::chrono::steady_clock::time_point()> fn;
  {
    std::lock_guard lk(detector_mu());
    fn = clock_slot();
  }
  return fn ? fn() : std::chrono::steady_clock::now();
}

channel::Slot<std::optional<RefreshReceiver>>& pending_refresh() {
  static channel::Slot<std::optional<RefreshReceiver>> p;
  return p;
}

void log_throttled(LogThrottle& t, wyq_common::log::Level level, const std::string& text) {
  const auto [allowed, count] = t.should_log_at(now());
  if (!allowed) return;
  WLOG_AT(level, kLogTarget, "{}{}", text, LogThrottle::suffix(count));
}

struct XkbObjects {
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  ~XkbObjects() {
    if (state) xkb_state_unref(state);
    if (keymap) xkb_keymap_unref(keymap);
  }
};

void reset(xkb_state* st, uint32_t group) { xkb_state_update_mask(st, 0, 0, 0, 0, 0, group); }

std::vector<uint16_t> usable_keycodes(xkb_keymap* keymap) {
  std::vector<uint16_t> out;
  const uint32_t lo = xkb_keymap_min_keycode(keymap), hi = xkb_keymap_max_keycode(keymap);
  for (uint32_t kc = lo; kc <= hi && kc <= 751; ++kc)
    if (is_usable_xkb_keycode(kc)) out.push_back(static_cast<uint16_t>(kc));
  return out;
}

}  // namespace

// ---- completion channel ----

RefreshReceiver::Outcome RefreshReceiver::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (done_.pop_until(deadline)) return Outcome::Received;
  return done_.closed() ? Outcome::Closed : Outcome::TimedOut;
}
std::pair<RefreshSender, RefreshReceiver> make_refresh_channel() {
  RefreshReceiver receiver;
  RefreshSender sender = receiver.sender();
  return {std::move(sender), std::move(receiver)};
}

LayoutKeyMap& layout_key_map() {
  static LayoutKeyMap m;
  return m;
}
LayoutRefreshState& layout_refresh_state() {
  static LayoutRefreshState s;
  return s;
}
void set_layout_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lk(detector_mu());
  clock_slot() = std::move(clock);
}
void set_layout_detector(std::function<DetectResult()> detector) {
  std::lock_guard lk(detector_mu());
  detector_slot() = std::move(detector);
}

// ---- tables ----

namespace {

uint32_t locked_mask_for_keysym(xkb_keymap* keymap, xkb_state* st, uint32_t group, xkb_keysym_t sym) {
  for (uint16_t kc : usable_keycodes(keymap)) {
    if (xkb_state_key_get_one_sym(st, kc) != sym) continue;
    xkb_state_update_key(st, kc, XKB_KEY_DOWN);
    xkb_state_update_key(st, kc, XKB_KEY_UP);
    const uint32_t mask = xkb_state_serialize_mods(st, XKB_STATE_MODS_LOCKED);
    reset(st, group);
    return mask;
  }
  return 0;
}

ModifierKey find_modifier_key(xkb_keymap* keymap, xkb_state* st, uint32_t group,
                              std::initializer_list<xkb_keysym_t> wanted) {
  std::vector<uint16_t> candidates;
  for (uint16_t linux_code : {42, 54, 100})
    if (is_usable_xkb_keycode(linux_code + 8u)) candidates.push_back(static_cast<uint16_t>(linux_code + 8));
  for (uint16_t kc : usable_keycodes(keymap)) candidates.push_back(kc);
  const uint32_t lo = xkb_keymap_min_keycode(keymap), hi = xkb_keymap_max_keycode(keymap);
  for (uint16_t kc : candidates) {
    if (kc < lo || kc > hi) continue;
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(st, kc);
    bool match = false;
    for (auto w : wanted) match = match || sym == w;
    if (!match) continue;
    xkb_state_update_key(st, kc, XKB_KEY_DOWN);
    const uint32_t mask = xkb_state_serialize_mods(st, XKB_STATE_MODS_DEPRESSED);
    xkb_state_update_key(st, kc, XKB_KEY_UP);
    reset(st, group);
    if (mask != 0) return {true, mask, kc};
  }
  return {};
}

bool is_scalar(uint32_t c) { return c != 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

}  // namespace

Result<KeyTables> build_key_tables(const LayoutSource& source) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (ctx == nullptr) return make_error("Cannot create XKB context");
  XkbObjects x;
  std::optional<uint32_t> detected_group;
  if (const auto* names = std::get_if<RuleNames>(&source)) {
    const xkb_rule_names rn{nullptr, names->model.c_str(), names->layout.c_str(), names->variant.c_str(),
                            names->options.c_str()};
    x.keymap = xkb_keymap_new_from_names(ctx, &rn, XKB_KEYMAP_COMPILE_NO_FLAGS);
    detected_group = 0;
  } else {
    const std::string& text = std::visit(
        [](const auto& s) -> const std::string& {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, RuleNames>) return s.layout;
          else return s.keymap;
        },
        source);
    if (const auto* w = std::get_if<WaylandKeymap>(&source)) detected_group = w->group;
    else detected_group = std::get<XwaylandKeymap>(source).group;
    // The text carries its terminating NUL; the compiler wants the bytes before it.
    const size_t len = !text.empty() && text.back() == '\0' ? text.size() - 1 : text.size();
    x.keymap = xkb_keymap_new_from_buffer(ctx, text.data(), len, XKB_KEYMAP_FORMAT_TEXT_V1,
                                          XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  xkb_context_unref(ctx);
  if (x.keymap == nullptr) return make_error("Cannot compile the detected XKB keyboard map");

  const uint32_t n = xkb_keymap_num_layouts(x.keymap);
  uint32_t group = 0;
  if (!std::holds_alternative<RuleNames>(source) && n > 1) {
    if (!detected_group) return make_error("Cannot determine the active XKB group");
    group = *detected_group;
  }
  if (group >= n && n > 0) return make_error("The detected keyboard layout group is absent from the keymap");
  x.state = xkb_state_new(x.keymap);
  if (x.state == nullptr) return make_error("Cannot create XKB state");
  reset(x.state, group);

  const uint32_t caps_mask = locked_mask_for_keysym(x.keymap, x.state, group, XKB_KEY_Caps_Lock);
  const uint32_t num_mask = locked_mask_for_keysym(x.keymap, x.state, group, XKB_KEY_Num_Lock);
  const ModifierKey shift = find_modifier_key(x.keymap, x.state, group, {XKB_KEY_Shift_L, XKB_KEY_Shift_R});
  const ModifierKey level3 = find_modifier_key(x.keymap, x.state, group, {XKB_KEY_ISO_Level3_Shift});
  const auto keycodes = usable_keycodes(x.keymap);

  KeyTables out;
  out.shift = shift;
  out.level3 = level3;
  out.caps_mask = caps_mask;
  out.num_mask = num_mask;
  for (size_t t = 0; t < 8; ++t) {
    const uint32_t locked = ((t & 1) ? caps_mask : 0) | ((t & 2) ? num_mask : 0);
    const bool shift_held = t >= 4 && shift.found;
    const uint32_t base = shift_held ? shift.mask : 0;
    std::vector<const ModifierKey*> candidates;
    if (!shift_held) candidates.push_back(&shift);
    candidates.push_back(&level3);
    CharKeyTable main, keypad;
    for (uint32_t s = 0; s < (1u << candidates.size()); ++s) {
      std::vector<const ModifierKey*> mods;
      for (size_t k = 0; k < candidates.size(); ++k)
        if ((s & (1u << k)) && candidates[k]->found) mods.push_back(candidates[k]);
      uint32_t depressed = base;
      for (auto* m : mods) depressed |= m->mask;
      xkb_state_update_mask(x.state, depressed, 0, locked, 0, 0, group);
      std::vector<uint16_t> held;
      for (auto it = mods.rbegin(); it != mods.rend(); ++it) held.push_back((*it)->keycode);
      for (uint16_t kc : keycodes) {
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(x.state, kc);
        const uint32_t ch = xkb_keysym_to_utf32(sym);
        if (!is_scalar(ch)) continue;
        CharKeyTable& target = (sym >= 0xFF80 && sym <= 0xFFBD) ? keypad : main;
        target.try_emplace(static_cast<char32_t>(ch), KeyStroke{held, marlow::Key::raw(kc)});
      }
    }
    reset(x.state, group);
    if (base == 0)
      for (auto& [c, stroke] : keypad) main.try_emplace(c, stroke);
    out.tables[t] = std::move(main);
  }
  return out;
}

// ---- the refresh worker ----

void run_layout_refresh(RefreshSender waiter) {
  static LogThrottle failure_throttle(kThrottlePeriod);
  auto& state = layout_refresh_state();
  auto& km = layout_key_map();
  try {
    std::lock_guard lk(state.mu);
    if (state.poisoned) return;
    auto log_failure = [&](bool retained, const std::string& text) {
      const auto [allowed, count] = failure_throttle.should_log_at(now());
      if (!allowed) return;
      if (count < 2)
        WLOG_WARN("Uinput layout refresh failed (previous mapping retained: {}): {}", retained, text);
      else
        WLOG_WARN("Uinput layout refresh failed (previous mapping retained: {}): {} (x{})", retained, text, count);
    };
    auto detected = run_detector();
    if (!detected) {
      const auto& err = detected.error();
      bool retained = false;
      {
        std::unique_lock wl(km.mu);
        if (err.unreliable) {
          state.cached_source.reset();
          km.value = Unavailable{err.message};
        }
        if (std::holds_alternative<KeyTables>(km.value)) retained = true;
        else km.value = Unavailable{err.message};
      }
      log_failure(retained, err.message);
    } else if (!(state.cached_source && *state.cached_source == *detected)) {
      auto tables = build_key_tables(*detected);
      if (tables) {
        {
          std::unique_lock wl(km.mu);
          km.value = std::move(*tables);
        }
        state.cached_source = std::move(*detected);
      } else {
        state.cached_source.reset();
        {
          std::unique_lock wl(km.mu);
          km.value = Unavailable{tables.error().message};
        }
        log_failure(false, tables.error().message);
      }
    }
    state.last_refresh = now();
    state.in_progress = false;
  } catch (const std::exception& e) {
    // Ends without a completion message: the waiter sees the channel closed.
    std::lock_guard lk(state.mu);
    state.poisoned = e.what();
    return;
  }
  if (!waiter.push({})) WLOG_TRACE("Uinput layout refresh finished without an input waiter");
}

// ---- the input side ----

std::optional<RefreshReceiver> start_refresh() {
  static LogThrottle start_throttle(kThrottlePeriod);
  auto& state = layout_refresh_state();
  std::unique_lock lk(state.mu, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  if (state.poisoned) {
    static LogThrottle poisoned_throttle(kThrottlePeriod);
    log_throttled(poisoned_throttle, wyq_common::log::Level::Error,
                  fmt::format("Uinput layout refresh lock is poisoned: {}", *state.poisoned));
    return std::nullopt;
  }
  if (state.in_progress) return std::nullopt;
  const auto t = now();
  if (state.last_refresh && (t < *state.last_refresh || t - *state.last_refresh < std::chrono::seconds(1)))
    return std::nullopt;
  auto [sender, receiver] = make_refresh_channel();
  state.in_progress = true;
  auto started = platform::try_spawn_detached_thread([s = std::move(sender)]() mutable {
    pthread_setname_np(pthread_self(), "uinput-layout");
    run_layout_refresh(std::move(s));
  });
  if (!started) {
    state.in_progress = false;
    state.last_refresh = now();
    log_throttled(start_throttle, wyq_common::log::Level::Error,
                  fmt::format("Cannot start uinput layout refresh: {}", started.error().message));
    return std::nullopt;
  }
  return std::move(receiver);
}

void refresh() {
  pending_refresh().with([](std::optional<RefreshReceiver>& receiver) {
    if (auto r = start_refresh()) receiver = std::move(r);
  });
}

void wait_for_layout_refresh() {
  static LogThrottle exceeded_throttle(kThrottlePeriod);
  static LogThrottle stopped_throttle(kThrottlePeriod);
  const auto deadline = std::chrono::steady_clock::now() + kInputWait;
  std::optional<RefreshReceiver> receiver = pending_refresh().with([](std::optional<RefreshReceiver>& pending) {
    auto fresh = start_refresh();
    std::optional<RefreshReceiver> parked = std::move(pending);
    pending.reset();
    return fresh ? std::move(fresh) : std::move(parked);
  });
  if (!receiver) return;
  switch (receiver->wait_until(deadline)) {
    case RefreshReceiver::Outcome::Received:
      break;
    case RefreshReceiver::Outcome::TimedOut:
      log_throttled(exceeded_throttle, wyq_common::log::Level::Warn,
                    fmt::format("Uinput layout refresh exceeded the {} ms input wait; query continues in the background",
                                kInputWait.count()));
      break;
    case RefreshReceiver::Outcome::Closed:
      log_throttled(stopped_throttle, wyq_common::log::Level::Error,
                    "Uinput layout refresh worker stopped before completion");
      break;
  }
}

namespace {
std::string unavailable_line(const std::string& reason) {
  return fmt::format("Uinput layout unavailable: {}; using legacy character mapping (may differ from the host layout)",
                     reason);
}
bool shortcut_exempt(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
  return c >= 0xAA && g_unichar_isalpha(static_cast<gunichar>(c));
}
}  // namespace

bool layout_available() {
  static LogThrottle throttle(kThrottlePeriod);
  auto& km = layout_key_map();
  std::shared_lock lk(km.mu);
  if (std::holds_alternative<KeyTables>(km.value)) return true;
  log_throttled(throttle, wyq_common::log::Level::Warn, unavailable_line(std::get<Unavailable>(km.value).reason));
  return false;
}

Result<KeyStroke> resolve_char(char32_t c, const ModifierSnapshot& snapshot) {
  static LogThrottle unavailable_throttle(kThrottlePeriod);
  static LogThrottle legacy_throttle(kThrottlePeriod);
  auto& km = layout_key_map();
  std::shared_lock lk(km.mu);
  if (const auto* u = std::get_if<Unavailable>(&km.value)) {
    log_throttled(unavailable_throttle, wyq_common::log::Level::Warn, unavailable_line(u->reason));
    return KeyStroke{{}, marlow::Key::layout(c)};
  }
  const auto& tables = std::get<KeyTables>(km.value).tables;
  const size_t i = (snapshot.caps_lock ? 1 : 0) + (snapshot.num_lock ? 2 : 0);
  if (snapshot.shortcut == 1 && !shortcut_exempt(c))
    if (auto it = tables[i + 4].find(c); it != tables[i + 4].end()) return it->second;
  if (auto it = tables[i].find(c); it != tables[i].end()) return it->second;
  if (snapshot.shortcut <= 1 && c >= 0x21 && c <= 0x7E) {
    const char32_t lower = (c >= U'A' && c <= U'Z') ? c + 32 : c;
    auto mapped = map_key(marlow::Key::layout(lower));
    if (!mapped) return std::unexpected(mapped.error());
    log_throttled(legacy_throttle, wyq_common::log::Level::Warn,
                  "Uinput layout lacks an ASCII shortcut character; using its legacy physical mapping");
    KeyStroke stroke;
    if (mapped->shift) stroke.modifiers.push_back(kLeftShiftKeycode);
    stroke.key = marlow::Key::raw(static_cast<uint16_t>(mapped->code + 8));
    return stroke;
  }
  return make_error("Character cannot be generated in the detected XKB layout");
}

}  // namespace server::uinput::layout
