#include "ui_cm_interface/cm_events.h"

#include "ui_cm_interface/page_text.h"

namespace ui_cm_interface {

nlohmann::json cm_client_json(const CmClient& c) {
  return nlohmann::json{{"id", c.id},
                        {"authorized", c.authorized},
                        {"disconnected", c.disconnected},
                        {"is_file_transfer", c.is_file_transfer},
                        {"is_view_camera", c.is_view_camera},
                        {"is_terminal", c.is_terminal},
                        {"port_forward", page_name(c.port_forward)},
                        {"name", page_name(c.name)},
                        {"avatar", page_avatar(c.avatar)},
                        {"peer_id", page_name(c.peer_id)},
                        {"keyboard", c.keyboard},
                        {"clipboard", c.clipboard},
                        {"audio", c.audio},
                        {"file", c.file},
                        {"restart", c.restart},
                        {"recording", c.recording},
                        {"block_input", c.block_input},
                        {"privacy_mode", c.privacy_mode},
                        {"from_switch", c.from_switch},
                        {"in_voice_call", c.in_voice_call},
                        {"incoming_voice_call", c.incoming_voice_call}};
}

void cm_client_event(const CmEventSink& sink, const CmClient& client) {
  emit_event(sink, nlohmann::json{{"ev", "add"}, {"client", cm_client_json(client)}});
}

void cm_elevation_event(const CmEventSink& sink, bool show) {
  emit_event(sink, nlohmann::json{{"ev", "elevation"}, {"show", show}});
}

}  // namespace ui_cm_interface
