// Checks protos/message.proto as stock protoc compiles it: every message, field,
// enumeration and oneof against the tables below, and a few wire images through
// libprotobuf's own encoder. Nothing here uses the project's generated codec.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace pb = google::protobuf;
using Fdp = pb::FieldDescriptorProto;

enum Kind { plain, repeated, member };

struct Field {
  int number;
  std::string_view name;
  Fdp::Type type;
  std::string_view type_name;  // full name with the leading dot; empty for scalars
  Kind kind = plain;
  std::string_view json = {};  // checked only where one is fixed; every name is checked by rule
};

struct MessageTable {
  std::string_view name;
  std::vector<Field> fields;
};

constexpr auto i32 = Fdp::TYPE_INT32;
constexpr auto s32 = Fdp::TYPE_SINT32;
constexpr auto u32 = Fdp::TYPE_UINT32;
constexpr auto i64 = Fdp::TYPE_INT64;
constexpr auto u64 = Fdp::TYPE_UINT64;
constexpr auto dbl = Fdp::TYPE_DOUBLE;
constexpr auto boolean = Fdp::TYPE_BOOL;
constexpr auto str = Fdp::TYPE_STRING;
constexpr auto bytes = Fdp::TYPE_BYTES;
constexpr auto msg = Fdp::TYPE_MESSAGE;
constexpr auto enm = Fdp::TYPE_ENUM;

