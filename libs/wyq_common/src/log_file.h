#pragma once

// The file back end of the logging facade: level filter, record format and a
// rotating file writer. init_log wires these up; tests drive them directly.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"
#include "wyq_common/logger_handle.h"
#include "wyq_common/log.h"

namespace wyq_common::log_file {

using log::Level;
using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// Debug for all, quieter for the chatty transport stacks: warn for the HTTP
// client and its connection layer, the TLS client and the WebRTC stack with its
// SCTP part; error for the ICE agent internals and the peer connection, which
// are noisy even at warn.
inline constexpr std::string_view kDefaultFilter =
    "debug,wyqs_http=warn,wyq_common::http=warn,wyq_common::tls=warn,webrtc=warn,"
    "webrtc_sctp=warn,webrtc_ice=error,webrtc::peer_connection=error";

inline constexpr uint64_t kMaxFileSize = 16 * 1024 * 1024;
inline constexpr size_t kKeepRotated = 90;

struct FilterEntry {
  std::string path;
  Level level;
};

// Pre-parsed level filter; `entries` is ordered longest path first so the first
// match is the one that decides.
struct Filter {
  Level default_level = Level::Off;
  std::vector<FilterEntry> entries;
  Level max_level = Level::Off;  // the most verbose level any entry lets through

  bool allows(Level level, std::string_view target) const;
};

// Comma-separated entries, each "level" or "module::path=level"; none when any
// entry does not parse. Without a bare level, modules not named are off.
std::optional<Filter> parse_filter(std::string_view text);

// "[time] LEVEL [file:line] message\n" with the local time of `now`.
std::string format_record(const log::Record& record, TimePoint now);

// File stem of the name the program was started under.
std::string program_base_name();

// The role as one path component below the application's log directory.
std::filesystem::path log_dir_for(const std::filesystem::path& log_path, std::string_view role);

struct LogFileOptions {
  std::filesystem::path directory = {};
  std::string base_name = {};
  std::string filter_text = {};
  uint64_t max_size = kMaxFileSize;
  size_t keep = kKeepRotated;
  Clock clock = {};  // empty: the system clock
};

// The options init_log starts with: directory from the application's log path
// and the role, filter from the log-filter variable or the default.
LogFileOptions init_options(const std::filesystem::path& log_path, std::string_view role);

// Writes "B_rCURRENT.log" in one directory, rotating it to "B_r<local time>.log"
// on a new local day or once it has grown beyond max_size, and keeping the
// newest `keep` rotated files. One write(2) per record, serialised by a mutex.
class FileWriter {
 public:
  static Result<std::shared_ptr<FileWriter>> open(LogFileOptions options);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void write(const log::Record& record);
  std::filesystem::path current_path() const;

 private:
  explicit FileWriter(LogFileOptions options);
  bool open_current(TimePoint now);
  void rotate(TimePoint now);
  void remove_old_rotated();

  LogFileOptions options_;
  std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;
  int open_day_ = 0;  // local year * 1000 + day of year when opened
};

// Opens the writer and installs it with its filter as the facade's back end.
// None when the filter does not parse or the file cannot be opened.
std::optional<LoggerHandle> start_file_logger(LogFileOptions options);

// Runs `start` on the first call in the process only; later calls return none.
std::optional<LoggerHandle> start_once(const std::function<std::optional<LoggerHandle>()>& start);

}  // namespace wyq_common::log_file

namespace wyq_common {
struct LoggerHandle::Impl {
  std::shared_ptr<log_file::FileWriter> writer;
};
}  // namespace wyq_common
