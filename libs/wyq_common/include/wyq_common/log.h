#pragma once

// The one logging facade of the program. Each source file names its module
// path once:
//   namespace { constexpr std::string_view kLogTarget = "wyq_common::config"; }
// and logs with WLOG_INFO("text {}", value). Sites that log under another
// module path use WLOG_AT(level, target, ...).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace wyq_common::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;  // module path, used for filtering only
  std::string_view file;    // source path as recorded at build time; empty when unknown
  uint32_t line;            // 0 when unknown
  std::string_view message;
};

// True when a record of this level and target would go anywhere.
bool enabled(Level level, std::string_view target);

// Hands a record to the file logger (when started) and to the capture hook.
void write(Level level, std::string_view target, std::string_view file, uint32_t line,
           std::string_view message);

// A back end that receives every record the filter lets through.
using Sink = std::function<void(const Record&)>;
// Installs the process's logger back end; the filter decides what reaches it.
// Used by init_log; a second installation replaces the first.
void install_sink(Sink sink, std::function<bool(Level, std::string_view)> filter);

// Captured copy of a record, for tests.
struct Captured {
  Level level;
  std::string target;
  std::string file;
  uint32_t line;
  std::string message;
};

// While alive, every record (all levels, all targets) is also copied here.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Captured> records() const;
  // Records whose message equals the text exactly.
  size_t count(std::string_view message) const;
  // Records whose message contains the text.
  size_t count_containing(std::string_view text) const;
  void clear();
};

}  // namespace wyq_common::log

#define WLOG_AT(lvl, target, ...)                                                            \
  do {                                                                                       \
    if (::wyq_common::log::enabled((lvl), (target))) {                                       \
      ::wyq_common::log::write((lvl), (target), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                        \
  } while (0)

#define WLOG_ERROR(...) WLOG_AT(::wyq_common::log::Level::Error, kLogTarget, __VA_ARGS__)
#define WLOG_WARN(...) WLOG_AT(::wyq_common::log::Level::Warn, kLogTarget, __VA_ARGS__)
#define WLOG_INFO(...) WLOG_AT(::wyq_common::log::Level::Info, kLogTarget, __VA_ARGS__)
#define WLOG_DEBUG(...) WLOG_AT(::wyq_common::log::Level::Debug, kLogTarget, __VA_ARGS__)
#define WLOG_TRACE(...) WLOG_AT(::wyq_common::log::Level::Trace, kLogTarget, __VA_ARGS__)
