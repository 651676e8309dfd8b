// The pages' commands over a recording environment, and the real child start.

#include "commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_webview.h"
#include "temp_home.h"
#include "updater/install.h"

namespace {

using nlohmann::json;

// Stands in for the world outside the commands: env() builds callbacks that note what was asked
// and answer from these fields. The callbacks hold `this` and read the fields when called, so a
// test may change `service` or `install` between commands, but the Recorder must stay in place and
// outlive the envs made from it.
struct Recorder {
  std::map<std::string, std::string> env_vars;
  std::string install = "portable";
  std::string install_answer;  // empty: the installer succeeds
  std::string service = "running";
  // Callback notes in call order, shared by the envs of one Recorder, so a later command is
  // checked alone after a clear. Exits and started children are kept in lists of their own.
  std::vector<std::string> calls;
  // One argv per started child, the program first; inputs[i] holds what children[i] was given on
  // stdin.
  std::vector<std::vector<std::string>> children;
  std::vector<std::string> inputs;
  std::vector<int> exits;

  main::CommandEnv env(json brand = nullptr) {
    main::CommandEnv e;
    e.brand = std::move(brand);
    // A variable set to an empty string comes back as an empty string, not as nullopt; the tn_exit
    // test depends on that difference.
    e.getenv = [this](const char* n) -> std::optional<std::string> {
      auto it = env_vars.find(n);
      return it == env_vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    e.get_id = [this] {
      calls.push_back("id");
      return std::string("123456789");
    };
    e.connect_status = [this] {
      calls.push_back("status");
      return -1;
    };
    e.temporary_password = [this] {
      calls.push_back("password");
      return std::string("abc123");
    };
    e.permanent_password_set = [this] {
      calls.push_back("permanent");
      return true;
    };
    e.install_kind = [this] {
      calls.push_back("install");
      return install;
    };
    // The call is noted before the length is judged, so a refused password still adds an entry:
    // "short" has 5 bytes and gives false, "long enough" has 11 and gives true.
    e.set_permanent_password = [this](std::string_view p) {
      calls.push_back("set_permanent " + std::string(p));
      return p.size() >= 8;
    };
    e.service_state = [this] {
      calls.push_back("service");
      return service;
    };
    e.renew_password = [this]() -> wyq_common::Result<void> {
      calls.push_back("renew_password");
      if (service == "running") return {};
      return wyq_common::make_error("the service does not answer");
    };
    e.send_chat = [this](int32_t id, std::string t) { calls.push_back("chat " + std::to_string(id) + " " + t); };
    e.switch_permission = [this](int32_t id, std::string n, bool on) {
      calls.push_back("permission " + std::to_string(id) + " " + n + (on ? " on" : " off"));
    };
    e.close = [this](int32_t id) { calls.push_back("close " + std::to_string(id)); };
    e.launch_installed = [this] { calls.push_back("launch_installed"); };
    e.install = [this](const std::string& appimage) -> wyq_common::Result<void> {
      calls.push_back("install_from " + appimage);
      if (install_answer.empty()) return {};
      return wyq_common::make_error(install_answer);
    };
    e.uninstall = [this]() -> wyq_common::Result<void> {
      calls.push_back("uninstall");
      if (install_answer.empty()) return {};
      return wyq_common::make_error(install_answer);
    };
    e.exit = [this](int s) { exits.push_back(s); };
    e.check_update = [] {
      return wyq_common::Result<std::optional<updater::PendingUpdate>>(wyq_common::make_error("offline"));
    };
    e.current_exe = [] { return wyq_common::Result<std::string>("/opt/pt/pellamtarnovel"); };
    // Nothing is started. The input is copied into a string because a string_view does not own its
    // bytes, and the test reads them after the command has returned.
    e.start_child = [this](const std::string& exe, const std::vector<std::string>& args,
                           std::string_view input) -> wyq_common::Result<void> {
      std::vector<std::string> argv{exe};
      argv.insert(argv.end(), args.begin(), args.end());
      children.push_back(argv);
      inputs.emplace_back(input);
      return {};
    };
    e.request_assistance = [] { return wyq_common::Result<void>(); };
    e.cancel_assistance = [] { return wyq_common::Result<void>(); };
    return e;
  }
};

TEST(CommandNames, ExactNamesOnly) {
  const struct {
    const char* name;
    // nullopt marks a name that must not be found. The near misses cover upper case, a trailing
    // space, a cut name, a bare prefix and an added underscore, so a lookup by prefix or without
    // regard to case would fail here.
    std::optional<main::CommandRun> run;
  } cases[] = {
      {"tn_info", main::CommandRun::Task},
      {"tn_set_permanent_password", main::CommandRun::Task},
      {"tn_new_password", main::CommandRun::Task},
      {"tn_server_config", main::CommandRun::Task},
      {"tn_set_server_config", main::CommandRun::Task},
      {"tn_brand", main::CommandRun::Now},
      {"tn_request_assistance", main::CommandRun::Task},
      {"tn_update_check", main::CommandRun::Task},
      {"tn_install", main::CommandRun::Task},
      {"cm_permission", main::CommandRun::Now},
      {"TN_INFO", std::nullopt},
      {"tn_info ", std::nullopt},
      {"tn_inf", std::nullopt},
      {"tn_", std::nullopt},
      {"", std::nullopt},
      {"tn_set_permanent_password_", std::nullopt},
      {"viewer_start", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(main::find_command(c.name), c.run) << c.name;
  for (const char* n : {"tn_info", "tn_exit", "tn_brand", "tn_connect", "tn_install", "tn_uninstall", "tn_new_password",
                        "tn_server_config", "tn_set_server_config", "tn_set_permanent_password", "tn_update_check",
                        "tn_update_install", "tn_request_assistance", "tn_cancel_assistance", "cm_backlog",
                        "cm_authorize", "cm_close", "cm_chat", "cm_permission"}) {
    EXPECT_TRUE(main::find_command(n).has_value()) << n;
  }
}

TEST(TnConnect, StartsTheViewerWithTheCleanedId) {
  // Kept apart from the digits: a hex escape takes in all the hex digits that follow, so \xA0
  // written directly before 456 would be read as one overlong escape. The literal in the table is
  // split before 789 for the same reason.
  const std::string nbsp = "\xC2\xA0";
  const struct {
    std::string id;
    std::string want;  // the child's peer argument, or the error
    bool ok;
  } cases[] = {
      {"123 456 789", "123456789", true},
      {"123" + nbsp +
           "456\xE2\x80\xAF"
           "789",
       "123456789", true},
      {"\t123\n", "123", true},
      {"  ", std::string(main::kIdMissing), false},
      {"\t", std::string(main::kIdMissing), false},
      {"", std::string(main::kIdMissing), false},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto r = main::run_command("tn_connect", {{"id", c.id}, {"password", "pw"}}, rec.env());
    ASSERT_EQ(r.has_value(), c.ok) << c.id;
    if (c.ok) {
      EXPECT_EQ(*r, nullptr);
      ASSERT_EQ(rec.children.size(), 1U);
      // The password must stay out of argv, which other processes can usually read; it travels as
      // one line on stdin.
      EXPECT_EQ(rec.children[0], (std::vector<std::string>{"/opt/pt/pellamtarnovel", "--pellam-connect", c.want}));
      EXPECT_EQ(rec.inputs[0], "pw\n");
    } else {
      EXPECT_EQ(r.error().message, c.want);
      EXPECT_TRUE(rec.children.empty());
    }
  }
}

// A ready spare takes the order; without one, the order starts a process as before.
TEST(TnConnect, AReadySpareTakesTheOrderInsteadOfANewProcess) {
  // Both runs hand over the same order, with the id cleaned and the password without the newline
  // that the stdin line carries. A false from hand_to_spare must lead to one started child, a true
  // to none; otherwise the user would get no window or two.
  for (const bool ready : {true, false}) {
    Recorder rec;
    auto env = rec.env();
    std::vector<std::string> handed;
    env.hand_to_spare = [&](const std::string& exe, const std::string& peer, std::string_view password) {
      handed = {exe, peer, std::string(password)};
      return ready;
    };
    auto r = main::run_command("tn_connect", {{"id", " 123 456 789 "}, {"password", "pw"}}, env);
    ASSERT_TRUE(r.has_value()) << ready;
    EXPECT_EQ(handed, (std::vector<std::string>{"/opt/pt/pellamtarnovel", "123456789", "pw"}));
    EXPECT_EQ(rec.children.size(), ready ? 0U : 1U);
  }
  // What is refused before a process would start reaches no spare either.
  Recorder rec;
  auto env = rec.env();
  bool asked = false;
  // The assignment sets the flag and also returns true, so one wrong call is enough to show in
  // `asked`.
  env.hand_to_spare = [&](const std::string&, const std::string&, std::string_view) { return asked = true; };
  EXPECT_FALSE(main::run_command("tn_connect", {{"id", "1"}, {"password", std::string(4096, 'p')}}, env));
  EXPECT_FALSE(main::run_command("tn_connect", {{"id", " "}, {"password", "pw"}}, env));
  EXPECT_FALSE(asked);
}

TEST(TnConnect, OutgoingPasswordAndFailures) {
  Recorder rec;
  // The brand's refusal comes first, even before an empty id.
  auto r = main::run_command("tn_connect", {{"id", ""}, {"password", ""}}, rec.env({{"outgoing", false}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, main::kNoOutgoing);
  // Just the JSON value false forbids outgoing control; a string, a zero or a null is let through.
  // The refused call before started nothing, so exactly three inputs remain, each the bare newline
  // of an empty password.
  for (const json& allowed : {json("no"), json(0), json(nullptr)}) {
    EXPECT_TRUE(main::run_command("tn_connect", {{"id", "1"}, {"password", ""}}, rec.env({{"outgoing", allowed}})));
  }
  EXPECT_EQ(rec.inputs, std::vector<std::string>(3, "\n"));

  rec.inputs.clear();
  // The limit counts the newline: 4095 bytes plus one make a line of 4096, while 4096 plus one
  // would be 4097 and is refused before a child starts, so inputs stays at one entry.
  EXPECT_TRUE(main::run_command("tn_connect", {{"id", "1"}, {"password", std::string(4095, 'p')}}, rec.env()));
  EXPECT_EQ(rec.inputs.at(0).size(), 4096U);
  r = main::run_command("tn_connect", {{"id", "1"}, {"password", std::string(4096, 'p')}}, rec.env());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, main::kPasswordTooLong);
  EXPECT_EQ(rec.inputs.size(), 1U);

  auto env = rec.env();
  env.current_exe = [] { return wyq_common::Result<std::string>(wyq_common::make_error("no exe")); };
  r = main::run_command("tn_connect", {{"id", "1"}, {"password", "x"}}, env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no exe");

  // A number is not turned into text, though 5 would make a usable id. The message names both the
  // argument and the command.
  r = main::run_command("tn_connect", {{"id", 5}, {"password", "x"}}, rec.env());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid args `id` for command `tn_connect`: expected a string");
}

class TnInfoBrandExit : public test::TempHome {};

TEST_F(TnInfoBrandExit, Answers) {
  Recorder rec;
  auto info = main::run_command("tn_info", json::object(), rec.env());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (json{{"id", "123456789"},
                         {"status", -1},
                         {"service", "running"},
                         {"password", "abc123"},
                         {"permanentSet", true},
                         {"version", "0.4.0"},
                         {"install", "portable"},
                         {"tray", true}}));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"id", "status", "service", "password", "permanent", "install"}));
  // No notification area shows the tray: the page then offers "Esci" itself.
  auto no_tray = rec.env();
  no_tray.tray_shown = [] { return false; };
  EXPECT_EQ((*main::run_command("tn_info", json::object(), no_tray))["tray"], false);

  const json brand = {{"name", "Acme"}, {"server", {{"host", "h"}}}, {"assistance", true}, {"outgoing", false}};
  // The page gets a filtered brand: `server` is taken out, name and outgoing pass through, and
  // assistance is turned from true to false.
  auto b = main::run_command("tn_brand", nullptr, rec.env(brand));
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->contains("server"));
  EXPECT_EQ((*b)["name"], "Acme");
  EXPECT_EQ((*b)["outgoing"], false);
  // The brand's server has no API: no help request.
  EXPECT_EQ((*b)["assistance"], false);
  auto plain = main::run_command("tn_brand", nullptr, rec.env(nullptr));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size(), 2U);
  EXPECT_EQ((*plain)["outgoing"], true);