// Messages of the schema in their declaration order.
const std::vector<MessageTable>& message_tables() {
  static const std::vector<MessageTable> tables = {
      {"EncodedVideoFrame", {{1, "data", bytes, ""}, {2, "key", boolean, ""}, {3, "pts", i64, ""}}},
      {"EncodedVideoFrames", {{1, "frames", msg, ".wyq.EncodedVideoFrame", repeated}}},
      {"RGB", {{1, "compress", boolean, ""}}},
      {"YUV", {{1, "compress", boolean, ""}, {2, "stride", i32, ""}}},
      {"VideoFrame",
       {{6, "vp9s", msg, ".wyq.EncodedVideoFrames", member},
        {7, "rgb", msg, ".wyq.RGB", member},
        {8, "yuv", msg, ".wyq.YUV", member},
        {10, "h264s", msg, ".wyq.EncodedVideoFrames", member},
        {11, "h265s", msg, ".wyq.EncodedVideoFrames", member},
        {12, "vp8s", msg, ".wyq.EncodedVideoFrames", member},
        {13, "av1s", msg, ".wyq.EncodedVideoFrames", member},
        {14, "display", i32, ""}}},
      {"DisplayInfo",
       {{1, "x", s32, ""},
        {2, "y", s32, ""},
        {3, "width", i32, ""},
        {4, "height", i32, ""},
        {5, "name", str, ""},
        {6, "online", boolean, ""},
        {7, "cursor_embedded", boolean, ""},
        {8, "original_resolution", msg, ".wyq.Resolution"},
        {9, "scale", dbl, ""}}},
      {"PortForward", {{1, "host", str, ""}, {2, "port", i32, ""}, {3, "multiplex", boolean, ""}}},
      {"FileTransfer", {{1, "dir", str, ""}, {2, "show_hidden", boolean, ""}}},
      {"ViewCamera", {}},
      {"OSLogin", {{1, "username", str, ""}, {2, "password", str, ""}}},
      {"LoginRequest",
       {{1, "username", str, ""},
        {2, "password", bytes, ""},
        {4, "my_id", str, ""},
        {5, "my_name", str, ""},
        {6, "option", msg, ".wyq.OptionMessage"},
        {7, "file_transfer", msg, ".wyq.FileTransfer", member},
        {8, "port_forward", msg, ".wyq.PortForward", member},
        {15, "view_camera", msg, ".wyq.ViewCamera", member},
        {16, "terminal", msg, ".wyq.Terminal", member},
        {9, "video_ack_required", boolean, ""},
        {10, "session_id", u64, ""},
        {11, "version", str, ""},
        {12, "os_login", msg, ".wyq.OSLogin"},
        {13, "my_platform", str, ""},
        {14, "hwid", bytes, ""},
        {17, "avatar", str, ""}}},
      {"Terminal", {{1, "service_id", str, ""}}},
      {"Auth2FA", {{1, "code", str, ""}, {2, "hwid", bytes, ""}}},
      {"ChatMessage", {{1, "text", str, ""}}},
      {"Features",
       {{1, "privacy_mode", boolean, ""},
        {2, "terminal", boolean, ""},
        {3, "port_forward_mux", boolean, ""}}},
      {"CodecAbility",
       {{1, "vp8", boolean, ""},
        {2, "vp9", boolean, ""},
        {3, "av1", boolean, ""},
        {4, "h264", boolean, ""},
        {5, "h265", boolean, ""}}},
      {"SupportedEncoding",
       {{1, "h264", boolean, ""},
        {2, "h265", boolean, ""},
        {3, "vp8", boolean, ""},
        {4, "av1", boolean, ""},
        {5, "i444", msg, ".wyq.CodecAbility"}}},
      {"PeerInfo",
       {{1, "username", str, ""},
        {2, "hostname", str, ""},
        {3, "platform", str, ""},
        {4, "displays", msg, ".wyq.DisplayInfo", repeated},
        {5, "current_display", i32, ""},
        {6, "sas_enabled", boolean, ""},
        {7, "version", str, ""},
        {9, "features", msg, ".wyq.Features"},
        {10, "encoding", msg, ".wyq.SupportedEncoding"},
        {11, "resolutions", msg, ".wyq.SupportedResolutions"},
        {12, "platform_additions", str, ""},
        {13, "windows_sessions", msg, ".wyq.WindowsSessions"}}},
      {"WindowsSession", {{1, "sid", u32, ""}, {2, "name", str, ""}}},
      {"LoginResponse",
       {{3, "enable_trusted_devices", boolean, ""},
        {1, "error", str, "", member},
        {2, "peer_info", msg, ".wyq.PeerInfo", member}}},
      {"TouchScaleUpdate", {{1, "scale", i32, ""}}},
      {"TouchPanStart", {{1, "x", i32, ""}, {2, "y", i32, ""}}},
      {"TouchPanUpdate", {{1, "x", i32, ""}, {2, "y", i32, ""}}},
      {"TouchPanEnd", {{1, "x", i32, ""}, {2, "y", i32, ""}}},
      {"TouchEvent",
       {{1, "scale_update", msg, ".wyq.TouchScaleUpdate", member},
        {2, "pan_start", msg, ".wyq.TouchPanStart", member},
        {3, "pan_update", msg, ".wyq.TouchPanUpdate", member},
        {4, "pan_end", msg, ".wyq.TouchPanEnd", member}}},
      {"PointerDeviceEvent",
       {{1, "touch_event", msg, ".wyq.TouchEvent", member},
        {2, "modifiers", enm, ".wyq.ControlKey", repeated}}},
      {"MouseEvent",
       {{1, "mask", i32, ""},
        {2, "x", s32, ""},
        {3, "y", s32, ""},
        {4, "modifiers", enm, ".wyq.ControlKey", repeated}}},
      {"KeyEvent",
       {{1, "down", boolean, ""},
        {2, "press", boolean, ""},
        {3, "control_key", enm, ".wyq.ControlKey", member},
        {4, "chr", u32, "", member},
        {5, "unicode", u32, "", member},
        {6, "seq", str, "", member},
        {7, "win2win_hotkey", u32, "", member, "win2winHotkey"},
        {8, "modifiers", enm, ".wyq.ControlKey", repeated},
        {9, "mode", enm, ".wyq.KeyboardMode"}}},
      {"CursorData",
       {{1, "id", u64, ""},
        {2, "hotx", s32, ""},
        {3, "hoty", s32, ""},
        {4, "width", i32, ""},
        {5, "height", i32, ""},
        {6, "colors", bytes, ""}}},
      {"CursorPosition", {{1, "x", s32, ""}, {2, "y", s32, ""}}},
      {"Hash", {{1, "salt", str, ""}, {2, "challenge", str, ""}}},
      {"Clipboard",
       {{1, "compress", boolean, ""},
        {2, "content", bytes, ""},
        {3, "width", i32, ""},
        {4, "height", i32, ""},
        {5, "format", enm, ".wyq.ClipboardFormat"},
        {6, "special_name", str, "", plain, "specialName"}}},
      {"MultiClipboards", {{1, "clipboards", msg, ".wyq.Clipboard", repeated}}},
      {"FileEntry",
       {{1, "entry_type", enm, ".wyq.FileType"},
        {2, "name", str, ""},
        {3, "is_hidden", boolean, ""},
        {4, "size", u64, ""},
        {5, "modified_time", u64, ""}}},
      {"FileDirectory",
       {{1, "id", i32, ""},
        {2, "path", str, ""},
        {3, "entries", msg, ".wyq.FileEntry", repeated}}},
      {"ReadDir", {{1, "path", str, ""}, {2, "include_hidden", boolean, ""}}},
      {"ReadEmptyDirs", {{1, "path", str, ""}, {2, "include_hidden", boolean, ""}}},
      {"ReadEmptyDirsResponse",
       {{1, "path", str, ""},
        {2, "empty_dirs", msg, ".wyq.FileDirectory", repeated}}},
      {"ReadAllFiles",
       {{1, "id", i32, ""},
        {2, "path", str, ""},
        {3, "include_hidden", boolean, ""}}},
      {"FileRename", {{1, "id", i32, ""}, {2, "path", str, ""}, {3, "new_name", str, ""}}},
      {"FileAction",
       {{1, "read_dir", msg, ".wyq.ReadDir", member},
        {2, "send", msg, ".wyq.FileTransferSendRequest", member},
        {3, "receive", msg, ".wyq.FileTransferReceiveRequest", member},
        {4, "create", msg, ".wyq.FileDirCreate", member},
        {5, "remove_dir", msg, ".wyq.FileRemoveDir", member},
        {6, "remove_file", msg, ".wyq.FileRemoveFile", member},
        {7, "all_files", msg, ".wyq.ReadAllFiles", member},
        {8, "cancel", msg, ".wyq.FileTransferCancel", member},
        {9, "send_confirm", msg, ".wyq.FileTransferSendConfirmRequest", member},
        {10, "rename", msg, ".wyq.FileRename", member},
        {11, "read_empty_dirs", msg, ".wyq.ReadEmptyDirs", member}}},
      {"FileTransferCancel", {{1, "id", i32, ""}}},
      {"FileResponse",
       {{1, "dir", msg, ".wyq.FileDirectory", member},
        {2, "block", msg, ".wyq.FileTransferBlock", member},
        {3, "error", msg, ".wyq.FileTransferError", member},
        {4, "done", msg, ".wyq.FileTransferDone", member},
        {5, "digest", msg, ".wyq.FileTransferDigest", member},
        {6, "empty_dirs", msg, ".wyq.ReadEmptyDirsResponse", member}}},
      {"FileTransferDigest",
       {{1, "id", i32, ""},
        {2, "file_num", s32, ""},
        {3, "last_modified", u64, ""},
        {4, "file_size", u64, ""},
        {5, "is_upload", boolean, ""},
        {6, "is_identical", boolean, ""},
        {7, "transferred_size", u64, ""},
        {8, "is_resume", boolean, ""}}},
      {"FileTransferBlock",
       {{1, "id", i32, ""},
        {2, "file_num", s32, ""},
        {3, "data", bytes, ""},
        {4, "compressed", boolean, ""},
        {5, "blk_id", u32, ""}}},
      {"FileTransferError", {{1, "id", i32, ""}, {2, "error", str, ""}, {3, "file_num", s32, ""}}},
      {"FileTransferSendRequest",
       {{1, "id", i32, ""},
        {2, "path", str, ""},
        {3, "include_hidden", boolean, ""},
        {4, "file_num", i32, ""},
        {5, "file_type", enm, ".wyq.FileTransferSendRequest.FileType"}}},
      {"FileTransferSendConfirmRequest",
       {{1, "id", i32, ""},
        {2, "file_num", s32, ""},
        {3, "skip", boolean, "", member},
        {4, "offset_blk", u32, "", member}}},
      {"FileTransferDone", {{1, "id", i32, ""}, {2, "file_num", s32, ""}}},
      {"FileTransferReceiveRequest",
       {{1, "id", i32, ""},
        {2, "path", str, ""},
        {3, "files", msg, ".wyq.FileEntry", repeated},
        {4, "file_num", i32, ""},
        {5, "total_size", u64, ""}}},
      {"FileRemoveDir", {{1, "id", i32, ""}, {2, "path", str, ""}, {3, "recursive", boolean, ""}}},
      {"FileRemoveFile", {{1, "id", i32, ""}, {2, "path", str, ""}, {3, "file_num", s32, ""}}},
      {"FileDirCreate", {{1, "id", i32, ""}, {2, "path", str, ""}}},
      {"CliprdrMonitorReady", {}},
      {"CliprdrFormat", {{2, "id", i32, ""}, {3, "format", str, ""}}},
      {"CliprdrServerFormatList", {{2, "formats", msg, ".wyq.CliprdrFormat", repeated}}},
      {"CliprdrServerFormatListResponse", {{2, "msg_flags", i32, ""}}},
      {"CliprdrServerFormatDataRequest", {{2, "requested_format_id", i32, ""}}},
      {"CliprdrServerFormatDataResponse",
       {{2, "msg_flags", i32, ""},
        {3, "format_data", bytes, ""}}},
      {"CliprdrFileContentsRequest",
       {{2, "stream_id", i32, ""},
        {3, "list_index", i32, ""},
        {4, "dw_flags", i32, ""},
        {5, "n_position_low", i32, ""},
        {6, "n_position_high", i32, ""},
        {7, "cb_requested", i32, ""},
        {8, "have_clip_data_id", boolean, ""},
        {9, "clip_data_id", i32, ""}}},
      {"CliprdrFileContentsResponse",
       {{3, "msg_flags", i32, ""},
        {4, "stream_id", i32, ""},
        {5, "requested_data", bytes, ""}}},
      {"CliprdrTryEmpty", {}},
      {"CliprdrFile", {{1, "name", str, ""}, {2, "size", u64, ""}}},
      {"CliprdrFiles", {{1, "files", msg, ".wyq.CliprdrFile", repeated}}},
      {"Cliprdr",
       {{1, "ready", msg, ".wyq.CliprdrMonitorReady", member},
        {2, "format_list", msg, ".wyq.CliprdrServerFormatList", member},
        {3, "format_list_response", msg, ".wyq.CliprdrServerFormatListResponse", member},
        {4, "format_data_request", msg, ".wyq.CliprdrServerFormatDataRequest", member},
        {5, "format_data_response", msg, ".wyq.CliprdrServerFormatDataResponse", member},
        {6, "file_contents_request", msg, ".wyq.CliprdrFileContentsRequest", member},
        {7, "file_contents_response", msg, ".wyq.CliprdrFileContentsResponse", member},
        {8, "try_empty", msg, ".wyq.CliprdrTryEmpty", member},
        {9, "files", msg, ".wyq.CliprdrFiles", member}}},
      {"Resolution", {{1, "width", i32, ""}, {2, "height", i32, ""}}},
      {"DisplayResolution", {{1, "display", i32, ""}, {2, "resolution", msg, ".wyq.Resolution"}}},
      {"SupportedResolutions", {{1, "resolutions", msg, ".wyq.Resolution", repeated}}},
      {"SwitchDisplay",
       {{1, "display", i32, ""},
        {2, "x", s32, ""},
        {3, "y", s32, ""},
        {4, "width", i32, ""},
        {5, "height", i32, ""},
        {6, "cursor_embedded", boolean, ""},
        {7, "resolutions", msg, ".wyq.SupportedResolutions"},
        {8, "original_resolution", msg, ".wyq.Resolution"}}},
      {"CaptureDisplays",
       {{1, "add", i32, "", repeated},
        {2, "sub", i32, "", repeated},
        {3, "set", i32, "", repeated}}},
      {"ToggleVirtualDisplay", {{1, "display", i32, ""}, {2, "on", boolean, ""}}},
      {"TogglePrivacyMode", {{1, "impl_key", str, ""}, {2, "on", boolean, ""}}},
      {"PermissionInfo",
       {{1, "permission", enm, ".wyq.PermissionInfo.Permission"},
        {2, "enabled", boolean, ""}}},
      {"SupportedDecoding",
       {{1, "ability_vp9", i32, "", plain, "abilityVp9"},
        {2, "ability_h264", i32, "", plain, "abilityH264"},
        {3, "ability_h265", i32, "", plain, "abilityH265"},
        {4, "prefer", enm, ".wyq.SupportedDecoding.PreferCodec", plain, "prefer"},
        {5, "ability_vp8", i32, "", plain, "abilityVp8"},
        {6, "ability_av1", i32, "", plain, "abilityAv1"},
        {7, "i444", msg, ".wyq.CodecAbility", plain, "i444"},
        {8, "prefer_chroma", enm, ".wyq.Chroma", plain, "preferChroma"}}},
      {"OptionMessage",
       {{1, "image_quality", enm, ".wyq.ImageQuality"},
        {2, "lock_after_session_end", enm, ".wyq.OptionMessage.BoolOption"},
        {3, "show_remote_cursor", enm, ".wyq.OptionMessage.BoolOption"},
        {4, "privacy_mode", enm, ".wyq.OptionMessage.BoolOption"},
        {5, "block_input", enm, ".wyq.OptionMessage.BoolOption"},
        {6, "custom_image_quality", i32, ""},
        {7, "disable_audio", enm, ".wyq.OptionMessage.BoolOption"},
        {8, "disable_clipboard", enm, ".wyq.OptionMessage.BoolOption"},
        {9, "enable_file_transfer", enm, ".wyq.OptionMessage.BoolOption"},
        {10, "supported_decoding", msg, ".wyq.SupportedDecoding"},
        {11, "custom_fps", i32, ""},
        {12, "disable_keyboard", enm, ".wyq.OptionMessage.BoolOption"},
        {15, "follow_remote_cursor", enm, ".wyq.OptionMessage.BoolOption"},
        {16, "follow_remote_window", enm, ".wyq.OptionMessage.BoolOption"},
        {17, "disable_camera", enm, ".wyq.OptionMessage.BoolOption"},
        {18, "terminal_persistent", enm, ".wyq.OptionMessage.BoolOption"},
        {19, "show_my_cursor", enm, ".wyq.OptionMessage.BoolOption"}}},
      {"TestDelay",
       {{1, "time", i64, "", plain, "time"},
        {2, "from_client", boolean, "", plain, "fromClient"},
        {3, "last_delay", u32, "", plain, "lastDelay"},
        {4, "target_bitrate", u32, "", plain, "targetBitrate"}}},
      {"PublicKey",
       {{1, "asymmetric_value", bytes, ""},
        {2, "symmetric_value", bytes, ""},
        {3, "kx_version", u32, ""}}},
      {"SignedId", {{1, "id", bytes, ""}}},
      {"AudioFormat", {{1, "sample_rate", u32, "", plain, "sampleRate"}, {2, "channels", u32, ""}}},
      {"AudioFrame", {{1, "data", bytes, ""}}},
      {"MessageBox",
       {{1, "msgtype", str, ""},
        {2, "title", str, ""},
        {3, "text", str, ""},
        {4, "link", str, ""}}},
      {"BackNotification",
       {{3, "details", str, ""},
        {4, "impl_key", str, ""},
        {1, "privacy_mode_state", enm, ".wyq.BackNotification.PrivacyModeState", member},
        {2, "block_input_state", enm, ".wyq.BackNotification.BlockInputState", member}}},
      {"ElevationRequestWithLogon", {{1, "username", str, ""}, {2, "password", str, ""}}},
      {"ElevationRequest",
       {{1, "direct", boolean, "", member},
        {2, "logon", msg, ".wyq.ElevationRequestWithLogon", member}}},
      {"SwitchSidesRequest", {{1, "uuid", bytes, ""}}},
      {"SwitchSidesResponse", {{1, "uuid", bytes, ""}, {2, "lr", msg, ".wyq.LoginRequest"}}},
      {"SwitchBack", {}},
      {"PluginRequest", {{1, "id", str, ""}, {2, "content", bytes, ""}}},
      {"PluginFailure", {{1, "id", str, ""}, {2, "name", str, ""}, {3, "msg", str, ""}}},
      {"WindowsSessions",
       {{1, "sessions", msg, ".wyq.WindowsSession", repeated},
        {2, "current_sid", u32, ""}}},
      {"MessageQuery", {{1, "switch_display", i32, ""}}},
      {"Misc",
       {{4, "chat_message", msg, ".wyq.ChatMessage", member},
        {5, "switch_display", msg, ".wyq.SwitchDisplay", member},
        {6, "permission_info", msg, ".wyq.PermissionInfo", member},
        {7, "option", msg, ".wyq.OptionMessage", member},
        {8, "audio_format", msg, ".wyq.AudioFormat", member},
        {9, "close_reason", str, "", member},
        {10, "refresh_video", boolean, "", member},
        {12, "video_received", boolean, "", member},
        {13, "back_notification", msg, ".wyq.BackNotification", member},
        {14, "restart_remote_device", boolean, "", member},
        {15, "uac", boolean, "", member},
        {16, "foreground_window_elevated", boolean, "", member},
        {17, "stop_service", boolean, "", member},
        {18, "elevation_request", msg, ".wyq.ElevationRequest", member},
        {19, "elevation_response", str, "", member},
        {20, "portable_service_running", boolean, "", member},
        {21, "switch_sides_request", msg, ".wyq.SwitchSidesRequest", member},
        {22, "switch_back", msg, ".wyq.SwitchBack", member},
        {24, "change_resolution", msg, ".wyq.Resolution", member},
        {25, "plugin_request", msg, ".wyq.PluginRequest", member},
        {26, "plugin_failure", msg, ".wyq.PluginFailure", member},
        {27, "full_speed_fps", u32, "", member},
        {28, "auto_adjust_fps", u32, "", member},
        {29, "client_record_status", boolean, "", member},
        {30, "capture_displays", msg, ".wyq.CaptureDisplays", member},
        {31, "refresh_video_display", i32, "", member},
        {32, "toggle_virtual_display", msg, ".wyq.ToggleVirtualDisplay", member},
        {33, "toggle_privacy_mode", msg, ".wyq.TogglePrivacyMode", member},
        {34, "supported_encoding", msg, ".wyq.SupportedEncoding", member},
        {35, "selected_sid", u32, "", member},
        {36, "change_display_resolution", msg, ".wyq.DisplayResolution", member},
        {37, "message_query", msg, ".wyq.MessageQuery", member},
        {38, "follow_current_display", i32, "", member},
        {39, "request_cursor_data", u64, "", member}}},
      {"VoiceCallRequest", {{1, "req_timestamp", i64, ""}, {2, "is_connect", boolean, ""}}},
      {"VoiceCallResponse",
       {{1, "accepted", boolean, ""},
        {2, "req_timestamp", i64, ""},
        {3, "ack_timestamp", i64, ""}}},
      {"ScreenshotRequest", {{1, "display", i32, ""}, {2, "sid", str, ""}}},
      {"ScreenshotResponse", {{1, "sid", str, ""}, {2, "msg", str, ""}, {3, "data", bytes, ""}}},
      {"OpenTerminal", {{1, "terminal_id", i32, ""}, {2, "rows", u32, ""}, {3, "cols", u32, ""}}},
      {"ResizeTerminal", {{1, "terminal_id", i32, ""}, {2, "rows", u32, ""}, {3, "cols", u32, ""}}},
      {"TerminalData",
       {{1, "terminal_id", i32, ""},
        {2, "data", bytes, ""},
        {3, "compressed", boolean, ""}}},
      {"CloseTerminal", {{1, "terminal_id", i32, ""}}},
      {"TerminalAction",
       {{1, "open", msg, ".wyq.OpenTerminal", member},
        {2, "data", msg, ".wyq.TerminalData", member},
        {3, "resize", msg, ".wyq.ResizeTerminal", member},
        {4, "close", msg, ".wyq.CloseTerminal", member}}},
      {"TerminalOpened",
       {{1, "terminal_id", i32, ""},
        {2, "success", boolean, ""},
        {3, "message", str, ""},
        {4, "pid", u32, ""},
        {5, "service_id", str, ""},
        {6, "persistent_sessions", i32, "", repeated},
        {7, "replay_terminal_output", boolean, ""}}},
      {"TerminalClosed", {{1, "terminal_id", i32, ""}, {2, "exit_code", i32, ""}}},
      {"TerminalError", {{1, "terminal_id", i32, ""}, {2, "message", str, ""}}},
      {"TerminalResponse",
       {{1, "opened", msg, ".wyq.TerminalOpened", member},
        {2, "data", msg, ".wyq.TerminalData", member},
        {3, "closed", msg, ".wyq.TerminalClosed", member},
        {4, "error", msg, ".wyq.TerminalError", member}}},
      {"PortForwardOpen",
       {{1, "channel_id", i32, ""},
        {2, "host", str, ""},
        {3, "port", i32, ""},
        {4, "window", u32, ""}}},
      {"PortForwardOpened",
       {{1, "channel_id", i32, ""},
        {2, "success", boolean, ""},
        {3, "message", str, ""},
        {4, "window", u32, ""}}},
      {"PortForwardData", {{1, "channel_id", i32, ""}, {2, "data", bytes, ""}}},
      {"PortForwardClose", {{1, "channel_id", i32, ""}}},
      {"PortForwardWindowUpdate", {{1, "channel_id", i32, ""}, {2, "add", u32, ""}}},
      {"PortForwardChannel",
       {{1, "open", msg, ".wyq.PortForwardOpen", member},
        {2, "opened", msg, ".wyq.PortForwardOpened", member},
        {3, "data", msg, ".wyq.PortForwardData", member},
        {4, "close", msg, ".wyq.PortForwardClose", member},
        {5, "window_update", msg, ".wyq.PortForwardWindowUpdate", member}}},
      {"Message",
       {{3, "signed_id", msg, ".wyq.SignedId", member},
        {4, "public_key", msg, ".wyq.PublicKey", member},
        {5, "test_delay", msg, ".wyq.TestDelay", member},
        {6, "video_frame", msg, ".wyq.VideoFrame", member},
        {7, "login_request", msg, ".wyq.LoginRequest", member},
        {8, "login_response", msg, ".wyq.LoginResponse", member},
        {9, "hash", msg, ".wyq.Hash", member},
        {10, "mouse_event", msg, ".wyq.MouseEvent", member},
        {11, "audio_frame", msg, ".wyq.AudioFrame", member},
        {12, "cursor_data", msg, ".wyq.CursorData", member},
        {13, "cursor_position", msg, ".wyq.CursorPosition", member},
        {14, "cursor_id", u64, "", member, "cursorId"},
        {15, "key_event", msg, ".wyq.KeyEvent", member},
        {16, "clipboard", msg, ".wyq.Clipboard", member},
        {17, "file_action", msg, ".wyq.FileAction", member},
        {18, "file_response", msg, ".wyq.FileResponse", member},
        {19, "misc", msg, ".wyq.Misc", member},
        {20, "cliprdr", msg, ".wyq.Cliprdr", member},
        {21, "message_box", msg, ".wyq.MessageBox", member},
        {22, "switch_sides_response", msg, ".wyq.SwitchSidesResponse", member},
        {23, "voice_call_request", msg, ".wyq.VoiceCallRequest", member},
        {24, "voice_call_response", msg, ".wyq.VoiceCallResponse", member},
        {25, "peer_info", msg, ".wyq.PeerInfo", member},
        {26, "pointer_device_event", msg, ".wyq.PointerDeviceEvent", member},
        {27, "auth_2fa", msg, ".wyq.Auth2FA", member, "auth2fa"},
        {28, "multi_clipboards", msg, ".wyq.MultiClipboards", member},
        {29, "screenshot_request", msg, ".wyq.ScreenshotRequest", member},
        {30, "screenshot_response", msg, ".wyq.ScreenshotResponse", member},
        {31, "terminal_action", msg, ".wyq.TerminalAction", member},
        {32, "terminal_response", msg, ".wyq.TerminalResponse", member},
        {33, "port_forward_channel", msg, ".wyq.PortForwardChannel", member},
        {34, "os_login", msg, ".wyq.OSLogin", member}}},
  };
  return tables;
}

