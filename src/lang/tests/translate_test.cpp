#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_keys.h"
#include "lang/lang.h"
#include "scoped_env.h"
#include "temp_home.h"
#include "text/utf8.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/local_config.h"

namespace {

using Env = std::map<std::string, std::string>;

lang::EnvReader reader(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::set<std::string_view> keys_of(lang::Table t) {
  std::set<std::string_view> keys;
  for (const auto& e : t) keys.insert(e.key);
  return keys;
}

size_t count_braces(std::string_view s) {
  size_t n = 0;
  for (size_t at = s.find("{}"); at != std::string_view::npos; at = s.find("{}", at + 2)) ++n;
  return n;
}

// Fixes the application name for one test and puts the old one back.
class AppName {
 public:
  explicit AppName(std::string name) : saved_(wyq_common::config::get_app_name()) {
    wyq_common::config::set_app_name(std::move(name));
  }
  ~AppName() { wyq_common::config::set_app_name(saved_); }

 private:
  std::string saved_;
};

TEST(LangTables, HoldExactlyTheKnownKeys) {
  std::set<std::string_view> english(std::begin(lang_test::kEnglishKeys), std::end(lang_test::kEnglishKeys));
  EXPECT_EQ(english.size(), 289u);
  EXPECT_EQ(keys_of(lang::english_table()), english);

  std::set<std::string_view> italian = english;
  italian.insert(std::begin(lang_test::kKeysShownAsWritten), std::end(lang_test::kKeysShownAsWritten));
  for (auto k : lang_test::kEnglishOnlyKeys) italian.erase(k);
  EXPECT_EQ(italian.size(), 845u);
  EXPECT_EQ(keys_of(lang::italian_table()), italian);
}

TEST(LangTables, TextsAreNonEmptyUtf8AndKeepTheirPlaceholders) {
  for (auto [name, table] : {std::pair{"en", lang::english_table()}, std::pair{"it", lang::italian_table()}}) {
    ASSERT_TRUE(std::is_sorted(table.begin(), table.end(),
                               [](const lang::Entry& a, const lang::Entry& b) { return a.key < b.key; }));
    for (const auto& e : table) {
      SCOPED_TRACE(std::string(name) + ": " + std::string(e.key));
      EXPECT_FALSE(e.text.empty());
      EXPECT_TRUE(text::is_valid_utf8(e.text));
      EXPECT_EQ(count_braces(e.key) > 0, count_braces(e.text) > 0);
      EXPECT_EQ(lang::lookup(table, e.key), e.text);
    }
  }
}

TEST(LangTables, LookupIsExactAndTreatsEmptyAsAbsent) {
  constexpr lang::Entry fixture[] = {{"A", "a"}, {"B", ""}, {"C", "c"}};
  EXPECT_EQ(lang::lookup(fixture, "A"), "a");
  EXPECT_EQ(lang::lookup(fixture, "B"), std::nullopt);
  EXPECT_EQ(lang::lookup(fixture, "a"), std::nullopt);
  EXPECT_EQ(lang::lookup(fixture, "C "), std::nullopt);
  EXPECT_EQ(lang::lookup(fixture, ""), std::nullopt);
  EXPECT_EQ(lang::lookup(lang::italian_table(), "cancel"), std::nullopt);
}

TEST(LangCode, FromOptionAndEnvironment) {
  struct Case {
    Env env;
    std::string option;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{{"LANG", "it_IT.UTF-8"}}, "", "it"},
      {{{"LANG", "pt_PT.UTF-8"}}, "", "pt-pt"},
      {{{"LANG", "pt_BR.UTF-8"}}, "", "pt-br"},
      {{{"LANG", "pt"}}, "", "pt-br"},
      {{{"LANG", "pt_"}}, "", "pt-pt"},
      {{{"LANG", "pt_B"}}, "", "pt-pt"},
      {{{"LANG", "pt_AO.UTF-8"}}, "", "pt-pt"},
      {{{"LANG", "zh_TW.UTF-8"}}, "", "zh-tw"},
      {{{"LANG", "zh_HK.UTF-8"}}, "", "zh-cn"},
      {{{"LANG", "zh_SG"}}, "", "zh-cn"},
      {{{"LANG", "zh"}}, "", "zh-cn"},
      {{{"LANG", "kk_KZ.UTF-8"}}, "", "kk"},
      {{{"LANG", "ka_GE.UTF-8"}}, "", "ka"},
      {{{"LANG", "de_DE@euro"}}, "", "de"},
      {{}, "", ""},
      // An empty variable counts as unset.
      {{{"LC_ALL", ""}, {"LANG", "it_IT.UTF-8"}}, "", "it"},
      {{{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", ""}}, "", ""},
      {{{"LC_ALL", "C"}, {"LANG", "it_IT.UTF-8"}}, "", "c"},
      {{{"LC_ALL", "C.UTF-8"}}, "", "c"},
      {{{"LC_ALL", "fr_FR.UTF-8"}, {"LC_CTYPE", "de_DE"}, {"LANG", "it_IT"}}, "", "fr"},
      {{{"LC_CTYPE", "de_DE"}, {"LANG", "it_IT"}}, "", "de"},
      {{{"LC_ALL", "\xff\xfe"}, {"LANG", "it_IT.UTF-8"}}, "", "it"},
      // The option wins and is only lowercased.
      {{{"LANG", "fr_FR.UTF-8"}}, "de", "de"},
      {{{"LANG", "it_IT.UTF-8"}}, "zh", "zh"},
      {{{"LANG", "it_IT.UTF-8"}}, "zh_CN", "zh_cn"},
      {{}, "PT-BR", "pt-br"},
      {{}, " it", " it"},
      {{}, "kz", "kz"},
  };
  for (const auto& c : cases) {
    std::string label = "option '" + c.option + "'";
    for (const auto& [k, v] : c.env) label += " " + k + "='" + v + "'";
    SCOPED_TRACE(label);
    EXPECT_EQ(lang::language_code(c.option, lang::system_locale(reader(c.env))), c.code);
  }
}

TEST(LangCode, SelectsItsTable) {
  EXPECT_EQ(lang::table_for_code("it").data(), lang::italian_table().data());
  for (const char* code : {"en", "", "zh", "c", "kk", "zh_cn", " it", "xx"})
    EXPECT_EQ(lang::table_for_code(code).data(), lang::english_table().data()) << code;
  // Languages without built-in texts fall back to English through an empty table.
  for (const char* code : {"de", "kz", "ge", "br", "pt", "pt-br", "pt-pt", "zh-tw", "zh-cn", "fa"})
    EXPECT_TRUE(lang::table_for_code(code).empty()) << code;
}

TEST(LangPlaceholder, TakesTheFirstBracePairOnOneLine) {
  struct Case {
    std::string key, name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"upgrade_remote_tarnovel_client_to_{1.3.9}_tip", "upgrade_remote_tarnovel_client_to_{}_tip", "1.3.9"},
      {"{} sessions", "{} sessions", ""},
      {"a{x}b{y}", "a{}b{y}", "x"},
      {"Stop service", "Stop service", std::nullopt},
      {"x{a\nb}", "x{a\nb}", std::nullopt},
      {"{a\n{b}c", "{a\n{}c", "b"},
      {"{a{b}c}", "{}c}", "a{b"},
      {"}{", "}{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto p = lang::extract_placeholder(c.key);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.value, c.value);
  }
}

TEST(LangTranslate, ChoosesTheLanguageAndFallsBack) {
  AppName app("Tarnovel");
  const Env italian = {{"LANG", "it_IT.UTF-8"}};
  struct Case {
    std::string key, option;
    Env env;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Stop service", "", italian, "Arresta servizio"},
      {"Open", "", italian, "Apri Tarnovel"},
      {"Service is running", "", italian, "Il servizio è in esecuzione"},
      {"Password", "", italian, "Password"},
      {"Cancel", "", italian, "Annulla"},
      {"Authenticate", "", italian, "Autentica"},
      {"Authentication Required", "", italian, "Richiesta autenticazione"},
      {"Cancel", "", {{"LC_ALL", ""}, {"LANG", "it_IT.UTF-8"}}, "Annulla"},
      {"Cancel", "it", {{"LANG", "de_DE.UTF-8"}}, "Annulla"},
      {"Cancel", "IT", {}, "Annulla"},
      {"Cancel", "en", italian, "Cancel"},
      {"Build Date", "en", {}, "Build date"},
      // Unknown languages and languages without texts read English.
      {"Build Date", "", {{"LANG", "xx_YY"}}, "Build date"},
      {"Build Date", "de", {}, "Build date"},
      {"Cancel", "", {{"LC_ALL", "C"}, {"LANG", "it_IT.UTF-8"}}, "Cancel"},
      {"Cancel", "", {}, "Cancel"},
      // A key Italian lacks gets the English text; one nothing holds is shown as written.
      {"doc_fix_wayland", "it", {}, "https://pellamtarnovel.net/docs/linux/wayland"},
      {"No such text", "it", {}, "No such text"},
      {"No such text", "en", {}, "No such text"},
      // The value between braces goes into every "{}" of the text.
      {"upgrade_remote_tarnovel_client_to_{1.3.9}_tip", "it", {},
       "Aggiorna il client Tarnovel sul lato remoto alla versione 1.3.9 o successiva!"},
      {"upgrade_remote_tarnovel_client_to_{1.3.9}_tip", "en", {},
       "Please upgrade the Tarnovel client to version 1.3.9 or newer on the remote side!"},
      {"Downloading {report.pdf}", "it", {}, "Download di report.pdf"},
      {"{} sessions", "it", {}, " sessioni"},
      {"{} sessions", "en", {}, " sessions"},
      {"Hello {world}!", "it", {}, "Hello world!"},
      {"#{2} monitor", "it", {}, "Schermo n. 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / option '" + c.option + "'");
    EXPECT_EQ(lang::translate_for(c.key, c.option, reader(c.env)), c.text);
  }
}

TEST(LangMessage, TranslatesEachPartOnItsOwn) {
  AppName app("Tarnovel");
  const struct {
    const char* text;
    const char* italian;
  } cases[] = {
      {"Failed to connect via rendezvous server: Please try later",
       "Connessione tramite server di rendezvous non riuscita: Riprova più tardi"},
      {"Failed to connect to relay server: Connection refused: Please try later",
       "Connessione al server relay non riuscita: Connessione rifiutata: Riprova più tardi"},
      // A part without an entry (a host name, a port) stays as written.
      {"Failed to connect to relay server: 10.0.0.7:21117", "Connessione al server relay non riuscita: 10.0.0.7:21117"},
      {"Closed manually by the peer", "Chiusa manualmente dal dispositivo remoto"},
      // An address or an error number that no key writes in braces.
      {"Failed to connect to 10.231.0.2:21119: Please try later",
       "Connessione a 10.231.0.2:21119 non riuscita: Riprova più tardi"},
      {"Permission denied (os error 13)", "Permesso negato (errore di sistema 13)"},
      {"Unheard of (os error 99)", "Unheard of (errore di sistema 99)"},
      {"Permission denied (os error x)", "Permission denied (os error x)"},
      {"", ""},
      {"a:b", "a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(lang::translate_message(c.text, "it"), c.italian) << c.text;
  EXPECT_EQ(lang::translate_message("Failed to connect via rendezvous server: Please try later", "en"),
            "Failed to connect via rendezvous server: Please try later");
}

// The fixed texts of the viewer's messages (login answers, connection failures, the
// peer's reasons, the session's boxes): each one has an Italian entry.
TEST(LangMessage, EveryViewerTextIsItalian) {
  const char* const texts[] = {
      "Peer denied",
      "Peer exit",
      "Turned off",
      "Unsupported",
      "Enter privacy mode",
      "Exit privacy mode",
      "Privacy mode",
      "Successful",
      "Elevate successfully",
      "Connecting...",
      "Someone turns on privacy mode, exit",
      "Connection Error",
      "Incoming only mode",
      "Reset by the peer",
      "Timeout",
      "Download new version",
      "Error",
      "No active console user logged on, please connect and logon first.",
      "Remote terminal is not supported by the remote side",
      "Remote terminal not supported",
      "view_camera_unsupported_tip",
      "Password Required",
      "Insecure Connection",
      "conn-e2ee-unavailable-tip",
      "Restarting remote device",
      "Connection in progress. Please wait.",
      "Connected, waiting for image...",
      "Login Error",
      "Wrong Password",
      "Do you want to enter again?",
      "2FA Required",
      "Wrong 2FA Code",
      "Prompt",
      "Please wait for the remote side to accept your session request...",
      "Login screen using Wayland is not supported",
      "Failed to connect via rendezvous server",
      "Failed to connect via relay server",
      "Failed to connect to rendezvous server",
      "Failed to connect to relay server",
      "Please try later",
      "Failed to make direct connection to remote desktop",
      "No direct transport available",
      "ID does not exist",
      "Remote desktop is offline",
      "Key mismatch",
      "Key overuse",
      "Closed manually by the peer",
      "The remote side could not start its connection manager",
      "Closed manually by web console",
      "Rendezvous connection is reset by the peer",
      "Signature mismatch",
      "HC connection is timeout",
      "Connection refused",
  };
  for (const char* t : texts) EXPECT_TRUE(lang::lookup(lang::italian_table(), t).has_value()) << "untranslated: " << t;
}

TEST(LangTranslate, PutsTheApplicationName) {
  AppName app("PellamTarnovel");
  const auto none = reader({});
  EXPECT_EQ(lang::translate_for("Open", "it", none), "Apri PellamTarnovel");
  EXPECT_EQ(lang::translate_for("Show Tarnovel", "en", none), "Show PellamTarnovel");
  // The name the value brings in is not expanded a second time.
  EXPECT_EQ(lang::translate_for("new-version-of-{PellamTarnovel}-tip", "it", none),
            "È disponibile una nuova versione di PellamTarnovel");
  EXPECT_EQ(lang::translate_for("upgrade_remote_tarnovel_client_to_{2.0}_tip", "it", none),
            "Aggiorna il client PellamTarnovel sul lato remoto alla versione 2.0 o successiva!");
  // These name the product itself.
  EXPECT_EQ(lang::translate_for("powered_by_me", "it", none), "Realizzato con Tarnovel");
  EXPECT_EQ(lang::translate_for("upgrade_tarnovel_server_pro_to_{2.0}_tip", "en", none),
            "Please upgrade Tarnovel Server Pro to version 2.0 or newer!");

  AppName other("Acme Remote");
  EXPECT_EQ(lang::translate_for("Open", "it", none), "Apri Acme Remote");
}

// The real entry point reads the process environment and the user's option.
class LangProcess : public test::TempHome {
 protected:
  void TearDown() override {
    wyq_common::config::LocalConfig::set_option("lang", "");
    test::TempHome::TearDown();
  }
  test::ScopedEnv lc_all_{"LC_ALL", std::nullopt};
  test::ScopedEnv lc_ctype_{"LC_CTYPE", std::nullopt};
  test::ScopedEnv lang_{"LANG", "it_IT.UTF-8"};
  AppName app_{"Tarnovel"};
};

TEST_F(LangProcess, EnvironmentThenOption) {
  EXPECT_EQ(lang::translate("Stop service"), "Arresta servizio");
  ::setenv("LC_ALL", "", 1);
  EXPECT_EQ(lang::translate("Stop service"), "Arresta servizio");
  ::setenv("LC_CTYPE", "en_GB.UTF-8", 1);
  EXPECT_EQ(lang::translate("Stop service"), "Stop service");

  wyq_common::config::LocalConfig::set_option("lang", "it");
  EXPECT_EQ(lang::translate("Cancel"), "Annulla");
  wyq_common::config::LocalConfig::set_option("lang", "en");
  ::unsetenv("LC_CTYPE");
  EXPECT_EQ(lang::translate("Cancel"), "Cancel");
  wyq_common::config::LocalConfig::set_option("lang", "");
  EXPECT_EQ(lang::translate("Cancel"), "Annulla");
}

}  // namespace
