#include <gmock/gmock.h>

#include "base/clipboard/cliprdr.h"
#include "message.wyq.h"
#include "wire_test_util.h"

namespace {

using wire_test::decode_error;
using wire_test::encode_hex;
using wire_test::hex;

message::CliprdrFormat format(int32_t id, std::string name) {
  message::CliprdrFormat f;
  f.id = id;
  f.format = std::move(name);
  return f;
}

TEST(CliprdrWire, EmptyMembersAreRecorded) {
  EXPECT_EQ(encode_hex(message::Cliprdr()), "");
  auto none = message::Cliprdr::parse_from_bytes({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->union_case(), message::Cliprdr::UnionCase::kNone);

  message::Cliprdr ready;
  ready.set_ready(message::CliprdrMonitorReady());
  EXPECT_EQ(encode_hex(ready), "0a 00");
  message::Cliprdr empty;
  empty.set_try_empty(message::CliprdrTryEmpty());
  EXPECT_EQ(encode_hex(empty), "42 00");
  for (const auto& [bytes, expected] :
       {std::pair{"0a 00", message::Cliprdr::UnionCase::kReady}, {"42 00", message::Cliprdr::UnionCase::kTryEmpty}}) {
    auto back = message::Cliprdr::parse_from_bytes(hex(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->union_case(), expected);
  }
}

TEST(CliprdrWire, SecondFormatListReplacesTheFirst) {
  message::CliprdrServerFormatList first;
  first.formats = {format(1, "a"), format(2, "b")};
  message::CliprdrServerFormatList second;
  second.formats = {format(3, "c")};
  message::Cliprdr a, b;
  a.set_format_list(first);
  b.set_format_list(second);
  auto wire = a.write_to_bytes();
  auto more = b.write_to_bytes();
  wire.insert(wire.end(), more.begin(), more.end());
  auto back = message::Cliprdr::parse_from_bytes(wire);
  ASSERT_TRUE(back && back->has_format_list());
  EXPECT_EQ(back->format_list(), second);
  // Within one list the entries keep their wire order.
  auto list = message::CliprdrServerFormatList::parse_from_bytes(first.write_to_bytes());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->formats[0].format, "a");
  EXPECT_EQ(list->formats[1].format, "b");
}

TEST(CliprdrWire, ClipDataIdHasItsOwnFlag) {
  message::CliprdrFileContentsRequest req;
  req.clip_data_id = 7;
  EXPECT_EQ(encode_hex(req), "48 07");
  req.clip_data_id = 0;
  req.have_clip_data_id = true;
  EXPECT_EQ(encode_hex(req), "40 01");
  auto back = message::CliprdrFileContentsRequest::parse_from_bytes(hex("40 02"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->have_clip_data_id);
  EXPECT_EQ(encode_hex(*back), "40 01");
}

TEST(CliprdrWire, SignedIntegersAndSizes) {
  message::CliprdrFileContentsRequest req;
  req.stream_id = -1;
  EXPECT_EQ(encode_hex(req), "10 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(decode_error<message::CliprdrFileContentsRequest>("10 ff ff ff ff ff ff ff ff ff 01"), "ok");
  EXPECT_NE(decode_error<message::CliprdrFileContentsRequest>("10 ff ff ff ff 0f"), "ok");
  EXPECT_NE(decode_error<message::CliprdrFileContentsResponse>("18 ff ff ff ff 0f"), "ok");
  auto file = message::CliprdrFile::parse_from_bytes(hex("10 ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, UINT64_MAX);
  EXPECT_NE(decode_error<message::CliprdrFormat>("1a 01 ff"), "ok");  // `format` is UTF-8 text
}

TEST(CliprdrWire, FieldOneIsUnknown) {
  auto f = message::CliprdrFormat::parse_from_bytes(hex("08 05 10 02"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 2);
  EXPECT_EQ(encode_hex(*f), "10 02 08 05");
  EXPECT_NE(*f, format(2, ""));
}

TEST(CliprdrWire, SameLayoutSameBytes) {
  message::CliprdrServerFormatListResponse resp;
  resp.msg_flags = 1;
  message::CliprdrServerFormatDataRequest req;
  req.requested_format_id = 1;
  EXPECT_EQ(encode_hex(resp), "10 01");
  EXPECT_EQ(encode_hex(req), "10 01");
}

TEST(CliprdrEnvelope, DecodedThenDropped) {
  message::Cliprdr ready;
  ready.set_ready(message::CliprdrMonitorReady());
  message::Message envelope;
  envelope.set_cliprdr(ready);
  EXPECT_EQ(encode_hex(envelope), "a2 01 02 0a 00");
  auto back = message::Message::parse_from_bytes(hex("a2 01 02 0a 00"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(base::clipboard::is_dropped_redirection(*back));
  EXPECT_FALSE(base::clipboard::is_dropped_redirection(message::Message()));
  // A malformed member fails the whole envelope.
  EXPECT_NE(decode_error<message::Message>("a2 01 03 12 01 ff"), "ok");
}

}  // namespace