// Every message of the schema, in declaration order: the order of the stored descriptor.
const std::vector<std::string_view> all_messages = {
    "EncodedVideoFrame", "EncodedVideoFrames", "RGB", "YUV", "VideoFrame", "DisplayInfo",
    "PortForward", "FileTransfer", "ViewCamera", "OSLogin", "LoginRequest", "Terminal", "Auth2FA",
    "ChatMessage", "Features", "CodecAbility", "SupportedEncoding", "PeerInfo", "WindowsSession",
    "LoginResponse", "TouchScaleUpdate", "TouchPanStart", "TouchPanUpdate", "TouchPanEnd",
    "TouchEvent", "PointerDeviceEvent", "MouseEvent", "KeyEvent", "CursorData", "CursorPosition",
    "Hash", "Clipboard", "MultiClipboards", "FileEntry", "FileDirectory", "ReadDir",
    "ReadEmptyDirs", "ReadEmptyDirsResponse", "ReadAllFiles", "FileRename", "FileAction",
    "FileTransferCancel", "FileResponse", "FileTransferDigest", "FileTransferBlock",
    "FileTransferError", "FileTransferSendRequest", "FileTransferSendConfirmRequest",
    "FileTransferDone", "FileTransferReceiveRequest", "FileRemoveDir", "FileRemoveFile",
    "FileDirCreate", "CliprdrMonitorReady", "CliprdrFormat", "CliprdrServerFormatList",
    "CliprdrServerFormatListResponse", "CliprdrServerFormatDataRequest",
    "CliprdrServerFormatDataResponse", "CliprdrFileContentsRequest", "CliprdrFileContentsResponse",
    "CliprdrTryEmpty", "CliprdrFile", "CliprdrFiles", "Cliprdr", "Resolution", "DisplayResolution",
    "SupportedResolutions", "SwitchDisplay", "CaptureDisplays", "ToggleVirtualDisplay",
    "TogglePrivacyMode", "PermissionInfo", "SupportedDecoding", "OptionMessage", "TestDelay",
    "PublicKey", "SignedId", "AudioFormat", "AudioFrame", "MessageBox", "BackNotification",
    "ElevationRequestWithLogon", "ElevationRequest", "SwitchSidesRequest", "SwitchSidesResponse",
    "SwitchBack", "PluginRequest", "PluginFailure", "WindowsSessions", "MessageQuery", "Misc",
    "VoiceCallRequest", "VoiceCallResponse", "ScreenshotRequest", "ScreenshotResponse",
    "OpenTerminal", "ResizeTerminal", "TerminalData", "CloseTerminal", "TerminalAction",
    "TerminalOpened", "TerminalClosed", "TerminalError", "TerminalResponse", "PortForwardOpen",
    "PortForwardOpened", "PortForwardData", "PortForwardClose", "PortForwardWindowUpdate",
    "PortForwardChannel", "Message"};

