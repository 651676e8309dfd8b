#include "server/input/uinput/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "channel/slot.h"
#include "text/utf8.h"

namespace server::uinput {

namespace {

std::string sys_error(int err) { return std::error_code(err, std::system_category()).message(); }

wyq_common::Error errno_error(std::string_view what) {
  const int err = errno;
  return wyq_common::Error(fmt::format("{}: {}", what, sys_error(err)));
}

class KernelFile final : public UinputFile {
 public:
  explicit KernelFile(int fd) : fd_(fd) {}
  ~KernelFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> enable_type(uint16_t event_type) override { return check(::ioctl(fd_, UI_SET_EVBIT, int(event_type)), "UI_SET_EVBIT"); }
  Result<void> set_bit(uint16_t event_type, uint16_t code) override {
    unsigned long req = 0;
    switch (event_type) {
      case kEvKey: req = UI_SET_KEYBIT; break;
      case kEvLed: req = UI_SET_LEDBIT; break;
      case kEvMsc: req = UI_SET_MSCBIT; break;
      case kEvRel: req = UI_SET_RELBIT; break;
      case kEvAbs: req = UI_SET_ABSBIT; break;
      default: return wyq_common::make_error(fmt::format("no uinput bit request for event type {}", event_type));
    }
    return check(::ioctl(fd_, req, int(code)), "UI_SET_*BIT");
  }
  Result<void> abs_setup(uint16_t axis, int32_t minimum, int32_t maximum) override {
    uinput_abs_setup s{};
    s.code = axis;
    s.absinfo.minimum = minimum;
    s.absinfo.maximum = maximum;
    return check(::ioctl(fd_, UI_ABS_SETUP, &s), "UI_ABS_SETUP");
  }
  Result<void> dev_setup(const DeviceIdentity& id) override {
    uinput_setup s{};
    s.id.bustype = id.bustype;
    s.id.vendor = id.vendor;
    s.id.product = id.product;
    s.id.version = id.version;
    std::memcpy(s.name, id.name.data(), std::min(id.name.size(), sizeof(s.name) - 1));
    s.ff_effects_max = 0;
    return check(::ioctl(fd_, UI_DEV_SETUP, &s), "UI_DEV_SETUP");
  }
  Result<void> dev_create() override { return check(::ioctl(fd_, UI_DEV_CREATE), "UI_DEV_CREATE"); }
  Result<void> dev_destroy() override { return check(::ioctl(fd_, UI_DEV_DESTROY), "UI_DEV_DESTROY"); }
  Result<std::array<uint8_t, 32>> sysname() override {
    std::array<uint8_t, 32> buf{};
    if (::ioctl(fd_, UI_GET_SYSNAME(buf.size()), buf.data()) < 0) return std::unexpected(errno_error("UI_GET_SYSNAME"));
    return buf;
  }
  ssize_t write_some(std::span<const uint8_t> bytes, int& err) override {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    err = n < 0 ? errno : 0;
    return n;
  }

 private:
  static Result<void> check(int rc, std::string_view what) {
    if (rc < 0) return std::unexpected(errno_error(what));
    return {};
  }
  int fd_;
};

class KernelNode final : public EventNode {
 public:
  explicit KernelNode(int fd) : fd_(fd) {}
  ~KernelNode() override { ::close(fd_); }
  Result<std::array<uint8_t, kKeyBitmapSize>> key_bits() override {
    std::array<uint8_t, kKeyBitmapSize> b{};
    if (::ioctl(fd_, EVIOCGKEY(b.size()), b.data()) < 0) return std::unexpected(wyq_common::Error(sys_error(errno)));
    return b;
  }
  Result<std::array<uint8_t, kLedBitmapSize>> led_bits() override {
    std::array<uint8_t, kLedBitmapSize> b{};
    if (::ioctl(fd_, EVIOCGLED(b.size()), b.data()) < 0) return std::unexpected(wyq_common::Error(sys_error(errno)));
    return b;
  }

 private:
  int fd_;
};

class KernelSystem final : public DeviceSystem {
 public:
  Result<std::unique_ptr<UinputFile>> open_uinput() override {
    int fd = ::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error("Failed to open /dev/uinput"));
    return std::make_unique<KernelFile>(fd);
  }
  Result<std::unique_ptr<EventNode>> open_event_node(std::string_view sysname) override {
    const std::string dir = fmt::format("/sys/devices/virtual/input/{}", sysname);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(wyq_common::Error(sys_error(errno)));
    std::string found;
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with("event")) {
        found = e->d_name;
        break;
      }
    }
    ::closedir(d);
    if (found.empty()) return wyq_common::make_error(fmt::format("Failed to find event of input: {}", dir));
    const std::string node = "/dev/input/" + found;
    int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(wyq_common::Error(sys_error(errno)));
    return std::make_unique<KernelNode>(fd);
  }
  void pause_ms(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

channel::Slot<std::shared_ptr<DeviceSystem>>& installed() {
  static channel::Slot<std::shared_ptr<DeviceSystem>> s;
  return s;
}

}  // namespace

std::array<uint8_t, kEventSize> encode_event(const InputEvent& event) {
  std::array<uint8_t, kEventSize> out{};
  std::memcpy(out.data() + 16, &event.type, 2);
  std::memcpy(out.data() + 18, &event.code, 2);
  std::memcpy(out.data() + 20, &event.value, 4);
  return out;
}

InputEvent decode_event(std::span<const uint8_t, kEventSize> bytes) {
  InputEvent e;
  std::memcpy(&e.type, bytes.data() + 16, 2);
  std::memcpy(&e.code, bytes.data() + 18, 2);
  std::memcpy(&e.value, bytes.data() + 20, 4);
  return e;
}

std::shared_ptr<DeviceSystem> kernel_device_system() {
  static auto sys = std::make_shared<KernelSystem>();
  return sys;
}

std::shared_ptr<DeviceSystem> device_system() {
  auto system = installed().get();
  return system ? system : kernel_device_system();
}

void set_device_system(std::shared_ptr<DeviceSystem> system) { installed().set(std::move(system)); }

Result<void> write_all(UinputFile& file, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    int err = 0;
    ssize_t n = file.write_some(bytes, err);
    if (n < 0) {
      if (err == EINTR) continue;
      return wyq_common::make_error(sys_error(err));
    }
    if (n == 0) return wyq_common::make_error("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void> write_events(UinputFile& file, std::span<const InputEvent> events) {
  std::vector<uint8_t> buf;
  buf.reserve(events.size() * kEventSize);
  for (const auto& e : events) {
    auto rec = encode_event(e);
    buf.insert(buf.end(), rec.begin(), rec.end());
  }
  return write_all(file, buf);
}

Result<void> write_event_exact(UinputFile& file, const InputEvent& event) {
  auto rec = encode_event(event);
  int err = 0;
  ssize_t n = file.write_some(rec, err);
  if (n != static_cast<ssize_t>(kEventSize)) return wyq_common::make_error("failed while trying to write to a file");
  return {};
}

Result<std::string> sysname_text(const std::array<uint8_t, 32>& raw) {
  size_t len = 0;
  while (len < raw.size() && raw[len] != 0) ++len;
  std::string name(reinterpret_cast<const char*>(raw.data()), len);
  if (!text::is_valid_utf8(name)) {
    return wyq_common::make_error(fmt::format("Failed to find event, err: invalid utf-8 in device name {:?}",
                                              text::utf8_lossy(name)));
  }
  return name;
}

}  // namespace server::uinput
