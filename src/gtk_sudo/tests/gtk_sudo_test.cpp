// The privilege helper's parts that need no other user: quoting, the child's
// command line, the dispatcher, the runner's mode and status, stopping a child.

#include "gtk_sudo/gtk_sudo.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "gtk_sudo/gtk/half.h"
#include "log_capture.h"
#include "platform/privilege.h"
#include "run_program.h"

namespace gs = gtk_sudo;
namespace fs = std::filesystem;

namespace {

TEST(GtkSudoQuote, QuotesOnlyWhatTheShellWouldRead) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ab", "ab"},
      {"a b", "a b"},  // a blank alone needs no rewriting between single quotes
      {"it's", "it'\\''s"},
      {"'x' 'y'", "'\\''x'\\'' '\\''y'\\''"},
      {"no'special", "no'\\''special"},  // the quote itself is one of the special characters
      {"", ""},
      {"/usr/bin/x", "/usr/bin/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(gs::quote_shell_arg(c.in), c.out) << c.in;
  // Text that round-trips through sh as one word between single quotes.
  for (std::string in : {"it's", "a'b'c", "$(id) `id` ; | & 'q'", "tab\there"}) {
    std::string script = "printf %s '" + gs::quote_shell_arg(in) + "'";
    FILE* p = ::popen(script.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
    ::pclose(p);
    EXPECT_EQ(got, in);
  }
}

TEST(GtkSudoCommandLine, SudoAndSuForms) {
  const std::string prompt = "password for sudo 0011:";
  EXPECT_EQ(gs::child_command_line(std::nullopt, {"echo a b; id"}, "/bin/sh", prompt),
            (std::vector<std::string>{"sudo", "-S", "-p", prompt, "/bin/sh", "-c", "echo a b; id"}));
  EXPECT_EQ(gs::child_command_line(std::string("bob"), {"echo a b; id"}, "/bin/sh", prompt),
            (std::vector<std::string>{"su", "-", "bob", "-c",
                                      "sudo -S -p 'password for sudo 0011:' /bin/sh -c 'echo a b; id'"}));
  // Several command texts are joined with single blanks; a quote cannot leave the su text's quoting.
  EXPECT_EQ(gs::child_command_line(std::string("bob"), {"echo", "'x'; id"}, "/bin/sh", prompt)[4],
            "sudo -S -p 'password for sudo 0011:' /bin/sh -c 'echo '\\''x'\\''; id'");
}

TEST(GtkSudoCommandLine, PromptIsRandomAndInert) {
  const std::string a = gs::make_sudo_prompt(), b = gs::make_sudo_prompt();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.ends_with(":"));
  EXPECT_EQ(gs::quote_shell_arg(a), a);
  EXPECT_EQ(a.find('%'), std::string::npos);  // sudo expands % escapes in prompts
  EXPECT_FALSE(a.starts_with("sudo:"));       // would read as sudo's error line
}

TEST(GtkSudoCommandLine, ChildGetsCLocaleAndRefusesNul) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  auto exec = gs::prepare_child(std::nullopt, {"true"}, "p:");
  ::unsetenv("LC_ALL");
  ASSERT_TRUE(exec.has_value());
  EXPECT_EQ(std::count(exec->env.begin(), exec->env.end(), "LC_ALL=C"), 1);
  EXPECT_EQ(std::count_if(exec->env.begin(), exec->env.end(), [](auto& e) { return e.starts_with("LC_ALL="); }), 1);
  EXPECT_TRUE(exec->program_path.starts_with("/")) << exec->program_path;
  EXPECT_FALSE(gs::prepare_child(std::nullopt, {std::string("a\0b", 3)}, "p:").has_value());
}

TEST(GtkSudoSecret, WipedAndMovedWithoutCopies) {
  gs::Secret a("hunter2");
  const char* where = a.view().data();
  gs::Secret b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view().data(), where);  // the buffer moved, no second copy exists
  EXPECT_EQ(b.view(), "hunter2");
  b.wipe();
  EXPECT_TRUE(b.empty());
}

TEST(GtkSudoChannel, ClosedEitherWay) {
  auto [rx, tx] = channel::Mailbox<int>();
  // Empty: nothing yet, and not closed.
  EXPECT_EQ(rx.try_pop(), std::nullopt);
  EXPECT_FALSE(rx.closed());
  ASSERT_TRUE(tx.push(1).has_value());
  EXPECT_EQ(rx.pop_blocking(), 1);
  {
    auto [rx2, tx2] = channel::Mailbox<int>();
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.push(2).has_value());
  }
  { auto gone = std::move(tx); }
  // Closed: nothing, and nothing can come.
  EXPECT_EQ(rx.try_pop(), std::nullopt);
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.pop_blocking(), std::nullopt);
}

