// The kinds nested inside `Data`: keyboard and key identifiers, mouse, display
// control, portable service, whiteboard events, file actions and the carried
// configuration records. Rows go through the envelope both ways.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/data.h"
#include "rows.h"

namespace ipc {
namespace {

TEST(IpcKinds, Mouse) {
  check_rows("Mouse", {{R"({"t":"Refresh"})", true},
                       {R"({"t":"Refresh","c":null})", true},
                       {R"({"c":null,"t":"Refresh"})", true},
                       {R"(["Refresh",null])", true},
                       {R"({"t":"Refresh","c":{}})", false},
                       {R"({"t":"Refresh","c":0})", false},
                       {R"(["Refresh"])", false},
                       {R"([])", false},
                       {R"({"c":[1,2],"t":"MoveTo"})", true},
                       {R"({"x":1,"t":"MoveTo","y":[{}],"c":[1,2],"z":null})", true},
                       {R"({})", false},
                       {R"({"c":[1,2]})", false},
                       {R"({"t":"MoveTo"})", false},
                       {R"({"t":"Up","t":"Up","c":"Left"})", false},
                       {R"({"t":"Up","c":"Left","c":"Left"})", false},
                       {R"({"c":"Left","c":"Left","t":"Up"})", false},
                       {R"({"t":{"Down":null},"c":"Left"})", true},
                       {R"({"t":{"Down":null,"Up":null},"c":"Left"})", false},
                       {R"({"t":{},"c":"Left"})", false},
                       {R"({"t":null})", false},
                       {R"({"t":"moveto","c":[1,2]})", false},
                       {R"({"t":"Down","c":{"Left":null}})", true},
                       {R"({"t":"Down","c":"left"})", false},
                       {R"({"t":"Down","c":"ScrollUp"})", true},
                       {R"({"t":"Down","c":0})", false},
                       {R"({"t":"Click","c":2})", false},
                       {R"({"t":"MoveTo","c":[2147483647,-2147483648]})", true},
                       {R"({"t":"MoveTo","c":[2147483648,0]})", false},
                       {R"({"t":"MoveTo","c":[0,-2147483649]})", false},
                       {R"({"t":"MoveTo","c":[1.0,2]})", false},
                       {R"({"t":"MoveTo","c":["10",20]})", false},
                       {R"({"t":"MoveTo","c":[1]})", false},
                       {R"({"t":"MoveTo","c":[1,2,3]})", false},
                       {R"({"t":"MoveTo","c":[1,2,]})", false},
                       {R"({"t":"MoveTo","c":{"x":1,"y":2}})", false},
                       {R"({"t":"ScrollY","c":0})", true},
                       {R"({"t":"ScrollX","c":-1})", true},
                       // Forms only a held value admits.
                       {R"([3,"Left"])", false, false},
                       {R"({"t":"Down","c":{"Left":{}}})", false, false},
                       {R"({"t":{"Down":{}},"c":"Left"})", false, false}});
  EXPECT_TRUE(parse(R"({"c":[3,"Left"],"t":"Mouse"})"));
  EXPECT_FALSE(parse(R"({"c":[8,"Left"],"t":"Mouse"})"));
  EXPECT_TRUE(parse(R"({"c":{"t":"Down","c":{"Left":{}}},"t":"Mouse"})"));
  EXPECT_TRUE(parse(R"({"t":"Mouse","c":{"c":{"Left":{}},"t":"Down"}})"));  // the kind's own content held
  EXPECT_FALSE(parse(R"({"c":{"t":"Down","c":0},"t":"Mouse"})"));
  auto scroll = parse(R"({"c":[6,-2],"t":"Mouse"})");
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->value, (Data{Data::Mouse{DataMouse{DataMouse::ScrollY{-2}}}}).value);
  EXPECT_FALSE(parse(R"({"t":"Mouse","c":[6,-2]})"));
  // All eight, written byte for byte.
  check_round(Data{Data::Mouse{DataMouse{DataMouse::MoveRelative{-3, 7}}}},
              R"({"t":"Mouse","c":{"t":"MoveRelative","c":[-3,7]}})");
  check_round(Data{Data::Mouse{DataMouse{DataMouse::Down{MouseButton::Left}}}}, R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})");
  check_round(Data{Data::Mouse{DataMouse{DataMouse::Up{MouseButton::ScrollRight}}}},
              R"({"t":"Mouse","c":{"t":"Up","c":"ScrollRight"}})");
  check_round(Data{Data::Mouse{DataMouse{DataMouse::ScrollY{3}}}}, R"({"t":"Mouse","c":{"t":"ScrollY","c":3}})");
}

