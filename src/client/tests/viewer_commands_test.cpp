// The viewer page's input objects read into session commands (the one dispatcher
// of the window and the headless viewer), the file panel's path rules with the
// refusal of unsafe peer names, the overwrite question, the viewer's command
// lines and the password line.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/session/session.h"
#include "common/identity/app.h"
#include "keyboard/modifiers.h"
#include "pellam_viewer/command_line.h"
#include "pellam_viewer/handlers.h"
#include "pellam_viewer/input.h"
#include "temp_home.h"

namespace {

using client::session::CommandReceiver;
using client::session::Session;
using nlohmann::json;

class ViewerCommands : public test::TempHome {
 protected:
  void SetUp() override {
    test::TempHome::SetUp();
    {
      auto& m = keyboard::TRACKED_MODIFIERS();
      std::lock_guard lock(m.mu);
      m.down = {};
    }
    auto screen = std::make_shared<pellam_viewer::ViewerScreenHandler>([](const json&) {}, false);
    screen_ =
        Session::create(screen, "123456789", client::ConnType::DefaultConn, std::nullopt, std::nullopt, std::nullopt);
    screen_->set_sender(screen_rx_.sender());
    screen_->config()->write([](client::SessionConfig& c) {
      c.config.info.platform = "Linux";
      return 0;
    });
    auto files = std::make_shared<pellam_viewer::ViewerFilesHandler>([this](const json& e) { events_.push_back(e); });
    files_ =
        Session::create(files, "123456789", client::ConnType::FileTransfer, std::nullopt, std::nullopt, std::nullopt);
    files_->set_sender(files_rx_.sender());
  }
  void TearDown() override {
    screen_.reset();
    files_.reset();
    test::TempHome::TearDown();
  }

  static std::vector<client::SessionCommand> drain(CommandReceiver& rx) {
    std::vector<client::SessionCommand> out;
    while (auto c = rx.try_pop()) out.push_back(std::move(*c));
    return out;
  }

