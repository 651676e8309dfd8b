#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/identity/app.h"
#include "lang/lang.h"
#include "text/utf8.h"
#include "wyq_common/config/local_config.h"

namespace lang {

namespace {

// Codes that name a language of their own; "br" and "pt" share the "pt-br" table.
constexpr std::array<std::string_view, 54> kLanguageCodes = {
    "ar", "az", "be", "bg", "br", "ca", "cs", "da", "de", "el", "eo", "es", "et", "eu",
    "fa", "fi", "fr", "ge", "gl", "gu", "he", "hi", "hr", "hu", "id", "it", "ja", "ko",
    "kz", "lt", "lv", "ml", "nb", "nl", "pl", "pt", "ro", "ru", "sc", "sk", "sl", "sq",
    "sr", "sv", "ta", "th", "tr", "uk", "ur", "vi", "zh-cn", "zh-tw", "pt-br", "pt-pt"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<std::string_view> lookup(Table table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == table.end() || it->key != key || it->text.empty()) return std::nullopt;
  return it->text;
}

Table table_for_code(std::string_view code) {
  if (code == "it") return italian_table();
  if (std::find(kLanguageCodes.begin(), kLanguageCodes.end(), code) != kLanguageCodes.end()) return {};
  return english_table();
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string system_locale(const EnvReader& env) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto value = env(name);
    // An empty variable counts as unset, as POSIX has it for the locale variables.
    if (!value || value->empty() || !text::is_valid_utf8(*value)) continue;
    std::string locale = value->substr(0, value->find('.'));
    std::replace(locale.begin(), locale.end(), '_', '-');
    return locale;
  }
  return {};
}

std::string language_code(std::string_view option, std::string_view locale) {
  std::string chosen = ascii_lower(option);
  if (!chosen.empty()) return chosen;
  const std::string loc = ascii_lower(locale);
  if (loc.starts_with("zh")) return loc.find("tw") != std::string::npos ? "zh-tw" : "zh-cn";
  if (loc.starts_with("pt")) {
    if (loc == "pt") return "pt-br";
    if (loc.size() < 5) return "pt-pt";
    return loc.starts_with("pt-br") ? "pt-br" : "pt-pt";
  }
  return loc.substr(0, loc.find('-'));
}

Placeholder extract_placeholder(std::string_view key) {
  // The leftmost "{" that reaches a "}" on the same line, up to the first "}".
  for (size_t open = key.find('{'); open != std::string_view::npos; open = key.find('{', open + 1)) {
    const size_t close = key.find_first_of("}\n", open + 1);
    if (close == std::string_view::npos) break;
    if (key[close] == '\n') continue;
    std::string name(key.substr(0, open));
    name += "{}";
    name += key.substr(close + 1);
    return {std::move(name), std::string(key.substr(open + 1, close - open - 1))};
  }
  return {std::string(key), std::nullopt};
}

std::string translate_for(std::string key, std::string_view option, const EnvReader& env) {
  const std::string code = language_code(option, system_locale(env));
  Placeholder p = extract_placeholder(key);
  std::optional<std::string_view> text = lookup(table_for_code(code), p.name);
  if (!text && code != "en") text = lookup(english_table(), p.name);
  const std::string_view chosen = text ? *text : std::string_view(p.name);
  std::optional<std::string_view> value;
  if (p.value) value = *p.value;
  return common::replace_app_name(p.name, chosen, value);
}

std::string translate(std::string key) {
  return translate_for(std::move(key), wyq_common::config::LocalConfig::get_option("lang"), process_env);
}

namespace {

constexpr std::string_view kOsError = " (os error ";

// A part whose variable end is not written in braces, as "Failed to connect to
// 10.0.0.2:21119": a key ending in "{}" whose start the part repeats takes the rest.
std::optional<std::string> with_trailing_value(Table table, std::string_view part) {
  for (const Entry& e : table) {
    if (!e.key.ends_with("{}") || e.key.size() <= 2) continue;
    const std::string_view head = e.key.substr(0, e.key.size() - 2);
    if (head.find('{') != std::string_view::npos || part.size() <= head.size() || !part.starts_with(head)) continue;
    std::string out(e.text);
    out.replace(out.find("{}"), 2, part.substr(head.size()));
    return out;
  }
  return std::nullopt;
}

std::string translate_part(std::string_view part, std::string_view code, const EnvReader& env) {
  const Table table = table_for_code(code);
  if (lookup(table, part) || part.find('{') != std::string_view::npos)
    return translate_for(std::string(part), code, env);
  // The system's error text and its number: "Permission denied (os error 13)".
  if (const size_t at = part.rfind(kOsError); at != std::string_view::npos && part.ends_with(')')) {
    const std::string_view number = part.substr(at + kOsError.size(), part.size() - at - kOsError.size() - 1);
    if (!number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const std::string suffix = translate_for("(os error {" + std::string(number) + "})", code, env);
      return translate_part(part.substr(0, at), code, env) + " " + suffix;
    }
  }
  if (auto text = with_trailing_value(table, part)) return *text;
  return translate_for(std::string(part), code, env);
}

}  // namespace

std::string translate_message(std::string_view text, std::string_view code) {
  // The environment is left out: the code alone decides.
  const EnvReader no_env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  std::string out;
  for (;;) {
    const size_t sep = text.find(": ");
    out += translate_part(text.substr(0, sep), code, no_env);
    if (sep == std::string_view::npos) break;
    out += ": ";
    text.remove_prefix(sep + 2);
  }
  return out;
}

}  // namespace lang