const std::vector<std::string_view> all_top_level_enums = {
    "Chroma", "KeyboardMode", "ControlKey", "ClipboardFormat", "FileType", "ImageQuality"};

// The only messages that may hold a oneof (at most one each, always named union).
const std::set<std::string_view> messages_with_oneof = {
    "VideoFrame", "LoginRequest", "LoginResponse", "TouchEvent", "PointerDeviceEvent",
    "KeyEvent", "FileAction", "FileResponse", "FileTransferSendConfirmRequest", "Cliprdr",
    "BackNotification", "ElevationRequest", "Misc", "TerminalAction", "TerminalResponse",
    "PortForwardChannel", "Message"};

struct EnumValue {
  std::string_view name;
  int number;
};

struct EnumTable {
  std::string_view parent;  // empty for a top-level enumeration
  std::string_view name;
  std::vector<EnumValue> values;
};

const std::vector<EnumTable>& enum_tables() {
  static const std::vector<EnumTable> tables = {
      {"FileTransferSendRequest", "FileType", {{"Generic", 0}, {"Printer", 1}}},
      {"PermissionInfo",
       "Permission",
       {{"Keyboard", 0}, {"Clipboard", 2}, {"Audio", 3}, {"File", 4}, {"Restart", 5},
        {"Recording", 6}, {"BlockInput", 7}, {"PrivacyMode", 8}}},
      {"SupportedDecoding",
       "PreferCodec",
       {{"Auto", 0}, {"VP9", 1}, {"H264", 2}, {"H265", 3}, {"VP8", 4}, {"AV1", 5}}},
      {"OptionMessage", "BoolOption", {{"NotSet", 0}, {"No", 1}, {"Yes", 2}}},
      {"BackNotification",
       "BlockInputState",
       {{"BlkStateUnknown", 0}, {"BlkOnSucceeded", 2}, {"BlkOnFailed", 3}, {"BlkOffSucceeded", 4},
        {"BlkOffFailed", 5}}},
      {"BackNotification",
       "PrivacyModeState",
       {{"PrvStateUnknown", 0}, {"PrvOnByOther", 2}, {"PrvNotSupported", 3},
        {"PrvOnSucceeded", 4}, {"PrvOnFailedDenied", 5}, {"PrvOnFailedPlugin", 6},
        {"PrvOnFailed", 7}, {"PrvOffSucceeded", 8}, {"PrvOffByPeer", 9}, {"PrvOffFailed", 10},
        {"PrvOffUnknown", 11}}},
      {"", "Chroma", {{"I420", 0}, {"I444", 1}}},
      {"", "KeyboardMode", {{"Legacy", 0}, {"Map", 1}, {"Translate", 2}, {"Auto", 3}}},
      {"",
       "ControlKey",
       {{"Unknown", 0},     {"Alt", 1},         {"Backspace", 2},   {"CapsLock", 3},
        {"Control", 4},     {"Delete", 5},      {"DownArrow", 6},   {"End", 7},
        {"Escape", 8},      {"F1", 9},          {"F10", 10},        {"F11", 11},
        {"F12", 12},        {"F2", 13},         {"F3", 14},         {"F4", 15},
        {"F5", 16},         {"F6", 17},         {"F7", 18},         {"F8", 19},
        {"F9", 20},         {"Home", 21},       {"LeftArrow", 22},  {"Meta", 23},
        {"Option", 24},     {"PageDown", 25},   {"PageUp", 26},     {"Return", 27},
        {"RightArrow", 28}, {"Shift", 29},      {"Space", 30},      {"Tab", 31},
        {"UpArrow", 32},    {"Numpad0", 33},    {"Numpad1", 34},    {"Numpad2", 35},
        {"Numpad3", 36},    {"Numpad4", 37},    {"Numpad5", 38},    {"Numpad6", 39},
        {"Numpad7", 40},    {"Numpad8", 41},    {"Numpad9", 42},    {"Cancel", 43},
        {"Clear", 44},      {"Menu", 45},       {"Pause", 46},      {"Kana", 47},
        {"Hangul", 48},     {"Junja", 49},      {"Final", 50},      {"Hanja", 51},
        {"Kanji", 52},      {"Convert", 53},    {"Select", 54},     {"Print", 55},
        {"Execute", 56},    {"Snapshot", 57},   {"Insert", 58},     {"Help", 59},
        {"Sleep", 60},      {"Separator", 61},  {"Scroll", 62},     {"NumLock", 63},
        {"RWin", 64},       {"Apps", 65},       {"Multiply", 66},   {"Add", 67},
        {"Subtract", 68},   {"Decimal", 69},    {"Divide", 70},     {"Equals", 71},
        {"NumpadEnter", 72}, {"RShift", 73},    {"RControl", 74},   {"RAlt", 75},
        {"VolumeMute", 76}, {"VolumeUp", 77},   {"VolumeDown", 78}, {"Power", 79},
        {"CtrlAltDel", 100}, {"LockScreen", 101}}},
      {"",
       "ClipboardFormat",
       {{"Text", 0}, {"Rtf", 1}, {"Html", 2}, {"ImageRgba", 21}, {"ImagePng", 22},
        {"ImageSvg", 23}, {"Special", 31}}},
      {"", "FileType", {{"Dir", 0}, {"DirLink", 2}, {"DirDrive", 3}, {"File", 4}, {"FileLink", 5}}},
      {"", "ImageQuality", {{"NotSet", 0}, {"Low", 2}, {"Balanced", 3}, {"Best", 4}}},
  };
  return tables;
}

