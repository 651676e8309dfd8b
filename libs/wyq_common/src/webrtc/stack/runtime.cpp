// The two "webrtc-io" threads of the process: one owns the GLib context of the
// ICE agents and every peer connection's state, the other runs the I/O context
// of the stack's users. Built once; a failed build is never retried.

#include <pthread.h>
#include <usrsctp.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <openssl/rand.h>

#include "loop.h"
#include "wyq_common/log.h"
#include "wyq_common/webrtc/stack/peer_connection.h"

namespace wyq_common::webrtc::stack {

int sctp_output(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t set_df);

namespace {

constexpr std::string_view kLogTarget = "wyq_common::webrtc::stack";
constexpr unsigned kSctpTickMs = 10;

struct Runtime {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread::id loop_thread;
  std::thread glib;
  std::thread worker;
  // The loop thread's random generators (see build).
  EVP_RAND_CTX* rand_private = nullptr;
  EVP_RAND_CTX* rand_public = nullptr;
};

guint attach_timer(GMainContext* ctx, unsigned ms, std::function<bool()> tick) {
  GSource* source = g_timeout_source_new(ms);
  auto* boxed = new std::function<bool()>(std::move(tick));
  g_source_set_callback(
      source, [](gpointer p) -> gboolean { return (*static_cast<std::function<bool()>*>(p))() ? TRUE : FALSE; }, boxed,
      [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
  const guint id = g_source_attach(source, ctx);
  g_source_unref(source);
  return id;
}

Runtime* build() {
  auto* r = new Runtime;
  r->context = g_main_context_new();
  r->loop = g_main_loop_new(r->context, FALSE);
  r->work.emplace(r->io.get_executor());
  std::promise<std::thread::id> started;
  try {
    r->glib = std::thread([r, &started] {
      pthread_setname_np(pthread_self(), "webrtc-io");
      g_main_context_push_thread_default(r->context);
      // usrsctp runs without threads of its own: timers are driven from here.
      usrsctp_init_nothreads(0, sctp_output, nullptr);
      usrsctp_sysctl_set_sctp_ecn_enable(0);
      // Outgoing checksums are ours to fill in (faster); incoming ones are not
      // checked, as DTLS authenticated every packet before it got here.
      usrsctp_enable_crc32c_offload();
      // OpenSSL holds a thread's generators in thread-specific data only, where
      // the sanitizer builds' leak check does not always find them at exit; the
      // thread lives until then, so they are kept in reach here too.
      r->rand_private = RAND_get0_private(nullptr);
      r->rand_public = RAND_get0_public(nullptr);
      started.set_value(std::this_thread::get_id());
      auto last = g_get_monotonic_time();
      attach_timer(r->context, kSctpTickMs, [&last] {
        const auto now = g_get_monotonic_time();
        usrsctp_handle_timers(static_cast<uint32_t>((now - last) / 1000));
        last = now;
        return true;
      });
      g_main_loop_run(r->loop);
    });
    r->loop_thread = started.get_future().get();
    r->worker = std::thread([r] {
      pthread_setname_np(pthread_self(), "webrtc-io");
      r->io.run();
    });
  } catch (const std::exception& e) {
    WLOG_ERROR("failed to start the WebRTC threads: {}", e.what());
    return nullptr;
  }
  // Lives until the process ends.
  r->glib.detach();
  r->worker.detach();
  return r;
}

Runtime* runtime() {
  static Runtime* const r = build();
  return r;
}

}  // namespace

GMainContext* loop_context() {
  Runtime* r = runtime();
  return r == nullptr ? nullptr : r->context;
}

bool on_loop_thread() {
  Runtime* r = runtime();
  return r != nullptr && std::this_thread::get_id() == r->loop_thread;
}

bool post(std::function<void()> task) {
  GMainContext* ctx = loop_context();
  if (ctx == nullptr) return false;
  // Always queued, even on the loop thread (g_main_context_invoke would run it
  // inline there, inside whatever library callback is on the stack).
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* boxed = new std::function<void()>(std::move(task));
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, ctx);
  g_source_unref(source);
  return true;
}

guint add_timer(unsigned ms, std::function<bool()> tick) { return attach_timer(loop_context(), ms, std::move(tick)); }

void remove_timer(guint id) {
  if (id == 0) return;
  GSource* s = g_main_context_find_source_by_id(loop_context(), id);
  if (s != nullptr) g_source_destroy(s);
}

Result<IoRuntime> io_runtime() {
  Runtime* r = runtime();
  if (r == nullptr) return make_error("the WebRTC I/O runtime is not available");
  return IoRuntime{r->io};
}

}  // namespace wyq_common::webrtc::stack
