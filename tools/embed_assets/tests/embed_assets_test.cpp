// The embedded fixture folders as the framework meets them: every path found and
// decoded to its exact bytes, every other path refused, the script hashes in their
// Content-Security-Policy form (checked with libsodium's SHA-256, not the tool's
// OpenSSL), and the tool's refusals of bad input.

#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "brotli_decode.h"
#include "embed_fixture_assets/assets.h"
#include "embed_fixture_licences_only/assets.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string here, so callers that need a real file
// must establish that first.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds each path as the tool's collect() does, with a leading slash and forward slashes, so it
// can be passed straight to find(). The order is whatever the directory walk gives.
std::vector<std::string> fixture_paths() {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(PT_EMBED_FIXTURE))
    if (e.is_regular_file()) out.push_back("/" + fs::relative(e.path(), PT_EMBED_FIXTURE).generic_string());
  return out;
}

std::string csp_hash(const std::string& bytes) {
  // sodium_init() returns 1 when the library is already set up, so calling this repeatedly is
  // fine; only a negative result is a failure.
  if (sodium_init() < 0) std::abort();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The length macro counts the terminating NUL: 45 for a 32-byte digest, of which the std::string
  // below keeps 44.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// A private folder for the tool's runs.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp() overwrites the six X's in place, so the template must be a writable string.
    std::string t = (fs::temp_directory_path() / "pt-embed-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
  }
  ~TempDir() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The tool's exit status and its standard error.
test::RunResult run_tool(const std::vector<std::string>& args) {
  // The shell takes the tool's path as $0 and the rest as "$@", so arguments with spaces, or an
  // empty one, arrive unaltered. exec makes the tool's exit status the shell's own, and 2>&1 puts
  // its messages into the captured output.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", PT_EMBED_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run(argv);
}

TEST(EmbeddedAssets, EveryFileIsFoundAndDecodesToItsBytes) {
  const webview::Assets assets = embed_fixture_assets::embedded();
  ASSERT_NE(assets.find, nullptr);
  const auto paths = fixture_paths();
  // Pins the fixture's size: with an empty folder the loop below would pass without checking
  // anything.
  ASSERT_EQ(paths.size(), 6u);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const webview::Asset* a = assets.find(path);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->path, path);
    // The generated arrays are one byte longer than the stream, for the literal's NUL.
    // brotli_decode() refuses leftover input, so a span that included that byte would fail here.
    const auto decoded = embed_test::brotli_decode(a->brotli);
    ASSERT_TRUE(decoded.has_value());
    // substr(1) drops the leading slash; joining an absolute path would discard the fixture
    // folder.
    EXPECT_EQ(*decoded, read(fs::path(PT_EMBED_FIXTURE) / path.substr(1)));
  }
  // Text is stored compressed, not merely wrapped.
  const webview::Asset* js = assets.find("/assets/index-ABCDEFGH.js");
  ASSERT_NE(js, nullptr);
  // The stream must be under a tenth of the script: 5000 bytes would have to shrink below 500.
  EXPECT_LT(js->brotli.size() * 10, read(fs::path(PT_EMBED_FIXTURE) / "assets/index-ABCDEFGH.js").size());
}

TEST(EmbeddedAssets, OtherPathsAreNotFound) {
  const webview::Assets assets = embed_fixture_assets::embedded();
  // Six files need at least eight slots, so an unknown path may hit an empty slot or another
  // file's, where only the path comparison refuses it. The entry with an explicit length of 12 is
  // the 11 characters of a real path plus a NUL, which a plain literal would lose.
  const std::string_view cases[] = {
      "",
      "/",
      "index.html",
      "/index.htm",
      "/index.html/",
      "/index.html ",
      "/INDEX.html",
      "/Index.html",
      "/assets",
      "/assets/",
      "/assets/index-",
      "/assets/index-ABCDEFGH.j",
      "/assets/index-abcdefgh.js",
      "/assets/index-ABCDEFGH.js/",
      "/assets/index-ABCDEFGH.js?v=1",
      "//index.html",
      "/assets/../index.html",
      std::string_view("/index.html\0", 12),
      "/missing.png",
  };
  for (std::string_view path : cases) {
    SCOPED_TRACE(std::string(path));
    EXPECT_EQ(assets.find(path), nullptr);
  }
}