// The complete envelope: every member, in declaration order.
struct EnvelopeMember {
  int number;
  std::string_view name;
  std::string_view type;  // message name, or empty for the bare uint64
};

const std::vector<EnvelopeMember> envelope_members = {
    {3, "signed_id", "SignedId"},
    {4, "public_key", "PublicKey"},
    {5, "test_delay", "TestDelay"},
    {6, "video_frame", "VideoFrame"},
    {7, "login_request", "LoginRequest"},
    {8, "login_response", "LoginResponse"},
    {9, "hash", "Hash"},
    {10, "mouse_event", "MouseEvent"},
    {11, "audio_frame", "AudioFrame"},
    {12, "cursor_data", "CursorData"},
    {13, "cursor_position", "CursorPosition"},
    {14, "cursor_id", ""},
    {15, "key_event", "KeyEvent"},
    {16, "clipboard", "Clipboard"},
    {17, "file_action", "FileAction"},
    {18, "file_response", "FileResponse"},
    {19, "misc", "Misc"},
    {20, "cliprdr", "Cliprdr"},
    {21, "message_box", "MessageBox"},
    {22, "switch_sides_response", "SwitchSidesResponse"},
    {23, "voice_call_request", "VoiceCallRequest"},
    {24, "voice_call_response", "VoiceCallResponse"},
    {25, "peer_info", "PeerInfo"},
    {26, "pointer_device_event", "PointerDeviceEvent"},
    {27, "auth_2fa", "Auth2FA"},
    {28, "multi_clipboards", "MultiClipboards"},
    {29, "screenshot_request", "ScreenshotRequest"},
    {30, "screenshot_response", "ScreenshotResponse"},
    {31, "terminal_action", "TerminalAction"},
    {32, "terminal_response", "TerminalResponse"},
    {33, "port_forward_channel", "PortForwardChannel"},
    {34, "os_login", "OSLogin"},
};

std::string lower_camel(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The descriptor set as protoc wrote it, and the same schema built into a pool.
struct Schema {
  pb::FileDescriptorSet set;
  pb::DescriptorPool pool;
  const pb::FileDescriptor* file = nullptr;
  mutable pb::DynamicMessageFactory factory{&pool};  // builds prototypes lazily

  Schema() {
    std::ifstream in(MESSAGE_SCHEMA_SET, std::ios::binary);
    if (!in || !set.ParseFromIstream(&in) || set.file_size() != 1) return;
    file = pool.BuildFile(set.file(0));
  }
};

const Schema& schema() {
  static const Schema s;
  return s;
}

class MessageSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(schema().set.file_size(), 1) << "cannot read " << MESSAGE_SCHEMA_SET;
    ASSERT_NE(schema().file, nullptr) << "libprotobuf refuses the descriptor set";
  }
  static const pb::FileDescriptorProto& file() { return schema().set.file(0); }

  static const pb::DescriptorProto* find_message(std::string_view name) {
    for (const auto& m : file().message_type())
      if (m.name() == name) return &m;
    return nullptr;
  }
};

TEST_F(MessageSchema, FileIsPlainProto3InPackageWyq) {
  const auto& f = file();
  EXPECT_EQ(f.name(), "message.proto");
  EXPECT_EQ(f.package(), "wyq");
  EXPECT_EQ(f.syntax(), "proto3");
  EXPECT_EQ(f.dependency_size(), 0);
  EXPECT_EQ(f.public_dependency_size(), 0);
  EXPECT_FALSE(f.has_options());
  EXPECT_EQ(f.service_size(), 0);
  EXPECT_EQ(f.extension_size(), 0);
}

TEST_F(MessageSchema, MessagesAreTopLevelAndInSchemaOrder) {
  std::vector<std::string> names;
  for (const auto& m : file().message_type()) {
    names.push_back(m.name());
    EXPECT_EQ(m.nested_type_size(), 0) << m.name();
  }
  EXPECT_EQ(names, std::vector<std::string>(all_messages.begin(), all_messages.end()));
  std::vector<std::string> tabled;
  for (const auto& t : message_tables()) tabled.emplace_back(t.name);
  EXPECT_EQ(tabled, names);
}

TEST_F(MessageSchema, FieldsMatchTheTablesInDeclarationOrder) {
  for (const auto& table : message_tables()) {
    SCOPED_TRACE(std::string(table.name));
    const auto* m = find_message(table.name);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->field_size(), static_cast<int>(table.fields.size()));
    for (int i = 0; i < m->field_size(); ++i) {
      const auto& got = m->field(i);
      const auto& want = table.fields[static_cast<std::size_t>(i)];
      SCOPED_TRACE(std::string(want.name));
      EXPECT_EQ(got.name(), want.name);
      EXPECT_EQ(got.number(), want.number);
      EXPECT_EQ(got.type(), want.type);
      EXPECT_EQ(got.type_name(), want.type_name);
      EXPECT_EQ(got.label(), want.kind == repeated ? Fdp::LABEL_REPEATED : Fdp::LABEL_OPTIONAL);
      ASSERT_EQ(got.has_oneof_index(), want.kind == member);
      if (got.has_oneof_index()) {
        EXPECT_EQ(m->oneof_decl(got.oneof_index()).name(), "union");
      }
      if (!want.json.empty()) {
        EXPECT_EQ(got.json_name(), want.json);
      }
    }
  }
}

TEST_F(MessageSchema, OneofsAreNamedUnionAndOnlyWhereExpected) {
  for (const auto& m : file().message_type()) {
    SCOPED_TRACE(m.name());
    ASSERT_LE(m.oneof_decl_size(), 1);
    if (m.oneof_decl_size() == 1) {
      EXPECT_EQ(m.oneof_decl(0).name(), "union");
      EXPECT_TRUE(messages_with_oneof.contains(m.name()));
    }
  }
  for (const auto& name : messages_with_oneof) {
    const auto* m = find_message(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->oneof_decl_size(), 1) << name;
  }
}

