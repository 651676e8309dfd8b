// The held-keys register, its sweep and the exit clean-up.

#include "server/input/held_keys.h"

#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "marlow/marlow.h"
#include "platform/thread.h"
#include "server/input/input_keys.h"
#include "server/input/input_state.h"
#include "server/input/input_x11.h"
#include "wyq_common/log.h"

namespace server::input_service {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::server::input_service";

using Register = HeldKeysRegister;

HeldClock::time_point register_now(Register& r) {
  std::function<HeldClock::time_point()> now;
  {
    std::lock_guard lock(r.mu);
    now = r.now;
  }
  return now ? now() : HeldClock::now();
}

// What the calling thread recorded as pressed.
std::set<HeldKey>& thread_held() {
  thread_local std::set<HeldKey> keys;
  return keys;
}

bool is_scalar(uint64_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Takes the key out of the register, then lets it go.
void release_held(InputState& input, const HeldKey& key, bool timed_out) {
  record_pressed_key(input, key, false);
  if (key.kind == HeldKey::Kind::Marlow) {
    std::optional<marlow::Key> k;
    if (key.number > 9998) {
      const uint64_t c = key.number - 9999;
      k = marlow::Key::layout(is_scalar(c) ? static_cast<char32_t>(c) : U'\0');
    } else {
      k = control_key_map(static_cast<int32_t>(key.number));
    }
    if (!k) return;
    {
      auto& shared = marlow::shared();
      std::lock_guard lock(shared.mu);
      shared.value.key_up(*k);
    }
    if (timed_out) {
      WLOG_DEBUG("Fixed {} timeout", describe_key(*k));
    } else {
      WLOG_DEBUG("Released {} held by a closed connection", describe_key(*k));
    }
  } else if (auto sent = send_raw_key_event(static_cast<uint32_t>(key.number), false); !sent) {
    WLOG_ERROR("Could not send {}", fmt::format("release of raw key {}: {}", key.number, sent.error().message));
  }
}

}  // namespace

HeldKey HeldKey::x_keycode(uint32_t code) { return {Kind::Raw, kXKeyCodeVariant, code}; }

void set_held_keys_clock(InputState& input, std::function<HeldClock::time_point()> now) {
  auto& r = input.held_keys;
  std::lock_guard lock(r.mu);
  r.now = std::move(now);
}

std::atomic<bool>& INPUT_EXITING() {
  static std::atomic<bool> v{false};
  return v;
}

void record_pressed_key(InputState& input, const HeldKey& key, bool down) {
  if (!down) thread_held().erase(key);
  auto& r = input.held_keys;
  const auto now = down ? register_now(r) : HeldClock::time_point{};
  bool refused = false;
  {
    std::lock_guard lock(r.mu);
    if (!down) {
      r.keys.erase(key);
      return;
    }
    if (r.keys.size() >= kHeldKeysCap && !r.keys.contains(key)) {
      refused = !std::exchange(r.full_logged, true);
      if (!refused) return;
    } else {
      r.full_logged = false;
      r.keys[key] = now;
      thread_held().insert(key);
      return;
    }
  }
  if (refused) WLOG_WARN("{} keys are held down; further presses are not recorded", kHeldKeysCap);
}

bool is_key_held(InputState& input, const HeldKey& key) {
  auto& r = input.held_keys;
  std::lock_guard lock(r.mu);
  return r.keys.contains(key);
}

std::vector<HeldKey> held_keys(InputState& input) {
  auto& r = input.held_keys;
  std::lock_guard lock(r.mu);
  std::vector<HeldKey> out;
  for (const auto& [k, _] : r.keys) out.push_back(k);
  return out;
}

void fix_key_down_timeout(InputState& input, bool force) {
  auto& r = input.held_keys;
  const auto now = register_now(r);
  std::map<HeldKey, HeldClock::time_point> copy;
  {
    std::lock_guard lock(r.mu);
    copy = r.keys;
  }
  for (const auto& [key, at] : copy) {
    if (!force && (at > now || now - at < kHoldLimit)) continue;
    release_held(input, key, true);
  }
}

void release_keys_held_by_this_thread(InputState& input) {
  const auto mine = std::exchange(thread_held(), {});
  for (const auto& key : mine) {
    if (is_key_held(input, key)) release_held(input, key, false);
  }
}

void fix_key_down_timeout_at_exit(InputState& input) {
  if (INPUT_EXITING().exchange(true)) return;
  fix_key_down_timeout(input, true);
  WLOG_INFO("fix_key_down_timeout_at_exit");
}

void restore_keyboard_mapping() {
  auto& shared = marlow::shared();
  std::lock_guard lock(shared.mu);
  x11::restore_mapping(shared.value);
}

void release_pressed_keys() {
  using marlow::NamedKey;
  constexpr NamedKey kOrder[] = {NamedKey::Shift,      NamedKey::Control,      NamedKey::Alt,      NamedKey::Meta,
                                 NamedKey::RightShift, NamedKey::RightControl, NamedKey::RightAlt, NamedKey::RWin};
  auto& shared = marlow::shared();
  std::lock_guard lock(shared.mu);
  for (NamedKey k : kOrder) {
    if (modifier_pair_state(marlow::Key(k), shared.value)) shared.value.key_up(marlow::Key(k));
  }
}

void start_held_key_sweep(std::weak_ptr<InputState> input) {
  platform::spawn_detached_thread([input = std::move(input)] {
    for (;;) {
      std::this_thread::sleep_for(kHeldKeySweepInterval);
      const auto held = input.lock();
      if (!held) return;
      fix_key_down_timeout(*held, false);
    }
  });
}

}  // namespace server::input_service
