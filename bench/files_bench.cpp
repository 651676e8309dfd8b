// File transfer through the job model beside cp of the same file and beside the
// session's one-block-per-tick bound, and per-block compression beside a bare zstd
// loop and the zstd command.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/block.h"
#include "base/fs/transfer_job.h"
#include "job_copy.h"

// Times copies and compression over data generated by sample(): a 64 MiB file that dir() writes
// into a temporary directory on first use, and a smaller in-memory set from blocks(). Each copying
// benchmark writes its own target file beside the shared source. The external commands run as
// child processes that are waited for inside the timed loop. Results are given as bytes processed,
// so the rates can be read side by side whatever the input size.
extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr size_t kFileSize = 64u << 20;

// Half noise, half text-like runs: blocks that compress and blocks that do not.
std::vector<uint8_t> sample(size_t n) {
  // The fixed seed makes the noise the same on every run, so results from different runs compare
  // like with like.
  std::vector<uint8_t> out(n);
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < n; i += 8) {
    // Bit 20 of the offset picks the kind, so it changes every 1 MiB: bytes 0 to 1048575 are
    // noise, the next 1 MiB repeats one 8-byte pattern, and so on.
    const uint64_t v = ((i >> 20) % 2 == 0) ? rng() : 0x2020656e696c2061ull;
    // The min() shortens the last write when n is not a multiple of 8: for n = 20 the third round
    // copies only 4 bytes.
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

struct Dir {
  fs::path path;
  Dir() {
    std::string t = (fs::temp_directory_path() / "pt-bench-files-XXXXXX").string();
    // mkdtemp() replaces the X's inside t itself, so the path may be taken from t only after this
    // call.
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path = t;
    const auto data = sample(kFileSize);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a benchmark can open the file.
    std::ofstream(path / "src.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// One directory for the whole program: built at the first call, removed with its files when static
// objects are destroyed at exit.
Dir& dir() {
  static Dir d;
  return d;
}

void copy_through_jobs(const fs::path& dst, std::optional<std::chrono::milliseconds> tick) {
  bench::copy_through_jobs(dir().path / "src.bin", dst, tick);
}

void BM_JobModelCopy(benchmark::State& state) {
  for (auto _ : state) copy_through_jobs(dir().path / "job.bin", std::nullopt);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
// Wall time is what counts for a copy, which can also spend its time waiting rather than on this
// thread's CPU.
BENCHMARK(BM_JobModelCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cp(benchmark::State& state) {
  const std::string src = (dir().path / "src.bin").string();
  const std::string dst = (dir().path / "cp.bin").string();
  for (auto _ : state) {
    // The array points into src and dst, which therefore live outside the loop, and ends with the
    // null pointer that marks the end of an argument list.
    char* argv[] = {const_cast<char*>("/bin/cp"), const_cast<char*>(src.c_str()), const_cast<char*>(dst.c_str()),
                    nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/cp", nullptr, nullptr, argv, environ) != 0) std::abort();
    // Waiting inside the loop makes an iteration cover the start of the process and the whole
    // copy, and leaves no zombie behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime();

// The session's pace: one block per 1 ms tick. "of_bound" is the rate beside that
// bound (131072 bytes per millisecond).
void BM_JobModelPerTick(benchmark::State& state) {
  for (auto _ : state) copy_through_jobs(dir().path / "tick.bin", std::chrono::milliseconds(1));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  // kIsRate divides by the elapsed seconds. One iteration gives 67108864 / 131072000 = 0.512, so a
  // run of 0.512 s (512 blocks at 1 ms each) shows 1.0 and a slower one shows less.
  state.counters["of_bound"] = benchmark::Counter(static_cast<double>(state.iterations() * kFileSize) / 131072e3,
                                                  benchmark::Counter::kIsRate);
}
// The tick sets the pace and one copy already spans hundreds of ticks, so a single iteration is
// enough.
BENCHMARK(BM_JobModelPerTick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The whole file packed block by block, beside the zstd command at the same level.
void BM_PackFileBlocks(benchmark::State& state) {
  // The file is read before the loop, so only packing is timed, not disk access.
  std::ifstream in(dir().path / "src.bin", std::ios::binary);
  std::vector<uint8_t> data(kFileSize);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  for (auto _ : state) {
    for (size_t off = 0; off < data.size(); off += base::fs::kBlockSize) {
      message::FileTransferBlock b;
      base::fs::pack_block(std::span<const uint8_t>(data).subspan(off, base::fs::kBlockSize), "data.bin", b);
      // Uses the result, so that the compiler cannot drop the packing as dead work.
      benchmark::DoNotOptimize(b.data.size());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_PackFileBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZstdCommand(benchmark::State& state) {
  const std::string src = (dir().path / "src.bin").string();
  for (auto _ : state) {
    char* argv[] = {const_cast<char*>("zstd"), const_cast<char*>("-3"), const_cast<char*>("-q"),
                    const_cast<char*>("-c"), const_cast<char*>(src.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With -c the command writes the compressed stream to descriptor 1, which would otherwise mix
    // with the benchmark's own report.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "zstd", &fa, nullptr, argv, environ);
    // Destroyed before rc is looked at, so both the normal path and the early return release it.
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return state.SkipWithError("no zstd command");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ZstdCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<uint8_t>& blocks() {
  // Sixteen blocks of 131072 bytes make 2 MiB: by sample()'s 1 MiB switch, eight blocks of noise
  // and then eight of the repeated pattern.
  static const std::vector<uint8_t> data = sample(16 * base::fs::kBlockSize);
  return data;
}

void BM_PackBlocks(benchmark::State& state) {
  const auto& data = blocks();
  for (auto _ : state) {
    for (size_t off = 0; off < data.size(); off += base::fs::kBlockSize) {
      message::FileTransferBlock b;
      base::fs::pack_block(std::span<const uint8_t>(data).subspan(off, base::fs::kBlockSize), "data.bin", b);
      benchmark::DoNotOptimize(b.data.size());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_PackBlocks);

void BM_BareZstdLevel3(benchmark::State& state) {
  const auto& data = blocks();
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  // Sized for the worst case, since noise blocks can come out slightly larger than they went in.
  // The buffer and the context are reused for all blocks, which keeps their allocation out of the
  // timing.
  std::vector<uint8_t> out(ZSTD_compressBound(base::fs::kBlockSize));
  for (auto _ : state) {
    for (size_t off = 0; off < data.size(); off += base::fs::kBlockSize) {
      benchmark::DoNotOptimize(
          ZSTD_compressCCtx(ctx, out.data(), out.size(), data.data() + off, base::fs::kBlockSize, 3));
    }
  }
  ZSTD_freeCCtx(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_BareZstdLevel3);

}  // namespace

BENCHMARK_MAIN();
