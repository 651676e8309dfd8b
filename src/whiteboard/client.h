#pragma once

// The session server's whiteboard client: the table of peers whose pointer the
// overlay draws (PEER_CURSORS), the thinning of their moves, and the client thread
// that finds or starts the overlay and carries the pairs to it over "_whiteboard".
//
// Threads: session threads register and unregister, the input thread updates,
// one client thread at a time gets past its start-up and owns the connection.
// The table's lock may be held while the slot's lock is taken, never the other
// way; neither is held across a wait, so the overlay's start-up never holds up
// input: pairs given while it starts wait in a buffer of kStartupBuffer.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ipc/connection.h"
#include "whiteboard/client_hooks.h"
#include "whiteboard_events/events.h"
#include "wyq_common/error.h"

namespace whiteboard::client {

inline constexpr uint64_t kConnectMs = 1000;
inline constexpr int kRunAttempts = 10;
inline constexpr int kConnectAttempts = 20;
inline constexpr auto kNologinPause = std::chrono::seconds(1);
inline constexpr auto kRunPause = std::chrono::seconds(1);
inline constexpr auto kPause = std::chrono::milliseconds(300);
// A held-back move older than this goes out with the idle flush.
inline constexpr auto kFlushAge = std::chrono::milliseconds(301);
inline constexpr uint64_t kPassEvery = 4;
inline constexpr size_t kStartupBuffer = 64;
inline constexpr size_t kMaxLabelChars = 64;

// Starts a client thread with `hooks` (the system's answers its caller hands it).
void register_peer(std::string key, const Hooks& hooks);
void unregister_peer(std::string key);
// A move (btns 0) or a left release (btns 1) in desktop coordinates.
void update_peer_cursor(std::string key, CustomEvent event);
// Tells a running client to send Exit and end; never waits.
void stop();

asio::awaitable<wyq_common::Result<void>> run_with(Hooks hooks);
void client_thread_main(Hooks hooks);

// Where the overlay of this server listens and who must run it: a root server's
// is the desktop user's, any other server's its own.
struct Endpoint {
  std::string path;
  uid_t uid = 0;
};
wyq_common::Result<Endpoint> overlay_endpoint(const Hooks& hooks);
// The overlay's connection, refused unless its peer is this program run by that uid.
asio::awaitable<wyq_common::Result<ipc::Connection>> connect_overlay(Hooks hooks);

enum class State { Absent, Starting, Running, Stopping };
State state();
bool is_registered(const std::string& key);
std::vector<std::string> registered_keys();
size_t client_thread_starts();

}  // namespace whiteboard::client
