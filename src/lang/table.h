#pragma once

// Tables are sorted when the program is compiled, so a lookup is a binary
// search and nothing is built at run time.

#include <algorithm>
#include <array>
#include <cstddef>

#include "lang/lang.h"

namespace lang::detail {

template <std::size_t N>
consteval std::array<Entry, N> sorted_by_key(const Entry (&in)[N]) {
  std::array<Entry, N> out{};
  std::copy(in, in + N, out.begin());
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return out;
}

template <std::size_t N>
consteval bool keys_unique(const std::array<Entry, N>& a) {
  for (std::size_t i = 1; i < N; ++i)
    if (a[i - 1].key == a[i].key) return false;
  return true;
}

}  // namespace lang::detail
