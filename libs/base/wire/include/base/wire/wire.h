#pragma once

// Wire runtime of the generated peer-schema records: shared byte buffers,
// unknown fields, the strict reader and the raw writer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.h"

namespace base::wire {

// An immutable, reference-counted byte buffer: copies share the bytes.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const void* data, size_t size);
  explicit Bytes(std::string_view text) : Bytes(text.data(), text.size()) {}
  explicit Bytes(std::span<const uint8_t> data) : Bytes(data.data(), data.size()) {}
  Bytes(std::initializer_list<uint8_t> data) : Bytes(data.begin(), data.size()) {}
  Bytes(const Bytes& other) noexcept : block_(other.block_) { retain(); }
  Bytes(Bytes&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  Bytes& operator=(const Bytes& other) noexcept {
    Bytes copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  Bytes& operator=(Bytes&& other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~Bytes() { release(); }

  // A buffer of `size` bytes that `fill(uint8_t*)` writes once, before anyone shares it.
  template <typename F>
  static Bytes build(size_t size, F&& fill) {
    Bytes b = allocate(size);
    if (size) fill(reinterpret_cast<uint8_t*>(b.block_ + 1));
    return b;
  }

  const uint8_t* data() const { return block_ ? reinterpret_cast<const uint8_t*>(block_ + 1) : nullptr; }
  size_t size() const { return block_ ? block_->size : 0; }
  bool empty() const { return size() == 0; }
  std::span<const uint8_t> span() const { return {data(), size()}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
  // True when both refer to the same buffer (not merely equal contents).
  bool shares_buffer_with(const Bytes& other) const { return block_ == other.block_; }
  uint32_t use_count() const { return block_ ? block_->refs.load(std::memory_order_relaxed) : 0; }

  bool operator==(const Bytes& other) const {
    return size() == other.size() && (size() == 0 || std::memcmp(data(), other.data(), size()) == 0);
  }

 private:
  struct alignas(std::max_align_t) Block {
    std::atomic<uint32_t> refs;
    size_t size;
  };
  static Bytes allocate(size_t size);
  void retain() const {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release();

  Block* block_ = nullptr;
};

// The values of one unknown field number, each kind in arrival order.
struct UnknownValues {
  std::vector<uint32_t> fixed32;
  std::vector<uint64_t> fixed64;
  std::vector<uint64_t> varint;
  std::vector<Bytes> length_delimited;
  bool operator==(const UnknownValues&) const = default;
};

// Fields a message received but does not declare. Ordered by field number so
// that writing and printing are deterministic.
using UnknownFieldMap = std::map<uint32_t, UnknownValues>;

// The hidden unknown-field slot: absent until the first unknown field arrives.
// An empty table holds the same fields as none, so the two compare equal; only
// the diagnostic form tells them apart. Copying and comparing are out of line:
// every record holds one, and inline they made each including unit compile the
// table's tree code.
class UnknownFields {
 public:
  UnknownFields() = default;
  UnknownFields(const UnknownFields& other) : map_(other.map_ ? copy_of(*other.map_) : nullptr) {}
  UnknownFields(UnknownFields&& other) noexcept : map_(other.map_) { other.map_ = nullptr; }
  UnknownFields& operator=(const UnknownFields& other);
  UnknownFields& operator=(UnknownFields&& other) noexcept;
  ~UnknownFields() {
    if (map_) destroy(map_);
  }

  const UnknownFieldMap* get() const { return map_; }
  UnknownFieldMap& mut();
  void clear();

  size_t compute_size() const { return map_ ? size_of(*map_) : 0; }
  uint8_t* write(uint8_t* out) const { return map_ ? write_map(*map_, out) : out; }

  bool operator==(const UnknownFields& other) const {
    return (!map_ && !other.map_) || equal(map_, other.map_);
  }

 private:
  // The table's own code, kept out of line; the common case of no table stays inline.
  static UnknownFieldMap* copy_of(const UnknownFieldMap& map);
  static void destroy(UnknownFieldMap* map);
  static bool equal(const UnknownFieldMap* a, const UnknownFieldMap* b);
  static size_t size_of(const UnknownFieldMap& map);
  static uint8_t* write_map(const UnknownFieldMap& map, uint8_t* out);

  UnknownFieldMap* map_ = nullptr;  // owned
};

// The size cell: written by every size pass, possibly from several threads that
// serialise one shared message, hence a relaxed atomic.
class CachedSize {
 public:
  CachedSize() = default;
  CachedSize(const CachedSize& other) noexcept : size_(other.get()) {}
  CachedSize& operator=(const CachedSize& other) noexcept {
    set(other.get());
    return *this;
  }
  uint32_t get() const { return size_.load(std::memory_order_relaxed); }
  void set(uint32_t size) const { size_.store(size, std::memory_order_relaxed); }

 private:
  mutable std::atomic<uint32_t> size_{0};
};

// A singular nested message: absent or present, owned, deep-copied with its parent.
// A plain owning pointer rather than std::unique_ptr: the class is instantiated for
// every message type of a schema in every unit that includes it, and unique_ptr's
// tuple machinery made that the larger part of a schema header's compile time.
template <typename T>
class MessageField {
 public:
  MessageField() = default;
  MessageField(T value) : ptr_(new T(std::move(value))) {}  // NOLINT: implicit on purpose
  MessageField(const MessageField& other) : ptr_(other.ptr_ ? new T(*other.ptr_) : nullptr) {}
  MessageField(MessageField&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  MessageField& operator=(const MessageField& other) {
    if (this != &other) replace(other.ptr_ ? new T(*other.ptr_) : nullptr);
    return *this;
  }
  MessageField& operator=(MessageField&& other) noexcept {
    if (this != &other) {
      T* taken = other.ptr_;
      other.ptr_ = nullptr;
      replace(taken);
    }
    return *this;
  }
  ~MessageField() { delete ptr_; }

  bool has() const { return ptr_ != nullptr; }
  explicit operator bool() const { return has(); }
  // The value, or the type's shared default instance when absent.
  const T& get() const { return ptr_ ? *ptr_ : T::default_instance(); }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }
  T& mut() {
    if (!ptr_) ptr_ = new T();
    return *ptr_;
  }
  void set(T value) { replace(new T(std::move(value))); }
  void clear() { replace(nullptr); }
  // Replaces any value by a fresh default one, as the decoder does.
  T& reset_fresh() {
    replace(new T());
    return *ptr_;
  }

  bool operator==(const MessageField& other) const {
    if (!ptr_ || !other.ptr_) return !ptr_ && !other.ptr_;
    return *ptr_ == *other.ptr_;
  }

 private:
  // The old value goes last, as with unique_ptr::reset: it may own what `next` was made from.
  void replace(T* next) {
    T* old = ptr_;
    ptr_ = next;
    delete old;
  }

  T* ptr_ = nullptr;
};

enum class DecodeErrorKind : uint8_t {
  kUnexpectedEof,
  kUnexpectedWireType,
  kIncorrectTag,
  kIncorrectVarint,
  kInvalidUtf8,
  kOverRecursionLimit,
  kTruncatedMessage,
  kLimitOverflow,
  kLimitBeyondCurrent,
  kValueTooLargeForI32,
};

// The one decoding failure of the schema; `message()` gives its fixed text.
struct SchemaDecodeError {
  DecodeErrorKind kind = DecodeErrorKind::kUnexpectedEof;
  int64_t value = 0;  // the offending number of kValueTooLargeForI32
  std::string message() const;
  bool operator==(const SchemaDecodeError&) const = default;
};

template <typename T>
using DecodeResult = std::expected<T, SchemaDecodeError>;

constexpr uint32_t kWireVarint = 0;
constexpr uint32_t kWireFixed64 = 1;
constexpr uint32_t kWireLengthDelimited = 2;
constexpr uint32_t kWireStartGroup = 3;
constexpr uint32_t kWireEndGroup = 4;
constexpr uint32_t kWireFixed32 = 5;
constexpr uint32_t kRecursionLimit = 100;

constexpr uint32_t make_tag(uint32_t field, uint32_t wire_type) { return (field << 3) | wire_type; }

inline bool valid_utf8(const uint8_t* data, size_t size) {
  return text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Reads one encoded message from a buffer by the schema's strict rules. The
// read functions return false on failure and leave the failure in `error()`.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input)
      : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()) {}

  bool at_end() const { return p_ == end_; }
  const SchemaDecodeError& error() const { return error_; }
  bool fail(DecodeErrorKind kind, int64_t value = 0) {
    error_ = {kind, value};
    return false;
  }

  bool read_tag(uint32_t& tag) {
    if (p_ != end_ && *p_ < 0x80) {
      tag = *p_++;
    } else if (!read_varint32(tag)) {
      return false;
    }
    uint32_t wire_type = tag & 7;
    if ((tag >> 3) == 0 || wire_type > 5) return fail(DecodeErrorKind::kIncorrectTag);
    return true;
  }

  // At most five bytes, the fifth at most 15.
  bool read_varint32(uint32_t& out) {
    uint32_t result = 0;
    for (int i = 0; i < 5; ++i) {
      if (p_ == end_) return fail(DecodeErrorKind::kUnexpectedEof);
      uint8_t b = *p_++;
      if (i == 4) {
        if (b > 15) return fail(DecodeErrorKind::kIncorrectVarint);
        out = result | (uint32_t(b) << 28);
        return true;
      }
      result |= uint32_t(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        out = result;
        return true;
      }
    }
    return fail(DecodeErrorKind::kIncorrectVarint);
  }

  // At most ten bytes, the tenth at most 1.
  bool read_varint64(uint64_t& out) {
    if (p_ != end_ && *p_ < 0x80) {
      out = *p_++;
      return true;
    }
    uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fail(DecodeErrorKind::kUnexpectedEof);
      uint8_t b = *p_++;
      if (i == 9) {
        if (b > 1) return fail(DecodeErrorKind::kIncorrectVarint);
        out = result | (uint64_t(b) << 63);
        return true;
      }
      result |= uint64_t(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        out = result;
        return true;
      }
    }
    return fail(DecodeErrorKind::kIncorrectVarint);
  }

  bool read_int32(int32_t& out) {
    uint64_t raw;
    if (!read_varint64(raw)) return false;
    auto v = static_cast<int64_t>(raw);
    if (v < INT32_MIN || v > INT32_MAX) return fail(DecodeErrorKind::kValueTooLargeForI32, v);
    out = static_cast<int32_t>(v);
    return true;
  }

  bool read_fixed32(uint32_t& out) {
    if (end_ - p_ < 4) return fail(DecodeErrorKind::kUnexpectedEof);
    out = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16 | uint32_t(p_[3]) << 24;
    p_ += 4;
    return true;
  }
  bool read_fixed64(uint64_t& out) {
    if (end_ - p_ < 8) return fail(DecodeErrorKind::kUnexpectedEof);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p_[i];
    out = v;
    p_ += 8;
    return true;
  }

  // A string, bytes or unknown length-delimited value: its 32-bit length and the bytes.
  bool read_length_delimited(const uint8_t*& data, size_t& size) {
    uint32_t len;
    if (!read_varint32(len)) return false;
    if (len > size_t(end_ - p_)) return fail(DecodeErrorKind::kTruncatedMessage);
    data = p_;
    size = len;
    p_ += len;
    return true;
  }
  bool read_string(std::string& out) {
    const uint8_t* data;
    size_t size;
    if (!read_length_delimited(data, size)) return false;
    if (!valid_utf8(data, size)) return fail(DecodeErrorKind::kInvalidUtf8);
    out.assign(reinterpret_cast<const char*>(data), size);
    return true;
  }
  bool read_bytes(Bytes& out) {
    const uint8_t* data;
    size_t size;
    if (!read_length_delimited(data, size)) return false;
    out = size ? Bytes(data, size) : Bytes();
    return true;
  }

  // Narrows the readable window to the next `length` bytes; returns the window to restore.
  bool push_limit(uint64_t length, const uint8_t*& saved) {
    auto pos = uint64_t(p_ - begin_);
    if (length > UINT64_MAX - pos) return fail(DecodeErrorKind::kLimitOverflow);
    if (length > uint64_t(end_ - p_)) {
      // Only the outermost message ends where the input ends; a nested one ends at
      // its length, even when that is also the end of the input.
      return fail(limits_ == 0 ? DecodeErrorKind::kUnexpectedEof : DecodeErrorKind::kLimitBeyondCurrent);
    }
    saved = end_;
    end_ = p_ + length;
    ++limits_;
    return true;
  }
  void pop_limit(const uint8_t* saved) {
    end_ = saved;
    --limits_;
  }

  // A nested message, decoded into a fresh value the caller supplies.
  template <typename T>
  bool read_message(T& message) {
    if (depth_ >= kRecursionLimit) return fail(DecodeErrorKind::kOverRecursionLimit);
    uint64_t length;
    if (!read_varint64(length)) return false;
    const uint8_t* saved;
    if (!push_limit(length, saved)) return false;
    ++depth_;
    if (!message.merge_from(*this)) return false;
    --depth_;
    pop_limit(saved);
    return true;
  }

  // A packed run: `read_one(reader, value)` per element until the run ends.
  template <typename T, typename ReadOne>
  bool read_packed(std::vector<T>& out, ReadOne read_one) {
    uint64_t length;
    if (!read_varint64(length)) return false;
    const uint8_t* saved;
    if (!push_limit(length, saved)) return false;
    while (p_ != end_) {
      T value{};
      if (!read_one(*this, value)) return false;
      out.push_back(value);
    }
    pop_limit(saved);
    return true;
  }

  // An unmatched tag: kept in `fields`, or skipped whole when it opens a group.
  bool read_unknown(uint32_t tag, UnknownFields& fields);

  uint32_t depth() const { return depth_; }
  void enter() { ++depth_; }
  void leave() { --depth_; }

 private:
  bool skip_group();

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  uint32_t limits_ = 0;  // windows pushed and not yet restored
  uint32_t depth_ = 0;
  SchemaDecodeError error_;
};

// --- Sizes and raw writing. The writer trusts the size pass and never checks room.

constexpr size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
constexpr size_t int32_size(int32_t v) { return v < 0 ? 10 : varint_size(uint32_t(v)); }
constexpr uint32_t zigzag32(int32_t n) { return (uint32_t(n) << 1) ^ uint32_t(n >> 31); }
constexpr uint64_t zigzag64(int64_t n) { return (uint64_t(n) << 1) ^ uint64_t(n >> 63); }
constexpr int32_t unzigzag32(uint32_t n) { return int32_t(n >> 1) ^ -int32_t(n & 1); }
constexpr int64_t unzigzag64(uint64_t n) { return int64_t(n >> 1) ^ -int64_t(n & 1); }

inline uint8_t* put_varint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = uint8_t(v | 0x80);
    v >>= 7;
  }
  *p++ = uint8_t(v);
  return p;
}
inline uint8_t* put_tag(uint8_t* p, uint32_t tag) {
  if (tag < 0x80) {
    *p = uint8_t(tag);
    return p + 1;
  }
  return put_varint(p, tag);
}
inline uint8_t* put_fixed32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
  return p + 4;
}
inline uint8_t* put_fixed64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
  return p + 8;
}
inline uint8_t* put_raw(uint8_t* p, const void* data, size_t size) {
  if (size) std::memcpy(p, data, size);
  return p + size;
}
inline uint8_t* put_length_delimited(uint8_t* p, const void* data, size_t size) {
  p = put_varint(p, size);
  return put_raw(p, data, size);
}

// Encodes a whole message: one size pass, one write into a buffer of exactly that size.
template <typename T>
std::vector<uint8_t> write_to_bytes(const T& message) {
  std::vector<uint8_t> out(message.compute_size());
  if (!out.empty()) message.write_to(out.data());
  return out;
}

template <typename T>
DecodeResult<T> parse_from_bytes(std::span<const uint8_t> input) {
  T message;
  Reader reader(input);
  if (!message.merge_from(reader)) return std::unexpected(reader.error());
  return message;
}

}  // namespace base::wire
