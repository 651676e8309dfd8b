// The updater's pieces without the network: the version rule, the manifest, the
// minisign texts and their check in pieces, and the swap of the program file.

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "updater/install.h"
#include "updater/minisign.h"
#include "updater/release.h"
#include "wyq_common/base64.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ms = updater::minisign;

std::string manifest(const json& version, json extra = json::object()) {
  json m = {{"version", version}, {"platforms", {{"linux-x86_64", {{"url", "https://h/f"}, {"signature", "c2ln"}}}}}};
  m.update(extra);
  return m.dump();
}

TEST(UpdateVersion, NewerThanTheRunningOne) {
  const struct {
    json version;
    bool offered;
  } cases[] = {
      {"0.4.1", true},
      {"v0.4.1", true},
      {"0.10.0", true},
      {"1", true},
      {"0-5", true},
      {" 0.5.0 ", true},
      {"vv1.2", true},
      {"0.4.0", false},
      {"0.4", false},
      {"0.3.99", false},
      {"0.4.0.1", false},
      {"0.5.0-beta", false},
      {"V0.5.0", false},
      {"", false},
      {"99999999999999999999", false},
      {"18446744073709551615", true},
      {"1..2", false},
      {"+1.0", false},
      {"1.2.+3", true},
      {5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.dump());
    auto offer = updater::offer_of(manifest(c.version), "0.4.0");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->has_value(), c.offered);
    // The text exactly as the manifest holds it.
    if (*offer) {
      EXPECT_EQ((*offer)->version, c.version.get<std::string>());
    }
  }
  EXPECT_EQ(updater::parse_version("v0.10.2"), (updater::Version{0, 10, 2}));
  EXPECT_EQ(updater::parse_version("1-2"), (updater::Version{1, 2}));
  EXPECT_TRUE(updater::is_newer({0, 4, 0}, {0, 4}));
  EXPECT_FALSE(updater::is_newer({0, 4}, {0, 4, 0}));
}

TEST(UpdateManifest, WhatAnOfferNeeds) {
  const auto entry = [](json e) { return json{{"platforms", {{"linux-x86_64", e}}}}; };
  const struct {
    const char* what;
    std::string body;
    std::optional<updater::PendingUpdate> offer;
  } cases[] = {
      {"all of it", manifest("0.4.1", {{"notes", "n"}}), updater::PendingUpdate{"0.4.1", "n", "https://h/f", "c2ln"}},
      {"no notes", manifest("0.4.1"), updater::PendingUpdate{"0.4.1", "", "https://h/f", "c2ln"}},
      {"notes not text", manifest("0.4.1", {{"notes", 3}}), updater::PendingUpdate{"0.4.1", "", "https://h/f", "c2ln"}},
      {"no platform", manifest("0.4.1", {{"platforms", {{"darwin-aarch64", {{"url", "u"}, {"signature", "s"}}}}}}),
       std::nullopt},
      {"no signature", manifest("0.4.1", entry({{"url", "u"}})), std::nullopt},
      {"a null url", manifest("0.4.1", entry({{"url", nullptr}, {"signature", "s"}})), std::nullopt},
      {"platforms not an object", manifest("0.4.1", {{"platforms", json::array()}}), std::nullopt},
      {"not an object", "[1]", std::nullopt},
      {"no version", R"({"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto offer = updater::offer_of(c.body, "0.4.0");
    ASSERT_TRUE(offer);
    EXPECT_EQ(*offer, c.offer);
  }
  EXPECT_FALSE(updater::offer_of("<html>Not Found</html>", "0.4.0"));
}

TEST(UpdateVersion, TheSignedCommentNamesTheOfferedNewerVersion) {
  const struct {
    const char* comment;
    const char* offered;
    std::string error;  // empty: accepted
  } cases[] = {
      {"timestamp:1\tversion:0.4.1", "0.4.1", ""},
      {"version:0.4.1 file:x", " v0.4.1 ", ""},
      {"timestamp:1\tfile:x\thashed", "0.4.1", "versione: il commento firmato non indica la versione"},
      {"version:0.4.1 version:0.4.2", "0.4.1", "versione: il commento firmato indica più versioni"},
      {"version:0.4.2", "0.4.1", "versione: il file firmato è la 0.4.2, non la 0.4.1 annunciata"},
      {"version:0.3.9", "0.3.9", "versione: la 0.3.9 firmata non è più recente della 0.4.0"},
      {"version:0.4.0", "0.4.0", "versione: la 0.4.0 firmata non è più recente della 0.4.0"},
      {"version:", "0.4.1", "versione: il file firmato è la , non la 0.4.1 annunciata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    auto r = updater::check_signed_version(c.comment, c.offered, "0.4.0");
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
  }
}

// A key pair and minisign texts made here with libsodium, apart from the parser.
struct Signer {
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  Signer() { crypto_sign_keypair(pk, sk); }

  std::string b64(std::string_view s) const { return wyq_common::base64_encode(s); }
  std::string sign(std::string_view m) const {
    std::string s(64, '\0');
    crypto_sign_detached(reinterpret_cast<uint8_t*>(s.data()), nullptr, reinterpret_cast<const uint8_t*>(m.data()),
                         m.size(), sk);
    return s;
  }
  std::string public_file() const {
    return "untrusted comment: minisign public key\n" +
           b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), 32)) + "\n";
  }
  std::string signature_file(std::string_view data, bool prehashed,
                             const std::string& comment = "version:0.4.1") const {
    std::string signed_data(data);
    if (prehashed) {
      signed_data.assign(64, '\0');
      crypto_generichash(reinterpret_cast<uint8_t*>(signed_data.data()), 64,
                         reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr, 0);
    }
    const std::string sig = sign(signed_data);
    return "untrusted comment: signature\n" + b64(std::string(prehashed ? "ED" : "Ed") + id + sig) +
           "\ntrusted comment: " + comment + "\n" + b64(sign(sig + comment)) + "\n";
  }
};