TEST_F(MessageSchema, EveryJsonNameIsTheLowerCamelFieldName) {
  // protoc derives the JSON name, so none needs spelling out in the schema.
  for (const auto& m : file().message_type())
    for (const auto& f : m.field()) {
      ASSERT_TRUE(f.has_json_name()) << m.name() << "." << f.name();
      EXPECT_EQ(f.json_name(), lower_camel(f.name())) << m.name() << "." << f.name();
    }
  EXPECT_EQ(lower_camel("auth_2fa"), "auth2fa");
  EXPECT_EQ(lower_camel("win2win_hotkey"), "win2winHotkey");
}

TEST_F(MessageSchema, OnlyTheTwoCursorIdsCarryAnOption) {
  pb::FieldOptions js_string;
  js_string.set_jstype(pb::FieldOptions::JS_STRING);
  std::set<std::string> with_options;
  for (const auto& m : file().message_type())
    for (const auto& f : m.field())
      if (f.has_options()) {
        with_options.insert(m.name() + "." + f.name());
        EXPECT_EQ(f.options().SerializeAsString(), js_string.SerializeAsString()) << f.name();
      }
  EXPECT_EQ(with_options, (std::set<std::string>{"CursorData.id", "Message.cursor_id"}));
}

TEST_F(MessageSchema, NoPresenceDefaultsReservationsOrExtensions) {
  for (const auto& m : file().message_type()) {
    SCOPED_TRACE(m.name());
    EXPECT_FALSE(m.has_options());
    EXPECT_EQ(m.extension_size(), 0);
    EXPECT_EQ(m.extension_range_size(), 0);
    EXPECT_EQ(m.reserved_range_size(), 0);
    EXPECT_EQ(m.reserved_name_size(), 0);
    for (const auto& f : m.field()) {
      EXPECT_FALSE(f.proto3_optional()) << f.name();
      EXPECT_FALSE(f.has_default_value()) << f.name();
      EXPECT_FALSE(f.has_extendee()) << f.name();
      EXPECT_NE(f.type(), Fdp::TYPE_GROUP) << f.name();
      EXPECT_NE(f.label(), Fdp::LABEL_REQUIRED) << f.name();
    }
  }
  const auto* d = schema().file;
  for (int i = 0; i < d->message_type_count(); ++i)
    for (int j = 0; j < d->message_type(i)->field_count(); ++j)
      EXPECT_FALSE(d->message_type(i)->field(j)->is_map()) << d->message_type(i)->field(j)->full_name();
}

TEST_F(MessageSchema, EnumerationsMatchTheTables) {
  // Top-level enumerations after the messages, nested ones in the order of their messages.
  std::vector<std::string> top;
  for (const auto& e : file().enum_type()) top.push_back(e.name());
  EXPECT_EQ(top, std::vector<std::string>(all_top_level_enums.begin(), all_top_level_enums.end()));
  std::vector<std::string> nested_names;
  for (const auto& m : file().message_type())
    for (const auto& e : m.enum_type()) nested_names.push_back(m.name() + "." + e.name());
  EXPECT_EQ(nested_names,
            (std::vector<std::string>{"FileTransferSendRequest.FileType", "PermissionInfo.Permission",
                                      "SupportedDecoding.PreferCodec", "OptionMessage.BoolOption",
                                      "BackNotification.BlockInputState",
                                      "BackNotification.PrivacyModeState"}));

  std::size_t top_tables = 0;
  std::size_t nested_tables = 0;
  for (const auto& table : enum_tables()) {
    SCOPED_TRACE(std::string(table.name));
    const pb::EnumDescriptorProto* e = nullptr;
    if (table.parent.empty()) {
      ++top_tables;
      for (const auto& c : file().enum_type())
        if (c.name() == table.name) e = &c;
    } else {
      ++nested_tables;
      const auto* parent = find_message(table.parent);
      ASSERT_NE(parent, nullptr);
      for (const auto& c : parent->enum_type())
        if (c.name() == table.name) e = &c;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->has_options());
    EXPECT_EQ(e->reserved_range_size(), 0);
    ASSERT_EQ(e->value_size(), static_cast<int>(table.values.size()));
    for (int i = 0; i < e->value_size(); ++i) {
      EXPECT_EQ(e->value(i).name(), table.values[static_cast<std::size_t>(i)].name);
      EXPECT_EQ(e->value(i).number(), table.values[static_cast<std::size_t>(i)].number);
      EXPECT_TRUE(e->value(i).has_number()) << "the number is stored even when it is 0";
    }
  }
  EXPECT_EQ(top.size(), top_tables);
  std::size_t nested = 0;
  for (const auto& m : file().message_type()) nested += static_cast<std::size_t>(m.enum_type_size());
  EXPECT_EQ(nested, nested_tables);

  const auto* control_key = schema().pool.FindEnumTypeByName("wyq.ControlKey");
  ASSERT_NE(control_key, nullptr);
  EXPECT_EQ(control_key->value_count(), 82);
  for (int n = 80; n <= 99; ++n) EXPECT_EQ(control_key->FindValueByNumber(n), nullptr) << n;
  EXPECT_NE(schema().pool.FindEnumTypeByName("wyq.SupportedDecoding.PreferCodec"), nullptr);
  // Two enumerations share the name FileType.
  const auto* entry_kind = schema().pool.FindEnumTypeByName("wyq.FileType");
  const auto* send_kind = schema().pool.FindEnumTypeByName("wyq.FileTransferSendRequest.FileType");
  ASSERT_NE(entry_kind, nullptr);
  ASSERT_NE(send_kind, nullptr);
  EXPECT_NE(entry_kind, send_kind);
  EXPECT_EQ(schema().pool.FindMessageTypeByName("wyq.BackNotification")
                ->FindFieldByName("block_input_state")
                ->enum_type()
                ->full_name(),
            "wyq.BackNotification.BlockInputState");
}

TEST_F(MessageSchema, EnvelopeHasEveryMemberAndNothingElse) {
  const auto* envelope = find_message("Message");
  ASSERT_NE(envelope, nullptr);
  ASSERT_EQ(envelope->oneof_decl_size(), 1);

  // No plain fields: every field is a member, in declaration order.
  ASSERT_EQ(envelope->field_size(), static_cast<int>(envelope_members.size()));
  for (int i = 0; i < envelope->field_size(); ++i) {
    const auto& f = envelope->field(i);
    const auto& want = envelope_members[static_cast<std::size_t>(i)];
    EXPECT_TRUE(f.has_oneof_index()) << f.name();
    EXPECT_EQ(f.name(), want.name);
    EXPECT_EQ(f.number(), want.number);
    if (want.type.empty()) {
      EXPECT_EQ(f.type(), Fdp::TYPE_UINT64);
    } else {
      EXPECT_EQ(f.type(), Fdp::TYPE_MESSAGE) << f.name();
      EXPECT_EQ(f.type_name(), ".wyq." + std::string(want.type));
    }
  }
}

TEST_F(MessageSchema, CountsOfTheWholeSchema) {
  int messages = 0, enums = 0, values = 0, fields = 0, repeated_fields = 0, oneofs = 0,
      members = 0, json_differs = 0;
  for (const auto& e : file().enum_type()) {
    ++enums;
    values += e.value_size();
  }
  for (const auto& m : file().message_type()) {
    ++messages;
    oneofs += m.oneof_decl_size();
    for (const auto& e : m.enum_type()) {
      ++enums;
      values += e.value_size();
    }
    for (const auto& f : m.field()) {
      ++fields;
      repeated_fields += f.label() == Fdp::LABEL_REPEATED;
      members += f.has_oneof_index();
      json_differs += f.json_name() != f.name();
    }
  }
  EXPECT_EQ(messages, 112);
  EXPECT_EQ(enums, 12);
  EXPECT_EQ(values, 139);
  EXPECT_EQ(fields, 436);
  EXPECT_EQ(repeated_fields, 17);
  EXPECT_EQ(oneofs, 17);
  EXPECT_EQ(members, 134);
  EXPECT_EQ(json_differs, 204);
}

// Messages, fields, oneofs and enumerations of each family.
struct Family {
  std::string_view name;
  std::vector<std::string_view> messages;
  int fields;
  int oneofs;
  std::vector<std::string_view> enums;  // package-relative names
};

