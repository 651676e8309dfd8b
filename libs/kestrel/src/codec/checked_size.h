/*
 * Multiplies and adds sizes, giving none on overflow, so that a wrapped result cannot pass a later
 * length check.
 */
#pragma once

#include <cstddef>
#include <optional>

namespace kestrel::common {

inline std::optional<size_t> checked_mul(size_t a, size_t b) {
  size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<size_t> checked_add(size_t a, size_t b) {
  size_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace kestrel::common
