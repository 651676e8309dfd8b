#pragma once

// `Data`, the one message type of the local IPC channels, with its JSON form
// and its one-line debug form for log lines.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/fs.h"
#include "ipc/kinds.h"
#include "wyq_common/config/config.h"
#include "wyq_common/error.h"

namespace ipc {

using wyq_common::config::Config;
using wyq_common::config::Config2;
using wyq_common::config::Socks5Server;

// The outcome of building a file list: the encoded FileDirectory, or why not.
struct FileListResult {
  std::variant<Bytes, std::string> value;  // Ok, Err
  static FileListResult ok(Bytes b) { return {std::variant<Bytes, std::string>(std::in_place_index<0>, std::move(b))}; }
  static FileListResult err(std::string e) {
    return {std::variant<Bytes, std::string>(std::in_place_index<1>, std::move(e))};
  }
  bool operator==(const FileListResult&) const = default;
};

// The largest JSON text a frame may hold; larger frames are refused unread.
inline constexpr size_t kMaxFrameJson = size_t{64} << 20;

// A peer connection as the server announces it to the connection manager.
// Outside Data so that its variant sees the first alternative complete.
struct Login {
  static constexpr std::string_view tag = "Login";
  static constexpr Shape shape = Shape::Record;
  bool operator==(const Login&) const = default;
  int32_t id = 0;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  static constexpr auto fields() {
    return std::tuple{field("id", &Login::id),
                      field("is_file_transfer", &Login::is_file_transfer),
                      field("is_view_camera", &Login::is_view_camera),
                      field("is_terminal", &Login::is_terminal),
                      field("peer_id", &Login::peer_id),
                      field("name", &Login::name),
                      field("avatar", &Login::avatar),
                      field("authorized", &Login::authorized),
                      field("port_forward", &Login::port_forward),
                      field("keyboard", &Login::keyboard),
                      field("clipboard", &Login::clipboard),
                      field("audio", &Login::audio),
                      field("file", &Login::file),
                      field("file_transfer_enabled", &Login::file_transfer_enabled),
                      field("restart", &Login::restart),
                      field("recording", &Login::recording),
                      field("block_input", &Login::block_input),
                      field("privacy_mode", &Login::privacy_mode),
                      field("from_switch", &Login::from_switch)};
  }
};

struct Data {
#define IPC_UNIT(Name)                                   \
  struct Name {                                          \
    static constexpr std::string_view tag = #Name;      \
    static constexpr Shape shape = Shape::Unit;          \
    bool operator==(const Name&) const = default;        \
  };
#define IPC_VALUE(Name, ...)                             \
  struct Name {                                          \
    static constexpr std::string_view tag = #Name;      \
    static constexpr Shape shape = Shape::Value;         \
    __VA_ARGS__ value{};                                 \
    bool operator==(const Name&) const = default;        \
  };
#define IPC_RECORD(Name)                                 \
  static constexpr std::string_view tag = #Name;        \
  static constexpr Shape shape = Shape::Record;          \
  bool operator==(const Name&) const = default;