  CommandReceiver screen_rx_, files_rx_;
  std::optional<Session> screen_, files_;
  std::vector<json> events_;
};

const message::Message* only_message(const std::vector<client::SessionCommand>& sent) {
  if (sent.size() != 1) return nullptr;
  const auto* m = std::get_if<client::cmd::Message>(&sent[0]);
  return m ? &m->msg : nullptr;
}

TEST_F(ViewerCommands, MouseKeysReadAsTheTableSays) {
  struct Case {
    const char* input;
    int32_t mask, x, y;
  };
  // A fraction or an exponent counts as 0; a whole number keeps its low 32 bits.
  for (const Case& c : {Case{R"({"t":"mouse","mask":9,"x":10.5,"y":20})", 9, 0, 20},
                        Case{R"({"t":"mouse","mask":10,"x":4294967306,"y":1e1})", 10, 10, 0},
                        Case{R"({"t":"mouse","mask":"24","x":-3,"y":18446744073709551615})", 0, -3, 0}}) {
    ASSERT_TRUE(pellam_viewer::apply_screen_input(*screen_, json::parse(c.input))) << c.input;
    const auto sent = drain(screen_rx_);
    const auto* m = only_message(sent);
    ASSERT_TRUE(m && m->has_mouse_event()) << c.input;
    EXPECT_EQ(m->mouse_event().mask, c.mask) << c.input;
    EXPECT_EQ(m->mouse_event().x, c.x) << c.input;
    EXPECT_EQ(m->mouse_event().y, c.y) << c.input;
  }
}

TEST_F(ViewerCommands, KeysGoOutAsThePeersCodesAndAStringIsNoFlag) {
  struct Case {
    const char* input;
    uint32_t chr;
    bool down;
  };
  for (const Case& c : {Case{R"({"t":"key","code":"KeyA","down":true})", 38, true},
                        Case{R"({"t":"key","code":"KeyA","down":"true"})", 38, false},
                        Case{R"({"t":"key","code":"Escape","down":true})", 9, true},
                        Case{R"({"t":"key","code":"Escape"})", 9, false}}) {
    ASSERT_TRUE(pellam_viewer::apply_screen_input(*screen_, json::parse(c.input))) << c.input;
    const auto sent = drain(screen_rx_);
    const auto* m = only_message(sent);
    ASSERT_TRUE(m && m->has_key_event()) << c.input;
    EXPECT_EQ(m->key_event().chr(), c.chr) << c.input;
    EXPECT_EQ(m->key_event().down, c.down) << c.input;
  }
}

TEST_F(ViewerCommands, AnythingButAKnownKindDoesNothing) {
  for (const char* input :
       {R"({"t":"MOUSE"})", R"({"t":1})", R"({"mask":9})", R"([{"t":"mouse"}])", R"("mouse")", R"({"t":"upload"})"}) {
    EXPECT_FALSE(pellam_viewer::apply_screen_input(*screen_, json::parse(input))) << input;
    EXPECT_TRUE(drain(screen_rx_).empty()) << input;
  }
  for (const char* input : {R"({"t":"mouse"})", R"({"t":"LIST"})", R"({"t":null})"}) {
    EXPECT_FALSE(pellam_viewer::apply_file_action(*files_, json::parse(input))) << input;
    EXPECT_TRUE(drain(files_rx_).empty()) << input;
  }
}

TEST_F(ViewerCommands, TextChatAndLoginBecomeTheirMessages) {
  std::string kept;
  const pellam_viewer::InputHooks hooks{[&](const std::string& p) { kept = p; }, {}};
  pellam_viewer::apply_screen_input(*screen_, json::parse(R"({"t":"text","text":"ciao"})"), hooks);
  const auto text = drain(screen_rx_);
  ASSERT_TRUE(only_message(text) && only_message(text)->has_key_event());
  EXPECT_EQ(only_message(text)->key_event().seq(), "ciao");
  EXPECT_FALSE(only_message(text)->key_event().down);
  pellam_viewer::apply_screen_input(*screen_, json::parse(R"({"t":"chat","text":"<b>hi</b>"})"), hooks);
  const auto chat = drain(screen_rx_);
  ASSERT_TRUE(only_message(chat) && only_message(chat)->has_misc());
  EXPECT_EQ(only_message(chat)->misc().chat_message().text, "<b>hi</b>");
  pellam_viewer::apply_screen_input(*screen_, json::parse(R"({"t":"login","password":" p w "})"), hooks);
  const auto login = drain(screen_rx_);
  ASSERT_EQ(login.size(), 1u);
  const auto* l = std::get_if<client::cmd::Login>(&login[0]);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->password, " p w ");
  EXPECT_FALSE(l->remember);
  EXPECT_EQ(kept, " p w ");
}

TEST_F(ViewerCommands, FileActionsBecomeTheirCommands) {
  using pellam_viewer::apply_file_action;
  apply_file_action(*files_, json::parse(R"({"t":"list","path":"/srv"})"));
  const auto list = drain(files_rx_);
  ASSERT_TRUE(only_message(list) && only_message(list)->has_file_action());
  EXPECT_EQ(only_message(list)->file_action().read_dir().path, "/srv");
  EXPECT_TRUE(only_message(list)->file_action().read_dir().include_hidden);

  apply_file_action(*files_, json::parse(R"({"t":"remove","job":3,"path":"/srv/a"})"));
  apply_file_action(*files_, json::parse(R"({"t":"remove","job":4,"path":"/srv/d","dir":true})"));
  apply_file_action(*files_, json::parse(R"({"t":"mkdir","job":5,"path":"/srv/n"})"));
  apply_file_action(*files_, json::parse(R"({"t":"rename","job":6,"path":"/srv/a","name":"b"})"));
  apply_file_action(*files_, json::parse(R"({"t":"cancel","job":7})"));
  apply_file_action(
      *files_,
      json::parse(R"({"t":"overwrite","job":8,"file":2,"need_override":true,"remember":false,"is_upload":true})"));
  const auto sent = drain(files_rx_);
  ASSERT_EQ(sent.size(), 6u);
  const auto* rf = std::get_if<client::cmd::RemoveFile>(&sent[0]);
  ASSERT_TRUE(rf);
  EXPECT_EQ(rf->id, 3);
  EXPECT_TRUE(rf->is_remote);
  const auto* rd = std::get_if<client::cmd::RemoveDir>(&sent[1]);
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd->path, "/srv/d");
  const auto* md = std::get_if<client::cmd::CreateDir>(&sent[2]);
  ASSERT_TRUE(md && md->is_remote);
  const auto* rn = std::get_if<client::cmd::RenameFile>(&sent[3]);
  ASSERT_TRUE(rn);
  EXPECT_EQ(rn->new_name, "b");
  EXPECT_EQ(std::get_if<client::cmd::CancelJob>(&sent[4])->id, 7);
  const auto* ow = std::get_if<client::cmd::SetConfirmOverrideFile>(&sent[5]);
  ASSERT_TRUE(ow);
  EXPECT_EQ(ow->id, 8);
  EXPECT_EQ(ow->file_num, 2);
  EXPECT_TRUE(ow->need_override);
  EXPECT_FALSE(ow->remember);
  EXPECT_TRUE(ow->is_upload);
}

