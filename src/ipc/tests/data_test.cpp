// The JSON form of `Data` and its contents: exact written texts, and tables of
// texts that read or are refused, each row also tried with the content held
// (its "c" placed before its "t").

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ipc/data.h"
#include "rows.h"

namespace ipc {

using whiteboard::CustomEvent;
namespace {

TEST(IpcDataWrite, ExactTexts) {
  check_round(Data{Data::Close{}}, R"({"t":"Close"})");
  check_round(Data{Data::ClickTime{5}}, R"({"t":"ClickTime","c":5})");
  check_round(Data{Data::ClickTime{INT64_MIN}}, R"({"t":"ClickTime","c":-9223372036854775808})");
  check_round(Data{Data::SystemInfo{}}, R"({"t":"SystemInfo","c":null})");
  check_round(Data{Data::Theme{"dark"}}, R"({"t":"Theme","c":"dark"})");
  check_round(Data{Data::Config{{"id", std::nullopt}}}, R"({"t":"Config","c":["id",null]})");
  check_round(Data{Data::Options{std::map<std::string, std::string>{}}}, R"({"t":"Options","c":{}})");
  check_round(Data{Data::RawMessage{}}, R"({"t":"RawMessage","c":[]})");
  check_round(Data{Data::UserSid{}}, R"({"t":"UserSid","c":null})");
  check_round(Data{Data::NatType{}}, R"({"t":"NatType","c":null})");
  check_round(Data{Data::RemoveTrustedDevices{{{97, 98}, {1}}}}, R"({"t":"RemoveTrustedDevices","c":[[97,98],[1]]})");
  check_round(Data{Data::FS{FS{FS::ReadDir{"/tmp", false}}}},
              R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/tmp","include_hidden":false}}})");
  check_round(Data{Data::Keyboard{DataKeyboard{DataKeyboard::KeyDown{Key::named(KeyName::Shift)}}}},
              R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Shift"}})");
  check_round(Data{Data::Keyboard{DataKeyboard{DataKeyboard::Sequence{"ab"}}}},
              R"({"t":"Keyboard","c":{"t":"Sequence","c":"ab"}})");
  check_round(Data{Data::Keyboard{DataKeyboard{DataKeyboard::KeyClick{Key::layout(U'é')}}}},
              R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"é"}}})");
  check_round(Data{Data::KeyboardResponse{DataKeyboardResponse{DataKeyboardResponse::GetKeyState{false}}}},
              R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":false}})");
  check_round(Data{Data::Mouse{DataMouse{DataMouse::MoveTo{10, -5}}}},
              R"({"t":"Mouse","c":{"t":"MoveTo","c":[10,-5]}})");
  check_round(Data{Data::Mouse{DataMouse{DataMouse::Click{MouseButton::Right}}}},
              R"({"t":"Mouse","c":{"t":"Click","c":"Right"}})");
  check_round(Data{Data::Mouse{DataMouse{DataMouse::Refresh{}}}}, R"({"t":"Mouse","c":{"t":"Refresh"}})");
  check_round(Data{Data::Control{DataControl{DataControl::Resolution{INT32_MIN, 1, 0, INT32_MAX}}}},
              R"({"t":"Control","c":{"t":"Resolution","c":{"minx":-2147483648,"maxx":1,"miny":0,"maxy":2147483647}}})");
  check_round(Data{Data::DataPortableService{DataPortableService{DataPortableService::Ping{}}}},
              R"({"t":"DataPortableService","c":{"t":"Ping"}})");
  check_round(Data{Data::DataPortableService{DataPortableService{DataPortableService::ConnCount{}}}},
              R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})");
  check_round(Data{Data::PrivacyModeState{{5, PrivacyModeState{PrivacyModeState::OffByPeer{}}, "x"}}},
              R"({"t":"PrivacyModeState","c":[5,{"t":"OffByPeer"},"x"]})");
  check_round(Data{Data::SwitchSidesUuid{"u", "p", SwitchSidesUuidMode::Consume, true}},
              R"({"t":"SwitchSidesUuid","c":["u","p","Consume",true]})");
  check_round(Data{Data::Whiteboard{{"3-cursor", CustomEvent{CustomEvent::Cursor{{120.5f, 40.25f, 4294967295u, 0, "A"}}}}}},
              R"({"t":"Whiteboard","c":["3-cursor",{"t":"Cursor","c":{"t":"Cursor","x":120.5,"y":40.25,"argb":4294967295,"btns":0,"text":"A"}}]})");
  check_round(Data{Data::Whiteboard{{"", CustomEvent{CustomEvent::Exit{}}}}}, R"({"t":"Whiteboard","c":["",{"t":"Exit"}]})");
  check_round(Data{Data::ChatMessage{"hi"}}, R"({"t":"ChatMessage","c":{"text":"hi"}})");
  check_round(Data{Data::SwitchPermission{"audio", true}},
              R"({"t":"SwitchPermission","c":{"name":"audio","enabled":true}})");
  check_round(Data{Data::FileReadDone{1, 2, 7}}, R"({"t":"FileReadDone","c":{"id":1,"file_num":2,"conn_id":7}})");
  check_round(Data{Data::AllFilesResult{3, 1, "/tmp", FileListResult::ok({8, 3, 18, 4, 47, 116, 109, 112})}},
              R"({"t":"AllFilesResult","c":{"id":3,"conn_id":1,"path":"/tmp","result":{"Ok":[8,3,18,4,47,116,109,112]}}})");
  check_round(Data{Data::ReadJobInitResult{3, 0, false, 1, FileListResult::err("")}},
              R"({"t":"ReadJobInitResult","c":{"id":3,"file_num":0,"include_hidden":false,"conn_id":1,"result":{"Err":""}}})");
  check_round(Data{Data::FileDigestFromCM{5, 0, 1700000000, UINT64_MAX, false, 1}},
              R"({"t":"FileDigestFromCM","c":{"id":5,"file_num":0,"last_modified":1700000000,"file_size":18446744073709551615,"is_resume":false,"conn_id":1}})");
  check_round(Data{Data::FS{FS{FS::SendConfirm{}}}}, R"({"t":"FS","c":{"t":"SendConfirm","c":[]}})");
  check_round(Data{Data::FS{FS{FS::NewWrite{"/home/u/in", 3, 0, {{"a.txt", 600}, {"b/\"c\".bin", 660}}, true, 12, 5}}}},
              R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/home/u/in","id":3,"file_num":0,"files":[["a.txt",600],["b/\"c\".bin",660]],"overwrite_detection":true,"total_size":12,"conn_id":5}}})");
  check_round(Data{Data::FS{FS{FS::SendConfirmForRead{-1, 0, false, UINT32_MAX, 0}}}},
              R"({"t":"FS","c":{"t":"SendConfirmForRead","c":{"id":-1,"file_num":0,"skip":false,"offset_blk":4294967295,"conn_id":0}}})");
  check_round(Data{Data::Socks{Socks5Server{}}}, R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})");
  check_round(Data{Data::SocksWs{std::tuple{std::optional<Socks5Server>{}, std::string("Y")}}},
              R"({"t":"SocksWs","c":[null,"Y"]})");
  check_round(Data{Data::SyncConfig{std::tuple{Config{}, Config2{}}}},
              R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})");
}

