// Stores a known two-factor secret, sealed with this machine's device key, as the
// option "2fa" of the settings under a HOME, so that a test peer can compute the
// codes itself:
//   two_factor_store --home DIR --secret TEXT [--digits N] [--name NAME] [--app NAME]
// The settings file of the other options is kept. Prints the option's JSON on one
// line. --app defaults to the program's name, PellamTarnovel. Nothing of the
// two-factor reader is used, so a fault in it cannot hide here.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wyq_common/config/config.h"
#include "wyq_common/config/password_security.h"

namespace {

int usage() {
  std::fputs("usage: two_factor_store --home DIR --secret TEXT [--digits N] [--name NAME] [--app NAME]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args = {{"--digits", "6"}, {"--name", "test"}, {"--app", "PellamTarnovel"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !args.contains("--home") || !args.contains("--secret")) return usage();

  ::setenv("HOME", args["--home"].c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  wyq_common::config::set_app_name(args["--app"]);

  const std::string& secret = args["--secret"];
  auto sealed = wyq_common::password_security::encrypt_vec_or_original(
      std::vector<uint8_t>(secret.begin(), secret.end()), wyq_common::password_security::kSecretMaxLen);
  if (!sealed) {
    std::fprintf(stderr, "cannot seal the secret: %s\n", sealed.error().message.c_str());
    return 1;
  }
  nlohmann::ordered_json record;
  record["name"] = args["--name"];
  record["secret"] = *sealed;
  record["digits"] = std::strtoull(args["--digits"].c_str(), nullptr, 10);
  record["created_at"] = 1700000000;
  const std::string text = record.dump();

  auto stored = wyq_common::config::Config::set_option("2fa", text);
  if (!stored) {
    std::fprintf(stderr, "cannot store the option: %s\n", stored.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", text.c_str());
  return 0;
}
