/*
 * Gives each test derived from the fixture an empty temporary directory as HOME, created before
 * the test body and deleted with its contents afterwards. The static helpers take full paths and
 * do not depend on that directory. Among them, plant() replaces a path with one kind of unusual
 * input, building the text kinds with write().
 */
#pragma once

// A fresh HOME for one test (each test runs in its own process).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test {

namespace fs = std::filesystem;

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pt-home-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so tmpl holds the real name only after this call. On
    // failure home_ stays empty and the test body is skipped.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  fs::path home() const { return home_; }
  fs::path config_dir() const { return home_ / ".config" / "tarnovel"; }

  // A file that cannot be opened reads as an empty string, just like an empty file.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  static unsigned mode(const fs::path& p) {
    // Zeroed so that a failed stat yields mode 0. The mask below drops the file type: 0100600
    // becomes 0600.
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Sources a careless or hostile user can put where a file is read.
 public:
  enum class BadSource { Fifo, EndlessLink, Directory, OverCap, DeepNesting, Garbage };
  static constexpr BadSource kBadSources[] = {BadSource::Fifo,      BadSource::EndlessLink, BadSource::Directory,
                                              BadSource::OverCap,   BadSource::DeepNesting, BadSource::Garbage};
  static std::string name(BadSource kind) {
    // Indexed by the enum's value, so the order must match BadSource: Directory is 2 and gives
    // "directory".
    static const char* names[] = {"fifo", "link to /dev/zero", "directory", "over the cap", "deep nesting", "garbage"};
    return names[static_cast<int>(kind)];
  }
  // TOML nesting some tens of thousands of levels deep, as a table header.
  static std::string deep_toml(size_t levels = 30000) {
    std::string text = "[";
    // Two levels give "[a.a.a]".
    for (size_t i = 0; i < levels; ++i) text += "a.";
    return text + "a]\n";
  }
  // Puts a bad source at `p` (replacing what is there); `over_cap` bytes for OverCap.
  static void plant(const fs::path& p, BadSource kind, size_t over_cap = 8u << 20) {
    fs::create_directories(p.parent_path());
    std::error_code ec;
    // Removes a link itself, not its target; otherwise a later write() would follow an old link to
    // /dev/zero, and mkfifo would fail on an existing path.
    fs::remove_all(p, ec);
    switch (kind) {
      case BadSource::Fifo:
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
        break;
      case BadSource::EndlessLink:
        fs::create_symlink("/dev/zero", p);
        break;
      case BadSource::Directory:
        fs::create_directories(p);
        break;
      case BadSource::OverCap: {
        // 36 bytes a line, and the loop stops only once past the cap: a cap of 72 gives 108 bytes.
        std::string line = "# a comment line that pads the file\n";
        std::string text;
        while (text.size() <= over_cap) text += line;
        write(p, text);
        break;
      }
      case BadSource::DeepNesting:
        write(p, deep_toml());
        break;
      case BadSource::Garbage:
        write(p, "id = [ 'unclosed\n\x01\x02 = = ]]\n");
        break;
    }
  }


 protected:
  // Every entry of a directory, names only.
  static std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    // With the error code, a missing directory gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    // Directory iteration order is unspecified; sorting makes results comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path home_;
};

}  // namespace test