TEST(IpcDataWrite, BlockBytesStayOutOfTheText) {
  // The bytes follow in a raw frame; the text never carries them.
  Data block{Data::FileBlockFromCM{1, 0, {1, 2, 3}, false, 7}};
  EXPECT_EQ(write(block), R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":0,"compressed":false,"conn_id":7}})");
  auto back = parse(write(block));
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::get<Data::FileBlockFromCM>(back->value).data.empty());

  Data wb{Data::FS{FS{FS::WriteBlock{3, 1, {0, 255, 7}, true}}}};
  EXPECT_EQ(write(wb), R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":3,"file_num":1,"data":[],"compressed":true}}})");
}

TEST(IpcDataWrite, StringEscapes) {
  check_round(Data{Data::Theme{std::string("a\"b\\c\n\t\x1f\x01/\x7f é", 14)}},
              "{\"t\":\"Theme\",\"c\":\"a\\\"b\\\\c\\n\\t\\u001f\\u0001/\x7f é\"}");
  check_round(Data{Data::Theme{std::string("\b\f\r\0", 4)}}, R"({"t":"Theme","c":"\b\f\r\u0000"})");
}

TEST(IpcDataWrite, RefusesWhatCannotBeRead) {
  // Invalid UTF-8 in memory is refused, never sent half-escaped.
  auto bad = serialize(Data{Data::ChatMessage{"a\xff"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("UTF-8"), std::string::npos);
  EXPECT_FALSE(serialize(Data{Data::Options{std::map<std::string, std::string>{{"k\xc3", "v"}}}}));
  EXPECT_FALSE(serialize(Data{Data::Keyboard{DataKeyboard{DataKeyboard::KeyDown{Key{KeyName::Layout, 0xD800}}}}}));
  // A cursor off the number line is dropped: the receiver would refuse its null.
  for (float v : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    auto r = serialize(Data{Data::Whiteboard{{"1-cursor", CustomEvent{CustomEvent::Cursor{{v, 1, 0, 0, ""}}}}}});
    EXPECT_FALSE(r);
  }
}

TEST(IpcDataWrite, FloatsShortestWithFraction) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {{3, "3.0"}, {0.1f, "0.1"}, {0, "0.0"}, {-0.0f, "-0.0"}, {1e16f, "1e16"}, {2.5e-5f, "2.5e-5"},
               {120.5f, "120.5"}, {16777216.0f, "16777216.0"}};
  for (const auto& c : cases) {
    std::string text = write(Data{Data::Whiteboard{{"n", CustomEvent{CustomEvent::Cursor{{c.v, 0, 0, 0, ""}}}}}});
    EXPECT_NE(text.find(std::string("\"x\":") + c.text + ","), std::string::npos) << text;
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
    auto cur = std::get<CustomEvent::Cursor>(std::get<1>(std::get<Data::Whiteboard>(back->value).value).value);
    EXPECT_EQ(std::signbit(cur.value.x), std::signbit(c.v));
    EXPECT_EQ(cur.value.x, c.v);
  }
}

TEST(IpcDataRead, Envelope) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"t":"Close"})", true},
      {R"({"t":"Close","c":null})", true},
      {R"({"c":null,"t":"Close"})", true},
      {R"(["Close",null])", true},
      {R"({"t":{"Close":null}})", true},
      {" \t\r\n{ \"t\" : \"Close\" } \n", true},
      {R"({"x":[1,{"y":2}],"t":"Theme","c":"dark","z":null})", true},
      {R"({"t":"\u0043lose"})", true},
      {R"({"t":"SystemInfo"})", true},
      {R"({"t":"NatType","c": 3 })", true},
      {R"({"t":"Close","c":1})", false},
      {R"({"t":"Close","c":0})", false},
      {R"({"t":"Close","c":{}})", false},
      {R"(["Close"])", false},
      {R"([])", false},
      {R"(["Theme","dark",1])", false},
      {R"(["Theme","dark",])", false},
      {R"({"t":"ClickTime"})", false},
      {R"({"t":"Close","t":"Close"})", false},
      {R"({"t":"Theme","c":"a","c":"b"})", false},
      {R"({"c":[1],"t":"RawMessage","c":[2]})", false},
      {R"({"c":[1],"c":[2],"t":"RawMessage"})", false},
      {R"({})", false},
      {R"({"c":null})", false},
      {R"(["close",null])", false},
      {R"({"t":"close"})", false},
      {R"({"t":"Ok"})", false},
      {R"({"t":3})", false},
      {R"({"t":null})", false},
      {R"({"t":{"Close":1}})", false},
      {R"({"t":{"Close":null,"x":null}})", false},
      {R"({"t":{"Close":{}}})", false},
      {R"({"t":{}})", false},
      {R"([{"Close":null},null])", false},
      {R"([7,null])", false},
      {R"("Close")", false},
      {"5", false},
      {"null", false},
      {"", false},
      {R"({"t":"Close"} x)", false},
      {R"({"t":"Close"}{})", false},
      {"\xEF\xBB\xBF{\"t\":\"Close\"}", false},
      {"{\"t\":\"Theme\",\"c\":\"\xff\"}", false},
      {R"({"t":"Theme","c":"\ud800"})", false},
      {R"({"t":"Close",})", false},
  };
  for (const auto& c : cases) {
    auto r = detail::parse_verbose(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().message);
  }
  auto theme = parse(R"({"c":"dark","t":"Theme"})");
  ASSERT_TRUE(theme);
  EXPECT_EQ(std::get<Data::Theme>(theme->value).value, "dark");
}