  // Installed, but not run from an AppImage: the installed copy is not started.
  rec.install = "installed";
  // Drops the entries of the tn_info runs above, so the empty list below proves that tn_exit did
  // not even ask for the install kind.
  rec.calls.clear();
  EXPECT_EQ(main::run_command("tn_exit", nullptr, rec.env()), json(nullptr));
  EXPECT_EQ(rec.calls, std::vector<std::string>{});
  EXPECT_EQ(rec.exits, std::vector<int>{0});
  // An empty APPIMAGE counts as set: its presence is what matters here. Now the install kind is
  // asked, and "installed" leads to launch_installed.
  rec.env_vars["APPIMAGE"] = "";
  EXPECT_TRUE(main::run_command("tn_exit", nullptr, rec.env()));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"install", "launch_installed"}));
}

TEST(OtherCommands, PasswordsCmAndTheLaterIssues) {
  Recorder rec;
  EXPECT_EQ(main::run_command("tn_new_password", nullptr, rec.env()), json(nullptr));
  EXPECT_EQ(main::run_command("tn_set_permanent_password", {{"password", "short"}}, rec.env()), json(false));
  EXPECT_EQ(main::run_command("tn_set_permanent_password", {{"password", "long enough"}}, rec.env()), json(true));
  EXPECT_EQ(main::run_command("cm_chat", {{"id", 999}, {"text", "ciao"}}, rec.env()), json(nullptr));
  // A chat is cut to 4 KiB before a character that would not fit.
  EXPECT_TRUE(main::run_command("cm_chat", {{"id", 1}, {"text", std::string(4095, 'a') + "\xC3\xA8"}}, rec.env()));
  EXPECT_EQ(main::run_command("cm_permission", {{"id", 2}, {"name", "keyboard"}, {"enabled", false}}, rec.env()),
            json(nullptr));
  EXPECT_EQ(main::run_command("cm_close", {{"id", -3}}, rec.env()), json(nullptr));
  // Guards the indexes below. Entries 1 and 2 come from tn_set_permanent_password, as the refused
  // password is noted as well.
  ASSERT_EQ(rec.calls.size(), 7U);
  EXPECT_EQ(rec.calls[0], "renew_password");
  EXPECT_EQ(rec.calls[3], "chat 999 ciao");
  EXPECT_EQ(rec.calls[4], "chat 1 " + std::string(4095, 'a'));
  EXPECT_EQ(rec.calls[5], "permission 2 keyboard off");
  EXPECT_EQ(rec.calls[6], "close -3");

  // A service that does not answer gives no new password: the page is told so.
  rec.service = "silent";
  const auto renewed = main::run_command("tn_new_password", nullptr, rec.env());
  ASSERT_FALSE(renewed.has_value());
  EXPECT_EQ(renewed.error().message, "the service does not answer");

  const struct {
    const char* name;
    std::string_view error;
  } later[] = {{"tn_update_check", "offline"}, {"tn_update_install", updater::kNothingToInstall}};
  for (const auto& l : later) {
    auto r = main::run_command(l.name, nullptr, rec.env());
    ASSERT_FALSE(r.has_value()) << l.name;
    EXPECT_EQ(r.error().message, l.error);
  }
  // 2147483648 is one above the largest int32_t. A silent wrap would give -2147483648, and
  // negative ids are accepted, as -3 above shows, so the range must be checked first.
  auto big = main::run_command("cm_close", {{"id", 2147483648LL}}, rec.env());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message, "invalid args `id` for command `cm_close`: out of range");
}

