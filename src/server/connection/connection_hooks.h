#pragma once

// What a connection asks of the desktop. The composition root (server/start)
// hands it to connection_host, and every connection keeps its copy.

#include <functional>

#include "channel/mailbox.h"
#include "server/core/queues.h"
#include "server/input/input_item.h"
#include "server/video/video_service.h"
#include "server/wayland/capture_hooks.h"

namespace server {

struct ConnectionHooks {
  std::function<void()> lock_screen;
  // Runs the input of one connection until its channel closes; none drains it.
  std::function<void(channel::MailboxReceiver<InputItem>, QueueSender)> input_thread;
  // The server's Wayland capture, as the connection and the video services it
  // starts see it; empty: no capture (X11 needs none).
  wayland::CaptureHooks capture;
  video_service::WaylandCaptureHooks video_capture;
};

}  // namespace server
