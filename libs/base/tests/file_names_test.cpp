#include <gmock/gmock.h>

#include "base/fs/file_names.h"
#include "base/wire/debug.h"
#include "message.wyq.h"
#include "wire_test_util.h"

namespace {

using namespace std::string_literals;
using wire_test::encode_hex;
using wire_test::hex;

std::string outcome(const wyq_common::Result<void>& r) { return r ? "ok" : r.error().message; }

message::FileEntry entry(std::string name) {
  message::FileEntry e;
  e.name = std::move(name);
  return e;
}

TEST(FileNames, CheckFileNameTable) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"report.txt", "ok"},
      {"docs/./report.txt", "ok"},
      {"a//b/", "ok"},
      {"", "ok"},
      {"a..b", "ok"},
      {"...", "ok"},
      {"a\\..\\b", "ok"},  // the backslash is an ordinary character here
      {"..", "path traversal detected in file name"},
      {"a/../b", "path traversal detected in file name"},
      {"a/..", "path traversal detected in file name"},
      {"/../x", "path traversal detected in file name"},  // traversal is checked before absoluteness
      {"/etc/passwd", "absolute path detected in file name"},
      {"a\0b"s, "file name contains null bytes"},
      {"../\0"s, "file name contains null bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(base::fs::check_file_name(c.name)), c.expected) << c.name;
}

TEST(FileNames, NewNameIsOneComponent) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"b.txt", "ok"},
      {".hidden", "ok"},
      {"x/y", "invalid new file name"},
      {"x/", "invalid new file name"},
      {"", "invalid new file name"},
      {".", "invalid new file name"},
      {"..", "path traversal detected in file name"},
      {"/x", "absolute path detected in file name"},
      {"a\0"s, "file name contains null bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(base::fs::check_new_name(c.name)), c.expected) << c.name;
}

TEST(FileNames, FileListTable) {
  struct Case {
    std::vector<std::string> names;
    std::string expected;
  } cases[] = {
      {{}, "ok"},
      {{""}, "ok"},  // a job of the target itself
      {{"a", "b/c"}, "ok"},
      {{"a", ""}, "empty file name in multi-file transfer"},
      {{"", "a"}, "empty file name in multi-file transfer"},
      {{"a", "../x"}, "path traversal detected in file name"},
      {{"/abs"}, "absolute path detected in file name"},
      {{"a", "b\0"s}, "file name contains null bytes"},
  };
  for (const auto& c : cases) {
    std::vector<message::FileEntry> files;
    for (const auto& n : c.names) files.push_back(entry(n));
    EXPECT_EQ(outcome(base::fs::check_file_list(files)), c.expected) << testing::PrintToString(c.names);
  }
}

TEST(FileNames, ReceivedUploadListIsChecked) {
  message::FileTransferReceiveRequest req;
  req.id = 4;
  req.path = "/tmp/in";
  req.files = {entry("one"), entry("")};
  message::FileAction action;
  action.set_receive(req);
  auto decoded = message::FileAction::parse_from_bytes(action.write_to_bytes());
  ASSERT_TRUE(decoded && decoded->has_receive());
  EXPECT_EQ(outcome(base::fs::check_file_list(decoded->receive().files)), "empty file name in multi-file transfer");
  req.files.pop_back();
  req.files[0].name = "";
  EXPECT_EQ(outcome(base::fs::check_file_list(req.files)), "ok");
}

// --- The file-action records on the wire.

TEST(FileActionWire, SendRequest) {
  message::FileTransferSendRequest send;
  send.id = 1;
  send.path = "a";
  message::FileAction action;
  action.set_send(send);
  EXPECT_EQ(encode_hex(action), "12 05 08 01 12 01 61");
  auto back = message::FileAction::parse_from_bytes(hex("12 05 08 01 12 01 61"));
  ASSERT_TRUE(back && back->has_send());
  EXPECT_FALSE(back->send().include_hidden);
  EXPECT_EQ(back->send().file_num, 0);
  EXPECT_EQ(back->send().file_type, message::FileTransferSendRequest_FileType::Generic);
}

