#include "wyq_common/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "channel/report.h"

namespace wyq_common::log {
namespace {

struct Backend {
  Sink sink;
  std::function<bool(Level, std::string_view)> filter;
};

// Warnings and errors of the start-up come before the log is set up; the first
// sink receives them, so that they are not lost.
constexpr size_t kEarlyRecordLimit = 64;

struct State {
  std::shared_mutex mu;
  std::shared_ptr<const Backend> backend;
  std::mutex early_mu;
  bool sink_installed = false;  // under early_mu
  std::vector<Captured> early;  // under early_mu
  std::atomic<bool> buffering{true};
  std::mutex capture_mu;
  std::vector<Captured>* capture = nullptr;
  std::atomic<int> capture_count{0};
};

State& state() {
  static State* s = new State();  // never destroyed: records may be logged during exit
  return *s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  if (s.capture_count.load(std::memory_order_relaxed) > 0) return true;
  if (level != Level::Off && level <= Level::Warn && s.buffering.load(std::memory_order_relaxed)) return true;
  std::shared_ptr<const Backend> b;
  {
    std::shared_lock lock(s.mu);
    b = s.backend;
  }
  return b && b->filter(level, target);
}

void write(Level level, std::string_view target, std::string_view file, uint32_t line,
           std::string_view message) {
  State& s = state();
  Record rec{level, target, file, line, message};
  std::shared_ptr<const Backend> b;
  {
    std::shared_lock lock(s.mu);
    b = s.backend;
  }
  if (b && b->filter(level, target)) b->sink(rec);
  if (!b && level != Level::Off && level <= Level::Warn && s.buffering.load(std::memory_order_relaxed)) {
    std::lock_guard lock(s.early_mu);
    if (!s.sink_installed && s.early.size() < kEarlyRecordLimit) {
      s.early.push_back(Captured{level, std::string(target), std::string(file), line, std::string(message)});
    }
  }
  if (s.capture_count.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(s.capture_mu);
    if (s.capture) {
      s.capture->push_back(Captured{level, std::string(target), std::string(file), line,
                                    std::string(message)});
    }
  }
}

void install_sink(Sink sink, std::function<bool(Level, std::string_view)> filter) {
  auto b = std::make_shared<const Backend>(Backend{std::move(sink), std::move(filter)});
  State& s = state();
  std::vector<Captured> early;
  {
    std::lock_guard early_lock(s.early_mu);
    std::unique_lock lock(s.mu);
    s.backend = b;
    if (!s.sink_installed) {
      s.sink_installed = true;
      s.buffering.store(false);
      early.swap(s.early);
    }
  }
  for (const auto& r : early) {
    if (b->filter(r.level, r.target)) b->sink(Record{r.level, r.target, r.file, r.line, r.message});
  }
}

Capture::Capture() {
  State& s = state();
  std::lock_guard lock(s.capture_mu);
  if (!s.capture) s.capture = new std::vector<Captured>();
  s.capture_count.fetch_add(1);
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lock(s.capture_mu);
  if (s.capture_count.fetch_sub(1) == 1) {
    delete s.capture;
    s.capture = nullptr;
  }
}

std::vector<Captured> Capture::records() const {
  State& s = state();
  std::lock_guard lock(s.capture_mu);
  return s.capture ? *s.capture : std::vector<Captured>{};
}

size_t Capture::count(std::string_view message) const {
  size_t n = 0;
  for (const auto& r : records()) n += (r.message == message);
  return n;
}

size_t Capture::count_containing(std::string_view text) const {
  size_t n = 0;
  for (const auto& r : records()) n += (r.message.find(text) != std::string::npos);
  return n;
}

void Capture::clear() {
  State& s = state();
  std::lock_guard lock(s.capture_mu);
  if (s.capture) s.capture->clear();
}

namespace {

// The channel kit's records (a full queue, a noted failure) come here: it lies
// below the log and cannot call it itself.
Level level_of(channel::ReportLevel level) { return level == channel::ReportLevel::Warn ? Level::Warn : Level::Debug; }
constexpr channel::Reporter kChannelReporter{
    [](channel::ReportLevel level, std::string_view target) { return enabled(level_of(level), target); },
    [](channel::ReportLevel level, std::string_view target, const char* file, unsigned line, std::string text) {
      write(level_of(level), target, file, line, std::move(text));
    }};
[[maybe_unused]] const bool kChannelReporterSet = (channel::set_reporter(&kChannelReporter), true);

}  // namespace

}  // namespace wyq_common::log
