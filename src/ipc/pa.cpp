#include "ipc/pa.h"

#include <algorithm>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "channel/run_to_completion.h"
#include "ipc/connection.h"
#include "ipc/listener.h"
#include "platform/pulse_library.h"
#include "wyq_common/config/config.h"
#include "wyq_common/log.h"

namespace ipc {

namespace {

constexpr std::string_view kLogTarget = "libtarnovel::ipc";

struct SimpleCloser {
  const platform::pulse::Library* pa;
  void operator()(pa_simple* s) const { pa->pa_simple_free(s); }
};

std::vector<PaSource> query_sources() {
  std::vector<PaSource> out;
  auto lib = platform::pulse::library();
  if (!lib) {
    WLOG_ERROR("Failed to connect to PulseAudio for the source list: {}", lib.error().message);
    return out;
  }
  const platform::pulse::Library& pa = **lib;
  pa_mainloop* loop = pa.pa_mainloop_new();
  if (!loop) return out;
  std::string app = wyq_common::config::get_app_name();
  pa_context* ctx = pa.pa_context_new(pa.pa_mainloop_get_api(loop), app.c_str());
  bool ok = ctx && pa.pa_context_connect(ctx, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0;
  while (ok) {
    pa_context_state_t st = pa.pa_context_get_state(ctx);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st) || pa.pa_mainloop_iterate(loop, 1, nullptr) < 0) ok = false;
  }
  if (ok) {
    struct Acc {
      std::vector<PaSource>* out;
      bool done = false;
    } acc{&out};
    pa_operation* op = pa.pa_context_get_source_info_list(
        ctx,
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
          auto* a = static_cast<Acc*>(user);
          if (eol) {
            a->done = true;
            return;
          }
          if (info) a->out->push_back({info->name ? info->name : "", info->description ? info->description : ""});
        },
        &acc);
    while (op && !acc.done && pa.pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa.pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
    }
    if (op) pa.pa_operation_unref(op);
  } else {
    WLOG_ERROR("Failed to connect to PulseAudio for the source list");
  }
  if (ctx) {
    pa.pa_context_disconnect(ctx);
    pa.pa_context_unref(ctx);
  }
  pa.pa_mainloop_free(loop);
  return out;
}

asio::awaitable<void> serve_pa(Connection conn) {
  std::string device;
  if (auto first = co_await conn.next_timeout(1000); first && *first) {
    if (auto* c = std::get_if<Data::Config>(&(*first)->value); c && std::get<1>(c->value)) device = *std::get<1>(c->value);
  }
  if (!device.empty()) {
    auto list = pa_sources();
    auto it = std::find_if(list.begin(), list.end(), [&](const PaSource& s) { return s.description == device; });
    device = it == list.end() ? std::string() : it->name;
  }
  if (device.empty()) {
    auto list = pa_sources();
    auto it = std::find_if(list.begin(), list.end(), [](const PaSource& s) { return s.name.find("monitor") != std::string::npos; });
    if (it == list.end()) co_return;
    device = it->name;
  }
  WLOG_INFO("pa monitor: {}", device);
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  // One fragment per frame: the default buffering hands out audio in bursts up to 2 s apart.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(kPaFrameBytes);
  auto lib = platform::pulse::library();
  if (!lib) {
    WLOG_ERROR("Could not create simple pulse: {}", lib.error().message);
    co_return;
  }
  const platform::pulse::Library& pa = **lib;
  int err = 0;
  const std::string app = wyq_common::config::get_app_name();
  std::unique_ptr<pa_simple, SimpleCloser> stream(
      pa.pa_simple_new(nullptr, app.c_str(), PA_STREAM_RECORD, device.c_str(), "record", &spec, nullptr, &attr, &err),
      SimpleCloser{&pa});
  if (!stream) {
    WLOG_ERROR("Could not create simple pulse: {}", pa.pa_strerror(err));
    co_return;
  }
  Bytes block(kPaFrameBytes, 0);
  for (;;) {
    if (pa.pa_simple_read(stream.get(), block.data(), block.size(), &err) < 0) {
      WLOG_ERROR("Failed to read audio data:{}", pa.pa_strerror(err));
      co_return;
    }
    const bool silent = std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; });
    Bytes frame = silent ? Bytes() : block;
    auto sent = co_await conn.send_raw(std::move(frame));
    if (!sent) {
      WLOG_ERROR("Failed to send audio data:{}", sent.error().message);
      co_return;
    }
  }
}

}  // namespace

std::vector<PaSource> pa_sources() { return query_sources(); }

asio::awaitable<void> start_pa(std::function<void()> on_listening) {
  auto listener = co_await new_listener("_pa");
  if (!listener) {
    WLOG_ERROR("Failed to start pa ipc server: {}", listener.error().message);
    co_return;
  }
  if (on_listening) on_listening();
  for (;;) {
    std::error_code ec;
    Socket sock = co_await listener->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      WLOG_ERROR("Couldn't get pa client: {}", ec.message());
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // One client at a time: the next waits in the accept queue.
    Connection conn(std::move(sock));
    co_await serve_pa(std::move(conn));
  }
}

void start_pa_blocking() {
  if (auto ended = channel::run_to_completion(start_pa()); !ended) std::rethrow_exception(ended.error());
}

}  // namespace ipc
