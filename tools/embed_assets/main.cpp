// Turns a built page folder into one C++ file: every file as one Brotli stream in
// a constant array, a perfect hash from path ("/index.html") to file, and the
// Content-Security-Policy sources of the page's main and licence scripts.
//
// Usage: embed_assets FOLDER OUTPUT.cpp NAMESPACE [DEPFILE]
//
// The output defines `NAMESPACE::embedded()` (declared in "NAMESPACE/assets.h").
// It depends only on the folder's contents: paths are sorted and the seed search
// is deterministic, so reruns leave the file, and the compiler cache, unchanged.
// The depfile lists every file and folder read, so that a changed, added or
// removed file reruns the tool.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace {

namespace fs = std::filesystem;

struct Failure {
  std::string message;
};

struct File {
  std::string path;  // "/assets/x.js"
  fs::path source;
  std::string bytes;
  std::string brotli;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string() + ": " + std::strerror(errno)};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Failure{"cannot read " + path.string()};
  return bytes;
}

// Every regular file under the folder, by path; also the folders walked, for the depfile.
std::vector<File> collect(const fs::path& root, std::vector<fs::path>& folders) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw Failure{"not a folder: " + root.string()};
  folders.push_back(root);
  std::vector<File> files;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) throw Failure{"cannot list " + root.string() + ": " + ec.message()};
  for (; it != end; it.increment(ec)) {
    if (ec) throw Failure{"cannot list " + root.string() + ": " + ec.message()};
    if (it->is_directory(ec)) {
      folders.push_back(it->path());
    } else if (it->is_regular_file(ec)) {
      files.push_back(File{"/" + fs::relative(it->path(), root).generic_string(), it->path(), {}, {}});
    }
  }
  if (files.empty()) throw Failure{"no files under " + root.string()};
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  return files;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

BrotliEncoderMode mode_of(std::string_view path) {
  if (ends_with(path, ".woff2") || ends_with(path, ".woff") || ends_with(path, ".ttf")) return BROTLI_MODE_FONT;
  for (const char* text : {".html", ".js", ".css", ".json", ".svg", ".txt"})
    if (ends_with(path, text)) return BROTLI_MODE_TEXT;
  return BROTLI_MODE_GENERIC;
}

// The smallest standard window that holds the whole file: a larger one gains
// nothing and makes the decoder allocate more. The large-window extension is not
// used, since its streams are not RFC 7932 streams.
int window_for(size_t size) {
  int bits = BROTLI_MIN_WINDOW_BITS;
  while (bits < BROTLI_MAX_WINDOW_BITS && (size_t{1} << bits) - 16 < size) ++bits;
  return bits;
}

std::string compress(const File& file) {
  size_t size = BrotliEncoderMaxCompressedSize(file.bytes.size());
  if (size == 0) size = file.bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, window_for(file.bytes.size()), mode_of(file.path), file.bytes.size(),
                             reinterpret_cast<const uint8_t*>(file.bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw Failure{"cannot compress " + file.source.string()};
  out.resize(size);
  return out;
}

// "'sha256-<Base64 of the digest>'"
std::string csp_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw Failure{"SHA-256 failed"};
  unsigned char base64[45];
  if (EVP_EncodeBlock(base64, digest, 32) != 44) throw Failure{"Base64 failed"};
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), 44) + "'";
}

// The one file directly under /assets/ named PREFIX-<hash>.js, if any.
const File* script(const std::vector<File>& files, std::string_view prefix) {
  const File* found = nullptr;
  for (const File& f : files) {
    std::string_view p = f.path;
    if (p.starts_with(prefix) && ends_with(p, ".js") && p.find('/', prefix.size()) == std::string_view::npos) {
      if (found)
        throw Failure{"two scripts match " + std::string(prefix) + "*.js: " + found->path + " and " + f.path +
                      "; their hash order would be a guess"};
      found = &f;
    }
  }
  return found;
}

// Must stay the same as the copy written into the output (kHashSource).
uint64_t slot_hash(std::string_view path, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

constexpr const char* kHashSource = R"(uint64_t slot_hash(std::string_view path) {
  uint64_t h = 0xcbf29ce484222325ull ^ kSeed;
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}
)";

struct Table {
  uint64_t seed = 0;
  std::vector<int> slots;  // file index or -1; the size is a power of two
};

// A seed under which every path has a slot of its own. The table doubles when
// seeds run out, so any number of files ends with a table.
Table perfect_hash(const std::vector<File>& files) {
  size_t size = 1;
  while (size < files.size()) size *= 2;
  for (; size <= (size_t{1} << 24); size *= 2) {
    for (uint64_t seed = 0; seed < 100000; ++seed) {
      Table t{seed, std::vector<int>(size, -1)};
      bool ok = true;
      for (size_t i = 0; i < files.size() && ok; ++i) {
        int& slot = t.slots[slot_hash(files[i].path, seed) & (size - 1)];
        ok = slot < 0;
        slot = static_cast<int>(i);
      }
      if (ok) return t;
    }
  }
  throw Failure{"no perfect hash found"};
}