TEST_F(ViewerCommands, TransferTargets) {
  struct Case {
    const char* input;
    const char* to;
    bool from_peer;
  };
  for (const Case& c : {
           Case{R"({"t":"upload","job":1,"path":"/data/report.pdf","to":"/srv/share/"})", "/srv/share/report.pdf",
                false},
           Case{R"({"t":"upload","job":1,"path":"/data/report.pdf","to":""})", "/report.pdf", false},
           Case{R"({"t":"upload","job":1,"path":"/data/report.pdf","to":"/"})", "/report.pdf", false},
           Case{R"({"t":"upload","job":1,"path":"/data/report.pdf","to":"D:\\Dati\\","windows":true})",
                "D:\\Dati\\report.pdf", false},
           Case{R"({"t":"upload","job":1,"path":"/data/report.pdf","to":"","windows":true})", "\\report.pdf", false},
           Case{R"({"t":"download","job":2,"path":"C:\\Users\\demo\\doc.txt","to":"/tmp/in"})", "/tmp/in/doc.txt",
                true},
           Case{R"({"t":"download","job":2,"path":"C:\\Users\\demo\\doc.txt","to":"/tmp/in/"})", "/tmp/in/doc.txt",
                true},
           Case{R"({"t":"download","job":2,"path":"/home/u/dir/","to":"/tmp/in"})", "/tmp/in/dir", true},
       }) {
    pellam_viewer::apply_file_action(*files_, json::parse(c.input));
    const auto sent = drain(files_rx_);
    ASSERT_EQ(sent.size(), 1u) << c.input;
    const auto* f = std::get_if<client::cmd::SendFiles>(&sent[0]);
    ASSERT_TRUE(f) << c.input;
    EXPECT_EQ(f->to, c.to) << c.input;
    EXPECT_EQ(f->is_remote, c.from_peer) << c.input;
    EXPECT_TRUE(f->include_hidden);
    EXPECT_EQ(f->file_num, 0);
  }
}

TEST_F(ViewerCommands, ADownloadNamedToLeaveTheFolderIsRefused) {
  const std::string nul = R"({"t":"download","job":9,"path":"/x/a\u0000b","to":"/tmp/in"})";
  for (const std::string& input : {std::string(R"({"t":"download","job":9,"path":"/srv/..","to":"/tmp/in"})"),
                                   std::string(R"({"t":"download","job":9,"path":"..\\","to":"/tmp/in"})"),
                                   std::string(R"({"t":"download","job":9,"path":"C:\\x\\.","to":"/tmp/in"})"),
                                   std::string(R"({"t":"download","job":9,"path":"/","to":"/tmp/in"})"), nul}) {
    events_.clear();
    EXPECT_TRUE(pellam_viewer::apply_file_action(*files_, json::parse(input))) << input;
    EXPECT_TRUE(drain(files_rx_).empty()) << input;
    ASSERT_EQ(events_.size(), 1u) << input;
    EXPECT_EQ(events_[0]["ev"], "fs_error");
    EXPECT_EQ(events_[0]["job"], 9);
    EXPECT_TRUE(events_[0]["err"].get<std::string>().starts_with("Nome di file non valido")) << events_[0].dump();
  }
  EXPECT_EQ(pellam_viewer::download_target("/srv/..", "/tmp").error().message, "Nome di file non valido: \"..\"");
}