TEST(Commands, InstallTakesTheRunningAppImageAndUninstallNeedsNothing) {
  // The byte 0xFF occurs in no valid UTF-8 text, so that path is refused before the installer
  // callback is reached, which the empty calls show. The path with a space and an apostrophe must
  // arrive unchanged.
  const struct {
    std::optional<std::string> appimage;
    std::string answer;
    std::vector<std::string> calls;
    std::optional<std::string> error;
  } cases[] = {
      // Not an AppImage, or a path the script could not carry: nothing is asked for.
      {std::nullopt, "", {}, std::string(main::kInstallFromAppImage)},
      {std::string("/tmp/bad\xff.AppImage"), "", {}, std::string(main::kInstallFromAppImage)},
      {std::string("/tmp/it's a.AppImage"), "", {"install_from /tmp/it's a.AppImage"}, std::nullopt},
      {std::string("/tmp/c.AppImage"),
       "Autorizzazione annullata",
       {"install_from /tmp/c.AppImage"},
       std::string("Autorizzazione annullata")},
  };
  for (const auto& c : cases) {
    Recorder rec;
    if (c.appimage) rec.env_vars["APPIMAGE"] = *c.appimage;
    rec.install_answer = c.answer;
    auto r = main::run_command("tn_install", nullptr, rec.env());
    EXPECT_EQ(rec.calls, c.calls);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, *c.error);
    } else {
      EXPECT_EQ(r, json(nullptr));
    }
  }
  for (const std::string answer : {"", "rm: cannot remove"}) {
    Recorder rec;
    rec.install_answer = answer;
    auto r = main::run_command("tn_uninstall", nullptr, rec.env());
    EXPECT_EQ(rec.calls, std::vector<std::string>{"uninstall"});
    EXPECT_EQ(r.has_value(), answer.empty());
    if (!r) {
      EXPECT_EQ(r.error().message, answer);
    }
  }
}

