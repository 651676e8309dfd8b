#pragma once

// The display and video family of a connection: which display the peer watches
// and the switch to another, the displays' list and what follows its changes, the
// video subscriptions, refreshes, quality and screenshot requests, resolution
// changes and the notice of a followed pointer. Runs on the connection's task; the
// connection holds it and outlives it, with the server and the subscriber it
// lends it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/resolutions.h"
#include "server/connection/port.h"
#include "server/connection/video/display_state.h"
#include "wyq_common/error.h"

namespace server {

class Server;

class DisplayHandler {
 public:
  DisplayHandler(ConnectionPort& port, const std::weak_ptr<Server>& server, const ConnSubscriber& subscriber)
      : port_(port), server_(server), subscriber_(subscriber) {}

  DisplayState& state() { return state_; }
  const DisplayState& state() const { return state_; }

  // The Misc members of the family: switch, resolution, capture, query, frame
  // acknowledgement and the quality the peer reports.
  asio::awaitable<void> on_misc(const message::Misc& misc);
  asio::awaitable<void> on_switch_display(const message::SwitchDisplay& sw);
  asio::awaitable<bool> on_screenshot_request(message::ScreenshotRequest request);
  // Asks the video services (of one display, else all) for a fresh frame.
  void refresh_video_display(std::optional<int32_t> display);

  bool switch_display_to(uint32_t index);
  void change_resolution(uint32_t current, bool keyboard, bool use_given, uint32_t given,
                         const message::Resolution& resolution);
  // Applies a CaptureDisplays request to the video subscriptions: add when it
  // lists any, else sub, else set. Indexes the display list lacks are skipped.
  void capture_displays(const std::vector<int32_t>& add, const std::vector<int32_t>& sub,
                        const std::vector<int32_t>& set);
  // The display list now has `count` displays: the services of removed ones lose the
  // peer, and a peer whose display was removed moves to the first one (true: it is
  // to be told).
  bool leave_removed_displays(size_t count);
  // The display service's list goes to the peer: one it was not given yet is drawn
  // afresh; true when the peer moved to display 0 and is to be told after the list.
  bool on_display_list(const std::vector<message::DisplayInfo>& displays);
  // The login answer's cameras; the session starts on the first.
  void describe_cameras(message::PeerInfo& info);
  // The login answer's displays; the session starts on the primary one, and the size
  // of that display is returned. `modes` are those read beside the answer's queries
  // for the X11 output `modes_of`.
  std::pair<uint32_t, uint32_t> describe_displays(message::PeerInfo& info, std::vector<message::DisplayInfo> displays,
                                                  size_t primary, std::optional<std::string_view> modes_of,
                                                  std::vector<platform::linux::Resolution> modes);
  // The SwitchDisplay describing a display of the server's list (a camera when
  // `camera`), if it exists.
  static std::optional<message::Message> describe_display(display_service::DisplayServiceState& displays,
                                                          uint32_t index, bool camera);

  // Tells a peer that follows the remote pointer which display (x, y) is on; the
  // error is the send's.
  asio::awaitable<wyq_common::Result<void>> send_displays_task(int32_t x, int32_t y);
  // A queued video message is about to go out.
  void note_video_sent(const QueueItem& item);
  // The encoder learns the codecs the peer decodes (VP9 alone when it names none).
  void register_peer_decoding();

 private:
  ConnectionPort& port_;
  const std::weak_ptr<Server>& server_;
  const ConnSubscriber& subscriber_;
  DisplayState state_;
};

}  // namespace server
