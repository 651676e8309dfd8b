// Every variant, written: read back equal on both paths, one-line debug form,
// and the texts checked by Python's JSON reader.

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ipc/data.h"
#include "rows.h"
#include "samples.h"

extern char** environ;

namespace ipc {
namespace {

TEST(IpcSamples, CoverEveryVariant) {
  std::set<size_t> data, fs;
  for (const auto& d : sample_values()) {
    data.insert(d.value.index());
    if (auto* f = std::get_if<Data::FS>(&d.value)) fs.insert(f->value.value.index());
  }
  EXPECT_EQ(data.size(), std::variant_size_v<decltype(Data::value)>);
  EXPECT_EQ(fs.size(), std::variant_size_v<decltype(FS::value)>);
}

TEST(IpcSamples, RoundTripBothPaths) {
  for (const auto& d : sample_values()) {
    std::string text = write(d);
    auto back = detail::parse_verbose(text);
    ASSERT_TRUE(back) << text << " -> " << back.error().message;
    EXPECT_EQ(*back, d) << text;
    EXPECT_EQ(write(*back), text);
    if (auto held = swap_tag(text, d.variant_name())) {
      auto h = detail::parse_verbose(*held);
      ASSERT_TRUE(h) << *held << " -> " << h.error().message;
      EXPECT_EQ(*h, d) << *held;
    }
    // The array form of the envelope reads the same.
    if (auto held = swap_tag(text, d.variant_name())) {
      std::string head = "{\"t\":\"" + std::string(d.variant_name()) + "\",\"c\":";
      std::string array = "[\"" + std::string(d.variant_name()) + "\"," +
                          text.substr(head.size(), text.size() - head.size() - 1) + "]";
      auto a = parse(array);
      ASSERT_TRUE(a) << array;
      EXPECT_EQ(*a, d) << array;
    }
    std::string debug = fmt_debug(d);
    EXPECT_EQ(debug.find('\n'), std::string::npos) << debug;
    EXPECT_EQ(debug.rfind(d.variant_name(), 0), 0u) << debug;
  }
}

TEST(IpcSamples, PythonReadsTheWrittenTexts) {
  char dir_template[] = "/tmp/ipc_json_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::filesystem::path dir(dir_template);
  std::filesystem::path file = dir / "texts.jsonl";
  {
    std::ofstream out(file);
    for (const auto& d : sample_values()) out << write(d) << '\n';
  }
  std::string script = std::string(PT_FIXTURES) + "/ipc_json_check.py";
  std::string file_arg = file.string();
  char* argv[] = {const_cast<char*>(PT_PYTHON3), script.data(), file_arg.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, PT_PYTHON3, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the checker's lines above name the texts";
}

}  // namespace
}  // namespace ipc
