// Loads libxdo from the files named on the command line (in order), from several
// threads at once, and prints what it saw: one line per log record, then the
// results of a few calls.
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xdo_stub/xdo_stub.h"

namespace {
std::mutex out_mu;
void sink(std::string_view message) {
  std::lock_guard lock(out_mu);
  std::printf("log %.*s\n", static_cast<int>(message.size()), message.data());
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files(argv + 1, argv + argc);
  xdo_stub::set_candidate_files(files);
  xdo_stub::set_log_sink(sink);
  std::vector<std::thread> threads;
  std::vector<xdo_t*> contexts(8, nullptr);
  for (size_t i = 0; i < contexts.size(); ++i) {
    threads.emplace_back([&contexts, i] { contexts[i] = xdo_stub::xdo_new(nullptr); });
  }
  for (auto& t : threads) t.join();
  if (contexts[0]) {
    for (auto* c : contexts) xdo_stub::xdo_free(c);
    contexts.assign(1, xdo_stub::xdo_new(nullptr));
  }
  xdo_t* ctx = contexts[0];
  int x = -7, y = -8, screen = -9;
  // The real library does not accept a null context; the inert loader does.
  const bool callable = ctx || !xdo_stub::available();
  const int got = callable ? xdo_stub::xdo_get_mouse_location(ctx, &x, &y, &screen) : -1;
  std::printf("file %s\n", xdo_stub::loaded_file().c_str());
  std::printf("context %s\n", ctx ? "set" : "null");
  std::printf("input_state %u\n", callable ? xdo_stub::xdo_get_input_state(ctx) : 0u);
  std::printf("mouse_location %d %d %d %d\n", got, x, y, screen);
  std::printf("has_free %d\n", xdo_stub::has("xdo_free") ? 1 : 0);
  if (ctx && xdo_stub::available()) xdo_stub::xdo_free(ctx);
  return 0;
}
