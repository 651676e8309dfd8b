#pragma once

// The kinds carried inside IPC messages: key identifiers, mouse buttons, the
// keyboard, mouse, control and portable-service requests, the privacy-mode
// state, the switch-sides mode and the whiteboard events.
//
// A tagged kind is a std::variant of one struct per variant, in wire order. Each
// struct names itself (`name`) and has one shape: no content, one `value`, a
// record of named members (`fields()`), or a tuple variant (`fields()` written
// as an array).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "marlow/named_keys.h"
#include "whiteboard_events/events.h"

namespace ipc {

using Bytes = std::vector<uint8_t>;

enum class Shape : uint8_t { Unit, Value, Record, Tuple };

// One member of a record: its JSON name and where it lives.
enum FieldFlag : uint8_t {
  kFieldPlain = 0,
  kFieldNotInJson = 1,      // shown in the debug form, never written or read
  kFieldMasked = 2,         // a secret: the debug form shows the mask
  kFieldBytesOrString = 4,  // a byte string that may also arrive as a JSON string
  kFieldRawFrame = 8,       // bytes that follow in a raw frame: written as [], read and dropped
};

template <class C, class T>
struct Field {
  std::string_view name;
  T C::* ptr;
  uint8_t flags = kFieldPlain;
};

template <class C, class T>
constexpr Field<C, T> field(std::string_view name, T C::* ptr, uint8_t flags = kFieldPlain) {
  return {name, ptr, flags};
}

// The shape and members of a kind. The whiteboard's records live below this layer
// and carry no descriptors: a variant with a `value` holds it, one without is a unit.
template <class A>
constexpr Shape shape_of() {
  if constexpr (requires { A::shape; })
    return A::shape;
  else if constexpr (requires(const A& a) { a.value; })
    return Shape::Value;
  else
    return Shape::Unit;
}

template <class Rec>
constexpr auto fields_of() {
  if constexpr (std::is_same_v<Rec, whiteboard::Cursor>) {
    using C = whiteboard::Cursor;
    return std::tuple{field("x", &C::x), field("y", &C::y), field("argb", &C::argb), field("btns", &C::btns),
                      field("text", &C::text)};
  } else {
    return Rec::fields();
  }
}

// ---- key identifiers ----

// The simulator's 80 named keys, then the two that carry a value.
enum class KeyName : uint8_t {
#define IPC_KEY_NAME_ENUMERATOR(name) name,
  MARLOW_NAMED_KEYS(IPC_KEY_NAME_ENUMERATOR)
#undef IPC_KEY_NAME_ENUMERATOR
  Layout,  // carries a character
  Raw,     // carries an X key code
};
inline constexpr size_t kKeyNameCount = 82;

// A key: a named key, `Layout` with the character it yields, or `Raw` with a code.
struct Key {
  KeyName name = KeyName::Alt;
  uint32_t value = 0;  // the character of Layout, the code of Raw, else 0

  static Key named(KeyName n) { return {n, 0}; }
  static Key layout(char32_t c) { return {KeyName::Layout, static_cast<uint32_t>(c)}; }
  static Key raw(uint16_t code) { return {KeyName::Raw, code}; }
  bool operator==(const Key&) const = default;
};

std::string_view key_name(KeyName k);

enum class MouseButton : uint8_t {
  Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight
};

enum class SwitchSidesUuidMode : uint8_t { Check, Consume };

// ---- keyboard ----

struct DataKeyboard {
  struct Sequence {
    static constexpr std::string_view tag = "Sequence";
    static constexpr Shape shape = Shape::Value;
    std::string value;
    bool operator==(const Sequence&) const = default;
  };
  template <int I>
  struct KeyOp {
    static constexpr std::string_view tag = I == 1 ? "KeyDown" : I == 2 ? "KeyUp" : I == 3 ? "KeyClick" : "GetKeyState";
    static constexpr Shape shape = Shape::Value;
    Key value;
    bool operator==(const KeyOp&) const = default;
  };
  using KeyDown = KeyOp<1>;
  using KeyUp = KeyOp<2>;
  using KeyClick = KeyOp<3>;
  using GetKeyState = KeyOp<4>;

