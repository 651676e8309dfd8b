// The address-book cache reader on arbitrary bytes. The first byte picks the layer:
// 0 the whole file as found (mostly refused at the seal), 1 the opened content
// (zstd data), else JSON text that is compressed and sealed as a producer would,
// so the reader's JSON layer is reached through the file and must agree with a
// direct read. Files are written only under a private temporary HOME.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zstd.h>

#include "wyq_common/config/ab_cache.h"
#include "text/utf8.h"
#include "wyq_common/config/password_security.h"

namespace {

std::filesystem::path g_home;

void remove_home() {
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
}

void put_file(const std::vector<uint8_t>& content) {
  auto path = wyq_common::config::Ab::path();
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pt-fuzz-ab-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  g_home = tmpl;
  ::setenv("HOME", g_home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  std::atexit(remove_home);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using wyq_common::config::Ab;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> body(data + 1, data + size);
  if (mode == 0) {
    put_file(body);
    Ab ab = Ab::load();
    // Unsealed bytes never read as a cache; a failed read leaves no file behind.
    if (!(ab == Ab{}) || std::filesystem::exists(Ab::path())) std::abort();
    return 0;
  }
  if (mode == 1) {
    (void)Ab::from_plain(body);
    return 0;
  }
  std::string text(body.begin(), body.end());
  std::vector<uint8_t> z(ZSTD_compressBound(text.size()));
  size_t n = ZSTD_compress(z.data(), z.size(), text.data(), text.size(), 1);
  if (ZSTD_isError(n)) std::abort();
  z.resize(n);
  auto sealed = wyq_common::config::symmetric_crypt(z, true);
  if (!sealed) std::abort();
  put_file(*sealed);
  auto direct = Ab::from_json(text::utf8_lossy(text));
  Ab loaded = Ab::load();
  if (direct ? !(loaded == *direct) : !(loaded == Ab{})) std::abort();
  if (std::filesystem::exists(Ab::path()) != direct.has_value()) std::abort();
  return 0;
}