TEST_F(ViewerCommands, AnExistingTargetIsAskedOfThePage) {
  files_->ui().ask_overwrite_confirm(4, 1, "/tmp/in/<b>a</b>.txt", false);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0],
            json::parse(R"({"ev":"fs_overwrite","job":4,"file":1,"path":"/tmp/in/<b>a</b>.txt","is_upload":false})"));
  // Nothing is answered for the page.
  EXPECT_TRUE(drain(files_rx_).empty());
}

// The session's end is its last line: a decoder thread that outlives the session
// (detached, with a frame still queued) writes neither a picture nor an event after it.
TEST(ViewerHandlers, NothingLeavesAfterTheSessionsEnd) {
  std::vector<json> events;
  size_t tiles = 0;
  const auto sink = [&](const json& e) { events.push_back(e); };
  pellam_viewer::ViewerScreenHandler screen(sink, false, [&](std::span<const uint8_t>, bool) { return ++tiles > 0; });
  const std::vector<uint8_t> rgba(64 * 64 * 4, 0x80);
  screen.show_frame(0, rgba, 64, 64);
  ASSERT_GT(tiles, 0u);
  ASSERT_FALSE(events.empty());
  events.clear();
  tiles = 0;
  screen.emit(screen.end_event());
  screen.show_frame(0, rgba, 64, 64);
  screen.notify_first_frame();
  EXPECT_EQ(events, std::vector<json>{json({{"ev", "ended"}})});
  EXPECT_EQ(tiles, 0u);

  std::vector<json> files_events;
  pellam_viewer::ViewerFilesHandler files([&](const json& e) { files_events.push_back(e); });
  files.emit(files.end_event());
  files.show_msgbox("error", "t", "late");
  EXPECT_EQ(files_events, std::vector<json>{json({{"ev", "fs_ended"}})});
}

TEST(ViewerCommandLine, OnlyTheThreeFormsWithTheirValuesStartAViewer) {
  using pellam_viewer::viewer_command_line;
  using V = std::vector<std::string>;
  EXPECT_FALSE(viewer_command_line(V{"p", "--pellam-view", "123", "--switch_uuid"}));
  EXPECT_FALSE(viewer_command_line(V{"p", "--pellam-view", "123", "--switch_uuid", ""}));
  EXPECT_FALSE(viewer_command_line(V{"p", "--pellam-view", "", "--switch_uuid", "-"}));
  EXPECT_FALSE(viewer_command_line(V{"p", "--pellam-connect", ""}));
  EXPECT_FALSE(viewer_command_line(V{"p", "--pellam-connect"}));
  EXPECT_FALSE(viewer_command_line(V{"p", "--PELLAM-CONNECT", "123"}));
  auto sw = viewer_command_line(V{"p", "--pellam-view", "123", "--switch_uuid", "-", "extra"});
  ASSERT_TRUE(sw);
  EXPECT_TRUE(sw->switch_sides);
  EXPECT_EQ(sw->peer_id, "123");
  EXPECT_EQ(sw->switch_uuid, "-");
  auto c = viewer_command_line(V{"p", "--pellam-connect", "123456789", "ignored"});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->switch_sides);
  EXPECT_EQ(c->peer_id, "123456789");
  EXPECT_FALSE(c->port_forward);
  EXPECT_FALSE(viewer_command_line(V{"p", "--port-forward", ""}));
  auto f = viewer_command_line(V{"p", "--port-forward", "123456789", "+8080", "::1", "22"});
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->port_forward);
  EXPECT_EQ(f->peer_id, "123456789");
  EXPECT_EQ(f->forward_args, (V{"+8080", "::1", "22"}));  // checked by the session start
  auto saved = viewer_command_line(V{"p", "--port-forward", "123456789"});
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->forward_args.empty());  // the peer's saved forwards
}