  static constexpr std::string_view kind_name = "DataKeyboard";
  std::variant<Sequence, KeyDown, KeyUp, KeyClick, GetKeyState> value;
  bool operator==(const DataKeyboard&) const = default;
};

// First alternatives live outside their kind so that the variant sees them complete.
struct KeyStateReply {
  static constexpr std::string_view tag = "GetKeyState";
  static constexpr Shape shape = Shape::Value;
  bool value = false;
  bool operator==(const KeyStateReply&) const = default;
};

struct DataKeyboardResponse {
  using GetKeyState = KeyStateReply;
  struct GetKeyStateError {
    static constexpr std::string_view tag = "GetKeyStateError";
    static constexpr Shape shape = Shape::Value;
    std::string value;
    bool operator==(const GetKeyStateError&) const = default;
  };
  static constexpr std::string_view kind_name = "DataKeyboardResponse";
  std::variant<GetKeyState, GetKeyStateError> value;
  bool operator==(const DataKeyboardResponse&) const = default;
};

// ---- mouse ----

template <int I>
struct MouseMotion {
  static constexpr std::string_view tag = I == 0 ? "MoveTo" : "MoveRelative";
  static constexpr Shape shape = Shape::Tuple;
  int32_t x = 0;
  int32_t y = 0;
  static constexpr auto fields() { return std::tuple{field("x", &MouseMotion::x), field("y", &MouseMotion::y)}; }
  bool operator==(const MouseMotion&) const = default;
};

struct DataMouse {
  template <int I>
  using Motion = MouseMotion<I>;
  using MoveTo = Motion<0>;
  using MoveRelative = Motion<1>;
  template <int I>
  struct ButtonOp {
    static constexpr std::string_view tag = I == 2 ? "Down" : I == 3 ? "Up" : "Click";
    static constexpr Shape shape = Shape::Value;
    MouseButton value = MouseButton::Left;
    bool operator==(const ButtonOp&) const = default;
  };
  using Down = ButtonOp<2>;
  using Up = ButtonOp<3>;
  using Click = ButtonOp<4>;
  template <int I>
  struct Scroll {
    static constexpr std::string_view tag = I == 5 ? "ScrollX" : "ScrollY";
    static constexpr Shape shape = Shape::Value;
    int32_t value = 0;
    bool operator==(const Scroll&) const = default;
  };
  using ScrollX = Scroll<5>;
  using ScrollY = Scroll<6>;
  struct Refresh {
    static constexpr std::string_view tag = "Refresh";
    static constexpr Shape shape = Shape::Unit;
    bool operator==(const Refresh&) const = default;
  };

  static constexpr std::string_view kind_name = "DataMouse";
  std::variant<MoveTo, MoveRelative, Down, Up, Click, ScrollX, ScrollY, Refresh> value;
  bool operator==(const DataMouse&) const = default;
};

// ---- display control ----

struct Resolution {
  static constexpr std::string_view tag = "Resolution";
  static constexpr Shape shape = Shape::Record;
  int32_t minx = 0;
  int32_t maxx = 0;
  int32_t miny = 0;
  int32_t maxy = 0;
  static constexpr auto fields() {
    return std::tuple{field("minx", &Resolution::minx), field("maxx", &Resolution::maxx),
                      field("miny", &Resolution::miny), field("maxy", &Resolution::maxy)};
  }
  bool operator==(const Resolution&) const = default;
};

struct DataControl {
  using Resolution = ipc::Resolution;
  static constexpr std::string_view kind_name = "DataControl";
  std::variant<Resolution> value;
  bool operator==(const DataControl&) const = default;
};

// ---- portable service ----

struct DataPortableService {
  template <int I>
  struct Bare {
    static constexpr std::string_view tag = I == 0 ? "Ping" : I == 1 ? "Pong" : I == 8 ? "RequestStart" : "WillClose";
    static constexpr Shape shape = Shape::Unit;
    bool operator==(const Bare&) const = default;
  };
  using Ping = Bare<0>;
  using Pong = Bare<1>;
  struct AuthToken {
    static constexpr std::string_view tag = "AuthToken";
    static constexpr Shape shape = Shape::Value;
    std::string value;  // a secret: masked in the debug form
    bool operator==(const AuthToken&) const = default;
  };
  template <int I>
  struct Flag {
    static constexpr std::string_view tag = I == 3 ? "AuthResult" : "CmShowElevation";
    static constexpr Shape shape = Shape::Value;
    bool value = false;
    bool operator==(const Flag&) const = default;
  };
  using AuthResult = Flag<3>;
  struct ConnCount {
    static constexpr std::string_view tag = "ConnCount";
    static constexpr Shape shape = Shape::Value;
    std::optional<uint64_t> value;
    bool operator==(const ConnCount&) const = default;
  };
  struct Mouse {
    static constexpr std::string_view tag = "Mouse";
    static constexpr Shape shape = Shape::Value;
    std::tuple<Bytes, int32_t, std::string, uint32_t, bool, bool> value;
    bool operator==(const Mouse&) const = default;
  };
  struct Pointer {
    static constexpr std::string_view tag = "Pointer";
    static constexpr Shape shape = Shape::Value;
    std::tuple<Bytes, int32_t> value;
    bool operator==(const Pointer&) const = default;
  };
  struct Key {
    static constexpr std::string_view tag = "Key";
    static constexpr Shape shape = Shape::Value;
    Bytes value;
    bool operator==(const Key&) const = default;
  };
  using RequestStart = Bare<8>;
  using WillClose = Bare<9>;
  using CmShowElevation = Flag<10>;

  static constexpr std::string_view kind_name = "DataPortableService";
  std::variant<Ping, Pong, AuthToken, AuthResult, ConnCount, Mouse, Pointer, Key, RequestStart, WillClose,
               CmShowElevation>
      value;
  bool operator==(const DataPortableService&) const = default;
};

// ---- privacy mode ----

struct PrivacyModeState {
  template <int I>
  struct Off {
    static constexpr std::string_view tag = I == 0 ? "OffSucceeded" : I == 1 ? "OffByPeer" : "OffUnknown";
    static constexpr Shape shape = Shape::Unit;
    bool operator==(const Off&) const = default;
  };
  using OffSucceeded = Off<0>;
  using OffByPeer = Off<1>;
  using OffUnknown = Off<2>;
  static constexpr std::string_view kind_name = "PrivacyModeState";
  std::variant<OffSucceeded, OffByPeer, OffUnknown> value;
  bool operator==(const PrivacyModeState&) const = default;
};

}  // namespace ipc
