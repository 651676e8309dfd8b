#pragma once

// Texts the program draws itself, in the user's language.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lang {

struct Entry {
  std::string_view key;
  std::string_view text;
};

// Entries sorted by key, keys unique.
using Table = std::span<const Entry>;

Table english_table();
Table italian_table();

// The text held for `key`, or nothing when the key is absent or its text empty.
std::optional<std::string_view> lookup(Table table, std::string_view key);

// The table a language code selects: English for a code without a language of
// its own, an empty table for a language whose texts are not built in.
Table table_for_code(std::string_view code);

// Reads one environment variable: nothing when it is unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// The system locale from LC_ALL, LC_CTYPE, LANG: the part before the first ".",
// with "_" turned into "-"; empty when none is usable.
std::string system_locale(const EnvReader& env);

// The language code from the option "lang" and the system locale.
std::string language_code(std::string_view option, std::string_view locale);

struct Placeholder {
  std::string name;                  // the key with its first "{...}" turned into "{}"
  std::optional<std::string> value;  // what stood between those braces
};
Placeholder extract_placeholder(std::string_view key);

// The text for `key` in the language of `option` (else the environment's).
std::string translate_for(std::string key, std::string_view option, const EnvReader& env);

// The text for `key` in the user's language; never fails.
std::string translate(std::string key);

// A message made of parts joined by ": " (a failure, its cause, a hint), each part
// translated on its own in the language `code`; a part without an entry stays. A part
// may end in a value no key writes in braces: "Failed to connect to 10.0.0.2:21119"
// takes the key "Failed to connect to {}", and a system error "… (os error 13)" is
// its text and "(os error {})", each translated.
std::string translate_message(std::string_view text, std::string_view code);

}  // namespace lang
