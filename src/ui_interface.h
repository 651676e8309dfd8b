#pragma once

// The functions behind the user interface that the command line shares.

#include <optional>
#include <string>
#include <string_view>

namespace ui_interface {

std::string get_id();
// Empty on success, else the reason ("Invalid format", "Unknown error", ...).
std::string change_id(std::string_view new_id, std::string_view old_id);
std::string get_option(std::string_view key);
void set_option(std::string key, std::string value);

struct ServerSettings {
  std::string host;
  std::string key;
  std::string relay;
  std::string api;
  std::string kind;  // empty reads as "pellam"
};
ServerSettings get_server_options();
void set_server_options(std::string host, std::string key, std::string relay, std::string api,
                        std::string kind);

enum class DeployResult { Deployed, NotEnabled, InvalidInput, IdTaken, Failed };
struct DeployOutcome {
  DeployResult result;
  std::string text;  // the identity for IdTaken, the message for Failed
};
DeployOutcome deploy(std::string_view token, std::optional<std::string> id);

void init_global_worker();

}  // namespace ui_interface