const std::vector<Family> families = {
    {"envelope", {"Message"}, 32, 1, {}},
    {"video", {"VideoFrame", "EncodedVideoFrame", "EncodedVideoFrames", "RGB", "YUV", "TestDelay"},
     19, 1, {}},
    {"codec negotiation", {"SupportedDecoding", "CodecAbility", "SupportedEncoding"}, 18, 0,
     {"SupportedDecoding.PreferCodec", "Chroma"}},
    {"audio", {"AudioFrame", "AudioFormat"}, 3, 0, {}},
    {"cursor", {"CursorData", "CursorPosition"}, 8, 0, {}},
    {"input",
     {"MouseEvent", "KeyEvent", "PointerDeviceEvent", "TouchEvent", "TouchScaleUpdate",
      "TouchPanStart", "TouchPanUpdate", "TouchPanEnd"},
     26, 3, {"ControlKey", "KeyboardMode"}},
    {"clipboard", {"Clipboard", "MultiClipboards"}, 7, 0, {"ClipboardFormat"}},
    {"session control",
     {"SignedId", "PublicKey", "Hash", "LoginRequest", "LoginResponse", "OSLogin", "Auth2FA",
      "FileTransfer", "PortForward", "ViewCamera", "Terminal", "PeerInfo", "Features",
      "DisplayInfo", "WindowsSession", "WindowsSessions", "Resolution", "SupportedResolutions",
      "OptionMessage", "PermissionInfo", "Misc", "BackNotification", "ElevationRequest",
      "ElevationRequestWithLogon", "SwitchSidesRequest", "SwitchSidesResponse", "SwitchBack",
      "PluginRequest", "PluginFailure", "ChatMessage", "MessageBox", "MessageQuery",
      "SwitchDisplay", "CaptureDisplays", "ToggleVirtualDisplay", "TogglePrivacyMode",
      "DisplayResolution", "VoiceCallRequest", "VoiceCallResponse"},
     163, 5,
     {"OptionMessage.BoolOption", "ImageQuality", "PermissionInfo.Permission",
      "BackNotification.BlockInputState", "BackNotification.PrivacyModeState"}},
    {"files",
     {"FileAction", "FileResponse", "FileEntry", "FileDirectory", "ReadDir", "ReadEmptyDirs",
      "ReadEmptyDirsResponse", "ReadAllFiles", "FileRename", "FileTransferCancel",
      "FileTransferDigest", "FileTransferBlock", "FileTransferError", "FileTransferSendRequest",
      "FileTransferSendConfirmRequest", "FileTransferDone", "FileTransferReceiveRequest",
      "FileRemoveDir", "FileRemoveFile", "FileDirCreate"},
     78, 3, {"FileType", "FileTransferSendRequest.FileType"}},
    {"file clipboard",
     {"Cliprdr", "CliprdrMonitorReady", "CliprdrFormat", "CliprdrServerFormatList",
      "CliprdrServerFormatListResponse", "CliprdrServerFormatDataRequest",
      "CliprdrServerFormatDataResponse", "CliprdrFileContentsRequest",
      "CliprdrFileContentsResponse", "CliprdrTryEmpty", "CliprdrFile", "CliprdrFiles"},
     30, 1, {}},
    {"terminal",
     {"TerminalAction", "TerminalResponse", "OpenTerminal", "ResizeTerminal", "CloseTerminal",
      "TerminalData", "TerminalOpened", "TerminalClosed", "TerminalError"},
     29, 2, {}},
    {"port forward",
     {"PortForwardChannel", "PortForwardOpen", "PortForwardOpened", "PortForwardData",
      "PortForwardClose", "PortForwardWindowUpdate"},
     18, 1, {}},
    {"screenshot", {"ScreenshotRequest", "ScreenshotResponse"}, 5, 0, {}},
};

TEST_F(MessageSchema, EveryMessageAndEnumerationBelongsToOneFamilyOfTheGivenSize) {
  std::set<std::string> seen_messages, seen_enums;
  for (const auto& family : families) {
    SCOPED_TRACE(std::string(family.name));
    int fields = 0, oneofs = 0;
    for (const auto& name : family.messages) {
      const auto* m = find_message(name);
      ASSERT_NE(m, nullptr) << name;
      EXPECT_TRUE(seen_messages.insert(std::string(name)).second) << name;
      fields += m->field_size();
      oneofs += m->oneof_decl_size();
    }
    EXPECT_EQ(fields, family.fields);
    EXPECT_EQ(oneofs, family.oneofs);
    for (const auto& name : family.enums) {
      EXPECT_NE(schema().pool.FindEnumTypeByName("wyq." + std::string(name)), nullptr) << name;
      EXPECT_TRUE(seen_enums.insert(std::string(name)).second) << name;
    }
  }
  EXPECT_EQ(seen_messages.size(), 112u);
  EXPECT_EQ(seen_enums.size(), 12u);
}

// protoc writes a field's options before its oneof index and JSON name; the content,
// and so the size, is the same in any field order.
TEST_F(MessageSchema, StoredDescriptorSize) {
  EXPECT_EQ(file().ByteSizeLong(), 20622u);
  EXPECT_EQ(file().SerializeAsString().size(), 20622u);
}

// Wire images through libprotobuf's encoder. Every case here either has no oneof
// or only a oneof member, so its number order and the schema's write order agree.
struct WireCase {
  const char* type;
  const char* text;
  const char* bytes;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.type << " { " << c.text << " }"; }

class MessageSchemaWire : public MessageSchema, public ::testing::WithParamInterface<WireCase> {};

TEST_P(MessageSchemaWire, EncodesAsExpected) {
  const auto& c = GetParam();
  const auto* type = schema().pool.FindMessageTypeByName(std::string("wyq.") + c.type);
  ASSERT_NE(type, nullptr) << c.type;
  std::unique_ptr<pb::Message> value(schema().factory.GetPrototype(type)->New());
  ASSERT_TRUE(pb::TextFormat::ParseFromString(c.text, value.get())) << c.text;
  EXPECT_EQ(hex(value->SerializeAsString()), c.bytes) << c.type << " { " << c.text << " }";
}