TEST(FileActionWire, EmptyAndDefaultMember) {
  EXPECT_EQ(encode_hex(message::FileAction()), "");
  message::FileAction action;
  action.set_create(message::FileDirCreate());
  EXPECT_EQ(encode_hex(action), "22 00");
  auto back = message::FileAction::parse_from_bytes(hex("22 00"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->union_case(), message::FileAction::UnionCase::kCreate);
}

TEST(FileActionWire, ConfirmMembersAreWrittenAtTheirDefault) {
  message::FileTransferSendConfirmRequest confirm;
  confirm.id = 3;
  confirm.file_num = 1;
  confirm.set_skip(false);
  EXPECT_EQ(encode_hex(confirm), "08 03 10 02 18 00");
  confirm.set_offset_blk(0);
  EXPECT_EQ(encode_hex(confirm), "08 03 10 02 20 00");

  auto skip = message::FileTransferSendConfirmRequest::parse_from_bytes(hex("08 03 10 02 18 00"));
  ASSERT_TRUE(skip);
  EXPECT_TRUE(skip->has_skip());
  EXPECT_FALSE(skip->skip());
  auto offset = message::FileTransferSendConfirmRequest::parse_from_bytes(hex("08 03 10 02 20 00"));
  ASSERT_TRUE(offset && offset->has_offset_blk());
  // Both members in one encoding: the later one is kept.
  auto both = message::FileTransferSendConfirmRequest::parse_from_bytes(hex("18 01 20 05"));
  ASSERT_TRUE(both && both->has_offset_blk());
  EXPECT_EQ(both->offset_blk(), 5u);
  auto both_rev = message::FileTransferSendConfirmRequest::parse_from_bytes(hex("20 05 18 01"));
  ASSERT_TRUE(both_rev && both_rev->has_skip());
}

TEST(FileActionWire, FileNumTakesItsDeclaredForm) {
  message::FileTransferSendRequest send;
  send.file_num = 1;
  EXPECT_EQ(encode_hex(send), "20 01");
  message::FileRemoveFile remove;
  remove.file_num = 1;
  EXPECT_EQ(encode_hex(remove), "18 02");
  remove.file_num = -1;
  EXPECT_EQ(encode_hex(remove), "18 01");
  message::FileTransferReceiveRequest receive;
  receive.file_num = -1;
  EXPECT_EQ(encode_hex(receive), "20 ff ff ff ff ff ff ff ff ff 01");
}

TEST(FileActionWire, LaterMemberReplacesWhole) {
  // send {id 1, path "a"}, then receive {id 2}
  auto mixed = message::FileAction::parse_from_bytes(hex("12 05 08 01 12 01 61 1a 02 08 02"));
  ASSERT_TRUE(mixed && mixed->has_receive());
  EXPECT_EQ(mixed->receive().id, 2);
  // send {id 1, path "a"}, then send {id 2}: the path of the first is lost
  auto twice = message::FileAction::parse_from_bytes(hex("12 05 08 01 12 01 61 12 02 08 02"));
  ASSERT_TRUE(twice && twice->has_send());
  EXPECT_EQ(twice->send().id, 2);
  EXPECT_EQ(twice->send().path, "");
}

TEST(FileActionWire, FileTypeIsOpen) {
  auto send = message::FileTransferSendRequest::parse_from_bytes(hex("28 07"));
  ASSERT_TRUE(send);
  EXPECT_EQ(static_cast<int32_t>(send->file_type), 7);
  EXPECT_EQ(encode_hex(*send), "28 07");
  EXPECT_THAT(base::wire::debug_text(*send), testing::HasSubstr("file_type: 7"));
  message::FileTransferSendRequest printer;
  printer.file_type = message::FileTransferSendRequest_FileType::Printer;
  EXPECT_EQ(encode_hex(printer), "28 01");
}

}  // namespace
