#pragma once

// A recording stand-in for the kernel's uinput: every ioctl and every write is
// kept per opened descriptor, the key bitmap follows the written key events,
// and chosen steps can be made to fail.

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/input/uinput/device.h"

namespace uinput_test {

using namespace server::uinput;

struct FileRecord {
  std::vector<std::string> ops;                 // "EVBIT 1", "KEYBIT 30", "ABS 0 0 1919", "CREATE", ...
  std::vector<std::vector<InputEvent>> writes;  // whole records per write call
  std::vector<InputEvent> events;
  std::array<uint8_t, kKeyBitmapSize> keys{};
  std::array<uint8_t, kLedBitmapSize> leds{};
  bool closed = false;
  bool destroyed = false;
  size_t count(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& o : ops) n += o.starts_with(prefix);
    return n;
  }
};

class FakeSystem final : public DeviceSystem {
 public:
  struct Faults {
    bool open = false;
    std::string op;                // an op prefix that fails (errno EIO)
    int op_file = -1;              // only on this opened file; -1: on every file
    int fail_writes_from = -1;     // write calls from this index on fail (per file)
    size_t max_write_bytes = 0;    // 0: whole; else short writes
    bool interrupt_first_write = false;
    bool key_bits = false;
    bool led_bits = false;
    bool event_node = false;
    std::array<uint8_t, 32> sysname{'i', 'n', 'p', 'u', 't', '7'};
  };

  std::mutex mu;
  Faults faults;
  std::vector<std::shared_ptr<FileRecord>> files;
  unsigned paused_ms = 0;

  std::shared_ptr<FileRecord> file(size_t i) {
    std::lock_guard lock(mu);
    return i < files.size() ? files[i] : nullptr;
  }
  size_t file_count() {
    std::lock_guard lock(mu);
    return files.size();
  }

  class File final : public UinputFile {
   public:
    File(FakeSystem& sys, std::shared_ptr<FileRecord> rec, int index) : sys_(sys), rec_(std::move(rec)), index_(index) {}
    ~File() override {
      std::lock_guard lock(sys_.mu);
      rec_->closed = true;
    }
    Result<void> enable_type(uint16_t t) override { return op(fmt::format("EVBIT {}", t)); }
    Result<void> set_bit(uint16_t t, uint16_t code) override {
      const char* kind = t == kEvKey ? "KEYBIT" : t == kEvLed ? "LEDBIT" : t == kEvMsc ? "MSCBIT" : t == kEvRel ? "RELBIT" : "ABSBIT";
      return op(fmt::format("{} {}", kind, code));
    }
    Result<void> abs_setup(uint16_t axis, int32_t mn, int32_t mx) override { return op(fmt::format("ABS {} {} {}", axis, mn, mx)); }
    Result<void> dev_setup(const DeviceIdentity& id) override {
      return op(fmt::format("SETUP {} {:#x} {:#x} {:#x} {}", id.bustype, id.vendor, id.product, id.version, id.name));
    }
    Result<void> dev_create() override { return op("CREATE"); }
    Result<void> dev_destroy() override {
      auto r = op("DESTROY");
      std::lock_guard lock(sys_.mu);
      rec_->destroyed = true;
      return r;
    }
    Result<std::array<uint8_t, 32>> sysname() override {
      if (auto r = op("SYSNAME"); !r) return std::unexpected(r.error());
      std::lock_guard lock(sys_.mu);
      return sys_.faults.sysname;
    }
    ssize_t write_some(std::span<const uint8_t> bytes, int& err) override {
      std::lock_guard lock(sys_.mu);
      const auto& f = sys_.faults;
      if (f.interrupt_first_write && !interrupted_) {
        interrupted_ = true;
        err = EINTR;
        return -1;
      }
      if (f.fail_writes_from >= 0 && calls_ >= f.fail_writes_from) {
        err = EIO;
        return -1;
      }
      ++calls_;
      size_t n = bytes.size();
      if (f.max_write_bytes && n > f.max_write_bytes) n = f.max_write_bytes;
      pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      std::vector<InputEvent> whole;
      size_t used = 0;
      while (pending_.size() - used >= kEventSize) {
        std::span<const uint8_t, kEventSize> rec(pending_.data() + used, kEventSize);
        whole.push_back(decode_event(rec));
        used += kEventSize;
      }
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
      for (const auto& e : whole) {
        rec_->events.push_back(e);
        if (e.type == kEvKey && e.code < kKeyBitmapSize * 8) {
          if (e.value) rec_->keys[e.code / 8] |= uint8_t(1u << (e.code % 8));
          else rec_->keys[e.code / 8] &= uint8_t(~(1u << (e.code % 8)));
        }
      }
      if (!whole.empty()) rec_->writes.push_back(std::move(whole));
      err = 0;
      return static_cast<ssize_t>(n);
    }

   private:
    Result<void> op(std::string text) {
      std::lock_guard lock(sys_.mu);
      rec_->ops.push_back(text);
      const auto& f = sys_.faults;
      if (!f.op.empty() && text.starts_with(f.op) && (f.op_file < 0 || f.op_file == index_)) return wyq_common::make_error(std::strerror(EIO));
      return {};
    }
    FakeSystem& sys_;
    std::shared_ptr<FileRecord> rec_;
    int index_;
    std::vector<uint8_t> pending_;
    int calls_ = 0;
    bool interrupted_ = false;
  };

  class Node final : public EventNode {
   public:
    Node(FakeSystem& sys, std::shared_ptr<FileRecord> rec) : sys_(sys), rec_(std::move(rec)) {}
    Result<std::array<uint8_t, kKeyBitmapSize>> key_bits() override {
      std::lock_guard lock(sys_.mu);
      if (sys_.faults.key_bits) return wyq_common::make_error(std::strerror(ENODEV));
      return rec_->keys;
    }
    Result<std::array<uint8_t, kLedBitmapSize>> led_bits() override {
      std::lock_guard lock(sys_.mu);
      if (sys_.faults.led_bits) return wyq_common::make_error(std::strerror(ENODEV));
      return rec_->leds;
    }

   private:
    FakeSystem& sys_;
    std::shared_ptr<FileRecord> rec_;
  };

  Result<std::unique_ptr<UinputFile>> open_uinput() override {
    std::lock_guard lock(mu);
    if (faults.open) return wyq_common::make_error("Failed to open /dev/uinput: No such file or directory");
    files.push_back(std::make_shared<FileRecord>());
    return std::make_unique<File>(*this, files.back(), static_cast<int>(files.size() - 1));
  }
  Result<std::unique_ptr<EventNode>> open_event_node(std::string_view sysname) override {
    std::lock_guard lock(mu);
    if (faults.event_node) return wyq_common::make_error(fmt::format("Failed to find event of input: /sys/devices/virtual/input/{}", sysname));
    return std::make_unique<Node>(*this, files.back());
  }
  void pause_ms(unsigned ms) override {
    std::lock_guard lock(mu);
    paused_ms += ms;
  }
};

}  // namespace uinput_test
