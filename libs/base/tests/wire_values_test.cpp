#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "wire_test_util.h"

namespace {

using namespace test_schema;
using wire_test::hex;

TEST(WireValues, Equality) {
  auto with_unknown = [](uint64_t v) {
    Resolution r;
    r.mut_unknown_fields()[100].varint.push_back(v);
    return r;
  };
  DisplayInfo nan;
  nan.scale = std::nan("");
  DisplayInfo zero, negative_zero;
  negative_zero.scale = -0.0;
  DisplayInfo absent, present;
  present.original_resolution.mut();
  Resolution sized;
  sized.width = 3;
  Resolution unsized = sized;
  sized.compute_size();
  Resolution empty_table;
  empty_table.mut_unknown_fields();

  EXPECT_EQ(sized, unsized);
  EXPECT_NE(sized.cached_size(), unsized.cached_size());
  EXPECT_NE(nan, nan.clone());
  EXPECT_EQ(zero, negative_zero);
  EXPECT_NE(absent, present);
  EXPECT_NE(with_unknown(1), Resolution());
  EXPECT_EQ(with_unknown(1), with_unknown(1));
  EXPECT_NE(with_unknown(1), with_unknown(2));
  EXPECT_EQ(empty_table, Resolution());
  EXPECT_EQ(Resolution(), empty_table);
  EXPECT_EQ(Resolution(), Resolution::default_instance());

  Envelope a, b;
  a.set_cursor_id(0);
  EXPECT_NE(a, b);
  b.set_chat("");
  EXPECT_NE(a, b);
  b.set_cursor_id(0);
  EXPECT_EQ(a, b);
}

TEST(WireValues, CloneSharesBytesAndCopiesEverythingElse) {
  auto frames = std::make_unique<EncodedFrames>();
  frames->frames.emplace_back().data = base::wire::Bytes("payload");
  frames->mut_unknown_fields()[9].varint.push_back(1);
  frames->compute_size();
  EncodedFrames copy = frames->clone();
  EXPECT_TRUE(copy.frames[0].data.shares_buffer_with(frames->frames[0].data));
  EXPECT_EQ(copy.frames[0].data.use_count(), 2u);
  EXPECT_EQ(copy.cached_size(), frames->cached_size());
  EXPECT_EQ(copy.write_to_bytes(), frames->write_to_bytes());
  frames.reset();
  EXPECT_EQ(copy.frames[0].data.view(), "payload");
  EXPECT_EQ(copy.frames[0].data.use_count(), 1u);

  auto built = base::wire::Bytes::build(3, [](uint8_t* p) { std::memcpy(p, "xyz", 3); });
  EXPECT_EQ(built.view(), "xyz");
  EXPECT_TRUE(base::wire::Bytes::build(0, [](uint8_t*) { FAIL(); }).empty());

  DisplayInfo d;
  d.original_resolution.mut().width = 5;
  DisplayInfo e = d.clone();
  e.original_resolution.mut().width = 6;
  EXPECT_EQ(d.original_resolution->width, 5);
  EXPECT_EQ(e.compute_size(), 4u);
  EXPECT_EQ(d.cached_size(), 0u);
}

TEST(WireValues, OneofAccessors) {
  Frame f;
  EXPECT_EQ(f.union_case(), Frame::UnionCase::kNone);
  EXPECT_EQ(&f.rgb(), &Resolution::default_instance());
  EXPECT_EQ(f.union_case(), Frame::UnionCase::kNone);
  f.mut_vp9s().frames.emplace_back();
  f.set_note("n");
  EXPECT_TRUE(f.has_note());
  EXPECT_FALSE(f.has_vp9s());
  EXPECT_TRUE(f.vp9s().frames.empty());
  f.clear_union();
  EXPECT_EQ(f.note(), "");
}

// The oneof's live member through every copy, move and assignment between any two
// states: the target ends up holding the source's member, a copy leaves the source as
// it was, and the sanitizer build sees no leak or double free.
TEST(WireValues, OneofCopiesAndMovesBetweenMembers) {
  std::vector<std::pair<std::string, Envelope>> states;
  auto add = [&](const char* name, auto set) {
    Envelope e;
    set(e);
    states.emplace_back(name, std::move(e));
  };
  add("none", [](Envelope&) {});
  add("uint64", [](Envelope& e) { e.set_cursor_id(7); });
  add("bool", [](Envelope& e) { e.set_refresh_video(true); });
  add("enum", [](Envelope& e) { e.set_color(Color::Blue); });
  add("long string", [](Envelope& e) { e.set_chat(std::string(40, 'c')); });
  add("bytes", [](Envelope& e) { e.set_blob(base::wire::Bytes("blob")); });
  add("message", [](Envelope& e) { e.mut_video_frame().set_note("n"); });
  add("nested message", [](Envelope& e) { e.mut_login_request().mut_terminal().label = "t"; });

  for (const auto& [from_name, from] : states) {
    for (const auto& [to_name, to] : states) {
      SCOPED_TRACE(from_name + " <- " + to_name);
      EXPECT_EQ(from == to, &from == &to);
      const std::vector<uint8_t> want = to.write_to_bytes();

      Envelope copied = from;
      copied = to;
      EXPECT_EQ(copied.union_case(), to.union_case());
      EXPECT_EQ(copied, to);
      EXPECT_EQ(copied.write_to_bytes(), want);

      Envelope moved = from;
      Envelope source = to;
      moved = std::move(source);
      EXPECT_EQ(moved, to);
      EXPECT_EQ(moved.write_to_bytes(), want);
      EXPECT_EQ(source.union_case(), to.union_case());  // a moved-from record keeps its case
    }
    SCOPED_TRACE(from_name);
    Envelope constructed(from);
    EXPECT_EQ(constructed, from);
    Envelope taken(std::move(constructed));
    EXPECT_EQ(taken, from);
    Envelope& alias = taken;
    taken = alias;
    EXPECT_EQ(taken, from);
    taken.clear_union();
    EXPECT_EQ(taken, Envelope());
  }
}

// Setting a member ends the one before it, whatever it held; a member read while
// another is live shows its default and changes nothing.
TEST(WireValues, OneofSettersEndThePreviousMember) {
  Envelope e;
  e.mut_login_request().username = std::string(64, 'u');
  EXPECT_EQ(e.chat(), "");
  EXPECT_EQ(e.cursor_id(), 0u);
  EXPECT_EQ(e.color(), Color::Black);
  EXPECT_TRUE(e.blob().empty());
  EXPECT_EQ(e.union_case(), Envelope::UnionCase::kLoginRequest);
  e.set_chat(std::string(64, 'c'));
  EXPECT_EQ(e.login_request().username, "");
  e.mut_blob() = base::wire::Bytes("b");
  EXPECT_EQ(e.union_case(), Envelope::UnionCase::kBlob);
  EXPECT_EQ(e.chat(), "");
  e.mut_cursor_id() = 9;
  e.mut_cursor_id() += 1;
  EXPECT_EQ(e.cursor_id(), 10u);
  e.set_login_request(Login());
  EXPECT_TRUE(e.has_login_request());
  EXPECT_EQ(e.login_request(), Login());
  EXPECT_EQ(e.cursor_id(), 0u);

  // Merged bytes end the live member too: scalars {i32 1}, then chat "x", then scalars {i64 2}.
  e.set_chat(std::string(64, 'c'));
  ASSERT_TRUE(e.merge_from_bytes(hex("ca 01 02 08 01 a2 01 01 78 ca 01 02 10 02")));
  EXPECT_EQ(e.union_case(), Envelope::UnionCase::kScalars);
  EXPECT_EQ(e.scalars().i32, 0);
  EXPECT_EQ(e.scalars().i64, 2);
  EXPECT_EQ(e.chat(), "");
}

TEST(WireValues, EnumLookups) {
  using base::wire::enum_from_i32;
  EXPECT_EQ(enum_from_i32<Color>(5), Color::Blue);
  EXPECT_FALSE(enum_from_i32<Color>(2));
  EXPECT_FALSE(enum_from_i32<Color>(-1));
  EXPECT_EQ(base::wire::enum_name(Tree::Leaf::Kind::Shiny), "Shiny");
  EXPECT_EQ(base::wire::enum_name(Color(3)), "");
}

TEST(WireValues, MapsReplaceByKey) {
  Lists l;
  l.counts["a"] = 1;
  l.by_id[7].width = 2;
  auto bytes = l.write_to_bytes();
  auto back = Lists::parse_from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
  // The same key twice: the later entry wins; an entry without a value holds the default.
  auto twice = Lists::parse_from_bytes(hex("5a 05 0a 01 61 10 01 5a 05 0a 01 61 10 02 5a 03 0a 01 62"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->counts, (std::map<std::string, int32_t>{{"a", 2}, {"b", 0}}));
}

// --- Diagnostic text form.

std::string debug(const auto& value, base::wire::DebugFlags flags = {}) { return base::wire::debug_text(value, flags); }

constexpr const char* kNoTrailer = "special_fields: SpecialFields { unknown_fields: None, cached_size: 0 }";

TEST(WireDebug, CompactAndPrettyLayouts) {
  Resolution r;
  r.width = -5;
  r.height = 12;
  EXPECT_EQ(debug(r), std::string("Resolution { width: -5, height: 12, ") + kNoTrailer + " }");
  EXPECT_EQ(debug(r, {.pretty = true}),
            "Resolution {\n"
            "    width: -5,\n"
            "    height: 12,\n"
            "    special_fields: SpecialFields {\n"
            "        unknown_fields: None,\n"
            "        cached_size: 0,\n"
            "    },\n"
            "}");
  Envelope e;
  e.set_empty(Empty());
  EXPECT_EQ(debug(e), std::string("Envelope { union: Some(Empty(Empty { ") + kNoTrailer + " })), " + kNoTrailer + " }");
  Envelope none;
  EXPECT_EQ(debug(none), std::string("Envelope { union: None, ") + kNoTrailer + " }");
  EXPECT_EQ(debug(Empty(), {.pretty = true}),
            "Empty {\n    special_fields: SpecialFields {\n        unknown_fields: None,\n        cached_size: 0,\n    },\n}");
}

TEST(WireDebug, FieldTexts) {
  Scalars s;
  s.i32 = -1;
  s.u64 = 255;
  s.text = "a\nb'c\"\xcc\x81";
  s.data = base::wire::Bytes({0x00, 0x41, 0xFF});
  s.color = Color(3);
  s.scale = 1e16;
  s.real = 0.5f;
  std::string text = debug(s);
  for (const char* part : {"i32: -1,", "u64: 255,", R"(text: "a\nb'c\"\u{301}",)", R"(data: b"\0A\xff",)",
                           "color: 3,", "scale: 1e16,", "real: 0.5,", "flag: false,"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
  std::string hex_upper = debug(s, {.hex_upper = true});
  EXPECT_NE(hex_upper.find("u64: FF,"), std::string::npos) << hex_upper;
  EXPECT_NE(hex_upper.find("i32: FFFFFFFF,"), std::string::npos) << hex_upper;
  std::string pretty_hex = debug(s, {.pretty = true, .hex_lower = true});
  EXPECT_NE(pretty_hex.find("    i32: 0xffffffff,\n"), std::string::npos) << pretty_hex;

  Mouse m;
  m.modifiers = {Color::Red, Color(29)};
  EXPECT_NE(debug(m).find("modifiers: [Red, 29]"), std::string::npos);
  EXPECT_NE(debug(Mouse(), {.pretty = true}).find("    modifiers: [],\n"), std::string::npos);
  DisplayInfo d;
  EXPECT_NE(debug(d).find("original_resolution: None"), std::string::npos);
  d.original_resolution.mut();
  EXPECT_NE(debug(d).find("original_resolution: Some(Resolution { width: 0"), std::string::npos);
}

TEST(WireDebug, SecretFieldsNeverShow) {
  Login l;
  EXPECT_NE(debug(l).find(R"(password: b"",)"), std::string::npos);
  l.password = base::wire::Bytes("hunter2");
  l.username = "u";
  EXPECT_NE(debug(l).find("password: <redacted>,"), std::string::npos) << debug(l);
  EXPECT_EQ(l.fmt_text(), R"(username: "u" password: "<redacted>")");
  EXPECT_EQ(debug(l).find("hunter2"), std::string::npos);
}

TEST(WireDebug, Floats) {
  using base::wire::format_double;
  EXPECT_EQ(format_double(1.0), "1.0");
  EXPECT_EQ(format_double(0.5), "0.5");
  EXPECT_EQ(format_double(-0.0), "-0.0");
  EXPECT_EQ(format_double(1e16), "1e16");
  EXPECT_EQ(format_double(1.5e-7), "1.5e-7");
  EXPECT_EQ(format_double(0.0001), "0.0001");
  EXPECT_EQ(format_double(std::nan("")), "NaN");
  EXPECT_EQ(format_double(-INFINITY), "-inf");
}

TEST(WireDebug, TrailerShowsUnknownFieldsAndSize) {
  auto s = Resolution::parse_from_bytes(hex("98 06 07 a2 06 01 ff"));
  ASSERT_TRUE(s);
  s->compute_size();
  EXPECT_EQ(debug(*s),
            "Resolution { width: 0, height: 0, special_fields: SpecialFields { unknown_fields: Some({99: UnknownValues "
            "{ fixed32: [], fixed64: [], varint: [7], length_delimited: [] }, 100: UnknownValues { fixed32: [], "
            "fixed64: [], varint: [], length_delimited: [[255]] }}), cached_size: 7 } }");
  EXPECT_NE(debug(*s, {.hex_lower = true}).find("length_delimited: [[ff]]"), std::string::npos);
  Resolution empty_table;
  empty_table.mut_unknown_fields();
  EXPECT_NE(debug(empty_table).find("unknown_fields: Some({})"), std::string::npos);
}

TEST(WireDebug, SinkFailureStopsPrinting) {
  struct Failing : base::wire::TextSink {
    int left = 3;
    std::string out;
    bool append(std::string_view t) override {
      if (left-- == 0) return false;
      out.append(t);
      return true;
    }
  } sink;
  base::wire::DiagnosticWriter w(sink, {});
  EXPECT_FALSE(Resolution().fmt_debug(w));
  EXPECT_EQ(sink.out, "Resolution { width");
}

// --- Stored descriptor, registry and text format.

TEST(WireReflect, RegistryMatchesTheSchema) {
  const auto& reg = schema_registry();
  EXPECT_EQ(reg.file().name, "test_schema.proto");
  EXPECT_EQ(reg.file().package, "wyq.test");
  EXPECT_EQ(reg.file().syntax, "proto3");
  EXPECT_EQ(reg.messages().size(), 13u);
  ASSERT_EQ(reg.enums().size(), 2u);
  EXPECT_EQ(reg.enums()[1].name, "Tree.Leaf.Kind");
  EXPECT_EQ(reg.messages().front().name, "Resolution");
  EXPECT_EQ(Tree::Leaf::descriptor().full_name(), "wyq.test.Tree.Leaf");
  EXPECT_EQ(Tree::Leaf::descriptor(), Tree::Leaf::descriptor());
  EXPECT_EQ(base::wire::EnumInfo<Tree::Leaf::Kind>::descriptor().record().values.size(), 2u);
  const auto& fields = DisplayInfo::descriptor().record().fields;
  ASSERT_EQ(fields.size(), 9u);
  EXPECT_EQ(fields[6].json_name, "cursorEmbedded");
  EXPECT_EQ(fields[7].type_name, ".wyq.test.Resolution");
  EXPECT_EQ(Login::descriptor().record().oneofs, std::vector<std::string>{"union"});
}

TEST(WireReflect, FirstUseFromManyThreadsBuildsOnce) {
  std::vector<const base::wire::Registry*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      DisplayInfo d;
      d.x = int32_t(i) + 1;
      EXPECT_EQ(d.fmt_text(), "x: " + std::to_string(i + 1));
      seen[i] = &schema_registry();
    });
  }
  for (auto& t : threads) t.join();
  for (auto* r : seen) EXPECT_EQ(r, seen[0]);
}

TEST(WireReflect, TextFormat) {
  DisplayInfo d;
  EXPECT_EQ(d.fmt_text(), "");
  EXPECT_EQ(fmt::format("Display {} changed", d), "Display  changed");
  d.y = -1;
  d.scale = -0.0;
  EXPECT_EQ(d.fmt_text(), "y: -1");
  d.original_resolution.mut();
  EXPECT_EQ(d.fmt_text(), "y: -1 original_resolution {}");
  EXPECT_EQ(fmt::format("Display {} changed", d), "Display y: -1 original_resolution {} changed");
  d.original_resolution.mut().width = 3;
  d.original_resolution.mut().height = 4;
  d.scale = std::nan("");
  d.name = "a\"b\n";
  EXPECT_EQ(d.fmt_text(), R"(y: -1 name: "a\"b\n" original_resolution {width: 3 height: 4} scale: nan)");
  EXPECT_EQ(d.fmt_text(true), "y: -1\nname: \"a\\\"b\\n\"\noriginal_resolution {\n  width: 3\n  height: 4\n}\nscale: nan\n");

  Envelope e;
  e.set_cursor_id(0);
  EXPECT_EQ(e.fmt_text(), "cursor_id: 0");
  Login l;
  l.video_ack_required = true;
  l.mut_view_camera();
  EXPECT_EQ(l.fmt_text(), "view_camera {} video_ack_required: true");

  Lists lists;
  lists.colors = {Color::Blue, Color(7)};
  lists.by_id[2].width = 1;
  lists.flags = {true, false};
  EXPECT_EQ(lists.fmt_text(), "colors: Blue colors: 7 flags: true flags: false by_id {key: 2 value {width: 1}}");

  auto unknown = Resolution::parse_from_bytes(hex("98 06 07 a2 06 01 ff 08 02"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->fmt_text(), R"(width: 2 99: 7 100: "\377")");
}

TEST(WireReflect, FactoryChecksTheType) {
  Resolution r;
  r.width = 9;
  auto copy = base::wire::clone(Resolution::type_identity(), base::wire::MessageRef::of(r));
  EXPECT_EQ(copy.as<Resolution>(), r);
  EXPECT_TRUE(base::wire::eq(Resolution::type_identity(), copy.ref(), base::wire::MessageRef::of(r)));
  EXPECT_DEATH(base::wire::clone(Frame::type_identity(), base::wire::MessageRef::of(r)), "wrong message type");
}

}  // namespace
