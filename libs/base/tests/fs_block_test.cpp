#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "base/fs/block.h"
#include "fs_test_util.h"

namespace {

namespace fs = std::filesystem;

using Blocks = std::vector<message::FileTransferBlock>;

class FsBlock : public test::TempHome {
 protected:
  // Every block of a file, the empty end block included.
  Blocks read_all(const fs::path& p, const std::string& name) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    Blocks out;
    for (;;) {
      auto b = base::fs::read_block(fd, 6, 2, name);
      EXPECT_TRUE(b) << b.error().message;
      if (!b) break;
      out.push_back(std::move(*b));
      if (out.back().data.empty()) break;
    }
    ::close(fd);
    return out;
  }
  static std::string compressible(size_t n) {
    std::string s;
    while (s.size() < n) s += "the same line again and again\n";
    s.resize(n);
    return s;
  }
};

TEST_F(FsBlock, PiecesOfAtMostOneBlock) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;  // content bytes per block, the end block last
  };
  for (const Case& c : {Case{0, {0}}, Case{131072, {131072, 0}}, Case{131073, {131072, 1, 0}}}) {
    std::string content = compressible(c.size);
    write(home() / "f", content);
    Blocks blocks = read_all(home() / "f", "f.bin");
    ASSERT_EQ(blocks.size(), c.pieces.size()) << c.size;
    std::string joined;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].id, 6);
      EXPECT_EQ(blocks[i].file_num, 2);
      EXPECT_EQ(blocks[i].blk_id, 0u);
      auto piece = base::fs::block_content(blocks[i], 6, 3);
      ASSERT_TRUE(piece) << piece.error().message;
      EXPECT_EQ(piece->size(), c.pieces[i]);
      joined.append(piece->begin(), piece->end());
    }
    EXPECT_EQ(joined, content);
    EXPECT_FALSE(blocks.back().compressed);
  }
}

TEST_F(FsBlock, AlreadyCompressedFormatsAreSentAsTheyAre) {
  write(home() / "f", compressible(5000));
  struct Case {
    const char* name;
    bool compressed;
  };
  for (const Case& c : {Case{"photo.jpg", false}, Case{"backup.tar.gz", false}, Case{"dir/.gz", false},
                        Case{"a.7z", false}, Case{"PHOTO.JPG", true}, Case{"notes.txt", true},
                        Case{"a.gz.txt", true}, Case{"x.gz/inner", true}, Case{"Makefile", true}}) {
    Blocks blocks = read_all(home() / "f", c.name);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].compressed, c.compressed) << c.name;
    if (c.compressed) {
      EXPECT_LT(blocks[0].data.size(), 5000u);
    }
    EXPECT_EQ(base::fs::is_never_compressed(c.name), !c.compressed) << c.name;
  }
}

TEST_F(FsBlock, PieceThatDoesNotShrinkGoesRaw) {
  std::string noise(4096, '\0');
  std::mt19937 rng(7);
  for (auto& ch : noise) ch = static_cast<char>(rng());
  write(home() / "noise", noise);
  Blocks blocks = read_all(home() / "noise", "notes.txt");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_FALSE(blocks[0].compressed);
  EXPECT_EQ(blocks[0].data.view(), noise);
}

TEST_F(FsBlock, ReceivedBlocksAreChecked) {
  message::FileTransferBlock block;
  block.id = 6;
  block.file_num = 1;
  block.data = base::wire::Bytes(std::string_view("abc"));
  struct Case {
    int32_t id, file_num;
    const char* text;
  };
  for (const Case& c : {Case{5, 1, "Wrong id"}, Case{6, 2, "Wrong file number"}, Case{6, -1, "Wrong file number"}}) {
    block.id = c.id;
    block.file_num = c.file_num;
    auto r = base::fs::block_content(block, 6, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.text);
  }
  block.id = 6;
  block.file_num = 1;
  block.compressed = true;  // bytes that are no zstd frame
  auto bad = base::fs::block_content(block, 6, 2);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("cannot decompress block"), std::string::npos);
}

TEST_F(FsBlock, CopiesShareTheData) {
  write(home() / "f", compressible(1000));
  Blocks blocks = read_all(home() / "f", "f.txt");
  message::FileResponse response;
  response.set_block(blocks[0]);
  message::FileResponse copy = response;
  EXPECT_TRUE(copy.block().data.shares_buffer_with(blocks[0].data));
}

TEST_F(FsBlock, ReadFailureIsAnError) {
  fs::create_directories(home() / "dir");
  int fd = ::open((home() / "dir").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto b = base::fs::read_block(fd, 1, 0, "dir");
  ::close(fd);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message.find("os error"), std::string::npos);
}

}  // namespace
