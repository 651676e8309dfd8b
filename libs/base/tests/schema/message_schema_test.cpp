// Checks protos/message.proto as stock protoc compiles it: every message, field,
// enumeration and oneof against the tables below, and a few wire images through
// libprotobuf's own encoder. Nothing here uses the project's generated codec.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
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
      {"Clipboard",
       {{1, "compress", boolean, ""},
        {2, "content", bytes, ""},
        {3, "width", i32, ""},
        {4, "height", i32, ""},
        {5, "format", enm, ".wyq.ClipboardFormat"},
        {6, "special_name", str, "", plain, "specialName"}}},
      {"MultiClipboards", {{1, "clipboards", msg, ".wyq.Clipboard", repeated}}},
      {"SupportedDecoding",
       {{1, "ability_vp9", i32, "", plain, "abilityVp9"},
        {2, "ability_h264", i32, "", plain, "abilityH264"},
        {3, "ability_h265", i32, "", plain, "abilityH265"},
        {4, "prefer", enm, ".wyq.SupportedDecoding.PreferCodec", plain, "prefer"},
        {5, "ability_vp8", i32, "", plain, "abilityVp8"},
        {6, "ability_av1", i32, "", plain, "abilityAv1"},
        {7, "i444", msg, ".wyq.CodecAbility", plain, "i444"},
        {8, "prefer_chroma", enm, ".wyq.Chroma", plain, "preferChroma"}}},
      {"TestDelay",
       {{1, "time", i64, "", plain, "time"},
        {2, "from_client", boolean, "", plain, "fromClient"},
        {3, "last_delay", u32, "", plain, "lastDelay"},
        {4, "target_bitrate", u32, "", plain, "targetBitrate"}}},
      {"AudioFormat", {{1, "sample_rate", u32, "", plain, "sampleRate"}, {2, "channels", u32, ""}}},
      {"AudioFrame", {{1, "data", bytes, ""}}},
      {"Message",
       {{5, "test_delay", msg, ".wyq.TestDelay", member},
        {6, "video_frame", msg, ".wyq.VideoFrame", member},
        {10, "mouse_event", msg, ".wyq.MouseEvent", member},
        {11, "audio_frame", msg, ".wyq.AudioFrame", member, "audioFrame"},
        {12, "cursor_data", msg, ".wyq.CursorData", member, "cursorData"},
        {13, "cursor_position", msg, ".wyq.CursorPosition", member, "cursorPosition"},
        {14, "cursor_id", u64, "", member, "cursorId"},
        {15, "key_event", msg, ".wyq.KeyEvent", member},
        {16, "clipboard", msg, ".wyq.Clipboard", member},
        {26, "pointer_device_event", msg, ".wyq.PointerDeviceEvent", member},
        {28, "multi_clipboards", msg, ".wyq.MultiClipboards", member, "multiClipboards"}}},
  };
  return tables;
}

// Every message of the complete schema, in declaration order; the file may hold a
// part of them for now, but never another message and never in another order.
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
      {"SupportedDecoding",
       "PreferCodec",
       {{"Auto", 0}, {"VP9", 1}, {"H264", 2}, {"H265", 3}, {"VP8", 4}, {"AV1", 5}}},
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
  };
  return tables;
}

// The complete envelope: every member, in declaration order. A member is declared
// exactly when its type is.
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
  // A subsequence of the complete order.
  auto next = all_messages.begin();
  for (const auto& n : names) {
    next = std::find(next, all_messages.end(), n);
    ASSERT_NE(next, all_messages.end()) << n << " is unknown or out of order";
    ++next;
  }
  std::vector<std::string> expected;
  for (const auto& t : message_tables()) expected.emplace_back(t.name);
  EXPECT_EQ(names, expected);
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
  // Every message of the list that is declared has its oneof.
  for (const auto& name : messages_with_oneof) {
    if (const auto* m = find_message(name)) {
      EXPECT_EQ(m->oneof_decl_size(), 1) << name;
    }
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
  // Top-level enumerations: a subsequence of the complete order.
  std::vector<std::string> top;
  for (const auto& e : file().enum_type()) top.push_back(e.name());
  auto next = all_top_level_enums.begin();
  for (const auto& n : top) {
    next = std::find(next, all_top_level_enums.end(), n);
    ASSERT_NE(next, all_top_level_enums.end()) << n << " is unknown or out of order";
    ++next;
  }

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
}

TEST_F(MessageSchema, EnvelopeDeclaresEveryMemberWhoseTypeIsDeclared) {
  const auto* envelope = find_message("Message");
  ASSERT_NE(envelope, nullptr);
  ASSERT_EQ(envelope->oneof_decl_size(), 1);

  std::vector<const EnvelopeMember*> expected;
  for (const auto& m : envelope_members)
    if (m.type.empty() || find_message(m.type) != nullptr) expected.push_back(&m);

  // No plain fields: every field is a member, in the complete declaration order.
  ASSERT_EQ(envelope->field_size(), static_cast<int>(expected.size()));
  for (int i = 0; i < envelope->field_size(); ++i) {
    const auto& f = envelope->field(i);
    const auto& want = *expected[static_cast<std::size_t>(i)];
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

// The size of the schema as declared so far; the session-control and file-transfer
// messages raise these to 112 messages, 12 enumerations with 139 values, 436 fields
// (17 repeated), 17 oneofs with 134 members and 204 JSON names unlike their fields.
TEST_F(MessageSchema, CountsOfTheDeclaredPart) {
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
  EXPECT_EQ(messages, 24);
  EXPECT_EQ(enums, 5);
  EXPECT_EQ(values, 101);
  EXPECT_EQ(fields, 92);
  EXPECT_EQ(repeated_fields, 5);
  EXPECT_EQ(oneofs, 5);
  EXPECT_EQ(members, 28);
  EXPECT_EQ(json_differs, 28);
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
        // Envelope members: a set member is written even at its default.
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
