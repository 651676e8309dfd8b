#pragma once

// The JSON layer under the IPC codec: a streaming writer into a std::string and
// a reader that turns one frame into tokens (through nlohmann's SAX parser) and
// walks them. A held value, the content of a "c" met before its "t", is the
// token range of that content read again in held mode; it keeps unsigned,
// signed and float numbers apart and members in order with repeats.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ipc::json {

// ---- writing ----

struct Writer {
  std::string out;
  // Set when a string was not valid UTF-8 or a float was not finite; the text
  // is then not sent.
  bool bad_utf8 = false;
  bool non_finite = false;

  Writer() { out.reserve(128); }
  void raw(char c) { out.push_back(c); }
  void raw(std::string_view s) { out.append(s); }
  void str(std::string_view s);
  void u64(uint64_t v);
  void i64(int64_t v);
  void boolean(bool v) { out.append(v ? "true" : "false"); }
  void null() { out.append("null"); }
  void f32(float v);
};

// Shortest text that reads back as the same float; ".0" on whole values and
// exponent form from 1e16 and below 1e-4 ("1e16", "2.5e-5").
void append_f32(std::string& out, float v);

// ---- reading ----

enum class Tok : uint8_t {
  Null, True, False, Unsigned, Signed, Float, String,
  BeginArray, EndArray, BeginObject, Key, EndObject,
};

struct Token {
  Tok kind = Tok::Null;
  union {
    uint64_t u;
    int64_t i;
    double f;
  };
  std::string s;  // String and Key
  Token() : u(0) {}
};

// Levels of arrays and objects a read value may reach, the envelope being the first.
inline constexpr int kMaxDepth = 127;

// The tokens of one JSON text, or false with a reason. Refuses a BOM and
// trailing text; nests to any depth (the depth rule applies while reading).
bool tokenize(std::string_view text, std::vector<Token>& out, std::string& err);

// A reading position over tokens.
struct Src {
  Token* t = nullptr;
  Token* end = nullptr;
  bool held = false;  // reading a held value: two more forms are accepted
  int depth = 0;      // levels entered so far (not counted in held mode)
  std::string* err = nullptr;

  Token& peek() const { return *t; }
  Tok kind() const { return t->kind; }
  bool at(Tok k) const { return t->kind == k; }

  // Enters an array or object (the token is at its start) and counts the level.
  bool enter();
  void leave() {
    ++t;
    if (!held) --depth;
  }
  // Passes over one value of any depth without counting it.
  void skip();
  // Passes over one value to be held, checking the levels it would reach.
  bool hold(Src& held_src);

  bool fail(std::string text);
  // "invalid type: <found>, expected <what>"
  bool invalid_type(std::string_view expected);
  bool invalid_value(std::string_view found, std::string_view expected);
  bool invalid_length(size_t n, std::string_view expected);
  // What the current token is, in the reader's words.
  std::string describe() const;
};

}  // namespace ipc::json