TEST(IpcDataRead, Depth) {
  // A held content is read whole, so its depth counts: the envelope is level 1.
  auto held = [](int levels) {
    return "{\"c\":" + std::string(static_cast<size_t>(levels - 1), '[') +
           std::string(static_cast<size_t>(levels - 1), ']') + ",\"t\":\"Options\"}";
  };
  EXPECT_NE(detail::parse_verbose(held(127)).error().message, "recursion limit exceeded");
  EXPECT_EQ(detail::parse_verbose(held(128)).error().message, "recursion limit exceeded");
  // Nested held contents count from where they stand.
  std::string inner = "{\"c\":{\"c\":" + std::string(124, '[') + std::string(124, ']') + ",\"t\":\"Refresh\"},\"t\":\"Mouse\"}";
  EXPECT_NE(detail::parse_verbose(inner).error().message, "recursion limit exceeded");
  inner = "{\"c\":{\"c\":" + std::string(126, '[') + std::string(126, ']') + ",\"t\":\"Refresh\"},\"t\":\"Mouse\"}";
  EXPECT_EQ(detail::parse_verbose(inner).error().message, "recursion limit exceeded");
  // A skipped member may nest to any depth, beside the envelope's members or a record's.
  std::string skipped = "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + ",\"t\":\"Close\"}";
  EXPECT_TRUE(parse(skipped));
  std::string in_record =
      "{\"t\":\"ChatMessage\",\"c\":{\"text\":\"a\",\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}}";
  EXPECT_TRUE(parse(in_record));
  // Deep text that is not JSON is refused without a crash.
  EXPECT_FALSE(parse("{\"x\":" + std::string(100000, '[')));
}

