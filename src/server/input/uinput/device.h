#pragma once

// The kernel's uinput interface behind a seam: opening "/dev/uinput", the
// ioctls the virtual keyboard and mouse use, the 24-byte event records, and the
// key and LED state read back from the keyboard's event node. The real kernel
// device is the default; tests install a recording fake.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"

namespace server::uinput {

using wyq_common::Result;

inline constexpr uint16_t kEvSyn = 0;
inline constexpr uint16_t kEvKey = 1;
inline constexpr uint16_t kEvRel = 2;
inline constexpr uint16_t kEvAbs = 3;
inline constexpr uint16_t kEvMsc = 4;
inline constexpr uint16_t kEvLed = 0x11;

inline constexpr uint16_t kKeyLeftShift = 42;
inline constexpr uint16_t kBtnLeft = 272, kBtnRight = 273, kBtnMiddle = 274, kBtnSide = 275, kBtnExtra = 276;
inline constexpr uint16_t kRelX = 0, kRelY = 1, kRelHWheel = 6, kRelWheel = 8;
inline constexpr uint16_t kAbsX = 0, kAbsY = 1;
inline constexpr uint16_t kLedNumL = 0, kLedCapsL = 1, kLedScrollL = 2;
inline constexpr uint16_t kMscScan = 4;
inline constexpr uint16_t kBusUsb = 3, kBusVirtual = 6;

inline constexpr size_t kEventSize = 24;
inline constexpr size_t kKeyBitmapSize = 96;
inline constexpr size_t kLedBitmapSize = 2;
inline constexpr size_t kDeviceNameSize = 80;

struct InputEvent {
  uint16_t type = 0;
  uint16_t code = 0;
  int32_t value = 0;
  bool operator==(const InputEvent&) const = default;
};
inline constexpr InputEvent kReport{kEvSyn, 0, 0};

// Zero time, then type, code and value in native byte order.
std::array<uint8_t, kEventSize> encode_event(const InputEvent& event);
InputEvent decode_event(std::span<const uint8_t, kEventSize> bytes);

struct DeviceIdentity {
  uint16_t bustype = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t version = 0;
  std::string name;  // at most 79 bytes reach the kernel
};

// One open "/dev/uinput" descriptor; closing it removes the device it made.
class UinputFile {
 public:
  virtual ~UinputFile() = default;
  // UI_SET_EVBIT, UI_SET_KEYBIT, UI_SET_LEDBIT, UI_SET_MSCBIT, UI_SET_RELBIT, UI_SET_ABSBIT.
  virtual Result<void> set_bit(uint16_t event_type, uint16_t code) = 0;
  virtual Result<void> enable_type(uint16_t event_type) = 0;
  // UI_ABS_SETUP with value, fuzz, flat and resolution 0.
  virtual Result<void> abs_setup(uint16_t axis, int32_t minimum, int32_t maximum) = 0;
  virtual Result<void> dev_setup(const DeviceIdentity& identity) = 0;
  virtual Result<void> dev_create() = 0;
  virtual Result<void> dev_destroy() = 0;
  // UI_GET_SYSNAME: the raw 32-byte buffer.
  virtual Result<std::array<uint8_t, 32>> sysname() = 0;
  // One write system call: bytes written, or -1 with errno in `err`.
  virtual ssize_t write_some(std::span<const uint8_t> bytes, int& err) = 0;
};

// The read-only event node of a virtual keyboard.
class EventNode {
 public:
  virtual ~EventNode() = default;
  virtual Result<std::array<uint8_t, kKeyBitmapSize>> key_bits() = 0;  // EVIOCGKEY
  virtual Result<std::array<uint8_t, kLedBitmapSize>> led_bits() = 0;  // EVIOCGLED
};

class DeviceSystem {
 public:
  virtual ~DeviceSystem() = default;
  virtual Result<std::unique_ptr<UinputFile>> open_uinput() = 0;
  // Lists "/sys/devices/virtual/input/<sysname>" and opens the first "event*" under "/dev/input/".
  virtual Result<std::unique_ptr<EventNode>> open_event_node(std::string_view sysname) = 0;
  // The mouse's settling pauses.
  virtual void pause_ms(unsigned ms) = 0;
};

// The kernel's devices.
std::shared_ptr<DeviceSystem> kernel_device_system();
std::shared_ptr<DeviceSystem> device_system();
// Null restores the kernel's.
void set_device_system(std::shared_ptr<DeviceSystem> system);

// The whole buffer in as many writes as it takes; interrupted writes are retried.
Result<void> write_all(UinputFile& file, std::span<const uint8_t> bytes);
// Records in one write, continued until all went out.
Result<void> write_events(UinputFile& file, std::span<const InputEvent> events);
// Exactly one 24-byte write; any other count is an error.
Result<void> write_event_exact(UinputFile& file, const InputEvent& event);

// The name UI_GET_SYSNAME gave, up to the first zero byte; an error when it is not UTF-8.
Result<std::string> sysname_text(const std::array<uint8_t, 32>& raw);

}  // namespace server::uinput
