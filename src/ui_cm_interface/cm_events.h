#pragma once

// The connection manager's events about its clients, as the page receives them.

#include <nlohmann/json.hpp>

#include "ui_cm_interface/client.h"

namespace ui_cm_interface {

// The record as the page shows it: every field but the sender, the peer's texts
// made safe for the page (ui_cm_interface/page_text.h).
nlohmann::json cm_client_json(const CmClient& client);

// {"ev": "add", "client": {...}}.
void cm_client_event(const CmEventSink& sink, const CmClient& client);
// {"ev": "elevation", "show": show}.
void cm_elevation_event(const CmEventSink& sink, bool show);

}  // namespace ui_cm_interface
