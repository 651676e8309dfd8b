#include "log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/processes.h"
#include "text/quote.h"
#include "text/strings.h"

namespace wyq_common::log_file {
namespace fs = std::filesystem;

namespace {

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kLevels) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Non-empty segments of [A-Za-z0-9_-] joined by "::".
bool valid_module_path(std::string_view path) {
  size_t i = 0;
  while (true) {
    const size_t start = i;
    while (i < path.size() && is_path_char(path[i])) ++i;
    if (i == start) return false;
    if (i == path.size()) return true;
    if (path.substr(i, 2) != "::") return false;
    i += 2;
  }
}

struct LocalTime {
  std::tm tm{};
  int64_t micros = 0;  // within the second
};

LocalTime local_time(TimePoint now) {
  const int64_t us =
      std::chrono::floor<std::chrono::microseconds>(now.time_since_epoch()).count();
  int64_t secs = us / 1'000'000;
  int64_t frac = us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  LocalTime out;
  const std::time_t t = static_cast<std::time_t>(secs);
  localtime_r(&t, &out.tm);
  out.micros = frac;
  return out;
}

int local_day(TimePoint now) {
  const std::tm tm = local_time(now).tm;
  return tm.tm_year * 1000 + tm.tm_yday;
}

std::string stamp_of(TimePoint now) {
  const std::tm tm = local_time(now).tm;
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

struct Rotated {
  std::string stamp;
  uint64_t restart = 0;  // 0 for the name without a ".restart-" part
  std::string name;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "B_rYYYY-MM-DD_HH-MM-SS.log" or "B_rYYYY-MM-DD_HH-MM-SS.restart-N.log".
std::optional<Rotated> parse_rotated(std::string_view base, std::string_view name) {
  const std::string prefix = std::string(base) + "_r";
  if (!name.starts_with(prefix) || !name.ends_with(".log")) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  rest.remove_suffix(4);
  constexpr std::string_view kShape = "0000-00-00_00-00-00";
  if (rest.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = rest[i] >= '0' && rest[i] <= '9';
    if (kShape[i] == '0' ? !digit : rest[i] != kShape[i]) return std::nullopt;
  }
  Rotated r{std::string(rest.substr(0, kShape.size())), 0, std::string(name)};
  std::string_view tail = rest.substr(kShape.size());
  if (tail.empty()) return r;
  constexpr std::string_view kRestart = ".restart-";
  if (!tail.starts_with(kRestart)) return std::nullopt;
  tail.remove_prefix(kRestart.size());
  if (!all_digits(tail) || tail.size() > 18) return std::nullopt;
  r.restart = std::stoull(std::string(tail));
  return r;
}

std::vector<Rotated> list_rotated(const fs::path& dir, std::string_view base) {
  std::vector<Rotated> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto r = parse_rotated(base, it->path().filename().string())) out.push_back(std::move(*r));
  }
  std::sort(out.begin(), out.end(), [](const Rotated& a, const Rotated& b) {
    return std::tie(a.stamp, a.restart) < std::tie(b.stamp, b.restart);
  });
  return out;
}

// Numbers past the highest existing one rather than filling gaps, so a name
// taken again after retention deleted it cannot sort before newer files.
fs::path rotated_path(const fs::path& dir, std::string_view base, TimePoint now) {
  const std::string stamp = stamp_of(now);
  std::optional<uint64_t> highest;
  for (const auto& r : list_rotated(dir, base)) {
    if (r.stamp == stamp) highest = std::max(highest.value_or(0), r.restart);
  }
  if (!highest) return dir / fmt::format("{}_r{}.log", base, stamp);
  return dir / fmt::format("{}_r{}.restart-{:04}.log", base, stamp, *highest + 1);
}

void write_all(int fd, std::string_view data, uint64_t& size) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size += static_cast<uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool Filter::allows(Level level, std::string_view target) const {
  if (level > max_level) return false;
  for (const auto& e : entries) {
    if (target.starts_with(e.path) &&
        (target.size() == e.path.size() || target.substr(e.path.size()).starts_with("::"))) {
      return level <= e.level;
    }
  }
  return level <= default_level;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    const std::string_view part =
        text::trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!part.empty()) {
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        f.default_level = *level;
      } else {
        const std::string_view path = text::trim(part.substr(0, eq));
        auto level = parse_level(text::trim(part.substr(eq + 1)));
        if (!valid_module_path(path) || !level) return std::nullopt;
        auto same = std::find_if(f.entries.begin(), f.entries.end(),
                                 [&](const FilterEntry& e) { return e.path == path; });
        if (same != f.entries.end()) {
          same->level = *level;
        } else {
          f.entries.push_back({std::string(path), *level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  std::stable_sort(f.entries.begin(), f.entries.end(), [](const FilterEntry& a, const FilterEntry& b) {
    return a.path.size() > b.path.size();
  });
  f.max_level = f.default_level;
  for (const auto& e : f.entries) f.max_level = std::max(f.max_level, e.level);
  return f;
}

std::string format_record(const log::Record& record, TimePoint now) {
  const LocalTime lt = local_time(now);
  const long offset = lt.tm.tm_gmtoff;
  const long abs_offset = offset < 0 ? -offset : offset;
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), "[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}] {} [{}:{}] {}\n",
                 lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec,
                 lt.micros, offset < 0 ? '-' : '+', abs_offset / 3600, abs_offset % 3600 / 60,
                 log::level_name(record.level), record.file.empty() ? std::string_view("<unnamed>") : record.file,
                 record.line, text::escape_controls(record.message));
  return fmt::to_string(buf);
}

std::string program_base_name() {
  const auto args = platform::process_arguments(::getpid());
  const std::string first = args.empty() ? std::string() : args.front();
  std::string stem = fs::path(first).stem().string();
  if (stem.empty()) stem = fs::path(program_invocation_short_name).stem().string();
  if (stem.empty()) stem = "pellamtarnovel";
  return stem;
}

fs::path log_dir_for(const fs::path& log_path, std::string_view role) {
  if (role.empty()) return log_path;
  std::string component(role);
  // A role is one directory, never a way out of the log directory.
  if (component == "." || component == "..") component.assign(component.size(), '_');
  std::replace(component.begin(), component.end(), '/', '_');
  return log_path / component;
}

LogFileOptions init_options(const fs::path& log_path, std::string_view role) {
  LogFileOptions o;
  o.directory = log_dir_for(log_path, role);
  o.base_name = program_base_name();
  const char* env = std::getenv(kLogFilterEnv);
  o.filter_text = env ? std::string(env) : std::string(kDefaultFilter);
  return o;
}

FileWriter::FileWriter(LogFileOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<FileWriter>> FileWriter::open(LogFileOptions options) {
  std::error_code ec;
  fs::create_directories(options.directory, ec);
  if (!fs::is_directory(options.directory, ec)) {
    return make_error("cannot create log directory " + options.directory.string());
  }
  std::shared_ptr<FileWriter> w(new FileWriter(std::move(options)));
  std::lock_guard lock(w->mu_);
  const TimePoint now = w->options_.clock();
  // A file left by an earlier run is closed off, so each run starts its own file.
  const fs::path current = w->current_path();
  if (fs::file_size(current, ec) > 0 && !ec) {
    fs::rename(current, rotated_path(w->options_.directory, w->options_.base_name, now), ec);
    w->remove_old_rotated();
  }
  if (!w->open_current(now)) return make_error("cannot open log file " + current.string());
  return w;
}

fs::path FileWriter::current_path() const {
  return options_.directory / (options_.base_name + "_rCURRENT.log");
}

bool FileWriter::open_current(TimePoint now) {
  fd_ = ::open(current_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  open_day_ = local_day(now);
  return true;
}

void FileWriter::rotate(TimePoint now) {
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  fs::rename(current_path(), rotated_path(options_.directory, options_.base_name, now), ec);
  open_current(now);
  remove_old_rotated();
}

// Inline under the writer's lock: it runs once per rotation (a day or 16 MiB)
// and scans a directory of about a hundred names.
void FileWriter::remove_old_rotated() {
  const auto rotated = list_rotated(options_.directory, options_.base_name);
  if (rotated.size() <= options_.keep) return;
  std::error_code ec;
  for (size_t i = 0; i < rotated.size() - options_.keep; ++i) {
    fs::remove(options_.directory / rotated[i].name, ec);
  }
}

void FileWriter::write(const log::Record& record) {
  std::lock_guard lock(mu_);
  const TimePoint now = options_.clock();
  if (fd_ >= 0 && (size_ > options_.max_size || local_day(now) != open_day_)) rotate(now);
  if (fd_ < 0 && !open_current(now)) return;
  write_all(fd_, format_record(record, now), size_);
}

std::optional<LoggerHandle> start_file_logger(LogFileOptions options) {
  auto filter = parse_filter(options.filter_text);
  if (!filter) return std::nullopt;
  auto writer = FileWriter::open(std::move(options));
  if (!writer) return std::nullopt;
  log::install_sink(
      [w = *writer](const log::Record& r) {
        try {
          w->write(r);
        } catch (...) {
          // A record that cannot be written is dropped; the caller never sees it.
        }
      },
      [f = std::move(*filter)](Level level, std::string_view target) {
        return f.allows(level, target);
      });
  return LoggerHandle(std::make_shared<LoggerHandle::Impl>(LoggerHandle::Impl{*writer}));
}

std::optional<LoggerHandle> start_once(const std::function<std::optional<LoggerHandle>()>& start) {
  static std::once_flag once;
  std::optional<LoggerHandle> result;
  std::call_once(once, [&] {
    try {
      result = start();
    } catch (...) {
      result = std::nullopt;
    }
  });
  return result;
}

}  // namespace wyq_common::log_file
