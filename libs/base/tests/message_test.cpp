// The generated records of protos/message.proto: wire images, decoding edge cases,
// copy and equality, the registry built from the stored descriptor and the text form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "message.wyq.h"
#include "wire_test_util.h"

namespace {

using namespace message;
using wire_test::decode_error;
using wire_test::encode_hex;
using wire_test::hex;
using wire_test::to_hex;

template <typename M>
M decode(std::string_view input) {
  auto r = M::parse_from_bytes(hex(input));
  EXPECT_TRUE(r) << input << ": " << (r ? "" : r.error().message());
  // After a failure the caller gets an empty record, so the checks that follow it still run and
  // report.
  return r ? std::move(*r) : M();
}

// Decoding and writing back gives the same bytes.
template <typename M>
void expect_round_trip(std::string_view input) {
  auto r = M::parse_from_bytes(hex(input));
  ASSERT_TRUE(r) << input << ": " << r.error().message();
  // The input goes through hex and to_hex too, so the way it is spaced in the test does not
  // matter.
  EXPECT_EQ(encode_hex(*r), to_hex(hex(input)));
}

// One frame holding `data`, with its other fields at their defaults.
EncodedVideoFrames frames_of(std::string_view data) {
  EncodedVideoFrames list;
  list.frames.emplace_back().data = base::wire::Bytes(data);
  return list;
}

// --- The envelope.

TEST(MessageEnvelope, EmptyIsZeroBytesBothWays) {
  EXPECT_EQ(encode_hex(Message()), "");
  auto back = Message::parse_from_bytes({});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->union_case(), Message::UnionCase::kNone);
  // A record that has met no unknown field has no table for them, hence null and not an empty
  // table.
  EXPECT_EQ(back->unknown_fields().get(), nullptr);
}

TEST(MessageEnvelope, CursorIdZeroIsWrittenAndReadBack) {
  Message m;
  m.set_cursor_id(0);
  // 70 is field 14 as a varint (14 * 8 + 0 = 112). A plain field at 0 would be left out; a member
  // is written, and that alone tells cursor id 0 from an empty envelope.
  EXPECT_EQ(encode_hex(m), "70 00");
  auto back = decode<Message>("70 00");
  EXPECT_TRUE(back.has_cursor_id());
  EXPECT_EQ(back.cursor_id(), 0u);
  EXPECT_EQ(back, m);
  EXPECT_NE(back, Message());
}

// Every member's tag; a member at its default still writes its tag and a zero length.
TEST(MessageEnvelope, EachMemberAtItsDefault) {
  // `set` calls a mut_ accessor and drops the result: the call itself selects the member and
  // leaves it at its default.
  struct Case {
    void (*set)(Message&);
    Message::UnionCase expected;
    const char* bytes;
  };
  // A tag is number * 8 + wire type: test_delay is field 5, so 5 * 8 + 2 = 42 = 2a. From field 16
  // on a tag takes two bytes, as 82 01 for clipboard. The 00 after it is a length, except for
  // cursor_id, where it is the value.
  const Case cases[] = {
      {[](Message& m) { m.mut_test_delay(); }, Message::UnionCase::kTestDelay, "2a 00"},
      {[](Message& m) { m.mut_video_frame(); }, Message::UnionCase::kVideoFrame, "32 00"},
      {[](Message& m) { m.mut_mouse_event(); }, Message::UnionCase::kMouseEvent, "52 00"},
      {[](Message& m) { m.mut_audio_frame(); }, Message::UnionCase::kAudioFrame, "5a 00"},
      {[](Message& m) { m.mut_cursor_data(); }, Message::UnionCase::kCursorData, "62 00"},
      {[](Message& m) { m.mut_cursor_position(); }, Message::UnionCase::kCursorPosition, "6a 00"},
      {[](Message& m) { m.mut_cursor_id(); }, Message::UnionCase::kCursorId, "70 00"},
      {[](Message& m) { m.mut_key_event(); }, Message::UnionCase::kKeyEvent, "7a 00"},
      {[](Message& m) { m.mut_clipboard(); }, Message::UnionCase::kClipboard, "82 01 00"},
      {[](Message& m) { m.mut_pointer_device_event(); }, Message::UnionCase::kPointerDeviceEvent, "d2 01 00"},
      {[](Message& m) { m.mut_multi_clipboards(); }, Message::UnionCase::kMultiClipboards, "e2 01 00"},
  };
  for (const auto& c : cases) {
    Message m;
    c.set(m);
    EXPECT_EQ(m.union_case(), c.expected) << c.bytes;
    EXPECT_EQ(encode_hex(m), c.bytes);
    // Writing has computed the size and stored it in the record, so it can be read here without
    // another pass.
    EXPECT_EQ(m.cached_size(), hex(c.bytes).size()) << c.bytes;
    auto back = decode<Message>(c.bytes);
    EXPECT_EQ(back.union_case(), c.expected) << c.bytes;
    EXPECT_EQ(back, m) << c.bytes;
  }
}

TEST(MessageEnvelope, LastMemberWins) {
  // video_frame {display 1}, then mouse_event {mask 1}.
  auto m = decode<Message>("32 02 70 01 52 02 08 01");
  EXPECT_EQ(m.union_case(), Message::UnionCase::kMouseEvent);
  EXPECT_EQ(m.mouse_event().mask, 1);
  // Reading a member that is not selected gives its defaults: 0, and not the 1 that was decoded
  // before it was replaced.
  EXPECT_EQ(m.video_frame().display, 0);

  // key_event {down}, then key_event {press}: the second alone, nothing merged.
  auto k = decode<Message>("7a 02 08 01 7a 02 10 01");
  ASSERT_TRUE(k.has_key_event());
  EXPECT_FALSE(k.key_event().down);
  EXPECT_TRUE(k.key_event().press);
  EXPECT_EQ(encode_hex(k), "7a 02 10 01");
}

// Records that name no member leave the envelope without one and stay unknown.
TEST(MessageEnvelope, RecordsThatNameNoMemberAreKeptUnknown) {
  struct Case {
    const char* input;
    uint32_t number;
  };
  // A known number with the wrong wire type is no error: the record is stepped over by the wire
  // type it was sent with and kept under its number. 98 02 is 35 * 8 + 0 = 280, and 85 01 is 16 *
  // 8 + 5 = 133.
  const Case cases[] = {
      {"10 05", 2},              // below the first member
      {"98 02 07", 35},          // above the last member
      {"72 01 41", 14},          // cursor_id length-delimited
      {"30 01", 6},              // video_frame as a varint
      {"85 01 01 02 03 04", 16},  // clipboard as a fixed 32-bit value
  };
  for (const auto& c : cases) {
    auto m = decode<Message>(c.input);
    EXPECT_EQ(m.union_case(), Message::UnionCase::kNone) << c.input;
    const auto* unknown = m.unknown_fields().get();
    ASSERT_NE(unknown, nullptr) << c.input;
    EXPECT_EQ(unknown->size(), 1u) << c.input;
    EXPECT_TRUE(unknown->contains(c.number)) << c.input;
    expect_round_trip<Message>(c.input);
  }
  auto m = decode<Message>("72 01 41");
  // Unknown values are kept apart by wire type: 72 is field 14 with type 2, so the byte 41 is
  // found in the length-delimited list.
  EXPECT_EQ(m.unknown_fields().get()->at(14).length_delimited.at(0).view(), "A");
}

TEST(MessageEnvelope, UnknownFieldsFollowTheMember) {
  // An unknown varint before the member is written back after it.
  auto m = decode<Message>("98 02 07 70 05");
  EXPECT_EQ(m.cursor_id(), 5u);
  // The input order is lost on purpose of the write order: known fields go first, the unknown
  // varint (field 35) after them.
  EXPECT_EQ(encode_hex(m), "70 05 98 02 07");
}

TEST(MessageEnvelope, DecodeFailures) {
  struct Case {
    const char* input;
    const char* error;
  };
  // A varint has at most ten bytes. The first nine carry 9 * 7 = 63 bits, so the tenth may add one
  // more: 01 completes 2^64 - 1, and 02 is too much. In the nested case pointer_device_event
  // announces 3 bytes while the touch_event inside it claims 5.
  const Case cases[] = {
      {"82", "Unexpected EOF"},             // inside the two-byte tag of clipboard
      {"32", "Unexpected EOF"},             // the tag without its length
      {"70", "Unexpected EOF"},             // cursor_id without its number
      {"70 80", "Unexpected EOF"},          // inside the number
      {"32 05 70 01", "Unexpected EOF"},    // a member longer than the frame
      {"00", "Incorrect tag"},
      {"0e 00", "Incorrect tag"},           // field 1, wire type 6
      {"7f", "Incorrect tag"},              // field 15, wire type 7
      {"0c", "Unexpected wire type"},       // a lone end-group marker
      {"70 ff ff ff ff ff ff ff ff ff 02", "Incorrect varint"},
      {"70 ff ff ff ff ff ff ff ff ff 01", "ok"},
      {"52 02 08 ff", "Unexpected EOF"},
      // A nested record past the end of its enclosing member.
      {"d2 01 03 0a 05 0a 00", "New limit must not be greater than current limit"},
      {"32 ff ff ff ff ff ff ff ff ff 01", "Limit overflow"},
  };
  // decode_error gives "ok" for input that decodes, as the one good row expects.
  for (const auto& c : cases) EXPECT_EQ(decode_error<Message>(c.input), c.error) << c.input;
}