TEST(IpcKinds, Keyboard) {
  check_rows("Keyboard", {{R"({"t":"Sequence","c":""})", true},
                          {R"({"c":"Shift","t":"KeyUp"})", true},
                          {R"(["KeyUp","Shift"])", true},
                          {R"({"t":"KeyDown"})", false},
                          {R"({"t":"GetKeyState"})", false},
                          {R"({"t":"keydown","c":"Shift"})", false},
                          {R"({"t":"GetKeyStateError","c":"x"})", false},
                          {R"({"t":"Sequence","c":42})", false},
                          {R"({"t":"KeyClick","c":"Alt","x":[1,2]})", true},
                          {R"([4,"Shift"])", false, false}});
  EXPECT_TRUE(parse(R"({"c":[4,"Shift"],"t":"Keyboard"})"));
  EXPECT_FALSE(parse(R"({"c":[5,"Shift"],"t":"Keyboard"})"));
  check_rows("KeyboardResponse", {{R"({"t":"GetKeyState","c":true})", true},
                                  {R"({"t":"GetKeyState","c":1})", false},
                                  {R"({"t":"GetKeyState","c":"true"})", false},
                                  {R"({"t":"GetKeyState","c":"Shift"})", false},
                                  {R"({"t":"GetKeyStateError","c":null})", false},
                                  {R"({"t":"GetKeyStateError","c":"failed"})", true},
                                  {R"([1,"failed"])", false, false}});
  EXPECT_TRUE(parse(R"({"c":[1,"failed"],"t":"KeyboardResponse"})"));
  EXPECT_FALSE(parse(R"({"c":[2,true],"t":"KeyboardResponse"})"));
}

TEST(IpcKinds, KeyIdentifiers) {
  auto key_row = [](const char* key) { return std::string(R"({"t":"KeyDown","c":)") + key + "}"; };
  check_rows("Keyboard", {{key_row(R"("Alt")"), true},
                          {key_row(R"( { "Alt" : null } )"), true},
                          {key_row(R"("\u0041lt")"), true},
                          {key_row(R"("alt")"), false},
                          {key_row(R"("ALT")"), false},
                          {key_row(R"(" Alt")"), false},
                          {key_row(R"("Layout")"), false},
                          {key_row(R"("Raw")"), false},
                          {key_row(R"({"Layout":null})"), false},
                          {key_row(R"({"Raw":null})"), false},
                          {key_row(R"({"Layout":"a"})"), true},
                          {key_row(R"({"Layout":"é"})"), true},
                          {key_row(R"({"Layout":"€"})"), true},
                          {key_row(R"({"Layout":"😀"})"), true},
                          {key_row(R"({"Layout":"\u0041"})"), true},
                          {key_row(R"({"Layout":""})"), false},
                          {key_row(R"({"Layout":"ab"})"), false},
                          {key_row(R"({"Layout":1})"), false},
                          {key_row(R"({"Raw":0})"), true},
                          {key_row(R"({"Raw":65535})"), true},
                          {key_row(R"({"Raw":65536})"), false},
                          {key_row(R"({"Raw":-1})"), false},
                          {key_row(R"({"Raw":1.0})"), false},
                          {key_row(R"({"Raw":1e2})"), false},
                          {key_row(R"({"Raw":"5"})"), false},
                          {key_row(R"({})"), false},
                          {key_row(R"({"Alt":null,"Tab":null})"), false},
                          {key_row(R"({"Alt":null,"Alt":null})"), false},
                          {key_row("5"), false},
                          {key_row("null"), false},
                          {key_row(R"(["Alt"])"), false},
                          {key_row(R"(["Layout","a"])"), false},
                          {key_row(R"({"Alt":{}})"), false, false}});
  EXPECT_TRUE(parse(R"({"c":{"t":"KeyDown","c":{"Alt":{}}},"t":"Keyboard"})"));
  // Every key survives the round trip under its own name and number.
  for (size_t i = 0; i < kKeyNameCount; ++i) {
    auto name = static_cast<KeyName>(i);
    Key k = name == KeyName::Layout ? Key::layout(U'"') : name == KeyName::Raw ? Key::raw(65535) : Key::named(name);
    Data d{Data::Keyboard{DataKeyboard{DataKeyboard::KeyClick{k}}}};
    auto text = write(d);
    auto back = parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, d) << text;
  }
  EXPECT_EQ(key_name(static_cast<KeyName>(10)), "F10");
  EXPECT_EQ(key_name(static_cast<KeyName>(13)), "F2");
  check_round(Data{Data::Keyboard{DataKeyboard{DataKeyboard::KeyUp{Key::layout(U'\x01')}}}},
              R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Layout":"\u0001"}}})");
  check_round(Data{Data::Keyboard{DataKeyboard{DataKeyboard::KeyUp{Key::raw(0)}}}},
              R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":0}}})");
}

