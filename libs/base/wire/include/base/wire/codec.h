#pragma once

// One codec per schema field kind; the generated records call these so that the
// encoding rules live in one place.
//   is_default(v)   plain fields at their default are not written
//   size(v)         bytes of the value after its tag (nested sizes are computed and cached)
//   written_size(v) the same, from cached nested sizes (used by the write pass)
//   write(p, v), read(reader, v)

#include <bit>
#include <map>

#include "base/wire/wire.h"

namespace base::wire::codec {

struct Int32 {
  using type = int32_t;
  static constexpr uint32_t wire_type = kWireVarint;
  static bool is_default(type v) { return v == 0; }
  static size_t size(type v) { return int32_size(v); }
  static size_t written_size(type v) { return size(v); }
  static uint8_t* write(uint8_t* p, type v) { return put_varint(p, uint64_t(int64_t(v))); }
  static bool read(Reader& r, type& v) { return r.read_int32(v); }
};

struct Int64 {
  using type = int64_t;
  static constexpr uint32_t wire_type = kWireVarint;
  static bool is_default(type v) { return v == 0; }
  static size_t size(type v) { return varint_size(uint64_t(v)); }
  static size_t written_size(type v) { return size(v); }
  static uint8_t* write(uint8_t* p, type v) { return put_varint(p, uint64_t(v)); }
  static bool read(Reader& r, type& v) {
    uint64_t raw;
    if (!r.read_varint64(raw)) return false;
    v = int64_t(raw);
    return true;
  }
};

struct UInt32 {
  using type = uint32_t;
  static constexpr uint32_t wire_type = kWireVarint;
  static bool is_default(type v) { return v == 0; }
  static size_t size(type v) { return varint_size(v); }
  static size_t written_size(type v) { return size(v); }
  static uint8_t* write(uint8_t* p, type v) { return put_varint(p, v); }
  static bool read(Reader& r, type& v) { return r.read_varint32(v); }
};

struct UInt64 {
  using type = uint64_t;
  static constexpr uint32_t wire_type = kWireVarint;
  static bool is_default(type v) { return v == 0; }
  static size_t size(type v) { return varint_size(v); }
  static size_t written_size(type v) { return size(v); }
  static uint8_t* write(uint8_t* p, type v) { return put_varint(p, v); }
  static bool read(Reader& r, type& v) { return r.read_varint64(v); }
};

struct SInt32 {
  using type = int32_t;
  static constexpr uint32_t wire_type = kWireVarint;
  static bool is_default(type v) { return v == 0; }
  static size_t size(type v) { return varint_size(zigzag32(v)); }
  static size_t written_size(type v) { return size(v); }
  static uint8_t* write(uint8_t* p, type v) { return put_varint(p, zigzag32(v)); }
  static bool read(Reader& r, type& v) {
    uint32_t raw;
    if (!r.read_varint32(raw)) return false;
    v = unzigzag32(raw);
    return true;
  }
};

struct SInt64 {
  using type = int64_t;
  static constexpr uint32_t wire_type = kWireVarint;
  static bool is_default(type v) { return v == 0; }
  static size_t size(type v) { return varint_size(zigzag64(v)); }
  static size_t written_size(type v) { return size(v); }
  static uint8_t* write(uint8_t* p, type v) { return put_varint(p, zigzag64(v)); }
  static bool read(Reader& r, type& v) {
    uint64_t raw;
    if (!r.read_varint64(raw)) return false;
    v = unzigzag64(raw);
    return true;
  }
};

struct Bool {
  using type = bool;
  static constexpr uint32_t wire_type = kWireVarint;
  static bool is_default(type v) { return !v; }
  static size_t size(type) { return 1; }
  static size_t written_size(type) { return 1; }
  static uint8_t* write(uint8_t* p, type v) {
    *p = v ? 1 : 0;
    return p + 1;
  }
  static bool read(Reader& r, type& v) {
    uint64_t raw;
    if (!r.read_varint64(raw)) return false;
    v = raw != 0;
    return true;
  }
};

template <typename T, uint32_t Wire>
struct FixedBase {
  using type = T;
  static constexpr uint32_t wire_type = Wire;
  static constexpr size_t kSize = sizeof(T);
  static bool is_default(type v) {
    // A floating value is written when it does not compare equal to zero: -0.0 is not, NaN is.
    return v == 0;
  }
  static size_t size(type) { return kSize; }
  static size_t written_size(type) { return kSize; }
  static uint8_t* write(uint8_t* p, type v) {
    if constexpr (kSize == 4) {
      return put_fixed32(p, std::bit_cast<uint32_t>(v));
    } else {
      return put_fixed64(p, std::bit_cast<uint64_t>(v));
    }
  }
  static bool read(Reader& r, type& v) {
    if constexpr (kSize == 4) {
      uint32_t raw;
      if (!r.read_fixed32(raw)) return false;
      v = std::bit_cast<T>(raw);
    } else {
      uint64_t raw;
      if (!r.read_fixed64(raw)) return false;
      v = std::bit_cast<T>(raw);
    }
    return true;
  }
};
using Fixed32 = FixedBase<uint32_t, kWireFixed32>;
using Fixed64 = FixedBase<uint64_t, kWireFixed64>;
using SFixed32 = FixedBase<int32_t, kWireFixed32>;
using SFixed64 = FixedBase<int64_t, kWireFixed64>;
using Float = FixedBase<float, kWireFixed32>;
using Double = FixedBase<double, kWireFixed64>;

// Enumerations hold the raw number; any number is kept and written back.
template <typename E>
struct Enum {
  using type = E;
  static constexpr uint32_t wire_type = kWireVarint;
  static bool is_default(type v) { return int32_t(v) == 0; }
  static size_t size(type v) { return int32_size(int32_t(v)); }
  static size_t written_size(type v) { return size(v); }
  static uint8_t* write(uint8_t* p, type v) { return put_varint(p, uint64_t(int64_t(int32_t(v)))); }
  static bool read(Reader& r, type& v) {
    int32_t raw;
    if (!r.read_int32(raw)) return false;
    v = static_cast<E>(raw);
    return true;
  }
};

struct String {
  using type = std::string;
  static constexpr uint32_t wire_type = kWireLengthDelimited;
  static bool is_default(const type& v) { return v.empty(); }
  static size_t size(const type& v) { return varint_size(v.size()) + v.size(); }
  static size_t written_size(const type& v) { return size(v); }
  static uint8_t* write(uint8_t* p, const type& v) { return put_length_delimited(p, v.data(), v.size()); }
  static bool read(Reader& r, type& v) { return r.read_string(v); }
};

struct ByteString {
  using type = Bytes;
  static constexpr uint32_t wire_type = kWireLengthDelimited;
  static bool is_default(const type& v) { return v.empty(); }
  static size_t size(const type& v) { return varint_size(v.size()) + v.size(); }
  static size_t written_size(const type& v) { return size(v); }
  static uint8_t* write(uint8_t* p, const type& v) { return put_length_delimited(p, v.data(), v.size()); }
  static bool read(Reader& r, type& v) { return r.read_bytes(v); }
};

template <typename M>
struct Message {
  using type = M;
  static constexpr uint32_t wire_type = kWireLengthDelimited;
  static size_t size(const M& v) {
    size_t n = v.compute_size();
    return varint_size(n) + n;
  }
  static size_t written_size(const M& v) {
    uint32_t n = v.cached_size();
    return varint_size(n) + n;
  }
  static uint8_t* write(uint8_t* p, const M& v) {
    p = put_varint(p, v.cached_size());
    return v.write_to(p);
  }
  // Replaces, never merges: a repeated occurrence discards the earlier one.
  static bool read(Reader& r, M& v) {
    v = M();
    return r.read_message(v);
  }
};

// --- Whole-field helpers used by the generated code.

template <typename C>
size_t packed_data_size(const std::vector<typename C::type>& values) {
  if constexpr (requires { C::kSize; }) {
    return values.size() * C::kSize;
  } else {
    size_t n = 0;
    for (auto v : values) n += C::size(v);
    return n;
  }
}

template <typename C>
size_t packed_size(size_t tag_size, const std::vector<typename C::type>& values) {
  if (values.empty()) return 0;
  size_t data = packed_data_size<C>(values);
  return tag_size + varint_size(data) + data;
}

template <typename C>
uint8_t* write_packed(uint8_t* p, uint32_t tag, const std::vector<typename C::type>& values) {
  if (values.empty()) return p;
  p = put_tag(p, tag);
  p = put_varint(p, packed_data_size<C>(values));
  for (auto v : values) p = C::write(p, v);
  return p;
}

template <typename C>
size_t unpacked_size(size_t tag_size, const std::vector<typename C::type>& values) {
  size_t n = tag_size * values.size();
  for (const auto& v : values) n += C::size(v);
  return n;
}

template <typename C>
uint8_t* write_unpacked(uint8_t* p, uint32_t tag, const std::vector<typename C::type>& values) {
  for (const auto& v : values) {
    p = put_tag(p, tag);
    p = C::write(p, v);
  }
  return p;
}

template <typename C>
bool read_append(Reader& r, std::vector<typename C::type>& values) {
  typename C::type v{};
  if (!C::read(r, v)) return false;
  values.push_back(std::move(v));
  return true;
}

template <typename C>
bool read_packed(Reader& r, std::vector<typename C::type>& values) {
  return r.read_packed(values, [](Reader& reader, typename C::type& v) { return C::read(reader, v); });
}

// Map fields: one entry record per element with the key as field 1 and the value as field 2.
template <typename K, typename V>
size_t map_entry_size(const typename K::type& key, const typename V::type& value, bool cached) {
  return 2 + (cached ? K::written_size(key) + V::written_size(value) : K::size(key) + V::size(value));
}

template <typename K, typename V>
size_t map_size(size_t tag_size, const std::map<typename K::type, typename V::type>& values) {
  size_t n = 0;
  for (const auto& [key, value] : values) {
    size_t entry = map_entry_size<K, V>(key, value, false);
    n += tag_size + varint_size(entry) + entry;
  }
  return n;
}

template <typename K, typename V>
uint8_t* write_map(uint8_t* p, uint32_t tag, const std::map<typename K::type, typename V::type>& values) {
  for (const auto& [key, value] : values) {
    p = put_tag(p, tag);
    p = put_varint(p, map_entry_size<K, V>(key, value, true));
    p = put_tag(p, make_tag(1, K::wire_type));
    p = K::write(p, key);
    p = put_tag(p, make_tag(2, V::wire_type));
    p = V::write(p, value);
  }
  return p;
}

template <typename K, typename V>
bool read_map_entry(Reader& r, std::map<typename K::type, typename V::type>& values) {
  if (r.depth() >= kRecursionLimit) return r.fail(DecodeErrorKind::kOverRecursionLimit);
  uint64_t length;
  if (!r.read_varint64(length)) return false;
  const uint8_t* saved;
  if (!r.push_limit(length, saved)) return false;
  r.enter();
  typename K::type key{};
  typename V::type value{};
  UnknownFields ignored;
  while (!r.at_end()) {
    uint32_t tag;
    if (!r.read_tag(tag)) return false;
    if (tag == make_tag(1, K::wire_type)) {
      if (!K::read(r, key)) return false;
    } else if (tag == make_tag(2, V::wire_type)) {
      if (!V::read(r, value)) return false;
    } else if (!r.read_unknown(tag, ignored)) {
      return false;
    }
  }
  r.leave();
  r.pop_limit(saved);
  values.insert_or_assign(std::move(key), std::move(value));
  return true;
}

}  // namespace base::wire::codec