  using Login = ipc::Login;
  struct ChatMessage {
    IPC_RECORD(ChatMessage)
    std::string text;
    static constexpr auto fields() { return std::tuple{field("text", &ChatMessage::text)}; }
  };
  struct SwitchPermission {
    IPC_RECORD(SwitchPermission)
    std::string name;
    bool enabled = false;
    static constexpr auto fields() {
      return std::tuple{field("name", &SwitchPermission::name), field("enabled", &SwitchPermission::enabled)};
    }
  };
  IPC_VALUE(SystemInfo, std::optional<std::string>)
  IPC_VALUE(ClickTime, int64_t)
  IPC_VALUE(MouseMoveTime, int64_t)
  IPC_UNIT(Authorize)
  IPC_UNIT(Close)
  IPC_VALUE(UserSid, std::optional<uint32_t>)
  IPC_VALUE(OnlineStatus, std::optional<std::tuple<int64_t, bool>>)
  // A query (no value) or a setting of one configuration value by name.
  IPC_VALUE(Config, std::tuple<std::string, std::optional<std::string>>)
  IPC_VALUE(Options, std::optional<std::map<std::string, std::string>>)
  IPC_VALUE(NatType, std::optional<int32_t>)
  // The device key pair: secret key, public key.
  IPC_VALUE(ConfirmedKey, std::optional<std::tuple<Bytes, Bytes>>)
  IPC_VALUE(RawMessage, Bytes)
  IPC_VALUE(Socks, std::optional<Socks5Server>)
  IPC_VALUE(FS, ipc::FS)
  IPC_UNIT(Test)
  IPC_VALUE(SyncConfig, std::optional<std::tuple<wyq_common::config::Config, Config2>>)
  IPC_VALUE(ClipboardFileEnabled, bool)
  // Connection id, state, privacy-mode implementation key.
  IPC_VALUE(PrivacyModeState, std::tuple<int32_t, ipc::PrivacyModeState, std::string>)
  IPC_UNIT(TestRendezvousServer)
  IPC_UNIT(Deployed)
  IPC_VALUE(Keyboard, DataKeyboard)
  IPC_VALUE(KeyboardResponse, DataKeyboardResponse)
  IPC_VALUE(Mouse, DataMouse)
  IPC_VALUE(Control, DataControl)
  IPC_VALUE(Theme, std::string)
  IPC_VALUE(Language, std::string)
  IPC_UNIT(Empty)
  IPC_UNIT(Disconnected)
  IPC_VALUE(DataPortableService, ipc::DataPortableService)
  IPC_VALUE(SwitchSidesRequest, std::string)
  struct SwitchSidesUuid {
    static constexpr std::string_view tag = "SwitchSidesUuid";
    static constexpr Shape shape = Shape::Tuple;
    std::string uuid;
    std::string peer_id;
    SwitchSidesUuidMode mode = SwitchSidesUuidMode::Check;
    std::optional<bool> result;
    static constexpr auto fields() {
      return std::tuple{field("uuid", &SwitchSidesUuid::uuid), field("peer_id", &SwitchSidesUuid::peer_id),
                        field("mode", &SwitchSidesUuid::mode), field("result", &SwitchSidesUuid::result)};
    }
    bool operator==(const SwitchSidesUuid&) const = default;
  };
  IPC_UNIT(SwitchSidesBack)
  IPC_VALUE(UrlLink, std::string)
  IPC_UNIT(VoiceCallIncoming)
  IPC_UNIT(StartVoiceCall)
  IPC_VALUE(VoiceCallResponse, bool)
  IPC_VALUE(CloseVoiceCall, std::string)
  IPC_VALUE(FileTransferLog, std::tuple<std::string, std::string>)
  IPC_VALUE(CmErr, std::string)
  struct ReadJobInitResult {
    IPC_RECORD(ReadJobInitResult)
    int32_t id = 0;
    int32_t file_num = 0;
    bool include_hidden = false;
    int32_t conn_id = 0;
    FileListResult result;
    static constexpr auto fields() {
      return std::tuple{field("id", &ReadJobInitResult::id), field("file_num", &ReadJobInitResult::file_num),
                        field("include_hidden", &ReadJobInitResult::include_hidden),
                        field("conn_id", &ReadJobInitResult::conn_id), field("result", &ReadJobInitResult::result)};
    }
  };
  // `data` travels in the raw frame that follows the message; reading leaves it empty.
  struct FileBlockFromCM {
    IPC_RECORD(FileBlockFromCM)
    int32_t id = 0;
    int32_t file_num = 0;
    Bytes data;
    bool compressed = false;
    int32_t conn_id = 0;
    static constexpr auto fields() {
      return std::tuple{field("id", &FileBlockFromCM::id), field("file_num", &FileBlockFromCM::file_num),
                        field("data", &FileBlockFromCM::data, kFieldNotInJson),
                        field("compressed", &FileBlockFromCM::compressed), field("conn_id", &FileBlockFromCM::conn_id)};
    }
  };
  struct FileReadDone {
    IPC_RECORD(FileReadDone)
    int32_t id = 0;
    int32_t file_num = 0;
    int32_t conn_id = 0;
    static constexpr auto fields() {
      return std::tuple{field("id", &FileReadDone::id), field("file_num", &FileReadDone::file_num),
                        field("conn_id", &FileReadDone::conn_id)};
    }
  };
  struct FileReadError {
    IPC_RECORD(FileReadError)
    int32_t id = 0;
    int32_t file_num = 0;
    std::string err;
    int32_t conn_id = 0;
    static constexpr auto fields() {
      return std::tuple{field("id", &FileReadError::id), field("file_num", &FileReadError::file_num),
                        field("err", &FileReadError::err), field("conn_id", &FileReadError::conn_id)};
    }
  };
  struct FileDigestFromCM {
    IPC_RECORD(FileDigestFromCM)
    int32_t id = 0;
    int32_t file_num = 0;
    uint64_t last_modified = 0;
    uint64_t file_size = 0;
    bool is_resume = false;
    int32_t conn_id = 0;
    static constexpr auto fields() {
      return std::tuple{field("id", &FileDigestFromCM::id), field("file_num", &FileDigestFromCM::file_num),
                        field("last_modified", &FileDigestFromCM::last_modified),
                        field("file_size", &FileDigestFromCM::file_size),
                        field("is_resume", &FileDigestFromCM::is_resume), field("conn_id", &FileDigestFromCM::conn_id)};
    }
  };
  struct AllFilesResult {
    IPC_RECORD(AllFilesResult)
    int32_t id = 0;
    int32_t conn_id = 0;
    std::string path;
    FileListResult result;
    static constexpr auto fields() {
      return std::tuple{field("id", &AllFilesResult::id), field("conn_id", &AllFilesResult::conn_id),
                        field("path", &AllFilesResult::path), field("result", &AllFilesResult::result)};
    }
  };
  IPC_UNIT(CheckHwcodec)
  IPC_VALUE(WaylandScreencastRestoreToken, std::tuple<std::string, std::string>)
  IPC_VALUE(HwCodecConfig, std::optional<std::string>)
  // Hardware ids of the trusted devices to remove.
  IPC_VALUE(RemoveTrustedDevices, std::vector<Bytes>)
  IPC_UNIT(ClearTrustedDevices)
  IPC_VALUE(InstallOption, std::optional<std::tuple<std::string, std::string>>)
  IPC_VALUE(TerminalSessionCount, uint64_t)
  IPC_VALUE(SocksWs, std::optional<std::tuple<std::optional<Socks5Server>, std::string>>)
  // The pointer's name and the event.
  IPC_VALUE(Whiteboard, whiteboard::EventPair)
  IPC_VALUE(ControlPermissionsRemoteModify, std::optional<bool>)
  IPC_UNIT(CmWindowClosed)
#undef IPC_UNIT
#undef IPC_VALUE
#undef IPC_RECORD