// The dispatcher with recording dialogs in place of GTK.
struct DispatchRig {
  channel::Mailbox<gs::PromptMessage> to_dialog;
  channel::Mailbox<gs::PromptMessage> to_thread;
  gs::SharedUserName user;
  std::mutex lock;
  std::vector<std::string> shown;
  std::optional<int> exited;
  std::optional<gs::PasswordDialogResult> next_answer;
  gs::DialogOps ops;
  DispatchRig() {
    user.set("alice");
    ops.password_dialog = [this](const std::string& u, const std::string& e, bool allow) {
      shown.push_back("prompt " + u + "|" + e + "|" + (allow ? "allow" : "fixed"));
      return std::exchange(next_answer, std::nullopt);
    };
    ops.show_error = [this](const std::string& t) { shown.push_back("error " + t); };
    ops.exit_process = [this](int code) { exited = code; };
  }
  bool tick() { return gs::dispatch_prompt_message(lock, to_dialog.rx, user, to_thread.tx, ops); }
};

TEST(GtkSudoDispatch, EachMessageKind) {
  DispatchRig rig;
  EXPECT_TRUE(rig.tick());  // nothing waiting
  EXPECT_TRUE(rig.shown.empty());

  rig.next_answer = gs::PasswordDialogResult{"bob", gs::Secret("pw")};
  ASSERT_TRUE(rig.to_dialog.tx.push(gs::PasswordPrompt{"", true}).has_value());
  EXPECT_TRUE(rig.tick());
  auto answer = rig.to_thread.rx.pop_blocking();
  ASSERT_TRUE(answer && std::holds_alternative<gs::PasswordAnswer>(*answer));
  EXPECT_EQ(std::get<gs::PasswordAnswer>(*answer).user, "bob");
  EXPECT_EQ(std::get<gs::PasswordAnswer>(*answer).password.view(), "pw");

  ASSERT_TRUE(rig.to_dialog.tx.push(gs::PasswordPrompt{"Sorry, try again.", false}).has_value());
  rig.tick();  // no answer: cancelled
  answer = rig.to_thread.rx.pop_blocking();
  EXPECT_TRUE(answer && std::holds_alternative<gs::Cancelled>(*answer));

  // Only the other side receives these; they are dropped here.
  ASSERT_TRUE(rig.to_dialog.tx.push(gs::Cancelled{}).has_value());
  rig.tick();
  ASSERT_TRUE(rig.to_dialog.tx.push(gs::ErrorText{"sudo: 3 incorrect password attempts"}).has_value());
  rig.tick();
  ASSERT_TRUE(rig.to_dialog.tx.push(gs::ExitCode{7}).has_value());
  rig.tick();
  EXPECT_EQ(rig.shown, (std::vector<std::string>{"prompt alice||allow", "prompt alice|Sorry, try again.|fixed",
                                                 "error sudo: 3 incorrect password attempts"}));
  EXPECT_EQ(rig.exited, 7);
}

TEST(GtkSudoDispatch, FailedAnswerShowsChannelError) {
  DispatchRig rig;
  { auto gone = std::move(rig.to_thread.rx); }
  ASSERT_TRUE(rig.to_dialog.tx.push(gs::PasswordPrompt{"", true}).has_value());
  rig.tick();
  ASSERT_EQ(rig.shown.size(), 2u);
  EXPECT_TRUE(rig.shown[1].starts_with("error Channel error: ")) << rig.shown[1];
}