TEST(IpcDataRead, FrameLimit) {
  std::string big = "{\"t\":\"Theme\",\"c\":\"" + std::string(kMaxFrameJson, 'a') + "\"}";
  auto r = detail::parse_verbose(big);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("size limit"), std::string::npos);
}

TEST(IpcDataRead, Scalars) {
  check_rows("UserSid", {{"0", true}, {"4294967295", true}, {"4294967296", false}, {"-1", false}, {"null", true},
                         {"1.0", false}, {"\"7\"", false}});
  check_rows("ClickTime", {{"-9223372036854775808", true}, {"9223372036854775807", true},
                           {"9223372036854775808", false}, {"5.0", false}, {"1e3", false}, {"-0", false},
                           {"null", false}});
  check_rows("NatType", {{"-5", true}, {"-0", false}, {"2147483648", false}, {"null", true}});
  check_rows("TerminalSessionCount", {{"18446744073709551615", true}, {"18446744073709551616", false}, {"-1", false}});
  check_rows("ClipboardFileEnabled", {{"true", true}, {"1", false}, {"\"true\"", false}, {"null", false}});
  check_rows("ControlPermissionsRemoteModify", {{"null", true}, {"false", true}, {"0", false}});
  check_rows("Theme", {{"\"\"", true}, {"null", false}, {"1", false}, {"[]", false}});
  check_rows("HwCodecConfig", {{"null", true}, {"\"x\"", true}, {"[\"x\"]", false}});
  check_rows("RawMessage", {{"[1,2]", true}, {"[]", true}, {"[256]", false}, {"[-1]", false}, {"[1.0]", false},
                            {"\"ab\"", false}, {"null", false}});
  check_rows("RemoveTrustedDevices", {{"[\"abc\",[1,2]]", true}, {"[]", true}, {"[[256]]", false}, {"[1]", false},
                                      {"\"abc\"", false}});
  check_rows("Options", {{"{}", true}, {"{\"a\":\"1\",\"a\":\"2\"}", true}, {"{\"a\":1}", false}, {"null", true},
                         {"[]", false}});
  auto trusted = parse(R"({"t":"RemoveTrustedDevices","c":["abc",[1,2]]})");
  ASSERT_TRUE(trusted);
  EXPECT_EQ(std::get<Data::RemoveTrustedDevices>(trusted->value).value, (std::vector<Bytes>{{97, 98, 99}, {1, 2}}));
  auto options = parse(R"({"c":{"a":"1","a":"2"},"t":"Options"})");
  ASSERT_TRUE(options);
  EXPECT_EQ(std::get<Data::Options>(options->value).value->at("a"), "2");
  EXPECT_EQ(std::get<Data::Options>(parse(R"({"t":"Options","c":{}})")->value).value.has_value(), true);
  EXPECT_EQ(std::get<Data::Options>(parse(R"({"t":"Options","c":null})")->value).value.has_value(), false);
}