TEST(IpcKinds, Control) {
  const char* record = R"({"minx":0,"maxx":1920,"miny":0,"maxy":1080})";
  check_rows("Control", {{std::string(R"({"t":"Resolution","c":)") + record + "}", true},
                         {std::string(R"({"c":)") + record + R"(,"t":"Resolution"})", true},
                         {std::string(R"(["Resolution",)") + record + "]", true},
                         {R"({"t":"Resolution","c":{"maxy":4,"miny":3,"maxx":2,"minx":1,"z":{"q":[1]}}})", true},
                         {R"({"t":"Resolution","c":{"minx":5,"maxx":1,"miny":0,"maxy":0}})", true},
                         {R"({"t":"Resolution","c":[0,1,0,1]})", false},
                         {R"(["Resolution",[0,1,0,1]])", false},
                         {R"({"t":"Resolution","c":{"minx":0,"miny":0}})", false},
                         {R"({"t":"Resolution","c":{"minx":1920.0,"maxx":1,"miny":0,"maxy":0}})", false},
                         {R"({"t":"Resolution","c":{"minx":2147483648,"maxx":1,"miny":0,"maxy":0}})", false},
                         {R"({"t":"Resolution"})", false},
                         {R"({"t":"Resolutions","c":{}})", false},
                         {std::string(R"([1,)") + record + "]", false, false}});
  EXPECT_TRUE(parse(std::string(R"({"c":[0,)") + record + R"(],"t":"Control"})"));
  EXPECT_FALSE(parse(std::string(R"({"c":[1,)") + record + R"(],"t":"Control"})"));
}

TEST(IpcKinds, PortableService) {
  const char* mouse = R"([[1,2],-1,"s",4294967295,true,false])";
  check_rows("DataPortableService", {{R"({"t":"Ping"})", true},
                                     {R"({"t":"Pong","c":null})", true},
                                     {R"({"t":"WillClose","c":1})", false},
                                     {R"({"t":"ConnCount"})", true},
                                     {R"({"t":"ConnCount","c":18446744073709551615})", true},
                                     {R"({"t":"ConnCount","c":-1})", false},
                                     {R"({"t":"AuthToken","c":""})", true},
                                     {R"({"t":"AuthToken"})", false},
                                     {R"({"t":"AuthResult","c":1})", false},
                                     {R"({"t":"Key","c":[]})", true},
                                     {R"({"t":"Key","c":[256]})", false},
                                     {std::string(R"({"t":"Mouse","c":)") + mouse + "}", true},
                                     {R"({"t":"Mouse","c":[[1,2],-1,"s",4294967295,true]})", false},
                                     {R"({"t":"Pointer","c":[[],0]})", true},
                                     {R"({"t":"Pointer","c":{"a":[]}})", false},
                                     {R"({"t":"CmShowElevation","c":true})", true},
                                     {R"({"t":"ping"})", false},
                                     {R"([10,true])", false, false}});
  EXPECT_TRUE(parse(R"({"c":[10,true],"t":"DataPortableService"})"));
  EXPECT_FALSE(parse(R"({"c":[11,true],"t":"DataPortableService"})"));
  check_round(Data{Data::DataPortableService{
                  DataPortableService{DataPortableService::Mouse{{Bytes{1, 2}, -1, "s", 4294967295u, true, false}}}}},
              std::string(R"({"t":"DataPortableService","c":{"t":"Mouse","c":)") + mouse + "}}");
  check_round(Data{Data::DataPortableService{DataPortableService{DataPortableService::AuthToken{"a\"\n"}}}},
              R"({"t":"DataPortableService","c":{"t":"AuthToken","c":"a\"\n"}})");
}

