#pragma once

// The root service's virtual keyboard, mouse and control channels
// ("_uinput_keyboard", "_uinput_mouse", "_uinput_control"): each accepted,
// authorised connection gets its own uinput device, which lives as long as it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "channel/slot.h"
#include "ipc/connection.h"
#include "ipc/data.h"
#include "server/input/uinput/device.h"
#include "wyq_common/error.h"

namespace server::uinput {

inline constexpr std::string_view kKeyboardPostfix = "_uinput_keyboard";
inline constexpr std::string_view kMousePostfix = "_uinput_mouse";
inline constexpr std::string_view kControlPostfix = "_uinput_control";

// Open devices one user may hold on each of the keyboard and mouse channels.
inline constexpr size_t kMaxDevicesPerUid = 2;
// Wheel steps one request may write; each costs a marker and a 1 ms pause.
inline constexpr int32_t kMaxWheelSteps = 64;
// Characters one text request may type.
inline constexpr size_t kMaxTextChars = 4096;
// Larger axis spans are refused rather than handed to the kernel.
inline constexpr int64_t kMaxAxisSpan = 65535;

// Thread bodies of the root service: each runs its own loop until its listener ends.
void start_keyboard_service();
void start_mouse_service();
void start_control_service();
// As above on a caller's loop; `ready` hears whether the listener opened.
asio::awaitable<void> run_keyboard_service(std::function<void(bool)> ready = {});
asio::awaitable<void> run_mouse_service(std::function<void(bool)> ready = {});
asio::awaitable<void> run_control_service(std::function<void(bool)> ready = {});

// Root or the active seat-0 user, running this very executable.
bool authorize_uinput_peer(std::string_view postfix, int socket_fd);

struct MouseRange {
  int32_t minx = 0, maxx = 0, miny = 0, maxy = 0;
  bool operator==(const MouseRange&) const = default;
};
using MouseRangeSlot = channel::Slot<MouseRange>;
// The desktop rectangle last stored on the control channel.
MouseRangeSlot& UINPUT_MOUSE_RANGE();
// Equal or reversed bounds, or a span the kernel's 16-bit tools cannot hold.
bool range_acceptable(const MouseRange& r);

struct UInputKeyboardDevice {
  std::unique_ptr<UinputFile> uinput;
  std::unique_ptr<EventNode> node;
};
struct UInputMouseDevice {
  std::unique_ptr<UinputFile> uinput;
};

// The 545 registered codes, LEDs, MSC_SCAN and the keyboard's identity.
Result<UInputKeyboardDevice> build_virtual_keyboard();
Result<UInputMouseDevice> build_virtual_mouse(int32_t minx, int32_t maxx, int32_t miny, int32_t maxy);
// UI_DEV_DESTROY, then the descriptor closes.
void destroy_virtual_mouse(UInputMouseDevice& device);

asio::awaitable<void> handle_keyboard(const ipc::DataKeyboard& request, UInputKeyboardDevice& device,
                                      ipc::Connection& connection);
asio::awaitable<void> handle_mouse(const ipc::DataMouse& request, UInputMouseDevice& device,
                                   ipc::Connection& connection);

// One connection's whole life (the tasks the listeners spawn).
asio::awaitable<void> serve_keyboard(ipc::Connection connection);
asio::awaitable<void> serve_mouse(ipc::Connection connection, MouseRange range);
asio::awaitable<void> serve_control(ipc::Connection connection);
void spawn_keyboard_handler(ipc::Connection connection);
void spawn_mouse_handler(ipc::Connection connection, int32_t minx, int32_t maxx, int32_t miny, int32_t maxy);
void spawn_control_handler(ipc::Connection connection);

// The 0.5 scaling of relative motion, rounded up, saturating.
int32_t half_delta(int32_t d);

// Typing (printable ASCII only) on the connection's keyboard, or through the
// portal when the process holds a remote-desktop session.
void input_text_wayland(std::string_view text, UInputKeyboardDevice& device);
void input_char_wayland_key_event(char32_t c, bool down, UInputKeyboardDevice& device);

// NotifyKeyboardKeysym(session, {}, keysym, state) on the portal session, answered within 1 s.
using PortalKeysymCall = std::function<Result<void>(int32_t keysym, uint32_t state)>;
// Copies the session's handles when one is present. The default finds none
// (the root service holds no portal session); the capture layer installs its own.
void set_portal_keysym_source(std::function<std::optional<PortalKeysymCall>()> source);

}  // namespace server::uinput
