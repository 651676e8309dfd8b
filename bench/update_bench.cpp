// The updater's signature check of a 150 MB release beside `minisign -V` on the
// same file, both prehashed and legacy, taken in turns in one run. The file is read
// in the pieces a download hands on. Goal: ours <= 1.1 x minisign.

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "updater/minisign.h"

// Builds one random file, a key pair and two signatures in a temporary directory, then times two
// checkers on them. setup() makes these once and hands the same static object to each caller;
// ours() and reference() pick a signature by its file suffix. BM_Verify runs the two back to back
// in each iteration. main starts libsodium first, since setup() draws its random bytes from it,
// and removes the directory last.
extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr size_t kFileSize = 150'000'000;
constexpr size_t kPiece = 64 * 1024;  // about what libcurl hands on

struct Setup {
  fs::path dir, file;
  std::string pub_text;
};

// Returns the child's exit code, or -1 when it could not be started or was ended by a signal, so 0
// means success alone. posix_spawn does not search PATH, so args[0] must be a full path. The
// strings are taken by value because argv points into them.
int run(std::vector<std::string> args, bool quiet = true) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Leave before waitpid: no child exists, and a pid of 0 would wait for any child of the process
  // group.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const Setup& setup() {
  static Setup s = [] {
    Setup out;
    char tmpl[] = "/tmp/pt-bench-update-XXXXXX";
    out.dir = ::mkdtemp(tmpl);
    out.file = out.dir / "release.AppImage";
    std::string chunk(1 << 20, '\0');
    std::ofstream f(out.file, std::ios::binary);
    // Full chunks of 1,048,576 bytes, then the rest: 143 of them leave 53,632 bytes for the last
    // write.
    for (size_t left = kFileSize; left > 0;) {
      randombytes_buf(chunk.data(), chunk.size());
      const size_t n = std::min(left, chunk.size());
      f.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    // Flushes the tail to disk before minisign opens the file by its path.
    f.close();
    const auto pub = (out.dir / "k.pub").string(), sec = (out.dir / "k.sec").string();
    // The order matters: both signatures need the key made first, and || stops at the first
    // failure. -W leaves the key without a password, so nothing prompts; -l asks for the legacy
    // format.
    if (run({"/usr/bin/minisign", "-G", "-W", "-p", pub, "-s", sec}) != 0 ||
        run({"/usr/bin/minisign", "-S", "-s", sec, "-m", out.file.string(), "-x", out.file.string() + ".hashed", "-t",
             "version:0.4.1"}) != 0 ||
        run({"/usr/bin/minisign", "-S", "-l", "-s", sec, "-m", out.file.string(), "-x", out.file.string() + ".legacy",
             "-t", "version:0.4.1"}) != 0) {
      std::fprintf(stderr, "minisign is needed (scripts/install-deps)\n");
      std::exit(1);
    }
    out.pub_text = read_file(pub);
    return out;
  }();
  return s;
}

// The time covers parsing the key and reading the signature as well as the file. A signature from
// another key returns false before the file is read.
bool ours(const char* form) {
  const auto& s = setup();
  const auto key = updater::minisign::parse_public_key(s.pub_text);
  const auto sig = updater::minisign::parse_signature(read_file(s.file.string() + "." + form));
  if (!key || !sig || !updater::minisign::check_signer(*key, *sig)) return false;
  updater::minisign::FileCheck check(*key, *sig);
  const int fd = ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(kPiece);
  ssize_t n = 0;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) check.update(std::span(buf.data(), static_cast<size_t>(n)));
  ::close(fd);
  return static_cast<bool>(check.finish());
}

// This side also pays for starting and ending a process on each call.
bool reference(const char* form) {
  const auto& s = setup();
  return run({"/usr/bin/minisign", "-V", "-q", "-p", (s.dir / "k.pub").string(), "-m", s.file.string(), "-x",
              s.file.string() + "." + form}) == 0;
}

void BM_Verify(benchmark::State& state, const char* form) {
  double ours_s = 0, minisign_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool a = ours(form);
    const auto t1 = std::chrono::steady_clock::now();
    const bool b = reference(form);
    const auto t2 = std::chrono::steady_clock::now();
    if (!a || !b) state.SkipWithError("a verification failed");
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    minisign_s += std::chrono::duration<double>(t2 - t1).count();
    // Manual time: the reported figure is ours alone, and minisign's shows up in the counters.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_s / n * 1e3;
  state.counters["minisign_ms"] = minisign_s / n * 1e3;
  // Total over total; the iteration count would cancel out of the two means.
  state.counters["ratio"] = ours_s / minisign_s;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  std::printf("%s: ours %.1f ms, minisign -V %.1f ms, ratio %.3f (goal <= 1.1)\n", form, ours_s / n * 1e3,
              minisign_s / n * 1e3, ours_s / minisign_s);
}
// A fixed count keeps the library from calling BM_Verify repeatedly to find one, so the summary
// line prints once per repetition.
BENCHMARK_CAPTURE(BM_Verify, prehashed, "hashed")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Verify, legacy, "legacy")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // sodium_init gives 1 when already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return 1;
  (void)setup();  // the 150 MB file and its signatures, outside the timings
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(setup().dir, ec);
  return 0;
}