TEST(IpcKinds, Whiteboard) {
  const std::string cursor = R"({"t":"Cursor","x":1,"y":2,"argb":3,"btns":4,"text":""})";
  auto event = [](const std::string& e) { return "[\"n\"," + e + "]"; };
  check_rows("Whiteboard", {{event(R"({"t":"Clear"})"), true},
                            {event(R"({"t":"Clear","c":null})"), true},
                            {event(R"({"c":null,"t":"Clear"})"), true},
                            {event(R"({"t":"Clear","c":0})"), false},
                            {event(R"({"t":"Clear","c":{}})"), false},
                            {event(R"(["Exit",null])"), true},
                            {event(R"(["Exit"])"), false},
                            {event(R"({"t":"Cursor"})"), false},
                            {event(R"({"t":"Cursor","c":)" + cursor + "}"), true},
                            {event(R"({"c":)" + cursor + R"(,"t":"Cursor"})"), true},
                            {event(R"({"t":{"Cursor":null},"c":)" + cursor + "}"), true},
                            {event(R"({"t":"cursor","c":)" + cursor + "}"), false},
                            {event(R"({"t":"Cursor","c":{"x":1,"y":2,"argb":3,"btns":4,"text":"","t":7}})"), true},
                            {event(R"({"t":"Cursor","c":[1,2,3,4,""]})"), true},
                            {event(R"({"t":"Cursor","c":[1,2,3,4]})"), false},
                            {event(R"({"t":"Cursor","c":[1,2,3,4,"",5]})"), false},
                            {event(R"({"t":"Cursor","c":{"X":1,"y":2,"argb":3,"btns":4,"text":""}})"), false},
                            {event(R"({"t":"Cursor","c":{"x":1,"x":1,"y":2,"argb":3,"btns":4,"text":""}})"), false},
                            {event(R"({"t":"Cursor","c":{"x":null,"y":2,"argb":3,"btns":4,"text":""}})"), false},
                            {event(R"({"t":"Cursor","c":{"x":1e39,"y":-1e-50,"argb":0,"btns":-1,"text":""}})"), true},
                            {event(R"({"t":"Cursor","c":{"x":1,"y":2,"argb":4294967296,"btns":4,"text":""}})"), false},
                            {event(R"({"t":"Cursor","c":{"x":1,"y":2,"argb":1.0,"btns":4,"text":""}})"), false},
                            {event(R"({"t":"Cursor","c":{"x":1,"y":2,"argb":3,"btns":0.5,"text":""}})"), false},
                            {event(R"({"t":"Cursor","c":{"x":1,"y":2,"argb":3,"btns":4,"text":1}})"), false},
                            {R"(["n",{"t":"Exit"},1])", false},
                            {R"({"n":{"t":"Exit"}})", false},
                            {R"([1,{"t":"Exit"}])", false},
                            {event("[0," + cursor + "]"), false, false}});
  EXPECT_TRUE(parse(R"({"c":["n",[0,)" + cursor + R"(]],"t":"Whiteboard"})"));
  EXPECT_FALSE(parse(R"({"c":["n",[3,)" + cursor + R"(]],"t":"Whiteboard"})"));
}