// An unknown group of field 99 around `inner` groups nested one in another.
std::string groups(int inner) {
  // 9b 06 opens field 99 as a group (99 * 8 + 3 = 795) and 9c 06 closes it; 0b and 0c do the same
  // for field 1. The innermost group holds one varint, 08 01.
  std::string s = "9b 06 ";
  for (int i = 0; i < inner; ++i) s += "0b ";
  s += "08 01 ";
  for (int i = 0; i < inner; ++i) s += "0c ";
  return s + "9c 06";
}

TEST(MessageEnvelope, UnknownGroupsAreDroppedWithinTheNestingLimit) {
  // groups(100) nests 101 groups, counting the outer one, and still decodes; one more is refused.
  // The member after the groups shows that reading went on at the right byte.
  auto m = decode<Message>(groups(100) + " 70 03");
  EXPECT_EQ(m.cursor_id(), 3u);
  // Unlike other unknown records a group is not kept, so nothing of it is written back.
  EXPECT_EQ(m.unknown_fields().get(), nullptr);
  EXPECT_EQ(encode_hex(m), "70 03");
  EXPECT_EQ(decode_error<Message>(groups(101)), "Over recursion limit");
  // A group that is opened but not closed runs into the end of the input.
  EXPECT_EQ(decode_error<Message>("9b 06 08 01"), "Unexpected EOF");
}

TEST(MessageEnvelope, EqualityAndCopy) {
  Message a;
  a.mut_audio_frame().data = base::wire::Bytes("opus");
  Message b = a.clone();
  EXPECT_EQ(a, b);
  // A clone takes a reference to the byte buffer and does not copy the bytes.
  EXPECT_TRUE(b.audio_frame().data.shares_buffer_with(a.audio_frame().data));

  // Cached sizes play no part.
  a.compute_size();
  // The size was stored in `a` alone, after the clone was made, so the two differ in it and still
  // compare equal.
  EXPECT_NE(a.cached_size(), b.cached_size());
  EXPECT_EQ(a, b);

  // Unknown fields do.
  b.mut_unknown_fields()[99].varint.push_back(1);
  EXPECT_NE(a, b);

  // An unknown-field table with nothing in it holds the same fields as none.
  Message c = a.clone();
  c.mut_unknown_fields();
  EXPECT_EQ(a, c);

  // Another member of the same value, or none, differs.
  Message x, y;
  x.set_cursor_id(0);
  EXPECT_NE(x, y);
  // Both members hold nothing but zeros, yet the records differ, because the selected member is
  // part of the value.
  y.mut_cursor_position();
  EXPECT_NE(x, y);
  y.set_cursor_id(0);
  EXPECT_EQ(x, y);
}

TEST(MessageEnvelope, ReadsOfAnotherMemberGiveTheDefaults) {
  Message m;
  m.set_cursor_id(7);
  // The address is compared, not the value: the read returns the shared default record, creates
  // nothing and, as the next check shows, leaves cursor_id selected.
  EXPECT_EQ(&m.video_frame(), &VideoFrame::default_instance());
  EXPECT_EQ(m.union_case(), Message::UnionCase::kCursorId);
  // Writing is different: mut_clipboard selects clipboard, and the cursor id is gone with it.
  m.mut_clipboard().width = 3;
  EXPECT_EQ(m.cursor_id(), 0u);
  EXPECT_FALSE(m.has_cursor_id());
  m.clear_union();
  EXPECT_EQ(encode_hex(m), "");
}

// The envelope through the type-erased handle of the registry.
TEST(MessageEnvelope, GenericHandle) {
  const auto& type = Message::type_identity();
  auto fresh = base::wire::new_instance(type);
  EXPECT_EQ(fresh.as<Message>().union_case(), Message::UnionCase::kNone);
  EXPECT_EQ(type.default_instance(), &Message::default_instance());
  Message m;
  m.set_cursor_id(9);
  // The handle hides the C++ type, so clone and eq are told the type beside it; as<Message>()
  // gives the record back.
  auto copy = base::wire::clone(type, base::wire::MessageRef::of(m));
  EXPECT_EQ(copy.as<Message>(), m);
  EXPECT_TRUE(base::wire::eq(type, copy.ref(), base::wire::MessageRef::of(m)));
  EXPECT_FALSE(base::wire::eq(type, fresh.ref(), base::wire::MessageRef::of(m)));
  VideoFrame other;
  // A handle that does not match the type ends the process. EXPECT_DEATH runs the call in a child
  // process, so the other tests go on.
  EXPECT_DEATH(base::wire::clone(type, base::wire::MessageRef::of(other)), "wrong message type");
  EXPECT_DEATH(base::wire::eq(type, base::wire::MessageRef::of(m), base::wire::MessageRef::of(other)),
               "wrong message type");
}

// --- Video frames and the delay probe.

TEST(MessageVideo, DisplayIsWrittenBeforeTheMember) {
  VideoFrame f;
  f.set_vp8s(frames_of("ab"));
  // 62 is field 12 (vp8s) with 6 bytes; in it 0a 04 is one frame of 4 bytes, and 0a 02 61 62 is
  // its data, "ab".
  EXPECT_EQ(encode_hex(f), "62 06 0a 04 0a 02 61 62");
  f.display = 2;
  EXPECT_EQ(encode_hex(f), "70 02 62 06 0a 04 0a 02 61 62");
  // The member first and display after it: a reader takes the fields in either order, and writing
  // back restores display, then member.
  auto back = decode<VideoFrame>("62 06 0a 04 0a 02 61 62 70 02");
  EXPECT_EQ(back, f);
  EXPECT_EQ(encode_hex(back), "70 02 62 06 0a 04 0a 02 61 62");
}

TEST(MessageVideo, EncodedFrameForms) {
  EXPECT_EQ(encode_hex(EncodedVideoFrame()), "");
  EncodedVideoFrames list;
  list.frames.emplace_back();
  // An entry of a repeated field is written even when it is empty; otherwise the number of frames
  // would be lost.
  EXPECT_EQ(encode_hex(list), "0a 00");
  EncodedVideoFrame f;
  f.data = base::wire::Bytes("k");
  f.key = true;
  f.pts = -1;
  // 18 is pts, an int64. A negative number is written as its 64-bit two's complement, which takes
  // ten varint bytes: nine of ff and then 01.
  EXPECT_EQ(encode_hex(f), "0a 01 6b 10 01 18 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(decode<EncodedVideoFrame>("0a 01 6b 10 01 18 ff ff ff ff ff ff ff ff ff 01"), f);
}

// Each codec member and the two never produced, with their tags.
TEST(MessageVideo, MembersAndTheirTags) {
  struct Case {
    const char* input;
    VideoFrame::UnionCase expected;
  };
  // 4a is field 9 (9 * 8 + 2 = 74), which belongs to no member: the case stays kNone, and the
  // record still comes back byte for byte as an unknown field.
  const Case cases[] = {
      {"32 00", VideoFrame::UnionCase::kVp9s}, {"3a 00", VideoFrame::UnionCase::kRgb},
      {"42 00", VideoFrame::UnionCase::kYuv},  {"52 00", VideoFrame::UnionCase::kH264s},
      {"5a 00", VideoFrame::UnionCase::kH265s}, {"62 00", VideoFrame::UnionCase::kVp8s},
      {"6a 00", VideoFrame::UnionCase::kAv1s}, {"4a 00", VideoFrame::UnionCase::kNone},  // 9 is unused
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode<VideoFrame>(c.input).union_case(), c.expected) << c.input;
    expect_round_trip<VideoFrame>(c.input);
  }
  YUV yuv;
  yuv.compress = true;
  yuv.stride = -1;
  // stride has 32 bits, but a negative value is extended to 64 bits for the wire and takes ten
  // bytes as well.
  EXPECT_EQ(encode_hex(yuv), "08 01 10 ff ff ff ff ff ff ff ff ff 01");
}

