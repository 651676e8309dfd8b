#include "platform/audio.h"

#include <chrono>

#include "platform/pulse_library.h"
#include "plog.h"

namespace platform::linux {
namespace {

// One short-lived client connection with its own main loop.
class PaQuery {
 public:
  PaQuery() = default;
  PaQuery(const PaQuery&) = delete;
  PaQuery& operator=(const PaQuery&) = delete;
  ~PaQuery() {
    if (context_) {
      pa_->pa_context_disconnect(context_);
      pa_->pa_context_unref(context_);
    }
    if (loop_) {
      pa_->pa_mainloop_quit(loop_, 0);
      pa_->pa_mainloop_free(loop_);
    }
  }

  // An error text when the connection cannot be made ready.
  std::optional<std::string> open() {
    auto lib = pulse::library();
    if (!lib) return lib.error().message;
    pa_ = *lib;
    loop_ = pa_->pa_mainloop_new();
    if (!loop_) return "cannot create the main loop";
    context_ = pa_->pa_context_new(pa_->pa_mainloop_get_api(loop_), "PellamTarnovel");
    if (!context_) return "cannot create the context";
    // Never start a sound server on demand: only an existing one is asked.
    if (pa_->pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return pa_->pa_strerror(pa_->pa_context_errno(context_));
    }
    for (;;) {
      const pa_context_state_t state = pa_->pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return std::nullopt;
      if (!PA_CONTEXT_IS_GOOD(state)) return pa_->pa_strerror(pa_->pa_context_errno(context_));
      if (!iterate()) return "no answer from the sound server";
    }
  }

  // Runs the loop until the operation is done; false when it failed or was cancelled.
  bool wait(pa_operation* op) {
    if (!op) return false;
    bool ok = true;
    while (pa_->pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!iterate()) {
        ok = false;
        break;
      }
    }
    if (pa_->pa_operation_get_state(op) == PA_OPERATION_CANCELLED) ok = false;
    pa_->pa_operation_unref(op);
    return ok;
  }

  pa_context* context() const { return context_; }
  const pulse::Library& pa() const { return *pa_; }

 private:
  // One round of the loop; false on an error or when the query has run out of
  // time (a sound server that accepts and never answers must not hang the caller).
  bool iterate() {
    if (std::chrono::steady_clock::now() > deadline_) return false;
    if (pa_->pa_mainloop_prepare(loop_, 100 * 1000) < 0) return false;
    if (pa_->pa_mainloop_poll(loop_) < 0) return false;
    return pa_->pa_mainloop_dispatch(loop_) >= 0;
  }

  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(10);

  const pulse::Library* pa_ = nullptr;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct SourceList {
  std::vector<std::pair<std::string, std::string>> sources;
  bool failed = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* list = static_cast<SourceList*>(userdata);
  if (eol < 0) {
    list->failed = true;
    return;
  }
  if (eol > 0 || !info) return;
  list->sources.emplace_back(info->name ? info->name : "", info->description ? info->description : "");
}

void on_server(pa_context*, const pa_server_info* info, void* userdata) {
  auto* name = static_cast<std::optional<std::string>*>(userdata);
  if (info && info->default_source_name && *info->default_source_name) *name = info->default_source_name;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> get_pa_sources() {
  PaQuery q;
  if (auto err = q.open()) {
    PLOG_ERROR("Failed to get_pa_sources: {}", *err);
    return {};
  }
  SourceList list;
  if (!q.wait(q.pa().pa_context_get_source_info_list(q.context(), on_source, &list)) || list.failed) return {};
  return std::move(list.sources);
}

std::optional<std::pair<std::string, std::string>> default_audio_input() {
  PaQuery q;
  if (auto err = q.open()) {
    PLOG_ERROR("Failed to get_pa_source: {}", *err);
    return std::nullopt;
  }
  std::optional<std::string> name;
  if (!q.wait(q.pa().pa_context_get_server_info(q.context(), on_server, &name)) || !name) return std::nullopt;
  SourceList list;
  if (!q.wait(q.pa().pa_context_get_source_info_by_name(q.context(), name->c_str(), on_source, &list)) || list.failed ||
      list.sources.empty()) {
    return std::nullopt;
  }
  return list.sources.front();
}

}  // namespace platform::linux