TEST(IpcKinds, FileActions) {
  check_rows("FS", {{R"({"t":"CancelWrite","c":{"id":7}})", true},
                    {R"({"c":{"id":7},"t":"CancelWrite"})", true},
                    {R"({"x":1,"c":{"id":7},"y":[],"t":"CancelWrite"})", true},
                    {R"(["CancelWrite",{"id":7}])", true},
                    {R"({"t":"CancelWrite"})", false},
                    {R"({"c":{"id":7}})", false},
                    {R"({})", false},
                    {R"({"t":"CancelWrite","c":{"id":7},"t":"CancelWrite"})", false},
                    {R"([])", false},
                    {R"(["CancelWrite"])", false},
                    {R"(["CancelWrite",{"id":7},null])", false},
                    {R"({"t":{"CancelWrite":null},"c":{"id":7}})", true},
                    {R"({"t":"cancelwrite","c":{"id":7}})", false},
                    {R"({"t":"CancelWrite","c":[7]})", false},
                    {R"({"t":"CancelWrite","c":null})", false},
                    {R"({"t":"CancelWrite","c":{"id":7,"id":8}})", false},
                    {R"({"t":"CancelWrite","c":{"id":7,"zz":1}})", true},
                    {R"({"t":"ReadDir","c":{"dir":"/"}})", false},
                    {R"({"t":"ReadDir","c":{"include_hidden":true}})", false},
                    {R"({"t":"CancelWrite","c":{"id":-2147483648}})", true},
                    {R"({"t":"CancelWrite","c":{"id":2147483648}})", false},
                    {R"({"t":"CancelWrite","c":{"id":7.0}})", false},
                    {R"({"t":"CancelWrite","c":{"id":-0}})", false},
                    {R"({"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":4294967295}})", true},
                    {R"({"t":"WriteOffset","c":{"id":1,"file_num":0,"offset_blk":-1}})", false},
                    {R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":"abc","compressed":false}})", true},
                    {R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[256],"compressed":false}})", false},
                    {R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":{},"compressed":false}})", false},
                    {R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"compressed":false}})", false},
                    {R"({"t":"SendConfirm","c":"abc"})", false},
                    {R"({"t":"SendConfirm","c":[]})", true},
                    {R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":[["a.txt",5]],"overwrite_detection":false,"total_size":5,"conn_id":1}})", true},
                    {R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":[["a.txt"]],"overwrite_detection":false,"total_size":5,"conn_id":1}})", false},
                    {R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":[["a",5,1]],"overwrite_detection":false,"total_size":5,"conn_id":1}})", false},
                    {R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":{},"overwrite_detection":false,"total_size":5,"conn_id":1}})", false},
                    {R"({"t":"NewWrite","c":{"path":"p","id":1,"file_num":0,"files":[],"overwrite_detection":false,"total_size":18446744073709551616,"conn_id":1}})", false},
                    {R"([6,{"id":7}])", false, false},
                    {R"({"t":{"CancelWrite":{}},"c":{"id":7}})", false, false}});
  EXPECT_TRUE(parse(R"({"c":[6,{"id":7}],"t":"FS"})"));
  EXPECT_FALSE(parse(R"({"c":[18,{"id":7}],"t":"FS"})"));
  EXPECT_TRUE(parse(R"({"c":{"t":{"CancelWrite":{}},"c":{"id":7}},"t":"FS"})"));
  EXPECT_FALSE(parse(R"({"c":["CancelWrite",{"id":7},null],"t":"FS"})"));
  auto data = parse(R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":0,"data":"abc","compressed":false}}})");
  ASSERT_TRUE(data);
  // The block's bytes come from the raw frame that follows, never from the text.
  EXPECT_TRUE(std::get<FS::WriteBlock>(std::get<Data::FS>(data->value).value.value).data.empty());
  check_round(Data{Data::FS{FS{FS::WriteError{-1, 2, "a\nb\t\x01"}}}},
              R"({"t":"FS","c":{"t":"WriteError","c":{"id":-1,"file_num":2,"err":"a\nb\t\u0001"}}})");
  check_round(Data{Data::FS{FS{FS::ReadEmptyDirs{"", false}}}},
              R"({"t":"FS","c":{"t":"ReadEmptyDirs","c":{"dir":"","include_hidden":false}}})");
  check_round(Data{Data::FS{FS{FS::CheckDigest{1, 2, UINT64_MAX, 0, true, false}}}},
              R"({"t":"FS","c":{"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":18446744073709551615,"last_modified":0,"is_upload":true,"is_resume":false}}})");
}

