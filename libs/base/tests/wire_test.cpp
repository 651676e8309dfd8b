#include <gtest/gtest.h>

#include <cmath>

#include "wire_test_util.h"

namespace {

using namespace test_schema;
using wire_test::decode_error;
using wire_test::encode_hex;
using wire_test::hex;

TEST(WireVarint, ZigzagEdges) {
  using namespace base::wire;
  struct Case {
    int32_t n;
    uint32_t z;
  };
  for (auto c : {Case{0, 0}, Case{-1, 1}, Case{1, 2}, Case{-2, 3}, Case{INT32_MAX, 0xFFFFFFFE}, Case{INT32_MIN, 0xFFFFFFFF}}) {
    EXPECT_EQ(zigzag32(c.n), c.z) << c.n;
    EXPECT_EQ(unzigzag32(c.z), c.n) << c.n;
  }
  EXPECT_EQ(zigzag64(INT64_MIN), UINT64_MAX);
  EXPECT_EQ(unzigzag64(UINT64_MAX), INT64_MIN);
  EXPECT_EQ(varint_size(0), 1u);
  EXPECT_EQ(varint_size(127), 1u);
  EXPECT_EQ(varint_size(128), 2u);
  EXPECT_EQ(varint_size(UINT64_MAX), 10u);
  EXPECT_EQ(int32_size(-1), 10u);
}

// Encodings of single fields, including the ones the rules single out.
TEST(WireEncode, FieldForms) {
  struct Case {
    const char* what;
    Envelope message;
    const char* bytes;
  };
  auto with = [](auto set) {
    Envelope e;
    set(e);
    return e;
  };
  Scalars neg;
  neg.i32 = -1;
  Scalars nan;
  nan.scale = std::nan("");
  Mouse mouse;
  mouse.modifiers = {Color(29), Color(4)};
  Mouse negative;
  negative.modifiers = {Color(-1)};
  Case cases[] = {
      {"empty envelope", Envelope(), ""},
      {"set member at its default", with([](Envelope& e) { e.set_cursor_id(0); }), "70 00"},
      {"bool member false", with([](Envelope& e) { e.set_refresh_video(false); }), "50 00"},
      {"empty message member", with([](Envelope& e) { e.set_empty(Empty()); }), "ba 01 00"},
      {"negative int32 in ten bytes", with([&](Envelope& e) { e.set_scalars(neg); }),
       "ca 01 0b 08 ff ff ff ff ff ff ff ff ff 01"},
      {"NaN is written", with([&](Envelope& e) { e.set_scalars(nan); }), "ca 01 09 69 00 00 00 00 00 00 f8 7f"},
      {"packed enums", with([&](Envelope& e) { e.set_mouse_event(mouse); }), "42 04 22 02 1d 04"},
      {"packed negative enum counts ten bytes", with([&](Envelope& e) { e.set_mouse_event(negative); }),
       "42 0c 22 0a ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_hex(c.message), c.bytes) << c.what;
    auto back = Envelope::parse_from_bytes(hex(c.bytes));
    ASSERT_TRUE(back) << c.what;
    if (std::string(c.what) != "NaN is written") {
      EXPECT_EQ(*back, c.message) << c.what;
    }
  }
}

TEST(WireEncode, NegativeZeroIsNotWritten) {
  Scalars s;
  s.scale = -0.0;
  s.real = -0.0f;
  EXPECT_EQ(encode_hex(s), "");
  auto back = Scalars::parse_from_bytes(s.write_to_bytes());
  ASSERT_TRUE(back);
  EXPECT_FALSE(std::signbit(back->scale));
}

// Plain fields in declaration order, then the oneof member, then unknown fields.
TEST(WireEncode, WriteOrder) {
  Frame f;
  f.display = 1;
  f.set_note("x");
  EXPECT_EQ(encode_hex(f), "70 01 42 01 78");

  Login l;
  l.username = "a";
  l.avatar = "b";
  l.mut_terminal();
  EXPECT_EQ(encode_hex(l), "0a 01 61 8a 01 01 62 82 01 00");

  DisplayInfo d;
  d.original_resolution.mut();
  EXPECT_EQ(encode_hex(d), "42 00");
  EXPECT_EQ(encode_hex(DisplayInfo()), "");
}

TEST(WireEncode, CachedSizesFeedTheNestedLengths) {
  Envelope e;
  auto& frames = e.mut_video_frame().mut_vp9s();
  frames.frames.resize(2);
  frames.frames[0].data = base::wire::Bytes("abc");
  frames.frames[1].pts = 300;
  auto bytes = e.write_to_bytes();
  EXPECT_EQ(e.cached_size(), bytes.size());
  EXPECT_EQ(e.video_frame().vp9s().cached_size(), 12u);
  auto back = Envelope::parse_from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

// Each failure text of the decoder, and the inputs next to them that pass.
TEST(WireDecode, ErrorTexts) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"", "ok"},
      {"00", "Incorrect tag"},
      {"0e 00", "Incorrect tag"},
      {"0f 00", "Incorrect tag"},
      {"0c", "Unexpected wire type"},
      {"08", "Unexpected EOF"},
      {"08 80", "Unexpected EOF"},
      {"3d 01 02", "Unexpected EOF"},
      {"41 01 02 03 04 05 06 07", "Unexpected EOF"},
      {"ff ff ff ff ff 01", "Incorrect varint"},
      {"18 ff ff ff ff 0f", "ok"},
      {"18 ff ff ff ff 1f", "Incorrect varint"},
      {"18 80 80 80 80 80 01", "Incorrect varint"},
      {"10 ff ff ff ff ff ff ff ff ff 01", "ok"},
      {"10 ff ff ff ff ff ff ff ff ff 02", "Incorrect varint"},
      {"10 ff ff ff ff ff ff ff ff ff ff 01", "Incorrect varint"},
      {"08 ff ff ff ff ff ff ff ff ff 01", "ok"},
      {"08 ff ff ff ff 0f", "Value too large for i32: 4294967295"},
      {"08 80 80 80 80 08", "Value too large for i32: 2147483648"},
      {"08 80 80 80 80 f8 ff ff ff ff 01", "ok"},
      {"08 ff ff ff ff f7 ff ff ff ff 01", "Value too large for i32: -2147483649"},
      {"80 01 ff ff ff ff 0f", "Value too large for i32: 4294967295"},
      {"72 01 ff", "Invalid UTF-8 sequence"},
      {"72 02 c0 80", "Invalid UTF-8 sequence"},
      {"72 03 ed a0 80", "Invalid UTF-8 sequence"},
      {"72 04 f0 9f 98 80", "ok"},
      {"72 05 61", "Truncated message"},
      {"7a 02 61", "Truncated message"},
      {"a2 06 03 61", "Truncated message"},
      {"72 ff ff ff ff 1f", "Incorrect varint"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<Scalars>(c.input), c.error) << c.input;
}

TEST(WireDecode, LimitErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      // A nested message past the end of the input.
      {"ca 01 05 08", "Unexpected EOF"},
      // A nested message past the end of its enclosing one.
      {"c2 01 02 42 05 08 01 10 01", "New limit must not be greater than current limit"},
      // The same where the enclosing message ends at the end of the input.
      {"c2 01 02 42 05", "New limit must not be greater than current limit"},
      // A packed run past the end of its enclosing message.
      {"42 02 22 05 1d", "New limit must not be greater than current limit"},
      {"42 02 22 05", "New limit must not be greater than current limit"},
      {"ca 01 ff ff ff ff ff ff ff ff ff 01", "Limit overflow"},
      // A string past the end of its enclosing message but inside the input.
      {"ca 01 02 72 03 61 62 63", "Truncated message"},
      // The fields of a nested message may not run past its end.
      {"ca 01 01 08 01", "Unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<Envelope>(c.input), c.error) << c.input;
}

std::vector<uint8_t> nested_trees(int depth) {
  std::vector<uint8_t> inner;
  for (int i = 0; i < depth; ++i) {
    std::vector<uint8_t> outer = {0x12};
    auto len = base::wire::varint_size(inner.size());
    outer.resize(1 + len);
    base::wire::put_varint(outer.data() + 1, inner.size());
    outer.insert(outer.end(), inner.begin(), inner.end());
    inner = std::move(outer);
  }
  return inner;
}

TEST(WireDecode, NestingLimit) {
  EXPECT_TRUE(Tree::parse_from_bytes(nested_trees(100)));
  auto deep = Tree::parse_from_bytes(nested_trees(101));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "Over recursion limit");
}

std::string groups(int inner) {
  std::string s = "f3 01 ";
  for (int i = 0; i < inner; ++i) s += "0b ";
  s += "08 01 ";
  for (int i = 0; i < inner; ++i) s += "0c ";
  return s + "f4 01";
}

TEST(WireDecode, UnknownGroupsAreSkippedWithinTheNestingLimit) {
  auto skipped = Envelope::parse_from_bytes(hex(groups(100) + " 70 05"));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->cursor_id(), 5u);
  EXPECT_EQ(skipped->unknown_fields().get(), nullptr);
  EXPECT_EQ(decode_error<Envelope>(groups(101)), "Over recursion limit");
  EXPECT_EQ(decode_error<Envelope>("f3 01 08 01"), "Unexpected EOF");
}

