#pragma once

// The side of a connection that its message handlers see: they answer the peer,
// tell the connection manager, end the session, and read the facts of the login
// and the permissions; the login hands an accepted login back. Handlers run on
// the connection's task only, so nothing here locks; the connection outlives the
// handlers it holds.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>

#include "channel/loop_waker.h"
#include "channel/paced_interval.h"
#include "incoming/conn_clock.h"
#include "server/connection/permissions.h"
#include "server/core/queues.h"
#include "server/core/session_scope.h"
#include "server/display/display_service.h"

namespace ipc {
struct Data;
}
namespace wyq_common {
class Stream;
}
namespace server::video_service {
struct WaylandCaptureHooks;
struct VideoServices;
}

namespace server {

// The connections' paced timers run on the connections' clock.
using PacedInterval = channel::PacedInterval<incoming::ConnClock>;
// Wakes a connection's task from any thread; a timer on the connections' clock
// carries the wake-up.
using ConnWaker = channel::LoopWaker<incoming::ConnTimer>;

class ConnectionPort {
 public:
  virtual ConnId id() const = 0;
  // Errors are noted and dropped: the next read finds a broken stream.
  virtual asio::awaitable<void> send(const message::Message& msg) = 0;
  // Runs once: logs the reason, may lock the desktop, tells the manager.
  virtual asio::awaitable<void> close(std::string reason, bool lock) = 0;
  // The stream itself, for the jobs that write many frames in a row.
  virtual wyq_common::Stream& peer_stream() = 0;
  // Towards the connection manager; a full or gone channel drops the item.
  virtual channel::MailboxSender<ipc::Data>& to_cm() = 0;
  virtual const std::optional<message::LoginRequest>& login_request() const = 0;
  virtual const std::string& peer_ip() const = 0;
  virtual asio::ip::address peer_address() const = 0;
  virtual const Permissions& permissions() const = 0;
  virtual SessionKind session_kind() const = 0;
  // Subscribes or unsubscribes the connection when the wanted state differs.
  virtual void set_subscription(std::string_view service, bool on) = 0;
  // What the peer is shown: a camera instead of the monitors, and the index of the
  // display (or camera) it is on.
  virtual bool views_camera() const = 0;
  virtual int32_t shown_display() const = 0;
  // The peer is active: refreshes the inactivity mark when the session keeps one.
  virtual void note_input() = 0;
  // What the video services this connection starts take of the Wayland capture.
  virtual const video_service::WaylandCaptureHooks& video_capture() const = 0;
  // The server's video services' record, which the services this connection starts share.
  virtual const std::shared_ptr<video_service::VideoServices>& video() const = 0;
  // The server's display list and the resolutions its peers changed.
  virtual display_service::DisplayServiceState& displays() const = 0;

  // ---- for the login ----
  // Starts the manager's channel (and the manager when needed) unless it runs:
  // the first login told of does, never a stream that only knocked.
  virtual void open_cm_channel() = 0;
  // An alarm record of this connection, paced per address and kind.
  virtual void post_alarm_audit(uint8_t typ, nlohmann::json info) = 0;
  // Every check of the login passed: the connection takes its place, answers and
  // starts the session of its kind; false ends the connection.
  virtual asio::awaitable<bool> accept_login() = 0;

 protected:
  ~ConnectionPort() = default;
};

}  // namespace server
