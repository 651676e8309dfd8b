#pragma once

// What a connection asks of the desktop. The composition root (server/start)
// hands it to connection_host, and every connection keeps its copy.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "channel/mailbox.h"
#include "ipc/switch_sides.h"
#include "message.wyq.h"
#include "server/core/queues.h"
#include "server/display/display_service.h"
#include "server/input/input_item.h"
#include "server/input/input_state.h"
#include "server/terminal/terminal_service.h"
#include "server/video/video_service.h"
#include "server/wayland/capture_hooks.h"

namespace server {

// Starts the viewer toward `peer_id` that proves itself with `code`.
using SwitchSidesStarter = std::function<void(const std::string& peer_id, const ipc::SwitchSidesCode& code)>;
// The cached cursor picture of an id.
using CursorLookup = std::function<std::shared_ptr<const message::Message>(uint64_t id)>;

struct ConnectionHooks {
  // The server's input record: the pointer poller, the relative-pointer
  // connections and the held keys of its input threads.
  input_service::InputStatePtr input = std::make_shared<input_service::InputState>();
  // The server's display list and the resolutions its peers changed.
  display_service::DisplayServiceStatePtr displays = std::make_shared<display_service::DisplayServiceState>();
  // The server's video services' record: the fetch notices, the screenshot
  // requests, the encoder and capturer made ahead for a login and the rate
  // controller.
  video_service::VideoServicesPtr video = video_service::make_video_services();
  std::function<void()> lock_screen;
  // Runs the input of one connection until its channel closes; none drains it.
  std::function<void(channel::MailboxReceiver<InputItem>, QueueSender)> input_thread;
  // The server's Wayland capture, as the connection and the video services it
  // starts see it; empty: no capture (X11 needs none).
  wayland::CaptureHooks capture;
  video_service::WaylandCaptureHooks video_capture;
  // The peer's terminal actions; empty: "Terminal is not available".
  TerminalActionRunner terminal_action;
  // A peer that asked to switch sides gets a viewer from this side; empty: only logged.
  SwitchSidesStarter switch_sides;
  // The shape a peer asks for by id; empty: none is sent.
  CursorLookup cursor_lookup;
};

}  // namespace server
