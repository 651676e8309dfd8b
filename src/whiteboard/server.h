#pragma once

// The overlay's IPC server: listens on "_whiteboard" and hands every event pair
// to the overlay's loop through its proxy. An ended client connection, and a
// listener that cannot be made, hand over Exit, so the overlay never runs without
// a source. Everything here runs on the IPC thread's single-threaded loop.

#include <memory>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "channel/mailbox.h"
#include "ipc/connection.h"
#include "whiteboard/loop_proxy.h"

namespace whiteboard::server {

inline constexpr const char* kChannel = "_whiteboard";

// A unit value or the channel's closing: either means stop.
using StopReceiver = channel::MailboxReceiver<std::monostate>;
using StopSender = channel::MailboxSender<std::monostate>;

// `overlay` is the overlay's loop, which every event pair goes to; none drops them.

// Runs the server on a loop of its own until it stops; connections still open
// then are dropped without posting anything.
void ipc_thread_main(StopReceiver stop, std::shared_ptr<LoopProxy> overlay);
// Starts ipc_thread_main on a detached thread and keeps the stop channel's sending end.
StopSender start_ipc_thread(std::shared_ptr<LoopProxy> overlay);

// `loop` is the loop it runs on, kept alive by the stop's wake-ups (which may run
// on another thread after the loop returned); none when the caller outlives them.
asio::awaitable<void> start_ipc_server(StopReceiver stop, std::shared_ptr<LoopProxy> overlay,
                                       std::shared_ptr<asio::io_context> loop = nullptr);
asio::awaitable<void> handle_connection(ipc::Connection conn, std::shared_ptr<LoopProxy> overlay);

}  // namespace whiteboard::server