INSTANTIATE_TEST_SUITE_P(
    Images, MessageSchemaWire,
    ::testing::Values(
        // The controlling side's decoding abilities, plain and with preferences.
        WireCase{"SupportedDecoding",
                 "ability_vp9: 1 ability_vp8: 1 ability_av1: 1 i444 { vp9: true av1: true }",
                 "08 01 28 01 30 01 3a 04 10 01 18 01"},
        WireCase{"SupportedDecoding",
                 "ability_vp9: 1 prefer: AV1 ability_vp8: 1 ability_av1: 1 "
                 "i444 { vp9: true av1: true } prefer_chroma: I444",
                 "08 01 20 05 28 01 30 01 3a 04 10 01 18 01 40 01"},
        WireCase{"SupportedDecoding", "i444 {}", "3a 00"},
        WireCase{"SupportedEncoding", "vp8: true av1: true i444 { vp9: true av1: true }",
                 "18 01 20 01 2a 04 10 01 18 01"},
        // Packed modifiers, zigzag mouse coordinates, plain int32 pan coordinates.
        WireCase{"MouseEvent", "modifiers: Shift modifiers: Control", "22 02 1d 04"},
        WireCase{"MouseEvent", "mask: 9 x: -1 y: 1", "08 09 10 01 18 02"},
        WireCase{"KeyEvent", "modifiers: Alt modifiers: Shift", "42 02 01 1d"},
        WireCase{"PointerDeviceEvent", "modifiers: CapsLock", "12 01 03"},
        WireCase{"TouchPanStart", "x: -1", "08 ff ff ff ff ff ff ff ff ff 01"},
        WireCase{"KeyEvent", "seq: \"a\"", "32 01 61"},
        WireCase{"CursorData", "id: 9007199254740991 hotx: -1 width: 1 height: 2 colors: \"z\"",
                 "08 ff ff ff ff ff ff ff 0f 10 01 20 01 28 02 32 01 7a"},
        WireCase{"CursorPosition", "x: 3 y: -3", "08 06 10 05"},
        WireCase{"Clipboard",
                 "compress: true content: \"a\" width: 1 height: 1 format: ImageRgba "
                 "special_name: \"s\"",
                 "08 01 12 01 61 18 01 20 01 28 15 32 01 73"},
        WireCase{"MultiClipboards", "clipboards {} clipboards { format: Html }", "0a 00 0a 02 28 02"},
        WireCase{"TestDelay", "time: 123 from_client: true last_delay: 7 target_bitrate: 300",
                 "08 7b 10 01 18 07 20 ac 02"},
        WireCase{"AudioFormat", "sample_rate: 48000 channels: 2", "08 80 f7 02 10 02"},
        WireCase{"VideoFrame", "av1s { frames { key: true pts: 5 } }", "6a 06 0a 04 10 01 18 05"},
        WireCase{"VideoFrame", "rgb { compress: true }", "3a 02 08 01"},
        WireCase{"VideoFrame", "yuv { stride: -1 }",
                 "42 0b 10 ff ff ff ff ff ff ff ff ff 01"},
        // Peer information, options and Misc members.
        WireCase{"DisplayInfo",
                 "x: -1920 width: 1920 height: 1080 online: true scale: 1.0",
                 "08 ff 1d 18 80 0f 20 b8 08 30 01 49 00 00 00 00 00 00 f0 3f"},
        WireCase{"PeerInfo", "windows_sessions {}", "6a 00"},
        WireCase{"SupportedResolutions", "resolutions {}", "0a 00"},
        WireCase{"OptionMessage", "image_quality: Best show_remote_cursor: Yes", "08 04 18 02"},
        WireCase{"OptionMessage", "custom_image_quality: 12800", "30 80 64"},
        WireCase{"OptionMessage", "follow_remote_cursor: Yes follow_remote_window: Yes",
                 "78 02 80 01 02"},
        WireCase{"PermissionInfo", "permission: File enabled: true", "08 04 10 01"},
        WireCase{"PermissionInfo", "permission: Keyboard", ""},
        WireCase{"Misc", "refresh_video: false", "50 00"},
        WireCase{"Misc", "restart_remote_device: false", "70 00"},
        WireCase{"Misc", "elevation_response: \"\"", "9a 01 00"},
        WireCase{"Misc", "follow_current_display: -1", "b0 02 ff ff ff ff ff ff ff ff ff 01"},
        WireCase{"Misc", "switch_back {}", "b2 01 00"},
        WireCase{"Misc", "chat_message {}", "22 00"},
        WireCase{"Misc", "request_cursor_data: 9007199254740991",
                 "b8 02 ff ff ff ff ff ff ff 0f"},
        WireCase{"CaptureDisplays", "add: 1 add: 2", "0a 02 01 02"},
        WireCase{"SwitchDisplay", "x: -1", "10 01"},
        WireCase{"BackNotification", "block_input_state: BlkStateUnknown", "10 00"},
        WireCase{"ElevationRequest", "direct: false", "08 00"},
        // Login, with members alone so that number order and write order agree.
        WireCase{"LoginRequest", "view_camera {}", "7a 00"},
        WireCase{"LoginRequest", "terminal { service_id: \"x\" }", "82 01 03 0a 01 78"},
        WireCase{"LoginRequest", "avatar: \"a\"", "8a 01 01 61"},
        WireCase{"LoginResponse", "error: \"\"", "0a 00"},
        WireCase{"PortForward", "port: -1", "10 ff ff ff ff ff ff ff ff ff 01"},
        WireCase{"VoiceCallRequest", "req_timestamp: 5 is_connect: true", "08 05 10 01"},
        WireCase{"VoiceCallResponse", "req_timestamp: 5 ack_timestamp: 6", "10 05 18 06"},
        // Files.
        WireCase{"FileAction", "send { id: 1 path: \"a\" }", "12 05 08 01 12 01 61"},
        WireCase{"FileAction", "create {}", "22 00"},
        WireCase{"FileTransferSendConfirmRequest", "id: 3 file_num: 1 skip: false",
                 "08 03 10 02 18 00"},
        WireCase{"FileTransferSendConfirmRequest", "id: 3 file_num: 1 offset_blk: 0",
                 "08 03 10 02 20 00"},
        WireCase{"FileTransferSendRequest", "file_num: 1", "20 01"},
        WireCase{"FileTransferSendRequest", "file_type: Printer", "28 01"},
        WireCase{"FileRemoveFile", "file_num: 1", "18 02"},
        WireCase{"FileRemoveFile", "file_num: -1", "18 01"},
        WireCase{"FileTransferError", "file_num: -1", "18 01"},
        WireCase{"FileTransferReceiveRequest", "file_num: -1",
                 "20 ff ff ff ff ff ff ff ff ff 01"},
        WireCase{"FileEntry", "entry_type: FileLink name: \"n\" size: 1", "08 05 12 01 6e 20 01"},
        // Clipboard redirection.
        WireCase{"Cliprdr", "ready {}", "0a 00"},
        WireCase{"Cliprdr", "try_empty {}", "42 00"},
        WireCase{"CliprdrFileContentsRequest", "clip_data_id: 7", "48 07"},
        WireCase{"CliprdrFileContentsRequest", "have_clip_data_id: true", "40 01"},
        WireCase{"CliprdrFileContentsRequest", "stream_id: -1",
                 "10 ff ff ff ff ff ff ff ff ff 01"},
        WireCase{"CliprdrServerFormatListResponse", "msg_flags: 1", "10 01"},
        WireCase{"CliprdrServerFormatDataRequest", "requested_format_id: 1", "10 01"},
        // Terminal and port forwarding.
        WireCase{"TerminalAction", "open { terminal_id: 1 rows: 24 cols: 80 }",
                 "0a 06 08 01 10 18 18 50"},
        WireCase{"TerminalAction", "resize { terminal_id: 1 rows: 24 cols: 80 }",
                 "1a 06 08 01 10 18 18 50"},
        WireCase{"TerminalAction", "close {}", "22 00"},
        WireCase{"TerminalOpened", "persistent_sessions: 2 persistent_sessions: 3", "32 02 02 03"},
        WireCase{"TerminalClosed", "exit_code: -1", "10 ff ff ff ff ff ff ff ff ff 01"},
        WireCase{"TerminalData", "terminal_id: 1 data: \"ls\\r\" compressed: true",
                 "08 01 12 03 6c 73 0d 18 01"},
        WireCase{"PortForwardOpen",
                 "channel_id: 1 host: \"localhost\" port: 3389 window: 262144",
                 "08 01 12 09 6c 6f 63 61 6c 68 6f 73 74 18 bd 1a 20 80 80 10"},
        WireCase{"PortForwardChannel", "window_update { channel_id: 1 add: 131072 }",
                 "2a 06 08 01 10 80 80 08"},
        WireCase{"PortForwardChannel", "close { channel_id: 1 }", "22 02 08 01"},
        WireCase{"PortForwardChannel", "close {}", "22 00"},
        WireCase{"PortForwardOpened", "channel_id: 1 success: true window: 262144",
                 "08 01 10 01 20 80 80 10"},
        WireCase{"ScreenshotRequest", "display: 1 sid: \"x\"", "08 01 12 01 78"},
        // Envelope members: a set member is written even at its default.
        WireCase{"Message", "screenshot_request { display: 1 sid: \"x\" }",
                 "ea 01 05 08 01 12 01 78"},
        WireCase{"Message", "signed_id {}", "1a 00"},
        WireCase{"Message", "public_key {}", "22 00"},
        WireCase{"Message", "login_request {}", "3a 00"},
        WireCase{"Message", "login_response {}", "42 00"},
        WireCase{"Message", "hash {}", "4a 00"},
        WireCase{"Message", "file_action {}", "8a 01 00"},
        WireCase{"Message", "file_response {}", "92 01 00"},
        WireCase{"Message", "misc {}", "9a 01 00"},
        WireCase{"Message", "cliprdr {}", "a2 01 00"},
        WireCase{"Message", "message_box {}", "aa 01 00"},
        WireCase{"Message", "switch_sides_response {}", "b2 01 00"},
        WireCase{"Message", "voice_call_request {}", "ba 01 00"},
        WireCase{"Message", "voice_call_response {}", "c2 01 00"},
        WireCase{"Message", "peer_info {}", "ca 01 00"},
        WireCase{"Message", "auth_2fa {}", "da 01 00"},
        WireCase{"Message", "screenshot_response {}", "f2 01 00"},
        WireCase{"Message", "terminal_action {}", "fa 01 00"},
        WireCase{"Message", "terminal_response {}", "82 02 00"},
        WireCase{"Message", "port_forward_channel {}", "8a 02 00"},
        WireCase{"Message", "os_login {}", "92 02 00"},
        WireCase{"Message", "cursor_id: 0", "70 00"},
        WireCase{"Message", "test_delay {}", "2a 00"},
        WireCase{"Message", "video_frame {}", "32 00"},
        WireCase{"Message", "mouse_event {}", "52 00"},
        WireCase{"Message", "audio_frame {}", "5a 00"},
        WireCase{"Message", "cursor_data {}", "62 00"},
        WireCase{"Message", "cursor_position {}", "6a 00"},
        WireCase{"Message", "key_event {}", "7a 00"},
        WireCase{"Message", "clipboard {}", "82 01 00"},
        WireCase{"Message", "pointer_device_event {}", "d2 01 00"},
        WireCase{"Message", "multi_clipboards {}", "e2 01 00"},
        WireCase{"Message", "", ""}));

}  // namespace