TEST(GtkSudoRunner, ModeFromOwnFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
  } cases[] = {
      {{"/p"}, "gui"},
      {{"/p", "--install-service"}, "cmd"},
      {{"/p", "--tray"}, "gui"},
      {{"/p", "--no-server"}, "gui"},
      {{"/p", "pellam://x"}, "gui"},
      {{"/p", "-"}, "gui"},
      {{"/p", "--"}, "cmd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::linux::privileged_helper_mode(c.args), c.mode) << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST(GtkSudoRunner, HelperArgumentsAndStatus) {
  const fs::path dir = fs::temp_directory_path() / ("gtk_sudo_runner_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path helper = dir / "helper";
  const fs::path record = dir / "argv";
  {
    std::ofstream f(helper);
    // Records its arguments, then exits with the code the command text names.
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << "'\nexit \"$4\"\n";
  }
  fs::permissions(helper, fs::perms::owner_all);
  struct Case {
    std::string code;
    std::string error;
  } cases[] = {{"0", ""},
               {"1", "child exited with status: exit status: 1"},
               {"255", "child exited with status: exit status: 255"}};
  for (const auto& c : cases) {
    auto r = platform::linux::run_privileged_helper(helper, "cmd", {"true", c.code});
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  std::ifstream in(record);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "-gtk-sudo\ncmd\ntrue\n255\n");
  EXPECT_FALSE(platform::linux::run_privileged_helper((dir / "missing").string(), "gui", {"true"}).has_value());
  EXPECT_EQ(platform::linux::wait_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  fs::remove_all(dir);
}

#ifdef GTK_SUDO_STALE_MODULE
// A copy of the helper beside no dialogs module, then beside one of another
// build: the GUI mode says why on its terminal and ends with -1, before it opens
// a display or starts a command.
TEST(GtkSudoModule, GuiModeWithoutItsDialogs) {
  const fs::path dir = fs::temp_directory_path() / ("gtk_sudo_module_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path helper = dir / "helper";
  fs::copy_file(GTK_SUDO_TEST_HELPER, helper);
  const fs::path marker = dir / "ran";
  struct Case {
    const char* module;  // copied beside the helper as the dialogs
    std::string said;
  } cases[] = {{nullptr, "-gtk-sudo: cannot load the dialogs: "},
               {GTK_SUDO_STALE_MODULE, "-gtk-sudo: the dialogs at " + (dir / gs::gtk_half::kModuleFile).string() +
                                           " belong to another build\n"}};
  for (const auto& c : cases) {
    if (c.module) fs::copy_file(c.module, dir / gs::gtk_half::kModuleFile);
    auto r =
        test::run({"/bin/sh", "-c", "exec \"$0\" -gtk-sudo gui \"touch $1\" 2>&1", helper.string(), marker.string()});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(marker));
  }
  fs::remove_all(dir);
}

// The release layout keeps the module in the lib folder beside the program's bin:
// found there when none is beside the executable.
TEST(GtkSudoModule, FoundInTheLibFolderOfTheReleaseLayout) {
  const fs::path dir = fs::temp_directory_path() / ("gtk_sudo_layout_" + std::to_string(::getpid()));
  fs::create_directories(dir / "usr/bin");
  fs::create_directories(dir / "usr/lib");
  const fs::path helper = dir / "usr/bin/helper";
  fs::copy_file(GTK_SUDO_TEST_HELPER, helper);
  fs::copy_file(GTK_SUDO_STALE_MODULE, dir / "usr/lib" / gs::gtk_half::kModuleFile);
  const fs::path marker = dir / "ran";
  auto r =
      test::run({"/bin/sh", "-c", "exec \"$0\" -gtk-sudo gui \"touch $1\" 2>&1", helper.string(), marker.string()});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("the dialogs at " + (dir / "usr/bin/../lib" / gs::gtk_half::kModuleFile).string() +
                       " belong to another build"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(marker));
  fs::remove_all(dir);
}
#endif

// A child that is ready once it has written a byte; `ignore_int` makes it survive SIGINT.
pid_t start_child(bool ignore_int) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_int) ::signal(SIGINT, SIG_IGN);
    (void)!::write(fds[1], "r", 1);
    for (;;) ::pause();
  }
  char c;
  (void)!::read(fds[0], &c, 1);
  ::close(fds[0]);
  ::close(fds[1]);
  return pid;
}

TEST(GtkSudoKillChild, SigintFirstThenSigkill) {
  platform_test::LogCapture logs;
  struct Case {
    bool ignore_int;
    int signal;
    bool forced;
  } cases[] = {{false, SIGINT, false}, {true, SIGKILL, true}};
  for (const auto& c : cases) {
    pid_t pid = start_child(c.ignore_int);
    ASSERT_GT(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    gs::kill_child(pid);
    const auto took = std::chrono::steady_clock::now() - start;
    int status = 0;
    pid_t w = ::waitpid(pid, &status, 0);
    if (c.forced) {
      ASSERT_EQ(w, pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      EXPECT_GE(took, std::chrono::milliseconds(1000));  // ten checks 100 ms apart
      EXPECT_LT(took, std::chrono::milliseconds(3000));
    } else {
      EXPECT_EQ(w, -1);  // kill_child reaped it while checking
      EXPECT_LT(took, std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(logs.count("Force killing child process"), c.forced ? 1u : 0u);
  }
}

}  // namespace