  static constexpr std::string_view kind_name = "Data";
  std::variant<Login, ChatMessage, SwitchPermission, SystemInfo, ClickTime, MouseMoveTime, Authorize, Close, UserSid,
               OnlineStatus, Config, Options, NatType, ConfirmedKey, RawMessage, Socks, FS, Test, SyncConfig,
               ClipboardFileEnabled, PrivacyModeState, TestRendezvousServer, Deployed, Keyboard, KeyboardResponse,
               Mouse, Control, Theme, Language, Empty, Disconnected, DataPortableService, SwitchSidesRequest,
               SwitchSidesUuid, SwitchSidesBack, UrlLink, VoiceCallIncoming, StartVoiceCall, VoiceCallResponse,
               CloseVoiceCall, FileTransferLog, CmErr, ReadJobInitResult, FileBlockFromCM, FileReadDone,
               FileReadError, FileDigestFromCM, AllFilesResult, CheckHwcodec, WaylandScreencastRestoreToken,
               HwCodecConfig, RemoveTrustedDevices, ClearTrustedDevices, InstallOption, TerminalSessionCount,
               SocksWs, Whiteboard, ControlPermissionsRemoteModify, CmWindowClosed>
      value;

  // The special members and equality live in data.cpp: inline, each would
  // instantiate the visit over every alternative in every unit that touches a Data.
  Data();
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Data> &&
             std::is_constructible_v<decltype(value), T &&>)
  Data(T&& alternative) : value(std::forward<T>(alternative)) {}
  Data(const Data&);
  Data(Data&&) noexcept;
  Data& operator=(const Data&);
  Data& operator=(Data&&) noexcept;
  ~Data();

  bool operator==(const Data&) const;
  // The variant's name as "t" carries it.
  std::string_view variant_name() const;
};

// The text and debug forms below are written in codec.cpp and debug_form.cpp.

// The JSON text of one frame. Refuses a text that is not valid UTF-8 and a
// whiteboard cursor with a non-finite coordinate (the receiver could not read it).
wyq_common::Result<std::string> serialize(const Data& data);

// Reads one frame's text. nullopt is "no message": the text is not UTF-8, is
// above kMaxFrameJson, or is not a `Data` value. The reason stays inside.
std::optional<Data> parse(std::string_view text);

// The one-line debug form for log lines, secrets masked.
std::string fmt_debug(const Data& data);
// The same laid out over several lines, indented by four blanks per level.
std::string fmt_debug_pretty(const Data& data);

namespace detail {
// As parse, with the reason of a refusal (for tests and fuzzing only).
wyq_common::Result<Data> parse_verbose(std::string_view text);
}  // namespace detail

}  // namespace ipc
