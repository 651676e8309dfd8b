// The session thread: one round of a controlling session on a runtime of its own.

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "channel/slot.h"
#include "client/io_loop/io_loop.h"
#include "client/start/session_start.h"
#include "wyq_common/log.h"

namespace client::session {
namespace {

constexpr std::string_view kLogTarget = "libtarnovel::client::start";

channel::Slot<RuntimeFactory>& factory_slot() {
  static channel::Slot<RuntimeFactory> f;
  return f;
}

std::unique_ptr<asio::io_context> build_runtime() {
  const RuntimeFactory f = factory_slot().get();
  try {
    if (f) return f();
    return std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    WLOG_ERROR("Failed building the Runtime: {}", e.what());
    return nullptr;
  }
}

}  // namespace

void set_runtime_factory(RuntimeFactory factory) { factory_slot().set(std::move(factory)); }

void run_session_thread(Session session) {
  const uint32_t round = session.round().begin();
  if (auto ctx = build_runtime()) {
    asio::co_spawn(*ctx, io_loop(session, round), [c = ctx.get()](std::exception_ptr e) {
      // The entry is over: tasks it left behind must not keep the runtime going.
      c->stop();
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        WLOG_ERROR("session loop failed: {}", ex.what());
      } catch (...) {
        WLOG_ERROR("session loop failed");
      }
    });
    try {
      ctx->run();
    } catch (const std::exception& e) {
      WLOG_ERROR("session runtime failed: {}", e.what());
    }
    // Destroying the stopped runtime cancels whatever the session left pending.
    ctx.reset();
  } else {
    WLOG_ERROR("Failed building the Runtime");
  }
  // Sent on every path, so the UI always learns that the session is over.
  session.ui().emit(session.ui().end_event());
}

}  // namespace client::session