TEST(WireDecode, RepeatedMessageFieldReplacesNotMerges) {
  // original_resolution twice: {width 3}, then {height 4}.
  auto d = DisplayInfo::parse_from_bytes(hex("42 02 08 03 42 02 10 04"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->original_resolution->width, 0);
  EXPECT_EQ(d->original_resolution->height, 4);

  // Two oneof members: the later one is set; the same member twice: only the second.
  auto e = Envelope::parse_from_bytes(hex("70 05 a2 01 01 61"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->union_case(), Envelope::UnionCase::kChat);
  auto f = Frame::parse_from_bytes(hex("3a 02 08 03 3a 02 10 04"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rgb().width, 0);
  EXPECT_EQ(f->rgb().height, 4);
}

TEST(WireDecode, PackedAndUnpackedMix) {
  for (const char* input : {"22 02 1d 04", "20 1d 20 04", "22 01 1d 20 04"}) {
    auto m = Mouse::parse_from_bytes(hex(input));
    ASSERT_TRUE(m) << input;
    EXPECT_EQ(m->modifiers, (std::vector<Color>{Color(29), Color(4)})) << input;
    EXPECT_EQ(encode_hex(*m), "22 02 1d 04");
  }
  // A field declared unpacked is written unpacked and read in both forms.
  auto l = Lists::parse_from_bytes(hex("3a 02 01 02 38 03"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->unpacked, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(encode_hex(*l), "38 01 38 02 38 03");
}

TEST(WireDecode, UnknownFieldsKeptAndWrittenBackGrouped) {
  // 99 varint, 98 fixed32, 99 fixed64, 99 bytes, 99 varint, then the known text,
  // then field 1 arriving length-delimited instead of as a varint.
  auto input = hex("98 06 07  95 06 01 00 00 00  99 06 02 00 00 00 00 00 00 00  9a 06 01 41  98 06 08  72 01 61  0a 01 62");
  auto s = Scalars::parse_from_bytes(input);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "a");
  EXPECT_EQ(s->i32, 0);
  const auto* unknown = s->unknown_fields().get();
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->at(99).varint, (std::vector<uint64_t>{7, 8}));
  EXPECT_EQ(unknown->at(1).length_delimited.at(0).view(), "b");
  EXPECT_EQ(encode_hex(*s),
            "72 01 61 0a 01 62 95 06 01 00 00 00 99 06 02 00 00 00 00 00 00 00 98 06 07 98 06 08 9a 06 01 41");
}

TEST(WireDecode, UndeclaredEnumNumbersSurvive) {
  auto s = Scalars::parse_from_bytes(hex("80 01 50"));
  ASSERT_TRUE(s);
  EXPECT_EQ(int32_t(s->color), 80);
  EXPECT_FALSE(base::wire::enum_from_i32<Color>(80));
  EXPECT_EQ(encode_hex(*s), "80 01 50");
}

TEST(WireDecode, StringsAndBytesAreCopiedOut) {
  auto input = hex("72 02 68 69 7a 03 00 01 02");
  auto s = Scalars::parse_from_bytes(input);
  ASSERT_TRUE(s);
  input.assign(input.size(), 0xEE);
  EXPECT_EQ(s->text, "hi");
  EXPECT_EQ(s->data, base::wire::Bytes({0, 1, 2}));
}

}  // namespace
