#include "base/fs/names.h"

#include <gtest/gtest.h>

#include "message.wyq.h"

namespace {

using message::FileType;

TEST(FsNames, ListingEntries) {
  struct Case {
    FileType type;
    std::string name;
    bool windows, ok;
  };
  const Case cases[] = {
      {FileType::DirDrive, "C:", true, true},  {FileType::File, "C:evil", true, false},
      {FileType::File, "C:evil", false, true}, {FileType::File, "a\\b", true, false},
      {FileType::File, "a\\b", false, true},   {FileType::File, "a/b", false, false},
      {FileType::Dir, "..", false, false},     {FileType::Dir, ".", false, false},
      {FileType::File, "", false, false},      {FileType::File, ".profile", false, true},
  };
  for (const auto& c : cases) {
    message::FileEntry e;
    e.entry_type = c.type;
    e.name = c.name;
    auto r = base::fs::validate_listing_entries({e}, c.windows);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.name << " windows=" << c.windows;
    if (!r) {
      EXPECT_EQ(r.error().message, "invalid file name in remote directory listing: " + c.name);
    }
  }
}

TEST(FsNames, QuotedPath) {
  EXPECT_EQ(base::fs::quoted_path("/a b"), "\"/a b\"");
  EXPECT_EQ(base::fs::quoted_path("q\"\\\n\x01"), "\"q\\\"\\\\\\n\\u{1}\"");
}

// Entry kinds are kept by number, also numbers that name no kind.
TEST(FsMessages, UndeclaredFileTypeSurvives) {
  for (int32_t n : {1, 7}) {
    message::FileEntry e;
    e.entry_type = static_cast<FileType>(n);
    e.name = "x";
    auto back = message::FileEntry::parse_from_bytes(e.write_to_bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(static_cast<int32_t>(back->entry_type), n);
    EXPECT_EQ(back->write_to_bytes(), e.write_to_bytes());
    EXPECT_NE(back->entry_type, FileType::Dir);
    EXPECT_NE(back->entry_type, FileType::File);
  }
}

TEST(FsMessages, ErrorFileNumberIsZigzag) {
  message::FileTransferError error;
  error.error = "x";
  error.file_num = -1;
  EXPECT_EQ(error.write_to_bytes(), (std::vector<uint8_t>{0x12, 0x01, 'x', 0x18, 0x01}));
  auto back = message::FileTransferError::parse_from_bytes(error.write_to_bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->file_num, -1);
}

TEST(FsMessages, ListingTravelsInTheEnvelope) {
  message::FileDirectory dir;
  dir.path = "/p";
  message::FileEntry e;
  e.entry_type = FileType::DirLink;
  e.name = "l";
  e.modified_time = 5;
  dir.entries = {e};
  message::Message msg;
  msg.mut_file_response().set_dir(dir);
  auto back = message::Message::parse_from_bytes(msg.write_to_bytes());
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_file_response() && back->file_response().has_dir());
  EXPECT_EQ(back->file_response().dir(), dir);
}

}  // namespace
