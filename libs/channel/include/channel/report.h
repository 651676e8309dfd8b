#pragma once

// What the kit has to say (a full queue, a failure only noted) reaches the
// process's log through a reporter that the log installs when it starts: the kit
// lies below the log in the layers and must not call it. Before that, or in a
// program without the log, it is dropped.

#include <atomic>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace channel {

enum class ReportLevel { Debug, Warn };

struct Reporter {
  bool (*enabled)(ReportLevel level, std::string_view target);
  void (*write)(ReportLevel level, std::string_view target, const char* file, unsigned line, std::string text);
};

inline std::atomic<const Reporter*>& reporter() {
  static std::atomic<const Reporter*> r{nullptr};
  return r;
}
inline void set_reporter(const Reporter* r) { reporter().store(r, std::memory_order_release); }

// `text` makes the record's text; it runs only when the log takes the record.
template <class MakeText>
void report(ReportLevel level, std::string_view target, MakeText&& text,
            std::source_location at = std::source_location::current()) {
  const Reporter* r = reporter().load(std::memory_order_acquire);
  if (r == nullptr || !r->enabled(level, target)) return;
  r->write(level, target, at.file_name(), at.line(), std::forward<MakeText>(text)());
}

}  // namespace channel
