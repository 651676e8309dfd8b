#include "base/wire/wire.h"

#include <new>

namespace base::wire {

Bytes Bytes::allocate(size_t size) {
  Bytes b;
  if (size == 0) return b;
  void* raw = ::operator new(sizeof(Block) + size);
  b.block_ = new (raw) Block{{1}, size};
  return b;
}

Bytes::Bytes(const void* data, size_t size) : Bytes(allocate(size)) {
  if (size) std::memcpy(reinterpret_cast<uint8_t*>(block_ + 1), data, size);
}

void Bytes::release() {
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
}

UnknownFieldMap* UnknownFields::copy_of(const UnknownFieldMap& map) { return new UnknownFieldMap(map); }

void UnknownFields::destroy(UnknownFieldMap* map) { delete map; }

UnknownFields& UnknownFields::operator=(const UnknownFields& other) {
  if (this != &other) {
    UnknownFieldMap* copy = other.map_ ? copy_of(*other.map_) : nullptr;
    delete map_;
    map_ = copy;
  }
  return *this;
}

UnknownFields& UnknownFields::operator=(UnknownFields&& other) noexcept {
  if (this != &other) {
    delete map_;
    map_ = other.map_;
    other.map_ = nullptr;
  }
  return *this;
}

UnknownFieldMap& UnknownFields::mut() {
  if (!map_) map_ = new UnknownFieldMap();
  return *map_;
}

void UnknownFields::clear() {
  delete map_;
  map_ = nullptr;
}

bool UnknownFields::equal(const UnknownFieldMap* a, const UnknownFieldMap* b) {
  if (!a || !b) return (!a || a->empty()) && (!b || b->empty());
  return *a == *b;
}

size_t UnknownFields::size_of(const UnknownFieldMap& map) {
  size_t n = 0;
  for (const auto& [number, values] : map) {
    n += values.fixed32.size() * (varint_size(make_tag(number, kWireFixed32)) + 4);
    n += values.fixed64.size() * (varint_size(make_tag(number, kWireFixed64)) + 8);
    size_t tag = varint_size(make_tag(number, kWireVarint));
    for (uint64_t v : values.varint) n += tag + varint_size(v);
    for (const Bytes& b : values.length_delimited) n += tag + varint_size(b.size()) + b.size();
  }
  return n;
}

uint8_t* UnknownFields::write_map(const UnknownFieldMap& map, uint8_t* p) {
  for (const auto& [number, values] : map) {
    for (uint32_t v : values.fixed32) p = put_fixed32(put_tag(p, make_tag(number, kWireFixed32)), v);
    for (uint64_t v : values.fixed64) p = put_fixed64(put_tag(p, make_tag(number, kWireFixed64)), v);
    for (uint64_t v : values.varint) p = put_varint(put_tag(p, make_tag(number, kWireVarint)), v);
    for (const Bytes& b : values.length_delimited) {
      p = put_length_delimited(put_tag(p, make_tag(number, kWireLengthDelimited)), b.data(), b.size());
    }
  }
  return p;
}

std::string SchemaDecodeError::message() const {
  switch (kind) {
    case DecodeErrorKind::kUnexpectedEof: return "Unexpected EOF";
    case DecodeErrorKind::kUnexpectedWireType: return "Unexpected wire type";
    case DecodeErrorKind::kIncorrectTag: return "Incorrect tag";
    case DecodeErrorKind::kIncorrectVarint: return "Incorrect varint";
    case DecodeErrorKind::kInvalidUtf8: return "Invalid UTF-8 sequence";
    case DecodeErrorKind::kOverRecursionLimit: return "Over recursion limit";
    case DecodeErrorKind::kTruncatedMessage: return "Truncated message";
    case DecodeErrorKind::kLimitOverflow: return "Limit overflow";
    case DecodeErrorKind::kLimitBeyondCurrent: return "New limit must not be greater than current limit";
    case DecodeErrorKind::kValueTooLargeForI32: return "Value too large for i32: " + std::to_string(value);
  }
  return "Unexpected EOF";
}

bool Reader::read_unknown(uint32_t tag, UnknownFields& fields) {
  uint32_t number = tag >> 3;
  switch (tag & 7) {
    case kWireVarint: {
      uint64_t v;
      if (!read_varint64(v)) return false;
      fields.mut()[number].varint.push_back(v);
      return true;
    }
    case kWireFixed64: {
      uint64_t v;
      if (!read_fixed64(v)) return false;
      fields.mut()[number].fixed64.push_back(v);
      return true;
    }
    case kWireLengthDelimited: {
      const uint8_t* data;
      size_t size;
      if (!read_length_delimited(data, size)) return false;
      fields.mut()[number].length_delimited.emplace_back(data, size);
      return true;
    }
    case kWireStartGroup:
      return skip_group();
    case kWireEndGroup:
      return fail(DecodeErrorKind::kUnexpectedWireType);
    case kWireFixed32: {
      uint32_t v;
      if (!read_fixed32(v)) return false;
      fields.mut()[number].fixed32.push_back(v);
      return true;
    }
    default:
      return fail(DecodeErrorKind::kIncorrectTag);
  }
}

// Skips to the end-group marker that closes the group just opened; inner groups
// count against the nesting limit like nested messages. Nothing is kept.
bool Reader::skip_group() {
  for (;;) {
    uint32_t tag;
    if (!read_tag(tag)) return false;
    switch (tag & 7) {
      case kWireVarint: {
        uint64_t v;
        if (!read_varint64(v)) return false;
        break;
      }
      case kWireFixed64:
        if (end_ - p_ < 8) return fail(DecodeErrorKind::kUnexpectedEof);
        p_ += 8;
        break;
      case kWireLengthDelimited: {
        const uint8_t* data;
        size_t size;
        if (!read_length_delimited(data, size)) return false;
        break;
      }
      case kWireStartGroup:
        if (depth_ >= kRecursionLimit) return fail(DecodeErrorKind::kOverRecursionLimit);
        ++depth_;
        if (!skip_group()) return false;
        --depth_;
        break;
      case kWireEndGroup:
        return true;
      case kWireFixed32:
        if (end_ - p_ < 4) return fail(DecodeErrorKind::kUnexpectedEof);
        p_ += 4;
        break;
    }
  }
}

}  // namespace base::wire
