#define PCRE2_CODE_UNIT_WIDTH 8
#include "pcre.h"

#include <cctype>

#include <fmt/format.h>
#include <pcre2.h>

namespace platform {

struct Pcre::Code {
  pcre2_code* code = nullptr;
  std::vector<std::pair<std::string, uint32_t>> names;
  ~Code() { pcre2_code_free(code); }
};

std::optional<std::string> Pcre::Match::group(std::string_view name) const {
  for (const auto& [n, v] : groups) {
    if (n == name) return v;
  }
  return std::nullopt;
}

wyq_common::Result<Pcre> Pcre::compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                   &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return wyq_common::make_error(fmt::format("regex parse error at {}: {}", offset, reinterpret_cast<char*>(buf)));
  }
  Pcre re;
  re.code_ = std::make_shared<Code>();
  re.code_->code = code;
  uint32_t count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < count; ++i) {
    const PCRE2_SPTR e = table + i * entry_size;
    const uint32_t number = (static_cast<uint32_t>(e[0]) << 8) | e[1];
    re.code_->names.emplace_back(reinterpret_cast<const char*>(e + 2), number);
  }
  return re;
}

std::optional<Pcre::Match> Pcre::search(std::string_view text, size_t from) const {
  if (!code_ || from > text.size()) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (!md) return std::nullopt;
  // The texts come from programs and files: invalid UTF-8 must not stop the search.
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, PCRE2_NO_UTF_CHECK,
                       md, nullptr);
  std::optional<Match> out;
  if (rc > 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Match m;
    m.start = ov[0];
    m.end = ov[1];
    for (const auto& [name, number] : code_->names) {
      if (static_cast<int>(number) >= rc) continue;
      PCRE2_SIZE s = ov[2 * number], e = ov[2 * number + 1];
      if (s == PCRE2_UNSET) continue;
      m.groups.emplace_back(name, std::string(text.substr(s, e - s)));
    }
    out = std::move(m);
  }
  pcre2_match_data_free(md);
  return out;
}

bool Pcre::matches(std::string_view text) const { return search(text).has_value(); }

std::vector<Pcre::Match> Pcre::search_all(std::string_view text) const {
  std::vector<Match> out;
  size_t from = 0;
  while (from <= text.size()) {
    auto m = search(text, from);
    if (!m) break;
    from = m->end > m->start ? m->end : m->end + 1;
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace platform

namespace platform {

std::string Pcre::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0) {
      out += "\\x{0}";
      continue;
    }
    // A backslash makes any ASCII non-alphanumeric literal; other bytes already are.
    if (u < 0x80 && !std::isalnum(u)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace platform
