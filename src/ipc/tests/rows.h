#pragma once

// Shared checks of the IPC tests: a table row is tried with its content after
// the tag and held (before the tag); a written value must read back equal.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ipc/data.h"

namespace ipc {

inline std::string write(const Data& d) {
  auto r = serialize(d);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : std::string();
}

// {"t":T,"c":C} moved to {"c":C,"t":T} for the held path, when the row has that shape.
inline std::optional<std::string> swap_tag(const std::string& text, std::string_view tag) {
  std::string head = "{\"t\":\"" + std::string(tag) + "\",\"c\":";
  if (text.rfind(head, 0) != 0 || text.back() != '}') return std::nullopt;
  std::string content = text.substr(head.size(), text.size() - head.size() - 1);
  return "{\"c\":" + content + ",\"t\":\"" + std::string(tag) + "\"}";
}

struct Row {
  std::string text;
  bool ok;
  bool held_same = true;  // false where a held content reads differently (the two held forms)
};

inline void check_rows(std::string_view tag, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    std::string envelope = "{\"t\":\"" + std::string(tag) + "\",\"c\":" + row.text + "}";
    auto r = detail::parse_verbose(envelope);
    EXPECT_EQ(r.has_value(), row.ok) << envelope << (r ? "" : " -> " + r.error().message);
    if (!row.held_same) continue;
    std::string held = "{\"c\":" + row.text + ",\"t\":\"" + std::string(tag) + "\"}";
    auto h = detail::parse_verbose(held);
    EXPECT_EQ(h.has_value(), row.ok) << held << (h ? "" : " -> " + h.error().message);
    if (r && h) {
      EXPECT_EQ(*r, *h) << held;
    }
  }
}

// Texts that read, and what reading them gives when written back.
inline void check_round(const Data& d, const std::string& expected) {
  std::string text = write(d);
  EXPECT_EQ(text, expected);
  auto back = parse(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(*back, d) << text;
  if (auto held = swap_tag(text, d.variant_name())) {
    auto h = parse(*held);
    ASSERT_TRUE(h.has_value()) << *held;
    EXPECT_EQ(*h, d) << *held;
  }
}

}  // namespace ipc
