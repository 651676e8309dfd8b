#pragma once

// Slots through which a session reaches parts that arrive later (the switch-sides
// viewer, the clipboard writer, terminal actions, the cursor cache). Each has a
// default that only logs or does nothing; the owner installs the real one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/switch_sides.h"
#include "message.wyq.h"
#include "wyq_common/error.h"

namespace server {

using ipc::SwitchSidesCode;

// Starts the viewer toward `peer_id` that proves itself with `code`.
using SwitchSidesStarter = std::function<void(const std::string& peer_id, const SwitchSidesCode& code)>;
void set_switch_sides_starter(SwitchSidesStarter starter);
void start_switch_sides(const std::string& peer_id, const SwitchSidesCode& code);

// Sets the host's clipboard from the peer's items (called on a worker thread).
using ClipboardWriter = std::function<void(std::vector<message::Clipboard>)>;
void set_clipboard_writer(ClipboardWriter writer);
// Tests replace the host clipboard with a recorder.
bool has_clipboard_writer();
void write_clipboard(std::vector<message::Clipboard> items);

// Runs one terminal action on a service; the response to send, if any.
using TerminalActionRunner = std::function<wyq_common::Result<std::optional<message::TerminalResponse>>(
    const std::string& service_id, bool persistent, message::TerminalAction action)>;
void set_terminal_action_runner(TerminalActionRunner runner);
wyq_common::Result<std::optional<message::TerminalResponse>> run_terminal_action(const std::string& service_id,
                                                                                 bool persistent,
                                                                                 message::TerminalAction action);

// The cached cursor picture of an id.
using CursorLookup = std::function<std::shared_ptr<const message::Message>(uint64_t id)>;
void set_cursor_lookup(CursorLookup lookup);
std::shared_ptr<const message::Message> cached_cursor(uint64_t id);

}  // namespace server