TEST(EmbeddedAssets, ScriptHashesAreTheMainThenTheLicenceScript) {
  const webview::Assets assets = embed_fixture_assets::embedded();
  ASSERT_EQ(assets.script_hashes.size(), 2u);
  const fs::path dir = PT_EMBED_FIXTURE;
  // The order comes from the prefix list in run(), not from the sorted file list.
  EXPECT_EQ(assets.script_hashes[0], csp_hash(read(dir / "assets/index-ABCDEFGH.js")));
  EXPECT_EQ(assets.script_hashes[1], csp_hash(read(dir / "assets/licenses-ABCDEFGH.js")));
  for (const std::string& h : assets.script_hashes) {
    // 8 characters of opening quote and prefix, 44 of Base64 and the closing quote make 53.
    EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(h.starts_with("'sha256-")) << h;
    EXPECT_TRUE(h.ends_with("='")) << h;  // 32 bytes: one padding character
  }
}

TEST(EmbeddedAssets, AMissingScriptIsSkipped) {
  const webview::Assets assets = embed_fixture_licences_only::embedded();
  // With no main script, the licence hash moves up to index 0.
  ASSERT_EQ(assets.script_hashes.size(), 1u);
  EXPECT_EQ(assets.script_hashes[0], csp_hash(read(fs::path(PT_EMBED_FIXTURE).parent_path() /
                                                   "fixture_licences_only/assets/licenses-QRSTUVWX.js")));
  EXPECT_NE(assets.find("/index.html"), nullptr);
  EXPECT_EQ(assets.find("/assets/index-ABCDEFGH.js"), nullptr);
}

TEST(EmbedAssetsTool, RerunsWriteTheSameFileAndListEveryInput) {
  TempDir tmp;
  const std::string a = (tmp.path / "a.cpp").string(), b = (tmp.path / "b.cpp").string();
  const std::string dep = (tmp.path / "a.cpp.d").string();
  ASSERT_EQ(run_tool({PT_EMBED_FIXTURE, a, "ns", dep}).status, 0);
  // Leaving out the depfile also covers the four-argument form, and the second output name shows
  // that the name does not leak into the text.
  ASSERT_EQ(run_tool({PT_EMBED_FIXTURE, b, "ns"}).status, 0);
  EXPECT_EQ(read(a), read(b));
  std::istringstream deps(read(dep));
  std::set<std::string> listed;
  // Splitting on whitespace leaves each line-continuation backslash as a word of its own. The
  // target keeps its colon.
  for (std::string word; deps >> word;)
    if (word != "\\") listed.insert(word);
  EXPECT_TRUE(listed.contains(a + ":"));
  // The tool lists absolute, normalised, escaped paths, so these comparisons need a fixture path
  // already in that form, without a trailing slash or spaces.
  const std::string root = PT_EMBED_FIXTURE;
  for (const std::string& path : fixture_paths()) EXPECT_TRUE(listed.contains(root + path)) << path;
  // The folders too: a file added or removed reruns the tool.
  EXPECT_TRUE(listed.contains(root));
  EXPECT_TRUE(listed.contains(root + "/assets"));
}

TEST(EmbedAssetsTool, BadInputIsRefusedWithAReason) {
  TempDir tmp;
  fs::create_directories(tmp.path / "empty");
  fs::create_directories(tmp.path / "two/assets");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool runs.
  std::ofstream(tmp.path / "two/assets/index-AAAAAAAA.js") << "a";
  std::ofstream(tmp.path / "two/assets/index-BBBBBBBB.js") << "b";
  const std::string out = (tmp.path / "out.cpp").string();
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{}, "usage: embed_assets"},
      {{PT_EMBED_FIXTURE, out}, "usage: embed_assets"},
      {{(tmp.path / "missing").string(), out, "ns"}, "not a folder: "},
      {{(tmp.path / "empty").string(), out, "ns"}, "no files under "},
      {{(tmp.path / "two").string(), out, "ns"}, "two scripts match /assets/index-*.js"},
      {{PT_EMBED_FIXTURE, out, "a-b"}, "not a C++ name: a-b"},
      {{PT_EMBED_FIXTURE, out, ""}, "not a C++ name"},
      {{PT_EMBED_FIXTURE, (tmp.path / "no/such/out.cpp").string(), "ns"}, "cannot write "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto r = run_tool(c.args);
    // The tool's own failure status; a shell that could not start it would give 126 or 127.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("embed_assets: " + c.reason), std::string::npos) << r.out;
    // The cases share this output path, so a file left by one would also fail those after it.
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