TEST(Minisign, KeysAndSignaturesParseOrSayWhy) {
  Signer s;
  auto key = ms::parse_public_key(s.public_file());
  ASSERT_TRUE(key);
  EXPECT_EQ(std::string(key->key_id.begin(), key->key_id.end()), s.id);
  // minisign writes 113 bytes; no trailing line feed, or a CR LF, change nothing.
  EXPECT_TRUE(ms::parse_public_key(s.public_file().substr(0, s.public_file().size() - 1)));
  const std::string key_line = s.public_file().substr(s.public_file().find('\n') + 1);
  const struct {
    const char* what;
    std::string text;
    std::string_view error;
  } keys[] = {
      {"one line", "untrusted comment: x\n", ms::kInvalidEncoding},
      {"bad Base64", "c\n!!!!\n", ms::kInvalidEncoding},
      {"41 bytes", "c\n" + s.b64("Ed" + s.id + std::string(31, 'k')) + "\n", ms::kInvalidEncoding},
      {"another algorithm", "c\n" + s.b64("Ee" + s.id + std::string(32, 'k')) + "\n", ms::kUnsupportedAlgorithm},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.what);
    auto r = ms::parse_public_key(k.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, k.error);
  }

  const std::string good = s.signature_file("data", true);
  auto sig = ms::parse_signature(good);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "version:0.4.1");
  EXPECT_FALSE(ms::parse_signature(s.signature_file("data", false))->prehashed);
  std::vector<std::string> lines;
  std::stringstream in(good);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const auto join = [](std::vector<std::string> v) {
    std::string out;
    for (auto& l : v) out += l + "\n";
    return out;
  };
  auto no_prefix = lines;
  no_prefix[2] = "trusted: version:0.4.1";
  auto other_alg = lines;
  other_alg[1] = s.b64("EE" + s.id + std::string(64, 's'));
  auto short_global = lines;
  short_global[3] = s.b64(std::string(63, 'g'));
  const struct {
    const char* what;
    std::string text;
    std::string_view error;
  } sigs[] = {
      {"three lines", join({lines[0], lines[1], lines[2]}), ms::kInvalidEncoding},
      {"no trusted-comment prefix", join(no_prefix), ms::kInvalidEncoding},
      {"another algorithm", join(other_alg), ms::kUnsupportedAlgorithm},
      {"a short global signature", join(short_global), ms::kInvalidEncoding},
  };
  for (const auto& c : sigs) {
    SCOPED_TRACE(c.what);
    auto r = ms::parse_signature(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(Minisign, BothFormsVerifyInPiecesAsInOneGo) {
  Signer s, other;
  auto key = *ms::parse_public_key(s.public_file());
  std::string data(100000, '\0');
  randombytes_buf(data.data(), data.size());
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    auto sig = *ms::parse_signature(s.signature_file(data, prehashed));
    EXPECT_TRUE(ms::verify(key, sig, data));
    ms::FileCheck pieces(key, sig);
    for (size_t at = 0; at < data.size(); at += 7777) pieces.update(std::string_view(data).substr(at, 7777));
    EXPECT_TRUE(pieces.finish());

    std::string changed = data;
    changed[31337] ^= 1;
    EXPECT_EQ(ms::verify(key, sig, changed).error().message, ms::kVerificationFailed);
    EXPECT_EQ(ms::verify(key, sig, data + "x").error().message, ms::kVerificationFailed);
    // A changed trusted comment breaks the global signature.
    auto relabelled = sig;
    relabelled.trusted_comment = "version:9.9.9";
    EXPECT_EQ(ms::check_signer(key, relabelled).error().message, ms::kVerificationFailed);
    // The same key id on another key.
    auto foreign = *ms::parse_signature(other.signature_file(data, prehashed));
    EXPECT_EQ(ms::verify(key, foreign, data).error().message, ms::kVerificationFailed);
    foreign.key_id[0] ^= 1;
    EXPECT_EQ(ms::check_signer(key, foreign).error().message, ms::kUnexpectedKeyId);
  }
  // The legacy check in pieces agrees with libsodium's on broken signatures.
  auto sig = *ms::parse_signature(s.signature_file(data, false));
  for (int i = 0; i < 64; ++i) {
    auto broken = sig;
    broken.signature[i] ^= static_cast<uint8_t>(1 << (i % 8));
    const bool sodium =
        crypto_sign_verify_detached(broken.signature.data(), reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                    key.key.data()) == 0;
    ms::FileCheck check(key, broken);
    check.update(data);
    EXPECT_EQ(static_cast<bool>(check.finish()), sodium) << "byte " << i;
  }
}

class ProgramSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pt-swap-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    program_ = dir_ / "Pellam-Tarnovel.AppImage";
    staged_ = dir_ / "Pellam-Tarnovel.update-new.abc123";
    put(program_, "old", 0750);
    put(staged_, "new", 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void put(const fs::path& p, const std::string& s, mode_t mode) {
    std::ofstream(p, std::ios::binary) << s;
    ::chmod(p.c_str(), mode);
  }
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_, program_, staged_;
};

TEST_F(ProgramSwap, TheProgramFileExistsAfterEveryStep) {
  const fs::path backup = dir_ / "Pellam-Tarnovel.update-old";
  const struct {
    std::optional<updater::SwapStep> crash;
    const char* program;
    const char* backup;  // "" when absent
  } cases[] = {
      {updater::SwapStep::Synced, "old", ""},
      {updater::SwapStep::Linked, "old", "old"},
      {updater::SwapStep::Renamed, "new", "old"},
      {std::nullopt, "new", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crash ? static_cast<int>(*c.crash) : -1);
    // A backup left linked by the case before would share the program's bytes.
    for (const auto& p : {program_, staged_, backup}) fs::remove(p);
    put(program_, "old", 0750);
    put(staged_, "new", 0755);
    put(backup, "older backup", 0600);
    auto r = updater::swap_into_place(staged_.string(), program_.string(),
                                      [&](updater::SwapStep s) { return c.crash && s == *c.crash; });
    EXPECT_EQ(static_cast<bool>(r), !c.crash);
    EXPECT_EQ(get(program_), c.program);
    if (*c.backup) {
      EXPECT_EQ(get(backup), c.backup);
    } else {
      EXPECT_EQ(get(backup), "older backup");
    }
    if (!c.crash) {
      struct stat st {};
      ASSERT_EQ(::stat(program_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755U);
      ASSERT_EQ(::stat(backup.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0750U);
      EXPECT_FALSE(fs::exists(staged_));
    }
  }
  // A program file that is gone cannot be backed up: nothing moves.
  fs::remove(program_);
  put(staged_, "new", 0755);
  auto r = updater::swap_into_place(staged_.string(), program_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sostituzione: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(program_));
  EXPECT_EQ(get(staged_), "new");
}

TEST(UpdateNames, TheExtensionOfTheLastComponent) {
  EXPECT_EQ(updater::with_extension("/home/u/Pellam-Tarnovel.AppImage", "update-new"),
            "/home/u/Pellam-Tarnovel.update-new");
  EXPECT_EQ(updater::with_extension("/usr/bin/client", "update-old"), "/usr/bin/client.update-old");
  EXPECT_EQ(updater::with_extension("/home/u.d/.hidden", "update-old"), "/home/u.d/.hidden.update-old");
  EXPECT_EQ(updater::with_extension("a.b.c", "update-old"), "a.b.update-old");
}

TEST(UpdateInstall, RefusalsBeforeAnythingIsFetched) {
  Signer s;
  updater::InstallEnv env;
  env.settings.public_key = wyq_common::base64_encode(s.public_file());
  env.settings.feed_url = "https://127.0.0.1:1/x";
  env.settings.running_version = "0.4.0";
  bool asked = false;
  env.program_path = [&asked] {
    asked = true;
    return wyq_common::Result<std::string>("/nonexistent/P.AppImage");
  };
  const auto sig = [&](const std::string& text) {
    return updater::PendingUpdate{"0.4.1", "", "https://127.0.0.1:1/f", wyq_common::base64_encode(text)};
  };
  const struct {
    const char* what;
    updater::PendingUpdate update;
    std::string key;
    std::string error;
  } cases[] = {
      {"the raw signature file", {"0.4.1", "", "u", s.signature_file("d", true)}, "", "formato non valido"},
      {"not a signature", sig("one line\n"), "", "firma: Invalid encoding in minisign data"},
      {"the raw key file", sig(s.signature_file("d", true)), s.public_file(), "formato non valido"},
      {"a key of 41 bytes", sig(s.signature_file("d", true)), wyq_common::base64_encode("c\nAAAA\n"),
       "chiave: Invalid encoding in minisign data"},
      {"an older signed version", sig(s.signature_file("d", true, "version:0.3.0")), "",
       "versione: il file firmato è la 0.3.0, non la 0.4.1 annunciata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = env;
    if (!c.key.empty()) e.settings.public_key = c.key;
    auto r = updater::download_and_install(c.update, e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_FALSE(asked);
  // A trailing line feed around the Base64 is trimmed; here the download is what fails.
  auto trimmed = sig(s.signature_file("d", true));
  trimmed.signature += "\n";
  auto r = updater::download_and_install(trimmed, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "scrittura: No such file or directory (os error 2)");
}

}  // namespace