TEST(InvokeHandler, NowAnswersAtOnceTasksOnTheWorkers) {
  // fake::App keeps spawned work in a list and runs none of it, so the state between the call and
  // the worker's turn can be checked.
  fake::App app;
  Recorder rec;
  const auto env = rec.env();
  auto unknown = std::make_shared<fake::Call>("TN_INFO", json::object());
  // false tells the caller that the name is not one of these commands; the call must then stay
  // unanswered.
  EXPECT_FALSE(main::invoke_handler(app, unknown, env));
  EXPECT_FALSE(unknown->resolved || unknown->rejected);

  // tn_info asks the server over IPC: it waits on a worker, never on the main loop.
  auto info = std::make_shared<fake::Call>("tn_info", json::object());
  EXPECT_TRUE(main::invoke_handler(app, info, env));
  EXPECT_FALSE(info->resolved);
  ASSERT_EQ(app.spawned.size(), 1U);
  app.spawned[0]();
  ASSERT_TRUE(info->resolved);
  EXPECT_EQ((*info->resolved)["version"], "0.4.0");

  auto update = std::make_shared<fake::Call>("tn_update_check", json::object());
  EXPECT_TRUE(main::invoke_handler(app, update, env));
  EXPECT_FALSE(update->rejected);
  ASSERT_EQ(app.spawned.size(), 2U);
  app.spawned[1]();
  EXPECT_EQ(update->rejected, "offline");

  auto brand = std::make_shared<fake::Call>("tn_brand", json::object());
  // No spawned entry is run for this one: a command marked Now has answered by the time the
  // handler returns.
  EXPECT_TRUE(main::invoke_handler(app, brand, env));
  EXPECT_TRUE(brand->resolved);

  auto bad = std::make_shared<fake::Call>("cm_chat", json{{"id", 1}});
  // true means that the command was recognised, even though its arguments are bad; the rejection
  // tells the page what is missing.
  EXPECT_TRUE(main::invoke_handler(app, bad, env));
  EXPECT_EQ(bad->rejected, "invalid args `text` for command `cm_chat`: missing");
}

