// A light pass over TOML text that measures how deeply it nests, so that text
// nesting deeper than a limit is refused before the parser (which recurses on
// tables, arrays and dotted keys, also when it frees them) can exhaust the stack.

#include <cstddef>
#include <string_view>
#include <vector>

#include "config/internal.h"

namespace wyq_common::config::detail {
namespace {

class DepthScan {
 public:
  DepthScan(std::string_view s, size_t limit) : s_(s), limit_(limit) {}

  size_t run() {
    size_t table = 0;
    while (!over() && i_ < s_.size()) {
      skip_blank(true);
      if (i_ >= s_.size()) break;
      size_t start = i_;
      if (s_[i_] == '[') {
        ++i_;
        if (i_ < s_.size() && s_[i_] == '[') ++i_;
        table = key();
        note(table);
        while (i_ < s_.size() && s_[i_] == ']') ++i_;
      } else {
        size_t segments = key();
        note(table + segments);
        skip_blank(false);
        if (i_ < s_.size() && s_[i_] == '=') {
          ++i_;
          value(table + segments);
        }
      }
      // Text the pass does not understand is not valid TOML; step over it.
      if (i_ == start) ++i_;
    }
    return max_;
  }

 private:
  std::string_view s_;
  size_t limit_;
  size_t i_ = 0;
  size_t max_ = 0;

  bool over() const { return max_ > limit_; }
  void note(size_t depth) {
    if (depth > max_) max_ = depth;
  }
  bool at(std::string_view token) const { return s_.substr(i_, token.size()) == token; }

  void skip_comment() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  // Spaces and tabs; with `lines` also line ends and comments.
  void skip_blank(bool lines) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t') {
        ++i_;
      } else if (lines && (c == '\n' || c == '\r')) {
        ++i_;
      } else if (lines && c == '#') {
        skip_comment();
      } else {
        break;
      }
    }
  }

  void string() {
    char q = s_[i_];
    bool basic = q == '"';
    std::string_view triple = basic ? "\"\"\"" : "'''";
    if (at(triple)) {
      i_ += 3;
      while (i_ < s_.size()) {
        if (basic && s_[i_] == '\\') {
          i_ += 2;
        } else if (at(triple)) {
          i_ += 3;
          // Up to two quotes right before the closing ones belong to the text.
          for (int extra = 0; extra < 2 && i_ < s_.size() && s_[i_] == q; ++extra) ++i_;
          return;
        } else {
          ++i_;
        }
      }
      return;
    }
    ++i_;
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (basic && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_++] == q) return;
    }
  }

  static bool bare(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c >= 0x80;
  }

  // A possibly dotted key; the number of its parts.
  size_t key() {
    size_t parts = 0;
    while (i_ < s_.size()) {
      skip_blank(false);
      if (i_ >= s_.size()) break;
      if (s_[i_] == '"' || s_[i_] == '\'') {
        string();
      } else {
        size_t start = i_;
        while (i_ < s_.size() && bare(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (i_ == start && s_[i_] != '.') break;
      }
      ++parts;
      skip_blank(false);
      if (i_ >= s_.size() || s_[i_] != '.') break;
      ++i_;
    }
    return parts;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // A scalar other than a string; a date may be followed by a blank and a time.
  void scalar() {
    size_t start = i_;
    auto stop = [](char c) {
      return c == ',' || c == ']' || c == '}' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
    };
    while (i_ < s_.size() && !stop(s_[i_])) ++i_;
    std::string_view word = s_.substr(start, i_ - start);
    bool date = word.size() == 10 && word[4] == '-' && word[7] == '-';
    if (date && i_ + 1 < s_.size() && s_[i_] == ' ' && is_digit(s_[i_ + 1])) {
      ++i_;
      while (i_ < s_.size() && !stop(s_[i_])) ++i_;
    }
  }

  void value(size_t depth) {
    struct Frame {
      char kind;
      size_t depth;  // of the values the container holds
    };
    std::vector<Frame> stack;
    enum class Want { Value, Key, After } want = Want::Value;
    size_t current = depth;
    while (!over()) {
      skip_blank(!stack.empty());
      if (i_ >= s_.size()) return;
      char c = s_[i_];
      if (want == Want::Key) {
        if (c == '}') {
          ++i_;
          stack.pop_back();
          want = Want::After;
          continue;
        }
        size_t parts = key();
        skip_blank(false);
        if (parts == 0 || i_ >= s_.size() || s_[i_] != '=') return;
        ++i_;
        current = stack.back().depth + parts;
        note(current);
        want = Want::Value;
        continue;
      }
      if (want == Want::After) {
        if (stack.empty()) return;
        Frame& top = stack.back();
        if (c == ',') {
          ++i_;
          want = top.kind == '{' ? Want::Key : Want::Value;
          current = top.depth;
        } else if ((c == ']' && top.kind == '[') || (c == '}' && top.kind == '{')) {
          ++i_;
          stack.pop_back();
        } else {
          return;
        }
        continue;
      }
      if (c == '[' || c == '{') {
        ++i_;
        ++current;
        note(current);
        stack.push_back({c, current});
        want = c == '{' ? Want::Key : Want::Value;
      } else if (c == ']' && !stack.empty() && stack.back().kind == '[') {
        ++i_;
        stack.pop_back();
        want = Want::After;
      } else if (c == '"' || c == '\'') {
        string();
        want = Want::After;
      } else {
        size_t start = i_;
        scalar();
        if (i_ == start) return;
        want = Want::After;
      }
    }
  }
};

}  // namespace

size_t toml_nesting_depth(std::string_view text, size_t limit) { return DepthScan(text, limit).run(); }

}  // namespace wyq_common::config::detail