// Bytes as adjacent string literals: printable characters as they are, others as
// three-digit octal escapes (which, unlike hex escapes, never swallow a following digit).
void write_literal(std::ostream& out, std::string_view bytes, std::string_view indent) {
  size_t column = 0;
  out << indent << '"';
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out << "\"\n" << indent << '"';
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      ++column;
    } else {
      const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7)), 0};
      out << octal;
      column += 4;
    }
  }
  out << '"';
}

// A path as comment text: no line break or trailing backslash may end the comment early.
std::string comment_text(std::string path) {
  for (char& c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7f) c = '?';
  return path;
}

std::string generate(const std::vector<File>& files, const std::vector<std::string>& hashes, const Table& table,
                     const std::string& ns) {
  std::ostringstream out;
  out << "// Generated by embed_assets. Do not edit.\n"
         "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
         "#include \""
      << ns
      << "/assets.h\"\n\n"
         "// The files are long string literals: the fastest form for the compiler.\n"
         "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n"
         "namespace "
      << ns << " {\nnamespace {\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "// " << comment_text(files[i].path) << ": " << files[i].bytes.size() << " bytes, " << files[i].brotli.size()
        << " compressed\n";
    out << "constexpr unsigned char kData" << i << "[" << files[i].brotli.size() + 1 << "] =\n";
    write_literal(out, files[i].brotli, "    ");
    out << ";\n\n";
  }
  out << "constexpr webview::Asset kFiles[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "    {";
    write_literal(out, files[i].path, "");
    out << ", std::span<const uint8_t>(kData" << i << ", " << files[i].brotli.size() << ")},\n";
  }
  out << "};\n\n";
  out << "constexpr uint64_t kSeed = " << table.seed << "ull;\n";
  out << "constexpr int kSlots[" << table.slots.size() << "] = {";
  for (size_t i = 0; i < table.slots.size(); ++i) out << (i ? ", " : "") << table.slots[i];
  out << "};\n\n" << kHashSource << "\n";
  out << "const webview::Asset* find(std::string_view path) {\n"
         "  const int i = kSlots[slot_hash(path) & "
      << table.slots.size() - 1
      << "u];\n"
         "  if (i < 0 || kFiles[i].path != path) return nullptr;\n"
         "  return &kFiles[i];\n"
         "}\n\n"
         "}  // namespace\n\n"
         "webview::Assets embedded() {\n"
         "  webview::Assets assets;\n"
         "  assets.find = &find;\n";
  for (const std::string& h : hashes) out << "  assets.script_hashes.emplace_back(\"" << h << "\");\n";
  out << "  return assets;\n}\n\n}  // namespace " << ns << "\n";
  return out.str();
}

std::string depfile_path(const fs::path& p) {
  std::string out;
  for (char c : fs::absolute(p).lexically_normal().string()) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

// Replaces the file only when its text changes, through a temporary and a rename.
void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    try {
      if (read_file(path) == text) return;
    } catch (const Failure&) {
    }
  }
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw Failure{"cannot write " + tmp.string()};
  }
  fs::rename(tmp, path, ec);
  if (ec) throw Failure{"cannot write " + path.string() + ": " + ec.message()};
}

bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

void run(int argc, char** argv) {
  if (argc < 4 || argc > 5) throw Failure{"usage: embed_assets FOLDER OUTPUT.cpp NAMESPACE [DEPFILE]"};
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  const std::string ns = argv[3];
  if (!is_identifier(ns)) throw Failure{"not a C++ name: " + ns};

  std::vector<fs::path> folders;
  std::vector<File> files = collect(root, folders);
  for (File& f : files) {
    f.bytes = read_file(f.source);
    f.brotli = compress(f);
  }
  std::vector<std::string> hashes;
  for (std::string_view prefix : {"/assets/index-", "/assets/licenses-"})
    if (const File* f = script(files, prefix)) hashes.push_back(csp_source(f->bytes));

  write_if_changed(output, generate(files, hashes, perfect_hash(files), ns));
  if (argc == 5) {
    std::string dep = depfile_path(output) + ":";
    for (const File& f : files) dep += " \\\n  " + depfile_path(f.source);
    for (const fs::path& d : folders) dep += " \\\n  " + depfile_path(d);
    write_if_changed(argv[4], dep + "\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(argc, argv);
    return 0;
  } catch (const Failure& f) {
    std::fprintf(stderr, "embed_assets: %s\n", f.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embed_assets: %s\n", e.what());
  }
  return 1;
}
