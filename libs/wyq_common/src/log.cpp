#include "wyq_common/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace wyq_common::log {
namespace {

struct Backend {
  Sink sink;
  std::function<bool(Level, std::string_view)> filter;
};

struct State {
  std::shared_mutex mu;
  std::shared_ptr<const Backend> backend;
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
  std::unique_lock lock(s.mu);
  s.backend = std::move(b);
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

}  // namespace wyq_common::log