TEST(MessageVideo, ASecondListReplacesTheFirst) {
  // vp9s {frames {data "a"}}, then vp9s {frames {data "b"}}: one frame, "b".
  auto f = decode<VideoFrame>("32 05 0a 03 0a 01 61 32 05 0a 03 0a 01 62");
  // Merging the two records would give two frames; the later one replaces the whole member.
  ASSERT_EQ(f.vp9s().frames.size(), 1u);
  EXPECT_EQ(f.vp9s().frames[0].data.view(), "b");
  // vp9s, then av1s: av1s alone.
  auto g = decode<VideoFrame>("32 05 0a 03 0a 01 61 6a 00");
  EXPECT_EQ(g.union_case(), VideoFrame::UnionCase::kAv1s);
  EXPECT_TRUE(g.av1s().frames.empty());
}

TEST(MessageVideo, DisplaySentLengthDelimitedStaysUnknown) {
  // 72 is field 14 with wire type 2, where display is expected as 70. So display stays 0, and the
  // three bytes are written back after the member.
  auto f = decode<VideoFrame>("72 01 02 62 00");
  EXPECT_EQ(f.display, 0);
  EXPECT_TRUE(f.has_vp8s());
  EXPECT_EQ(encode_hex(f), "62 00 72 01 02");
}

TEST(MessageVideo, CopiesShareTheFrameData) {
  Message m;
  m.mut_video_frame().set_vp9s(frames_of("frame"));
  Message copy = m.clone();
  const auto& a = m.video_frame().vp9s().frames[0].data;
  const auto& b = copy.video_frame().vp9s().frames[0].data;
  EXPECT_TRUE(a.shares_buffer_with(b));
  // The copies share the frame's bytes but not the fields around them: a display set in the copy
  // does not reach the original.
  copy.mut_video_frame().display = 1;
  EXPECT_EQ(m.video_frame().display, 0);
}

// One broadcast frame is serialised by every connection at once.
TEST(MessageVideo, OneSharedFrameSerialisedFromManyThreads) {
  Message shared;
  shared.mut_video_frame().set_av1s(frames_of(std::string(300, 'x')));
  shared.mut_video_frame().display = 1;
  const Message& frame = shared;
  // Measured and written from a copy, so the shared record itself is first written by the threads.
  const auto expected = Message(frame).write_to_bytes();
  std::vector<std::vector<uint8_t>> out(6);
  std::vector<std::thread> threads;
  for (auto& bytes : out)
    threads.emplace_back([&frame, &bytes] {
      // write_to_bytes is const but stores the size in the record, as the last check shows, so six
      // threads store it at once here. Fifty rounds give them time to overlap.
      for (int i = 0; i < 50; ++i) bytes = frame.write_to_bytes();
    });
  for (auto& t : threads) t.join();
  for (const auto& bytes : out) EXPECT_EQ(bytes, expected);
  EXPECT_EQ(frame.cached_size(), expected.size());
}

TEST(MessageVideo, ProbeComesBackUnchanged) {
  TestDelay t;
  t.time = 123;
  t.last_delay = 30;
  t.target_bitrate = 2000;
  // 2000 is 15 * 128 + 80: the low seven bits go first with the continuation bit set, 50 + 80 = d0
  // in hex, and then 0f. The false from_client, field 2, is not written.
  EXPECT_EQ(encode_hex(t), "08 7b 18 1e 20 d0 0f");
  t.from_client = true;
  EXPECT_EQ(encode_hex(t), "08 7b 10 01 18 1e 20 d0 0f");
  // A probe with a field this side does not know is answered with it.
  const char* received = "2a 09 08 7b 18 1e 20 d0 0f 48 05";
  auto m = decode<Message>(received);
  ASSERT_TRUE(m.has_test_delay());
  EXPECT_FALSE(m.test_delay().from_client);
  EXPECT_EQ(m.test_delay().time, 123);
  Message answer;
  // The whole record is copied, with its unknown field 9 (48 05), so the sender gets back what it
  // sent, including what this side could not read.
  answer.set_test_delay(m.test_delay());
  EXPECT_EQ(encode_hex(answer), to_hex(hex(received)));
}

// --- Codec negotiation.

TEST(MessageCodec, WireImages) {
  SupportedDecoding d;
  EXPECT_EQ(encode_hex(d), "");
  // mut() makes the nested record present with nothing in it, which writes a tag and the length 0;
  // an absent one writes nothing.
  d.i444.mut();
  EXPECT_EQ(encode_hex(d), "3a 00");

  SupportedDecoding announced;
  announced.ability_vp9 = 1;
  announced.ability_vp8 = 1;
  announced.ability_av1 = 1;
  announced.i444.mut().vp9 = true;
  announced.i444.mut().av1 = true;
  EXPECT_EQ(encode_hex(announced), "08 01 28 01 30 01 3a 04 10 01 18 01");
  announced.prefer = SupportedDecoding_PreferCodec::AV1;
  announced.prefer_chroma = Chroma::I444;
  // 20 05 is prefer and 40 01 is prefer_chroma. There is no oneof here, so the fields go out by
  // number, whatever order they were set in.
  EXPECT_EQ(encode_hex(announced), "08 01 20 05 28 01 30 01 3a 04 10 01 18 01 40 01");
  EXPECT_EQ(decode<SupportedDecoding>("08 01 20 05 28 01 30 01 3a 04 10 01 18 01 40 01"), announced);

  SupportedEncoding e;
  e.vp8 = true;
  e.av1 = true;
  e.i444.mut().vp9 = true;
  e.i444.mut().av1 = true;
  EXPECT_EQ(encode_hex(e), "18 01 20 01 2a 04 10 01 18 01");
  EXPECT_EQ(decode<SupportedEncoding>("18 01 20 01 2a 04 10 01 18 01"), e);

  CodecAbility all;
  // Five bools, fields 1 to 5, with two bytes for each.
  all.vp8 = all.vp9 = all.av1 = all.h264 = all.h265 = true;
  EXPECT_EQ(encode_hex(all), "08 01 10 01 18 01 20 01 28 01");
}