// The real start: argv, the password line on stdin, and no inherited descriptor.
TEST(StartChild, ArgvStdinAndNoLeakedDescriptors) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name over the Xs, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/start_child_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // A descriptor this process would leak without close-on-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // sh -c takes the next argument as $0, here the directory, and the rest as $@. cat ends only
  // when stdin is closed, so a start that kept the pipe open would hang the child. The list of
  // descriptors is written last and renamed into place, so once `fds` exists all three files are
  // complete.
  const std::string script =
      "cat > \"$0/stdin\"; printf '%s\\n' \"$@\" > \"$0/args\"; ls /proc/self/fd > \"$0/fds.tmp\";"
      " mv \"$0/fds.tmp\" \"$0/fds\"";
  ASSERT_TRUE(main::start_child_process("/bin/sh", {"-c", script, dir.string(), "--pellam-connect", "123"}, "pw\n"));
  // The child runs on its own, so the test polls for its last file; the 10 seconds turn a child
  // that never ends into failed checks rather than a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(dir / "fds") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(leaky);
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(slurp(dir / "stdin"), "pw\n");
  EXPECT_EQ(slurp(dir / "args"), "--pellam-connect\n123\n");
  // ls needs one descriptor for the directory it reads, which is 3 when just 0 to 2 are inherited.
  // A leaked one would either be listed above 3 itself or push that one to 4.
  std::istringstream fds(slurp(dir / "fds"));
  std::string fd;
  while (fds >> fd) EXPECT_LE(std::stoi(fd), 3) << "descriptor " << fd << " leaked into the child";
  fs::remove_all(dir);

  auto missing = main::start_child_process("/nonexistent/pellamtarnovel", {}, "x\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "finestra di controllo non avviata: il programma non si trova");
  // Not a program: said in the window's language, not the system's.
  const fs::path text = fs::temp_directory_path() / ("pt-not-a-program-" + std::to_string(::getpid()));
  std::ofstream(text) << "plain text\n";
  // With no execute bit for anyone, running the file is refused even to root.
  fs::permissions(text, fs::perms::owner_read | fs::perms::owner_write);
  auto refused = main::start_child_process(text.string(), {}, "x\n");
  fs::remove(text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "finestra di controllo non avviata: il programma non si può eseguire (permesso negato)");
}

}  // namespace
