#pragma once

// A compiled PCRE2 pattern: the patterns of the session queries use named groups
// and lazy quantifiers that std::regex lacks.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wyq_common/error.h"

namespace platform {

class Pcre {
 public:
  struct Match {
    size_t start = 0;
    size_t end = 0;
    // Named groups that took part in the match.
    std::vector<std::pair<std::string, std::string>> groups;
    std::optional<std::string> group(std::string_view name) const;
  };

  static wyq_common::Result<Pcre> compile(std::string_view pattern);
  // `text` as a pattern that matches exactly it.
  static std::string escape(std::string_view text);

  bool matches(std::string_view text) const;
  std::optional<Match> search(std::string_view text, size_t from = 0) const;
  std::vector<Match> search_all(std::string_view text) const;

 private:
  struct Code;
  std::shared_ptr<Code> code_;
};

}  // namespace platform
