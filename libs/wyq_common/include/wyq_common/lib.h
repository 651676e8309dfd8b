#pragma once

// Small shared facilities of the common library: logging set-up, socket-address
// encoding, log throttling, the device UUID, shell helpers and random text.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <netinet/in.h>

#include "wyq_common/error.h"

namespace wyq_common {

// ---- logging set-up ----

// Keeps the file logger of the process alive; the process holds it until exit.
class LoggerHandle {
 public:
  struct Impl;
  explicit LoggerHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Name of the environment variable that replaces the default level filter.
inline constexpr const char* kLogFilterEnv = "TARNOVEL_LOG";

// Starts the file logger once per process; later calls return none at once.
// `role` is the first command-line switch without its leading "--" (may be empty).
std::optional<LoggerHandle> init_log(std::string_view role);

// ---- socket addresses ----

// An IPv4 or IPv6 socket address.
struct SocketAddr {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first 4 octets, network order
  uint16_t port = 0;
  uint32_t flowinfo = 0;
  uint32_t scope_id = 0;

  static SocketAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
  static std::optional<SocketAddr> parse(std::string_view text);  // "1.2.3.4:5" or "[::1]:5"
  std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;
};

struct AddrMangle {
  static std::vector<uint8_t> encode(const SocketAddr& addr);
  // Same, with the time (microseconds since the epoch, low 32 bits) given.
  static std::vector<uint8_t> encode_at(const SocketAddr& addr, uint32_t tm);
  static SocketAddr decode(std::span<const uint8_t> bytes);
};

// ---- log throttling ----

// One per log site, in static storage: limits a repeating record to one per period.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogThrottle(std::chrono::nanoseconds period) : period_(period) {}

  // (allowed, count): count includes this call and is meaningful only when allowed.
  std::pair<bool, uint64_t> should_log();
  std::pair<bool, uint64_t> should_log_at(Clock::time_point now);

  // " (xN)" for a count of 2 or more, else empty.
  static std::string suffix(uint64_t count);

 private:
  std::mutex mu_;
  uint64_t count_ = 0;
  std::optional<Clock::time_point> last_;
  std::chrono::nanoseconds period_;
};

// ---- device UUID ----

// The machine identifier, else the public key of the device key pair.
std::vector<uint8_t> get_uuid();

// ---- shell helpers ----

// Runs a constant command line through the shell; never pass outside values here.
Result<std::string> run_shell_command(std::string_view command_line);
// The path under which to run a command: /bin/NAME, /usr/bin/NAME, `which NAME`, or NAME.
std::string locate_command(std::string_view name);
// Runs a program with an argument vector (no shell) and collects its standard output.
// `path` must be absolute; `args` follow the program name (argv[0] is `path`).
// Fails when it cannot be started; `exit_ok` tells whether it ended with status 0.
struct ProgramOutput {
  std::string out;
  bool exit_ok = false;
};
Result<ProgramOutput> run_program(const std::string& path, const std::vector<std::string>& args);

// ---- text ----

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in);
bool is_valid_utf8(std::string_view in);

// ---- random text ----

std::string random_string_from_charset(size_t length, std::span<const char> alphabet);

// `text` in double quotes with quotes, backslashes and control bytes escaped, as
// log records show paths and error texts.
std::string debug_quoted(std::string_view text);

}  // namespace wyq_common