TEST(ViewerPasswordLine, OneLineWithoutItsEndsAndSpacesKept) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"secret\r\n", "secret"}, Case{" a b \r\nnext\n", " a b "}, Case{"", ""}, Case{"\n", ""},
                        Case{"no end", "no end"}, Case{"x\r\r", "x"}}) {
    std::istringstream in(c.in);
    EXPECT_EQ(pellam_viewer::read_password_line(in), c.out) << c.in;
  }
}

TEST(SpareViewer, OnlyItsOwnCommandLine) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(pellam_viewer::spare_command_line(V{"p", "--pellam-spare"}));
  EXPECT_FALSE(pellam_viewer::spare_command_line(V{"p", "--pellam-spare", "123"}));
  EXPECT_FALSE(pellam_viewer::spare_command_line(V{"p", "--PELLAM-SPARE"}));
  EXPECT_FALSE(pellam_viewer::spare_command_line(V{"p"}));
  // A spare is not one of the three viewer starts.
  EXPECT_FALSE(pellam_viewer::viewer_command_line(V{"p", "--pellam-spare"}));
}

TEST(SpareViewer, TheOrderIsTheIdLineThenThePasswordLine) {
  struct Case {
    std::string in;
    std::string id, password;  // or the error
    bool ok;
  };
  const std::string longest = std::string(4095, 'p');
  for (const Case& c : {
           Case{"123456789\nsecret\n", "123456789", "secret", true},
           Case{"123/r\r\n a b \r\n", "123/r", " a b ", true},
           Case{"1\n\n", "1", "", true},
           Case{"1\n" + longest + "\n", "1", longest, true},
           Case{"\npw\n", "spare viewer order: no peer id", "", false},
           Case{"\r\npw\n", "spare viewer order: no peer id", "", false},
           Case{"", "spare viewer order: no peer id", "", false},
           Case{"123", "spare viewer order: no password line", "", false},
           Case{"123\n", "spare viewer order: no password line", "", false},
           Case{"123\npw without its end", "spare viewer order: no password line", "", false},
           Case{"12\xff\npw\n", "spare viewer order: not UTF-8 text", "", false},
           Case{"123\npw\xc3\n", "spare viewer order: not UTF-8 text", "", false},
           Case{"1\n" + std::string(5000, 'p') + "\n", "spare viewer order: longer than 4352 bytes", "", false},
       }) {
    auto r = pellam_viewer::parse_spare_order(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->peer_id, c.id);
      EXPECT_EQ(r->password, c.password);
    } else {
      EXPECT_EQ(r.error().message, c.id) << c.in;
    }
  }
}

// From a pipe as from the parent: nothing past the order is taken, and an input
// that ends before a byte is the parent's end, not an error.
TEST(SpareViewer, TheOrderIsReadFromItsInputAndNoFurther) {
  auto read_from = [](const std::string& written, std::string* left) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
    ::close(fds[1]);
    auto r = pellam_viewer::read_spare_order(fds[0]);
    char buf[64];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (left) *left = std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    ::close(fds[0]);
    return r;
  };
  std::string left;
  auto order = read_from("123456789\npw\nafter", &left);
  ASSERT_TRUE(order && *order);
  EXPECT_EQ((*order)->peer_id, "123456789");
  EXPECT_EQ((*order)->password, "pw");
  EXPECT_EQ(left, "after");
  auto gone = read_from("", nullptr);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto cut = read_from("123456789\n", nullptr);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "spare viewer order: no password line");
  // An endless first line stops at the limit instead of filling memory.
  auto endless = read_from(std::string(pellam_viewer::kMaxSpareOrder + 100, 'x'), nullptr);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message, "spare viewer order: longer than 4352 bytes");
}

class DownloadDir : public test::TempHome {};

TEST_F(DownloadDir, TheUserDirsEntryOrNothing) {
  const std::filesystem::path home = std::getenv("HOME");
  EXPECT_EQ(common::download_directory(), "");
  std::filesystem::create_directories(home / ".config");
  std::ofstream(home / ".config/user-dirs.dirs") << "# xdg\nXDG_DOWNLOAD_DIR=\"$HOME/Scaricati\"\n";
  EXPECT_EQ(common::download_directory(), (home / "Scaricati").string());
}

}  // namespace