TEST(IpcKinds, ConfigRecords) {
  check_rows("SyncConfig", {{"null", true},
                            {"[{},{}]", true},
                            {"[[],[]]", true},
                            {"[{}]", false},
                            {"{}", false},
                            {"[{},{},{}]", false},
                            {R"([{},{"nat_type":"5","serial":3000000000,"rendezvous_server":"r"}])", true},
                            {R"([{"key_confirmed":1,"key_pair":[[1],[256]]},{}])", true},
                            {R"([{},["r",1,2]])", true},
                            {R"([{},["r",1,2,"","",null,{},8]])", false},
                            {R"([{},{"socks":5}])", false},
                            {R"([{},{"socks":null,"socks":null}])", false},
                            {R"([{},{"socks":["p"]}])", true},
                            {R"([{"x":[[{"y":1}]]},{}])", true},
                            {R"([{"keys_confirmed":{"h":true,"h":false}},{}])", true},
                            {R"([{"keys_confirmed":{"h":1}},{"options":{"a":1}}])", true},
                            {R"([5,{}])", false}});
  auto lenient = parse(R"({"t":"SyncConfig","c":[{"id":"x","key_confirmed":1,"keys_confirmed":{"h":true,"h":false}},{"nat_type":"5","serial":3000000000,"rendezvous_server":"r","socks":["p"]}]})");
  ASSERT_TRUE(lenient);
  const auto& [c, c2] = *std::get<Data::SyncConfig>(lenient->value).value;
  EXPECT_EQ(c.id, "x");
  EXPECT_FALSE(c.key_confirmed);
  EXPECT_EQ(c.keys_confirmed.at("h"), false);
  EXPECT_EQ(c2.nat_type, 0);
  EXPECT_EQ(c2.serial, 0);
  EXPECT_EQ(c2.rendezvous_server, "r");
  ASSERT_TRUE(c2.socks);
  EXPECT_EQ(c2.socks->proxy, "p");
  auto positional = parse(R"({"c":[{"keys_confirmed":{"h":1}},["r",1,2]],"t":"SyncConfig"})");
  ASSERT_TRUE(positional);
  const auto& [p, p2] = *std::get<Data::SyncConfig>(positional->value).value;
  EXPECT_TRUE(p.keys_confirmed.empty());
  EXPECT_EQ(p2.nat_type, 1);
  EXPECT_EQ(p2.serial, 2);

  check_rows("SocksWs", {{"null", true}, {R"([null,"x"])", true}, {R"([{"proxy":"p"},"x"])", true},
                         {R"([null])", false}, {R"([null,5])", false}, {R"([5,"x"])", false}});
  check_rows("Socks", {{"null", true}, {R"({"proxy":1,"username":"u"})", true}, {R"(["p","u","w"])", true},
                       {R"(["p","u","w","x"])", false}, {"5", false}});

  Config full;
  full.id = "123";
  full.enc_id = "e";
  full.password = "pw";
  full.salt = "s";
  full.key_pair = {{1, 2}, {3}};
  full.key_confirmed = true;
  full.keys_confirmed = {{"h", true}};
  Config2 full2;
  full2.rendezvous_server = "r";
  full2.nat_type = -1;
  full2.serial = 3;
  full2.unlock_pin = "1234";
  full2.trusted_devices = "t";
  full2.socks = Socks5Server{"p", "u", "w"};
  full2.options = {{"a", "1"}};
  check_round(Data{Data::SyncConfig{std::tuple{full, full2}}},
              R"({"t":"SyncConfig","c":[{"id":"123","enc_id":"e","password":"pw","salt":"s","key_pair":[[1,2],[3]],"key_confirmed":true,"keys_confirmed":{"h":true}},{"rendezvous_server":"r","nat_type":-1,"serial":3,"unlock_pin":"1234","trusted_devices":"t","socks":{"proxy":"p","username":"u","password":"w"},"options":{"a":"1"}}]})");
}

}  // namespace
}  // namespace ipc