TEST(MessageCodec, UndeclaredAndNegativeNumbersSurvive) {
  auto d = decode<SupportedDecoding>("20 09 40 07");
  // Enumerations keep the number they were sent with. 9 and 7 have no name here, yet they are
  // read, held and written back unchanged.
  EXPECT_EQ(int32_t(d.prefer), 9);
  EXPECT_EQ(int32_t(d.prefer_chroma), 7);
  EXPECT_EQ(encode_hex(d), "20 09 40 07");

  auto negative = decode<SupportedDecoding>("28 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(negative.ability_vp8, -1);
  // ff ff ff ff 0f is 2^32 - 1. It is refused and not taken for -1, which must come as ten bytes
  // like the line above. The next input is 2^31, one more than an int32 holds.
  EXPECT_EQ(decode_error<SupportedDecoding>("28 ff ff ff ff 0f"), "Value too large for i32: 4294967295");
  EXPECT_EQ(decode_error<SupportedDecoding>("20 80 80 80 80 08"), "Value too large for i32: 2147483648");
}

// --- Audio and cursor.

TEST(MessageMedia, WireImages) {
  AudioFormat format;
  format.sample_rate = 48000;
  format.channels = 2;
  // 48000 = 2 * 16384 + 119 * 128 + 0. The low group goes first: 80, f7 (119 with the continuation
  // bit), 02.
  EXPECT_EQ(encode_hex(format), "08 80 f7 02 10 02");

  CursorData c;
  // 2^53 - 1 is the largest number up to which a JavaScript number holds every integer exactly. On
  // the wire it takes seven bytes of ff for 49 bits and 0f for the last four.
  c.id = (uint64_t(1) << 53) - 1;
  c.width = 1;
  c.height = 2;
  c.colors = base::wire::Bytes("z");
  // A hotspot at 0, 0 writes neither hotx nor hoty.
  EXPECT_EQ(encode_hex(c), "08 ff ff ff ff ff ff ff 0f 20 01 28 02 32 01 7a");
  c.hotx = -1;
  c.hoty = 1;
  // hotx and hoty are sint32, written in zigzag form: 0, -1, 1, -2 become 0, 1, 2, 3. So -1 is 01
  // and 1 is 02, one byte for either sign.
  EXPECT_EQ(encode_hex(c), "08 ff ff ff ff ff ff ff 0f 10 01 18 02 20 01 28 02 32 01 7a");
  EXPECT_EQ(decode<CursorData>("08 ff ff ff ff ff ff ff 0f 10 01 18 02 20 01 28 02 32 01 7a"), c);

  CursorPosition p;
  p.x = 3;
  p.y = -3;
  // Zigzag again: 3 becomes 6 and -3 becomes 5.
  EXPECT_EQ(encode_hex(p), "08 06 10 05");

  Message m;
  m.mut_audio_frame().data = base::wire::Bytes({0xfc, 0xff});
  EXPECT_EQ(encode_hex(m), "5a 04 0a 02 fc ff");
}

TEST(MessageMedia, CursorCopiesShareTheImage) {
  Message m;
  m.mut_cursor_data().colors = base::wire::Bytes("compressed");
  Message a = m.clone(), b = m.clone();
  EXPECT_TRUE(a.cursor_data().colors.shares_buffer_with(m.cursor_data().colors));
  EXPECT_TRUE(b.cursor_data().colors.shares_buffer_with(m.cursor_data().colors));
  // The original and its two clones hold one buffer between them.
  EXPECT_EQ(m.cursor_data().colors.use_count(), 3u);
}

TEST(MessageMedia, SintFieldsRejectOverlongVarints) {
  // Four bytes give 28 bits, so the fifth may add four: 0f fits, 1f has one bit too many. The
  // value that fits is 2^32 - 1, and the zigzag form turns it into -2^31.
  EXPECT_EQ(decode_error<CursorPosition>("08 ff ff ff ff 1f"), "Incorrect varint");
  EXPECT_EQ(decode<CursorPosition>("08 ff ff ff ff 0f").x, INT32_MIN);
}

// --- Input.

TEST(MessageInput, WireImages) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* expected;
  };
  MouseEvent negative_mask;
  negative_mask.mask = -1;
  MouseEvent zigzag;
  zigzag.x = -1;
  MouseEvent mods;
  mods.modifiers = {ControlKey::Alt, ControlKey::Shift};
  MouseEvent negative_mod;
  negative_mod.modifiers = {ControlKey(-1)};
  MouseEvent left_down;
  // 9 is 1 + 8, two bits of the mask; it goes out as the plain number 09.
  left_down.mask = 9;
  left_down.x = -1;
  left_down.y = 1;
  TouchPanStart pan;
  pan.x = -1;
  // control_key is field 3 and modifiers is field 8, yet the expected bytes have 42 02 01 04
  // before 18 05: the member waits until the plain fields are written.
  KeyEvent legacy;
  legacy.down = true;
  legacy.press = true;
  legacy.set_control_key(ControlKey::Delete);
  legacy.modifiers = {ControlKey::Alt, ControlKey::Control};
  KeyEvent mapped;
  mapped.down = true;
  mapped.set_chr(38);
  mapped.mode = KeyboardMode::Map;
  KeyEvent text;
  text.press = true;
  text.set_seq("abc");
  KeyEvent undeclared;
  // 80 has no name in ControlKey and is written like a named key.
  undeclared.set_control_key(ControlKey(80));
  PointerDeviceEvent pointer;
  pointer.modifiers = {ControlKey::CapsLock};
  pointer.mut_touch_event().mut_pan_start().x = 1;
  // The mouse's x is in zigzag form, so -1 is one byte; the pan's x is a plain int32, so -1 takes
  // ten. Modifiers are packed into one record: 22 02, then 01 for Alt and 1d for Shift. A negative
  // modifier takes ten bytes in it, so the length becomes 0a.
  const Case cases[] = {
      {"default mouse event", MouseEvent().write_to_bytes(), ""},
      {"negative mask", negative_mask.write_to_bytes(), "08 ff ff ff ff ff ff ff ff ff 01"},
      {"zigzag x", zigzag.write_to_bytes(), "10 01"},
      {"left down", left_down.write_to_bytes(), "08 09 10 01 18 02"},
      {"packed modifiers", mods.write_to_bytes(), "22 02 01 1d"},
      {"negative modifier counts ten bytes", negative_mod.write_to_bytes(), "22 0a ff ff ff ff ff ff ff ff ff 01"},
      {"pan x is plain int32", pan.write_to_bytes(), "08 ff ff ff ff ff ff ff ff ff 01"},
      {"member after modifiers", legacy.write_to_bytes(), "08 01 10 01 42 02 01 04 18 05"},
      {"member after mode", mapped.write_to_bytes(), "08 01 48 01 20 26"},
      {"seq", text.write_to_bytes(), "10 01 32 03 61 62 63"},
      {"undeclared key", undeclared.write_to_bytes(), "18 50"},
      {"modifiers before touch_event", pointer.write_to_bytes(), "12 01 03 0a 04 12 02 08 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.bytes), c.expected) << c.what;

  // The member first, the plain fields after it: a different order than the write order gives an
  // equal record.
  EXPECT_EQ(decode<KeyEvent>("18 05 08 01 10 01 42 02 01 04"), legacy);
  EXPECT_EQ(decode<PointerDeviceEvent>("0a 04 12 02 08 01 12 01 03"), pointer);
  EXPECT_EQ(decode<TouchPanStart>("08 ff ff ff ff ff ff ff ff ff 01").x, -1);
}

TEST(MessageInput, EmptyMouseEventIsAMoveToTheOrigin) {
  Message m;
  m.mut_mouse_event();
  // Nothing is set, but the envelope still says that there was a mouse event: tag 52 and length 0.
  EXPECT_EQ(encode_hex(m), "52 00");
  auto back = decode<Message>("52 00");
  ASSERT_TRUE(back.has_mouse_event());
  EXPECT_EQ(back.mouse_event().mask & 7, 0);
  EXPECT_EQ(back.mouse_event().x, 0);
  EXPECT_EQ(back.mouse_event().y, 0);
}

TEST(MessageInput, PackedAndUnpackedModifiersReadAlike) {
  const std::vector<ControlKey> expected = {ControlKey::Alt, ControlKey::Shift};
  // 22 is field 4 as one packed run, 20 the same field as a single entry. Both are accepted, even
  // mixed in one record, and what was read is written back packed.
  for (const char* input : {"22 02 01 1d", "20 01 20 1d", "22 01 01 20 1d", "20 01 22 01 1d"}) {
    auto m = decode<MouseEvent>(input);
    EXPECT_EQ(m.modifiers, expected) << input;
    EXPECT_EQ(encode_hex(m), "22 02 01 1d") << input;
  }
  // The same rule for field 8 of KeyEvent and field 2 of PointerDeviceEvent.
  EXPECT_EQ(decode<KeyEvent>("40 01 40 1d").modifiers, expected);
  EXPECT_EQ(decode<PointerDeviceEvent>("10 01 10 1d").modifiers, expected);
  // Runs are appended in input order.
  EXPECT_EQ(decode<MouseEvent>("22 01 1d 20 04").modifiers, (std::vector<ControlKey>{ControlKey::Shift, ControlKey::Control}));
}

TEST(MessageInput, UndeclaredKeysSurviveAndConvertToNothing) {
  // A packed run of 80, 99 and 102, then the member as 80. None of these numbers is a declared
  // key.
  auto k = decode<KeyEvent>("42 03 50 63 66 18 50");
  EXPECT_EQ(k.modifiers, (std::vector<ControlKey>{ControlKey(80), ControlKey(99), ControlKey(102)}));
  EXPECT_EQ(int32_t(k.control_key()), 80);
  EXPECT_EQ(encode_hex(k), "42 03 50 63 66 18 50");
  auto mode = decode<KeyEvent>("48 07");
  EXPECT_EQ(int32_t(mode.mode), 7);
  EXPECT_EQ(encode_hex(mode), "48 07");

  // The range goes past both ends and over the gap from 80 to 99. Declared are 0 to 79, 100 and
  // 101; any other number must give no value instead of an unnamed key.
  for (int32_t n = -2; n <= 110; ++n) {
    bool declared = (n >= 0 && n <= 79) || n == 100 || n == 101;
    auto key = base::wire::enum_from_i32<ControlKey>(n);
    EXPECT_EQ(key.has_value(), declared) << n;
    if (key) {
      EXPECT_EQ(int32_t(*key), n);
    }
  }
  EXPECT_EQ(base::wire::enum_from_i32<KeyboardMode>(3), KeyboardMode::Auto);
  EXPECT_FALSE(base::wire::enum_from_i32<KeyboardMode>(4));
}

TEST(MessageInput, OneofMembersReplaceEachOther) {
  // chr, then seq: seq alone.
  auto k = decode<KeyEvent>("20 41 32 01 62");
  EXPECT_EQ(k.union_case(), KeyEvent::UnionCase::kSeq);
  // chr was decoded as 65 (41), but seq came after it, so chr reads as its default again.
  EXPECT_EQ(k.chr(), 0u);
  // scale_update, then pan_end.
  auto t = decode<TouchEvent>("0a 02 08 05 22 00");
  EXPECT_EQ(t.union_case(), TouchEvent::UnionCase::kPanEnd);
  // The scale of 5 went with the member it belonged to.
  EXPECT_EQ(t.scale_update().scale, 0);
  // A win2win_hotkey set to 0 is still written.
  KeyEvent hotkey;
  hotkey.set_win2win_hotkey(0);
  EXPECT_EQ(encode_hex(hotkey), "38 00");
}

TEST(MessageInput, DecodeFailures) {
  EXPECT_EQ(decode_error<KeyEvent>("32 01 ff"), "Invalid UTF-8 sequence");
  // c0 80 is an overlong form of the null character. It is refused as well, although its bits
  // would give a valid character.
  EXPECT_EQ(decode_error<KeyEvent>("32 02 c0 80"), "Invalid UTF-8 sequence");
  EXPECT_EQ(decode_error<KeyEvent>("18 ff ff ff ff 0f"), "Value too large for i32: 4294967295");
  // The packed run announces 5 bytes and the input holds one.
  EXPECT_EQ(decode_error<MouseEvent>("22 05 01"), "Unexpected EOF");
  EXPECT_EQ(decode_error<MouseEvent>("08 ff ff ff ff 0f"), "Value too large for i32: 4294967295");
  // An unpacked entry has the same range check as a plain int32 field.
  EXPECT_EQ(decode_error<MouseEvent>("20 ff ff ff ff 0f"), "Value too large for i32: 4294967295");
  // A uint32 ends within five bytes, and 1f in the fifth holds a bit beyond the 32nd.
  EXPECT_EQ(decode_error<KeyEvent>("20 ff ff ff ff 1f"), "Incorrect varint");
  // The failure of a nested record fails the whole envelope.
  EXPECT_EQ(decode_error<Message>("7a 03 32 01 ff"), "Invalid UTF-8 sequence");
}

// --- Clipboard.

TEST(MessageClipboard, WireImages) {
  Clipboard text;
  text.content = base::wire::Bytes("hi");
  // Text is 0, so the format is not written and the reader gets it as the default.
  EXPECT_EQ(encode_hex(text), "12 02 68 69");
  EXPECT_EQ(decode<Clipboard>("12 02 68 69").format, ClipboardFormat::Text);

  Clipboard every;
  every.compress = true;
  every.content = base::wire::Bytes("a");
  every.width = 1;
  every.height = 1;
  every.format = ClipboardFormat::ImageRgba;
  every.special_name = "s";
  EXPECT_EQ(encode_hex(every), "08 01 12 01 61 18 01 20 01 28 15 32 01 73");
  // The fields in reverse order; the result equals the record that was written in order.
  EXPECT_EQ(decode<Clipboard>("32 01 73 28 15 20 01 18 01 12 01 61 08 01"), every);

  MultiClipboards list;
  EXPECT_EQ(encode_hex(list), "");
  list.clipboards.push_back(text);
  list.clipboards.emplace_back().format = ClipboardFormat::ImagePng;
  // The second entry has no content, only its format: 28 16 is field 5 with ImagePng, 22.
  EXPECT_EQ(encode_hex(list), "0a 04 12 02 68 69 0a 02 28 16");
  EXPECT_EQ(decode<MultiClipboards>("0a 04 12 02 68 69 0a 02 28 16"), list);

  Message m;
  m.set_multi_clipboards(list);
  // e2 01 is field 28 (28 * 8 + 2 = 226), and 0a is the length of the list: 6 bytes for the first
  // entry and 4 for the second.
  EXPECT_EQ(encode_hex(m), "e2 01 0a 0a 04 12 02 68 69 0a 02 28 16");
  Message single;
  single.set_clipboard(text);
  EXPECT_EQ(encode_hex(single), "82 01 04 12 02 68 69");
}

TEST(MessageClipboard, OddInputIsKept) {
  // An unassigned format decodes and stays as its number.
  auto unassigned = decode<Clipboard>("28 05");
  // 5 lies between the declared formats and has no name; it is kept as the number.
  EXPECT_EQ(int32_t(unassigned.format), 5);
  EXPECT_EQ(encode_hex(unassigned), "28 05");
  // format sent length-delimited: unknown, and the entry is Text.
  auto wrong_type = decode<Clipboard>("2a 01 05 12 01 61");
  EXPECT_EQ(wrong_type.format, ClipboardFormat::Text);
  // 2a is field 5 with wire type 2. The value is held as raw bytes under the number 5, apart from
  // `format`, and goes out after the known fields.
  EXPECT_EQ(wrong_type.unknown_fields().get()->at(5).length_delimited.at(0), base::wire::Bytes({5}));
  EXPECT_EQ(encode_hex(wrong_type), "12 01 61 2a 01 05");
  // A field twice keeps the later value.
  EXPECT_EQ(decode<Clipboard>("18 02 18 03").width, 3);
}

TEST(MessageClipboard, DecodeFailures) {
  EXPECT_EQ(decode_error<Clipboard>("18 ff ff ff ff 0f"), "Value too large for i32: 4294967295");
  EXPECT_EQ(decode_error<Clipboard>("20 80 80 80 80 08"), "Value too large for i32: 2147483648");
  EXPECT_EQ(decode_error<Clipboard>("28 ff ff ff ff 0f"), "Value too large for i32: 4294967295");
  EXPECT_EQ(decode_error<Clipboard>("32 01 ff"), "Invalid UTF-8 sequence");
  // One bad entry fails the whole list.
  EXPECT_EQ(decode_error<MultiClipboards>("0a 02 12 00 0a 03 32 01 ff"), "Invalid UTF-8 sequence");
}

TEST(MessageClipboard, SingleEntryFallbackCopiesEverythingAndSharesTheContent) {
  // The second entry is 9 bytes long: compress, two bytes of content and the unknown field 99 with
  // the value 7.
  auto list = decode<MultiClipboards>("0a 02 28 16 0a 09 08 01 12 02 28 b5 98 06 07");
  ASSERT_EQ(list.clipboards.size(), 2u);
  const Clipboard& text = list.clipboards[1];
  Message single;
  single.set_clipboard(text);
  // The copy refers to the same content buffer, while the other fields, unknown ones included, are
  // copied by value.
  EXPECT_TRUE(single.clipboard().content.shares_buffer_with(text.content));
  EXPECT_EQ(single.clipboard(), text);
  EXPECT_EQ(single.clipboard().unknown_fields().get()->at(99).varint, std::vector<uint64_t>{7});
  EXPECT_EQ(encode_hex(single), "82 01 09 08 01 12 02 28 b5 98 06 07");
}

// --- Registry and stored descriptor.

// The complete order of the schema's messages, as the registry lists them.
const std::vector<std::string> kAllMessages = {
    "EncodedVideoFrame", "EncodedVideoFrames", "RGB", "YUV", "VideoFrame", "DisplayInfo", "PortForward",
    "FileTransfer", "ViewCamera", "OSLogin", "LoginRequest", "Terminal", "Auth2FA", "ChatMessage", "Features",
    "CodecAbility", "SupportedEncoding", "PeerInfo", "WindowsSession", "LoginResponse", "TouchScaleUpdate",
    "TouchPanStart", "TouchPanUpdate", "TouchPanEnd", "TouchEvent", "PointerDeviceEvent", "MouseEvent", "KeyEvent",
    "CursorData", "CursorPosition", "Hash", "Clipboard", "MultiClipboards", "FileEntry", "FileDirectory", "ReadDir",
    "ReadEmptyDirs", "ReadEmptyDirsResponse", "ReadAllFiles", "FileRename", "FileAction", "FileTransferCancel",
    "FileResponse", "FileTransferDigest", "FileTransferBlock", "FileTransferError", "FileTransferSendRequest",
    "FileTransferSendConfirmRequest", "FileTransferDone", "FileTransferReceiveRequest", "FileRemoveDir",
    "FileRemoveFile", "FileDirCreate", "CliprdrMonitorReady", "CliprdrFormat", "CliprdrServerFormatList",
    "CliprdrServerFormatListResponse", "CliprdrServerFormatDataRequest", "CliprdrServerFormatDataResponse",
    "CliprdrFileContentsRequest", "CliprdrFileContentsResponse", "CliprdrTryEmpty", "CliprdrFile", "CliprdrFiles",
    "Cliprdr", "Resolution", "DisplayResolution", "SupportedResolutions", "SwitchDisplay", "CaptureDisplays",
    "ToggleVirtualDisplay", "TogglePrivacyMode", "PermissionInfo", "SupportedDecoding", "OptionMessage", "TestDelay",
    "PublicKey", "SignedId", "AudioFormat", "AudioFrame", "MessageBox", "BackNotification",
    "ElevationRequestWithLogon", "ElevationRequest", "SwitchSidesRequest", "SwitchSidesResponse", "SwitchBack",
    "PluginRequest", "PluginFailure", "WindowsSessions", "MessageQuery", "Misc", "VoiceCallRequest",
    "VoiceCallResponse", "ScreenshotRequest", "ScreenshotResponse", "OpenTerminal", "ResizeTerminal", "TerminalData",
    "CloseTerminal", "TerminalAction", "TerminalOpened", "TerminalClosed", "TerminalError", "TerminalResponse",
    "PortForwardOpen", "PortForwardOpened", "PortForwardData", "PortForwardClose", "PortForwardWindowUpdate",
    "PortForwardChannel", "Message"};

// Top-level enumerations first, then the nested ones in the order of their messages.
const std::vector<std::string> kAllEnums = {
    "Chroma", "KeyboardMode", "ControlKey", "ClipboardFormat", "FileType", "ImageQuality",
    "FileTransferSendRequest.FileType", "PermissionInfo.Permission", "SupportedDecoding.PreferCodec",
    "OptionMessage.BoolOption", "BackNotification.BlockInputState", "BackNotification.PrivacyModeState"};

// A group of messages with the totals expected for it. `fields` counts the oneof members too. The
// names are looked up or compared as a set, so their order in a family does not matter.
struct Family {
  const char* name;
  std::vector<std::string> messages;
  size_t fields;
  size_t oneofs;
  std::vector<std::string> enums;
};

// Every family of the schema: 112 messages, 436 fields, 17 oneofs and 12
// enumerations with 139 values in all.
const std::vector<Family>& families() {
  // Built on the first call and kept until the program ends, so the reference stays valid.
  static const std::vector<Family> table = {
      {"envelope", {"Message"}, 32, 1, {}},
      {"video", {"VideoFrame", "EncodedVideoFrame", "EncodedVideoFrames", "RGB", "YUV", "TestDelay"}, 19, 1, {}},
      {"codec negotiation",
       {"SupportedDecoding", "CodecAbility", "SupportedEncoding"},
       18,
       0,
       {"SupportedDecoding.PreferCodec", "Chroma"}},
      {"audio", {"AudioFrame", "AudioFormat"}, 3, 0, {}},
      {"cursor", {"CursorData", "CursorPosition"}, 8, 0, {}},
      {"input",
       {"MouseEvent", "KeyEvent", "PointerDeviceEvent", "TouchEvent", "TouchScaleUpdate", "TouchPanStart",
        "TouchPanUpdate", "TouchPanEnd"},
       26,
       3,
       {"ControlKey", "KeyboardMode"}},
      {"clipboard", {"Clipboard", "MultiClipboards"}, 7, 0, {"ClipboardFormat"}},
      {"session control",
       {"SignedId", "PublicKey", "Hash", "LoginRequest", "LoginResponse", "OSLogin", "Auth2FA", "FileTransfer",
        "PortForward", "ViewCamera", "Terminal", "PeerInfo", "Features", "DisplayInfo", "WindowsSession",
        "WindowsSessions", "Resolution", "SupportedResolutions", "OptionMessage", "PermissionInfo", "Misc",
        "BackNotification", "ElevationRequest", "ElevationRequestWithLogon", "SwitchSidesRequest",
        "SwitchSidesResponse", "SwitchBack", "PluginRequest", "PluginFailure", "ChatMessage", "MessageBox",
        "MessageQuery", "SwitchDisplay", "CaptureDisplays", "ToggleVirtualDisplay", "TogglePrivacyMode",
        "DisplayResolution", "VoiceCallRequest", "VoiceCallResponse"},
       163,
       5,
       {"OptionMessage.BoolOption", "ImageQuality", "PermissionInfo.Permission", "BackNotification.BlockInputState",
        "BackNotification.PrivacyModeState"}},
      {"files",
       {"FileAction", "FileResponse", "FileEntry", "FileDirectory", "ReadDir", "ReadEmptyDirs",
        "ReadEmptyDirsResponse", "ReadAllFiles", "FileRename", "FileTransferCancel", "FileTransferDigest",
        "FileTransferBlock", "FileTransferError", "FileTransferSendRequest", "FileTransferSendConfirmRequest",
        "FileTransferDone", "FileTransferReceiveRequest", "FileRemoveDir", "FileRemoveFile", "FileDirCreate"},
       78,
       3,
       {"FileType", "FileTransferSendRequest.FileType"}},
      {"file clipboard",
       {"Cliprdr", "CliprdrMonitorReady", "CliprdrFormat", "CliprdrServerFormatList",
        "CliprdrServerFormatListResponse", "CliprdrServerFormatDataRequest", "CliprdrServerFormatDataResponse",
        "CliprdrFileContentsRequest", "CliprdrFileContentsResponse", "CliprdrTryEmpty", "CliprdrFile",
        "CliprdrFiles"},
       30,
       1,
       {}},
      {"terminal",
       {"TerminalAction", "TerminalResponse", "OpenTerminal", "ResizeTerminal", "CloseTerminal", "TerminalData",
        "TerminalOpened", "TerminalClosed", "TerminalError"},
       29,
       2,
       {}},
      {"port forward",
       {"PortForwardChannel", "PortForwardOpen", "PortForwardOpened", "PortForwardData", "PortForwardClose",
        "PortForwardWindowUpdate"},
       18,
       1,
       {}},
      {"screenshot", {"ScreenshotRequest", "ScreenshotResponse"}, 5, 0, {}},
  };
  return table;
}

std::vector<std::string> registered_messages() {
  std::vector<std::string> names;
  for (const auto& e : schema_registry().messages()) names.push_back(e.name);
  return names;
}

TEST(MessageRegistry, FileRecord) {
  const auto& file = file_descriptor();
  // The addresses are compared: there is one file record, reached in two ways.
  EXPECT_EQ(&file, &schema_registry().file());
  EXPECT_EQ(file.name, "message.proto");
  EXPECT_EQ(file.package, "wyq");
  EXPECT_EQ(file.syntax, "proto3");
  EXPECT_TRUE(file.dependencies.empty());
  for (const auto& m : file.messages) {
    // No message lies inside another one, so a dotted name in this schema belongs to an
    // enumeration.
    EXPECT_TRUE(m.nested.empty()) << m.name;
    EXPECT_FALSE(m.map_entry) << m.name;
  }
}

TEST(MessageRegistry, MessagesAndEnumerationsInSchemaOrder) {
  EXPECT_EQ(registered_messages(), kAllMessages);
  std::set<std::string> in_families;
  for (const auto& f : families()) in_families.insert(f.messages.begin(), f.messages.end());
  // A message left out of the families shows here. One listed twice does not, as the set drops it;
  // the sum in CountsPerFamily catches that. A new message has to be added to kAllMessages and to
  // one family.
  EXPECT_EQ(in_families, std::set<std::string>(kAllMessages.begin(), kAllMessages.end()));

  std::vector<std::string> enums;
  for (const auto& e : schema_registry().enums()) enums.push_back(e.name);
  EXPECT_EQ(enums, kAllEnums);

  for (const auto& e : schema_registry().messages()) {
    EXPECT_EQ(e.full_name, "wyq." + e.name);
    // The record comes from the stored descriptor and the type from the generated code; their
    // names have to agree.
    EXPECT_EQ(e.record->name, e.name);
    EXPECT_EQ(e.type->name, e.name);
    EXPECT_EQ(e.type->full_name, e.full_name);
  }
  for (const auto& e : schema_registry().enums()) EXPECT_EQ(e.full_name, "wyq." + e.name);
}

TEST(MessageRegistry, CountsPerFamily) {
  const auto& reg = schema_registry();
  size_t messages = 0, fields = 0, oneofs = 0, enums = 0;
  for (const auto& family : families()) {
    SCOPED_TRACE(family.name);
    size_t family_fields = 0, family_oneofs = 0;
    for (const auto& name : family.messages) {
      const auto* entry = reg.find_message(name);
      // An ASSERT, because the next lines read through the pointer.
      ASSERT_NE(entry, nullptr) << name;
      family_fields += entry->record->fields.size();
      family_oneofs += entry->record->oneofs.size();
      // The generated type has one accessor for each field of the stored record.
      EXPECT_EQ(entry->type->accessors.size(), entry->record->fields.size()) << name;
    }
    EXPECT_EQ(family_fields, family.fields);
    EXPECT_EQ(family_oneofs, family.oneofs);
    for (const auto& name : family.enums) EXPECT_NE(reg.find_enum(name), nullptr) << name;
    messages += family.messages.size();
    fields += family.fields;
    oneofs += family.oneofs;
    enums += family.enums.size();
  }
  // The sums over the families are held against the whole registry, so a message counted twice or
  // forgotten shows even when the numbers of its family add up.
  EXPECT_EQ(reg.messages().size(), messages);
  EXPECT_EQ(reg.enums().size(), enums);
  size_t accessors = 0, registered_oneofs = 0;
  for (const auto& e : reg.messages()) {
    accessors += e.type->accessors.size();
    registered_oneofs += e.record->oneofs.size();
  }
  EXPECT_EQ(accessors, fields);
  EXPECT_EQ(registered_oneofs, oneofs);

  // 134 members, 17 repeated fields and 139 values for the whole schema.
  size_t members = 0, repeated = 0, values = 0;
  for (const auto& e : reg.messages())
    for (const auto& f : e.record->fields) {
      // The comparison and has_value() give a bool, which adds 1 for a match. A field outside any
      // oneof has no oneof_index.
      members += f.oneof_index.has_value();
      repeated += f.label == base::wire::FieldRecord::kRepeated;
    }
  for (const auto& e : reg.enums()) values += e.record->values.size();
  // Fixed totals of the schema. A change to it needs new numbers here and in the table of
  // families, together.
  EXPECT_EQ(members, 134u);
  EXPECT_EQ(repeated, 17u);
  EXPECT_EQ(values, 139u);
  EXPECT_EQ(messages, 112u);
  EXPECT_EQ(fields, 436u);
  EXPECT_EQ(oneofs, 17u);
  EXPECT_EQ(enums, 12u);
}

TEST(MessageRegistry, AccessorsLineUpWithTheFieldRecords) {
  for (const auto& e : schema_registry().messages()) {
    SCOPED_TRACE(e.name);
    // The loop below uses one index for both lists, so a difference in length has to stop the test
    // first.
    ASSERT_EQ(e.type->accessors.size(), e.record->fields.size());
    for (size_t i = 0; i < e.record->fields.size(); ++i)
      EXPECT_EQ(e.type->accessors[i].name, e.record->fields[i].name);
    for (const auto& o : e.record->oneofs) EXPECT_EQ(o, "union");
  }
}

TEST(MessageRegistry, FieldRecords) {
  using base::wire::FieldRecord;
  // These are the field type numbers protobuf uses in its own descriptors.
  constexpr int32_t kDouble = 1, kInt64 = 3, kUInt64 = 4, kInt32 = 5, kBool = 8, kString = 9, kMessage = 11, kBytes = 12,
                    kUInt32 = 13, kEnum = 14, kSInt32 = 17;
  constexpr int32_t opt = FieldRecord::kOptional, rep = FieldRecord::kRepeated;
  struct Case {
    const char* message;
    // The place in declaration order, not the field number: `display` stands at index 7 and has
    // the number 14.
    size_t index;
    FieldRecord expected;
  };
  // The values are name, number, label, type, type name, oneof, JSON name and jstype. In the sixth
  // place 0 means the message's first oneof and {} a plain field. Type names are written in full,
  // with a leading dot.
  const Case cases[] = {
      {"VideoFrame", 0, {"vp9s", 6, opt, kMessage, ".wyq.EncodedVideoFrames", 0, "vp9s", {}}},
      {"VideoFrame", 6, {"av1s", 13, opt, kMessage, ".wyq.EncodedVideoFrames", 0, "av1s", {}}},
      {"VideoFrame", 7, {"display", 14, opt, kInt32, "", {}, "display", {}}},
      {"EncodedVideoFrame", 2, {"pts", 3, opt, kInt64, "", {}, "pts", {}}},
      {"EncodedVideoFrames", 0, {"frames", 1, rep, kMessage, ".wyq.EncodedVideoFrame", {}, "frames", {}}},
      {"TestDelay", 3, {"target_bitrate", 4, opt, kUInt32, "", {}, "targetBitrate", {}}},
      {"SupportedDecoding", 3, {"prefer", 4, opt, kEnum, ".wyq.SupportedDecoding.PreferCodec", {}, "prefer", {}}},
      {"SupportedDecoding", 7, {"prefer_chroma", 8, opt, kEnum, ".wyq.Chroma", {}, "preferChroma", {}}},
      {"SupportedEncoding", 4, {"i444", 5, opt, kMessage, ".wyq.CodecAbility", {}, "i444", {}}},
      {"CursorData", 0, {"id", 1, opt, kUInt64, "", {}, "id", 1}},
      {"CursorData", 1, {"hotx", 2, opt, kSInt32, "", {}, "hotx", {}}},
      {"CursorData", 5, {"colors", 6, opt, kBytes, "", {}, "colors", {}}},
      {"MouseEvent", 3, {"modifiers", 4, rep, kEnum, ".wyq.ControlKey", {}, "modifiers", {}}},
      // KeyEvent declares its members between the plain fields.
      {"KeyEvent", 1, {"press", 2, opt, kBool, "", {}, "press", {}}},
      {"KeyEvent", 2, {"control_key", 3, opt, kEnum, ".wyq.ControlKey", 0, "controlKey", {}}},
      {"KeyEvent", 5, {"seq", 6, opt, kString, "", 0, "seq", {}}},
      {"KeyEvent", 6, {"win2win_hotkey", 7, opt, kUInt32, "", 0, "win2winHotkey", {}}},
      {"KeyEvent", 8, {"mode", 9, opt, kEnum, ".wyq.KeyboardMode", {}, "mode", {}}},
      {"PointerDeviceEvent", 0, {"touch_event", 1, opt, kMessage, ".wyq.TouchEvent", 0, "touchEvent", {}}},
      {"Clipboard", 5, {"special_name", 6, opt, kString, "", {}, "specialName", {}}},
      {"AudioFormat", 0, {"sample_rate", 1, opt, kUInt32, "", {}, "sampleRate", {}}},
      {"Message", 0, {"signed_id", 3, opt, kMessage, ".wyq.SignedId", 0, "signedId", {}}},
      {"Message", 2, {"test_delay", 5, opt, kMessage, ".wyq.TestDelay", 0, "testDelay", {}}},
      {"Message", 11, {"cursor_id", 14, opt, kUInt64, "", 0, "cursorId", 1}},
      {"Message", 24, {"auth_2fa", 27, opt, kMessage, ".wyq.Auth2FA", 0, "auth2fa", {}}},
      {"Message", 25, {"multi_clipboards", 28, opt, kMessage, ".wyq.MultiClipboards", 0, "multiClipboards", {}}},
      {"Message", 31, {"os_login", 34, opt, kMessage, ".wyq.OSLogin", 0, "osLogin", {}}},
      // LoginRequest declares its members right after option.
      {"LoginRequest", 5, {"file_transfer", 7, opt, kMessage, ".wyq.FileTransfer", 0, "fileTransfer", {}}},
      {"LoginRequest", 9, {"video_ack_required", 9, opt, kBool, "", {}, "videoAckRequired", {}}},
      {"DisplayInfo", 8, {"scale", 9, opt, kDouble, "", {}, "scale", {}}},
      {"BackNotification", 3,
       {"block_input_state", 2, opt, kEnum, ".wyq.BackNotification.BlockInputState", 0, "blockInputState", {}}},
      {"FileTransferError", 2, {"file_num", 3, opt, kSInt32, "", {}, "fileNum", {}}},
      {"CaptureDisplays", 2, {"set", 3, rep, kInt32, "", {}, "set", {}}},
      {"Misc", 33, {"request_cursor_data", 39, opt, kUInt64, "", 0, "requestCursorData", {}}},
  };
  for (const auto& c : cases) {
    const auto* entry = schema_registry().find_message(c.message);
    ASSERT_NE(entry, nullptr) << c.message;
    // The index comes from the table, so it is checked before it is used.
    ASSERT_LT(c.index, entry->record->fields.size()) << c.message;
    EXPECT_EQ(entry->record->fields[c.index], c.expected) << c.message << "." << c.expected.name;
  }
  std::vector<std::string> key_event;
  for (const auto& f : KeyEvent::descriptor().record().fields) key_event.push_back(f.name);
  // Declaration order: the members, control_key to win2win_hotkey, stand between the plain fields,
  // while the writer puts the selected one last.
  EXPECT_EQ(key_event, (std::vector<std::string>{"down", "press", "control_key", "chr", "unicode", "seq",
                                                 "win2win_hotkey", "modifiers", "mode"}));
}

// Drops each underscore and raises the character after it: target_bitrate becomes targetBitrate. A
// digit has no upper case, so auth_2fa becomes auth2fa. The cast is needed because toupper is
// undefined for negative values other than EOF.
std::string lower_camel(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

TEST(MessageRegistry, JsonNamesAndOptions) {
  size_t differ = 0;
  std::set<std::string> js_string;
  for (const auto& m : file_descriptor().messages)
    for (const auto& f : m.fields) {
      EXPECT_EQ(f.json_name, lower_camel(f.name)) << m.name << "." << f.name;
      // Adds 1 where the two names differ, which are the fields with an underscore in their name.
      differ += f.json_name != f.name;
      if (f.jstype) {
        // 1 stands for strings in protobuf's jstype option: JavaScript gets these 64-bit ids as
        // text, since its numbers are exact only up to 2^53.
        EXPECT_EQ(*f.jstype, 1) << m.name << "." << f.name;
        js_string.insert(m.name + "." + f.name);
      }
    }
  EXPECT_EQ(differ, 204u);
  EXPECT_EQ(js_string, (std::set<std::string>{"CursorData.id", "Message.cursor_id"}));
  EXPECT_EQ(lower_camel("auth_2fa"), "auth2fa");
}

TEST(MessageRegistry, LookupByName) {
  const auto& reg = schema_registry();
  const auto* video = reg.find_message("VideoFrame");
  ASSERT_NE(video, nullptr);
  // The registry entry points at the type object of the generated class itself, so an address is
  // enough to compare.
  EXPECT_EQ(video->type, &VideoFrame::type_identity());
  EXPECT_EQ(VideoFrame::descriptor(), base::wire::MessageDescriptor(video));
  EXPECT_EQ(Message::descriptor(), Message::descriptor());
  EXPECT_EQ(&Message::descriptor().type(), &Message::type_identity());
  EXPECT_EQ(Clipboard::descriptor().full_name(), "wyq.Clipboard");
  // Messages are found by the bare name: the name with its package finds nothing, and neither does
  // the name of an enumeration.
  EXPECT_EQ(reg.find_message("wyq.VideoFrame"), nullptr);
  EXPECT_EQ(reg.find_message("ControlKey"), nullptr);
  // Encoded by the same rules, but not part of this schema.
  EXPECT_EQ(reg.find_message("HandshakeIdentity"), nullptr);
  // A nested enumeration is listed under its message, as "SupportedDecoding.PreferCodec", so its
  // last part alone finds nothing.
  EXPECT_EQ(reg.find_enum("PreferCodec"), nullptr);

  auto prefer = base::wire::EnumInfo<SupportedDecoding_PreferCodec>::descriptor();
  EXPECT_EQ(prefer.name(), "SupportedDecoding.PreferCodec");
  EXPECT_EQ(prefer.full_name(), "wyq.SupportedDecoding.PreferCodec");
  EXPECT_EQ(prefer, base::wire::EnumDescriptor(reg.find_enum("SupportedDecoding.PreferCodec")));
  EXPECT_EQ(prefer.record().values.size(), 6u);
  EXPECT_EQ(prefer.record().values.back(), (base::wire::EnumValueRecord{"AV1", 5}));

  const auto& keys = base::wire::EnumInfo<ControlKey>::descriptor().record().values;
  // 80 keys numbered 0 to 79, then 100 and 101, make 82. The list has no gap, so index 80 holds
  // number 100.
  ASSERT_EQ(keys.size(), 82u);
  EXPECT_EQ(keys.front(), (base::wire::EnumValueRecord{"Unknown", 0}));
  EXPECT_EQ(keys[80], (base::wire::EnumValueRecord{"CtrlAltDel", 100}));
  EXPECT_EQ(keys.back(), (base::wire::EnumValueRecord{"LockScreen", 101}));
  const auto& formats = base::wire::EnumInfo<ClipboardFormat>::descriptor().record().values;
  ASSERT_EQ(formats.size(), 7u);
  // Index and number differ here as well: the fourth format has the number 21.
  EXPECT_EQ(formats[3], (base::wire::EnumValueRecord{"ImageRgba", 21}));
  EXPECT_EQ(base::wire::EnumInfo<KeyboardMode>::descriptor().record().values.size(), 4u);
  EXPECT_EQ(base::wire::EnumInfo<Chroma>::descriptor().record().values.size(), 2u);
}

TEST(MessageRegistry, FirstUseFromManyThreadsBuildsOnce) {
  std::vector<const base::wire::Registry*> registries(8);
  std::vector<base::wire::MessageDescriptor> handles(8, base::wire::MessageDescriptor(nullptr));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < registries.size(); ++i) {
    // `i` is captured by value, as the loop changes it while the threads run. Each thread writes
    // its own slot of the two vectors, so they need no lock, and the join below comes before the
    // slots are read.
    threads.emplace_back([&, i] {
      Message m;
      m.set_cursor_id(i);
      EXPECT_EQ(m.fmt_text(), "cursor_id: " + std::to_string(i));
      registries[i] = &schema_registry();
      handles[i] = Message::descriptor();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < registries.size(); ++i) {
    // One address for the eight threads means that the registry exists once.
    EXPECT_EQ(registries[i], registries[0]);
    EXPECT_EQ(handles[i], handles[0]);
  }
}

// --- Text forms.

TEST(MessageText, SingleLine) {
  EXPECT_EQ(Message().fmt_text(), "");
  Message id;
  id.set_cursor_id(0);
  // A selected member shows at 0 too, just as it is written on the wire.
  EXPECT_EQ(id.fmt_text(), "cursor_id: 0");
  id.set_cursor_id((uint64_t(1) << 53) - 1);
  EXPECT_EQ(id.fmt_text(), "cursor_id: 9007199254740991");

  // Declaration order: the member before modifiers and mode, unlike the write order.
  KeyEvent k;
  k.down = true;
  k.set_control_key(ControlKey::Delete);
  k.modifiers = {ControlKey::Alt, ControlKey(90)};
  k.mode = KeyboardMode::Map;
  // A repeated field gives its name again for each entry, and a key without a name shows as its
  // number.
  EXPECT_EQ(k.fmt_text(), "down: true control_key: Delete modifiers: Alt modifiers: 90 mode: Map");
  k.set_control_key(ControlKey(80));
  // 0 is the default mode, so the field disappears from the text.
  k.mode = KeyboardMode(0);
  EXPECT_EQ(k.fmt_text(), "down: true control_key: 80 modifiers: Alt modifiers: 90");
  KeyEvent seq;
  seq.set_seq("a\"b\n");
  // The quote and the line break are escaped, which keeps the text on one line.
  EXPECT_EQ(seq.fmt_text(), R"(seq: "a\"b\n")");

  // VideoFrame's member before display; bytes with text-format escapes.
  Message frame;
  auto& f = frame.mut_video_frame();
  f.display = 2;
  auto& encoded = f.mut_vp8s().frames.emplace_back();
  // Bytes that cannot be printed show in octal: ff as \377 and 00 as \000, with three digits so
  // that a digit after them is not read as part of the number.
  encoded.data = base::wire::Bytes({'a', 0xff, 0x00});
  encoded.key = true;
  encoded.pts = -5;
  EXPECT_EQ(frame.fmt_text(), R"(video_frame {vp8s {frames {data: "a\377\000" key: true pts: -5}} display: 2})");

  // A present nested message with nothing set; enumerations by name.
  SupportedDecoding d;
  d.i444.mut();
  // A nested record that is present but empty still shows, as {}; an absent one leaves no trace.
  EXPECT_EQ(d.fmt_text(), "i444 {}");
  d.ability_vp9 = -1;
  d.prefer = SupportedDecoding_PreferCodec::AV1;
  d.prefer_chroma = Chroma::I444;
  EXPECT_EQ(d.fmt_text(), "ability_vp9: -1 prefer: AV1 i444 {} prefer_chroma: I444");

  CursorPosition p;
  p.x = -3;
  EXPECT_EQ(p.fmt_text(), "x: -3");
  // A record can be given to fmt directly and comes out in its single-line form.
  EXPECT_EQ(fmt::format("update: {}", p), "update: x: -3");
}

TEST(MessageText, UnknownFieldsFollowByNumber) {
  // Field 9 varint, 7 fixed32, 7 varint, 7 length-delimited, then the known time.
  auto t = decode<TestDelay>("48 05 3a 01 ff 38 02 3d 01 00 00 00 08 7b");
  // The known field comes first although it was sent last. The unknown ones follow by number, 7
  // before 9, and within field 7 as fixed32, varint and bytes, which is not the order of the
  // input.
  EXPECT_EQ(t.fmt_text(), R"(time: 123 7: 1 7: 2 7: "\377" 9: 5)");
}

TEST(MessageText, MultiLine) {
  Message frame;
  auto& f = frame.mut_video_frame();
  f.display = 2;
  f.mut_vp9s().frames.emplace_back().key = true;
  // Two more spaces for each level, a closing brace on its own line and a line break at the end.
  EXPECT_EQ(frame.fmt_text(true),
            "video_frame {\n"
            "  vp9s {\n"
            "    frames {\n"
            "      key: true\n"
            "    }\n"
            "  }\n"
            "  display: 2\n"
            "}\n");
  SupportedEncoding e;
  e.i444.mut();
  // An empty nested record takes two lines here, whereas the single-line form has {}; an empty
  // message gives no text, not even a line break.
  EXPECT_EQ(e.fmt_text(true), "i444 {\n}\n");
  EXPECT_EQ(Message().fmt_text(true), "");
}

TEST(MessageText, DiagnosticFormShowsTheTypeAndEveryField) {
  SupportedEncoding e;
  e.vp8 = true;
  std::string text = base::wire::debug_text(e);
  // rfind from position 0 can match at the start only, so this tests a prefix and leaves open what
  // follows i444. Unlike the text form it shows unset fields too, as false or None.
  EXPECT_EQ(text.rfind("SupportedEncoding { h264: false, h265: false, vp8: true, av1: false, i444: None", 0), 0u)
      << text;
}

}  // namespace