TEST(IpcDataRead, Tuples) {
  check_rows("Config", {{"[\"id\",null]", true}, {"[\"id\",\"x\"]", true}, {"[\"id\"]", false},
                        {"[\"id\",null,null]", false}, {"{\"id\":null}", false}, {"null", false}});
  check_rows("OnlineStatus", {{"[5,true]", true}, {"null", true}, {"[5,1]", false}, {"[5]", false}});
  check_rows("ConfirmedKey", {{"[[1],[2]]", true}, {"null", true}, {"[\"a\",[2]]", false}, {"[[1]]", false}});
  check_rows("FileTransferLog", {{"[\"a\",\"b\"]", true}, {"[\"a\",1]", false}});
  check_rows("InstallOption", {{"null", true}, {"[\"a\",\"b\"]", true}, {"[\"a\"]", false}});
  check_rows("SwitchSidesUuid", {{"[\"u\",\"p\",\"Check\",null]", true},
                                 {"[\"u\",\"p\",\"Check\",false]", true},
                                 {"[\"u\",\"p\",{\"Consume\":null},null]", true},
                                 {"[\"u\",\"p\",{\"Consume\":{}},null]", false, false},
                                 {"[\"u\",\"p\",\"Check\"]", false},
                                 {"[\"u\",\"p\",\"consume\",null]", false},
                                 {"[\"u\",\"p\",1,null]", false},
                                 {"[\"u\",\"p\",{},null]", false},
                                 {"[\"u\",\"p\",{\"Check\":null,\"Consume\":null},null]", false},
                                 {"[\"u\",\"p\",\"Check\",\"true\"]", false},
                                 {"[\"u\",\"p\",\"Check\",null,null]", false},
                                 {"{\"uuid\":\"u\"}", false}});
  // The held path admits {} as a unit value.
  EXPECT_TRUE(parse(R"({"c":["u","p",{"Consume":{}},null],"t":"SwitchSidesUuid"})"));
  check_rows("PrivacyModeState", {{"[5,{\"t\":\"OffByPeer\"},\"x\"]", true},
                                  {"[5,{\"t\":\"OffByPeer\",\"c\":null},\"x\"]", true},
                                  {"[5,{\"c\":null,\"t\":\"OffByPeer\"},\"x\"]", true},
                                  {"[5,{\"t\":{\"OffByPeer\":null}},\"x\"]", true},
                                  {"[5,[\"OffByPeer\",null],\"x\"]", true},
                                  {"[-2147483648,{\"t\":\"OffUnknown\"},\"\"]", true},
                                  {"[5,\"OffByPeer\",\"x\"]", false},
                                  {"[5,[\"OffByPeer\"],\"x\"]", false},
                                  {"[5,{\"t\":\"OffByPeer\",\"c\":1},\"x\"]", false},
                                  {"[5,{\"t\":\"offbypeer\"},\"x\"]", false},
                                  {"[5,{\"t\":\"OffByPeer\"}]", false},
                                  {"[5,{\"t\":\"OffByPeer\"},\"x\",1]", false},
                                  {"[2147483648,{\"t\":\"OffUnknown\"},\"\"]", false},
                                  {"[5.0,{\"t\":\"OffUnknown\"},\"\"]", false},
                                  {"[5,[1,null],\"x\"]", false, false},
                                  {"[5,{\"t\":{\"OffByPeer\":{}}},\"x\"]", false, false}});
  // Held, the state's tag may be its index and a one-member tag may hold {}.
  auto held = parse(R"({"c":[5,[1,null],"x"],"t":"PrivacyModeState"})");
  ASSERT_TRUE(held);
  EXPECT_EQ(std::get<1>(std::get<Data::PrivacyModeState>(held->value).value).value.index(), 1u);
  EXPECT_TRUE(parse(R"({"c":[5,{"t":{"OffByPeer":{}}},"x"],"t":"PrivacyModeState"})"));
  EXPECT_FALSE(parse(R"({"c":[5,[3,null],"x"],"t":"PrivacyModeState"})"));
}

