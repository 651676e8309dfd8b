#include "marlow/key_context.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace marlow {

struct KeyContext::Impl {
  std::array<std::unordered_map<char32_t, CharPosition>, 4> groups;
  int min_keycode = 0;
  int max_keycode = 0;
  XModifierKeymap* modmap = nullptr;
  int screen = 0;
  // Spare keycodes in their order on the keyboard, with their use.
  struct Spare {
    uint8_t keycode = 0;
    KeySym keysym = NoSymbol;  // what it is mapped to now
    bool held = false;
    uint64_t released_at = 0;  // 0: never used
  };
  std::vector<Spare> spares;
  uint64_t tick = 0;
  // Modifier keycodes pressed for a character, released with it.
  std::unordered_map<char32_t, std::vector<uint8_t>> pressed_modifiers;

  ~Impl() {
    if (modmap) XFreeModifiermap(modmap);
  }
  Spare* spare_of(uint8_t keycode) {
    for (auto& s : spares) {
      if (s.keycode == keycode) return &s;
    }
    return nullptr;
  }
};

namespace {

std::unique_ptr<KeyContext> fail(Display* dpy) {
  if (dpy) XCloseDisplay(dpy);
  std::fputs("kbd context error\n", stderr);
  return nullptr;
}

KeySym keysym_of(char32_t ch) { return ch < 0x100 ? static_cast<KeySym>(ch) : 0x1000000 + static_cast<KeySym>(ch); }

}  // namespace

std::unique_ptr<KeyContext> KeyContext::open() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return fail(nullptr);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) return fail(dpy);

  auto impl = std::make_unique<Impl>();
  XDisplayKeycodes(dpy, &impl->min_keycode, &impl->max_keycode);
  const int count = impl->max_keycode - impl->min_keycode + 1;
  int per_keycode = 0;
  KeySym* core = XGetKeyboardMapping(dpy, static_cast<KeyCode>(impl->min_keycode), count, &per_keycode);
  if (!core) return fail(dpy);
  for (int i = 0; i < count; ++i) {
    bool empty = true;
    for (int j = 0; j < per_keycode; ++j) {
      if (core[i * per_keycode + j] != NoSymbol) empty = false;
    }
    if (empty) impl->spares.push_back({static_cast<uint8_t>(impl->min_keycode + i)});
  }
  XFree(core);

  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
  if (!xkb) return fail(dpy);
  bool valid = true;
  for (int kc = impl->min_keycode; kc <= impl->max_keycode && valid; ++kc) {
    const int groups = std::min(4, static_cast<int>(XkbKeyNumGroups(xkb, kc)));
    for (int g = 0; g < groups && valid; ++g) {
      XkbKeyTypePtr type = XkbKeyKeyType(xkb, kc, g);
      for (int level = 0; level < type->num_levels; ++level) {
        const KeySym ks = XkbKeySymEntry(xkb, kc, level, g);
        if (ks == NoSymbol) continue;
        const uint32_t u = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(ks));
        if (u == 0) continue;
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) {
          valid = false;
          break;
        }
        unsigned mask = 0;
        for (int e = 0; e < type->map_count; ++e) {
          if (type->map[e].active && type->map[e].level == level) {
            mask = type->map[e].mods.mask;
            break;
          }
        }
        impl->groups[static_cast<size_t>(g)].try_emplace(
            static_cast<char32_t>(u),
            CharPosition{ks, static_cast<uint8_t>(g), mask, static_cast<uint8_t>(kc)});
      }
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  if (!valid) return fail(dpy);
  impl->modmap = XGetModifierMapping(dpy);
  if (!impl->modmap) return fail(dpy);
  impl->screen = DefaultScreen(dpy);

  std::unique_ptr<KeyContext> ctx(new KeyContext);
  ctx->impl_ = std::move(impl);
  ctx->display_ = dpy;
  return ctx;
}

KeyContext::~KeyContext() {
  impl_.reset();
  if (display_) XCloseDisplay(display_);
}

bool KeyContext::key_event(uint8_t keycode, bool press) {
  if (!XTestFakeKeyEvent(display_, keycode, press ? True : False, CurrentTime)) return false;
  XSync(display_, False);
  return true;
}

std::optional<CharPosition> KeyContext::find(char32_t ch, unsigned group) const {
  if (group > 3) return std::nullopt;
  const auto& map = impl_->groups[group];
  auto it = map.find(ch);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

bool KeyContext::char_event(char32_t ch, bool press) {
  // Only scalar values have a keysym; a spare mapped to anything else types nothing.
  if (ch == 0 || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return false;
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return false;
  if (auto pos = find(ch, state.group)) {
    if (press) {
      // Press the modifiers the character needs that are not already active.
      std::vector<uint8_t> pressed;
      const int per_mod = impl_->modmap->max_keypermod;
      for (int mod = 0; mod < 8; ++mod) {
        if (!(pos->modifiers & (1u << mod)) || (state.mods & (1u << mod))) continue;
        for (int k = 0; k < per_mod; ++k) {
          const KeyCode kc = impl_->modmap->modifiermap[mod * per_mod + k];
          if (kc == 0) continue;
          XTestFakeKeyEvent(display_, kc, True, CurrentTime);
          pressed.push_back(kc);
          break;
        }
      }
      impl_->pressed_modifiers[ch] = pressed;
      return key_event(pos->keycode, true);
    }
    const bool ok = key_event(pos->keycode, false);
    if (auto it = impl_->pressed_modifiers.find(ch); it != impl_->pressed_modifiers.end()) {
      for (auto kc = it->second.rbegin(); kc != it->second.rend(); ++kc) XTestFakeKeyEvent(display_, *kc, False, CurrentTime);
      impl_->pressed_modifiers.erase(it);
      XSync(display_, False);
    }
    return ok;
  }

  // Off the layout: a spare keycode mapped to the character's keysym.
  const KeySym ks = keysym_of(ch);
  Impl::Spare* spare = nullptr;
  if (auto it = remapped_.find(ks); it != remapped_.end()) spare = impl_->spare_of(it->second);
  if (!press) {
    if (!spare) return false;
    const bool ok = key_event(spare->keycode, false);
    spare->held = false;
    spare->released_at = ++impl_->tick;
    return ok;
  }
  if (!spare) {
    // A never used spare first, else the one released longest ago; held ones stay.
    for (auto& s : impl_->spares) {
      if (s.held) continue;
      if (!spare || s.released_at < spare->released_at) spare = &s;
    }
    if (!spare) return false;
    if (spare->keysym != NoSymbol) remapped_.erase(spare->keysym);
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(display_, spare->keycode, 2, syms, 1);
    XSync(display_, False);
    spare->keysym = ks;
    remapped_[ks] = spare->keycode;
  }
  if (!key_event(spare->keycode, true)) return false;
  spare->held = true;
  return true;
}

bool KeyContext::char_click(char32_t ch) { return char_event(ch, true) && char_event(ch, false); }

void KeyContext::restore_mapping() {
  for (const auto& [ks, kc] : remapped_) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display_, kc, 2, none, 1);
    if (auto* s = impl_->spare_of(kc)) *s = Impl::Spare{kc};
  }
  if (!remapped_.empty()) XSync(display_, False);
  remapped_.clear();
}

}  // namespace marlow