TEST(IpcDataRead, Records) {
  const std::string login =
      R"({"id":7,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,"peer_id":"1","name":"n","avatar":"","authorized":false,"port_forward":"","keyboard":true,"clipboard":true,"audio":true,"file":true,"file_transfer_enabled":true,"restart":true,"recording":false,"block_input":false,"privacy_mode":false)";
  const std::string reversed =
      R"({"from_switch":true,"privacy_mode":false,"block_input":false,"recording":false,"restart":true,"file_transfer_enabled":true,"file":true,"audio":true,"clipboard":true,"keyboard":true,"port_forward":"","authorized":false,"avatar":"","name":"n","peer_id":"1","is_terminal":false,"is_view_camera":false,"is_file_transfer":false,"id":7})";
  check_rows("Login", {{login + R"(,"from_switch":true})", true},
                       {reversed, true},
                       {login + "}", false},
                       {login + R"(,"from_switch":true,"id":7})", false},
                       {"null", false},
                       {"{}", false}});
  check_rows("ChatMessage", {{R"({"text":""})", true},
                             {R"({"text":"a","extra":[1,{"x":null}]})", true},
                             {R"({"text":"a","text":"b"})", false},
                             {R"({"text":"a","text":"a"})", false},
                             {R"(["hi"])", false},
                             {R"({"Text":"a"})", false},
                             {R"({"text":null})", false}});
  check_rows("SwitchPermission", {{R"({"enabled":true,"name":"audio"})", true},
                                  {R"({"name":"unknown","enabled":false})", true},
                                  {R"({"name":"audio"})", false},
                                  {R"({"name":"audio","enabled":1})", false},
                                  {R"({"name":"audio","enabled":null})", false},
                                  {R"({"name":"audio","enabled":"true"})", false}});
  auto id_row = [](const char* id) { return std::string(R"({"id":)") + id + R"(,"file_num":0,"conn_id":1})"; };
  check_rows("FileReadDone", {{id_row("-2147483648"), true},
                              {id_row("2147483647"), true},
                              {id_row("2147483648"), false},
                              {id_row("3.0"), false},
                              {id_row("1e2"), false},
                              {id_row("\"3\""), false},
                              {id_row("-0"), false},
                              {R"({"id":1,"file_num":0})", false},
                              {"[5,2,1]", false}});
  check_rows("FileBlockFromCM", {{R"({"id":1,"file_num":0,"data":[1,2,3],"compressed":true,"conn_id":2})", true},
                                 {R"({"id":1,"file_num":0,"compressed":true,"conn_id":2})", true},
                                 {R"({"id":1,"file_num":0,"data":"x","compressed":true,"conn_id":2})", true}});
  check_rows("FileDigestFromCM",
             {{R"({"id":5,"file_num":0,"last_modified":0,"file_size":18446744073709551615,"is_resume":false,"conn_id":1})", true},
              {R"({"id":5,"file_num":0,"last_modified":0,"file_size":-1,"is_resume":false,"conn_id":1})", false},
              {R"({"id":5,"file_num":0,"last_modified":0,"file_size":1,"is_resume":1,"conn_id":1})", false}});
  auto result_row = [](const char* r) {
    return std::string(R"({"id":3,"conn_id":1,"path":"/tmp","result":)") + r + "}";
  };
  check_rows("AllFilesResult", {{result_row(R"({"Ok":[]})"), true},
                                {result_row(R"({"Err":""})"), true},
                                {result_row(R"({"Ok":[256]})"), false},
                                {result_row(R"({"Ok":[-1]})"), false},
                                {result_row(R"({"Ok":"abc"})"), false},
                                {result_row(R"({"Err":null})"), false},
                                {result_row(R"("Ok")"), false},
                                {result_row(R"({"Ok":[1],"Err":"x"})"), false},
                                {result_row(R"({"ok":[1]})"), false},
                                {result_row(R"({})"), false}});
}

}  // namespace
}  // namespace ipc
