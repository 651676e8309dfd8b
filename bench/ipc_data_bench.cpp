// The IPC encoding against nlohmann's DOM on the same texts: read then write
// one message, for a Login record, an Options map of 100 entries and an
// FS::NewWrite of 1000 files. Prints the speed ratio of each case at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ipc/data.h"

namespace {

std::string text_of(const ipc::Data& d) { return *ipc::serialize(d); }

std::string login_text() {
  return text_of(ipc::Data{ipc::Data::Login{ipc::Login{7, false, false, false, "123456789", "operator", "", false, "",
                                                       true, true, true, true, true, true, false, false, false,
                                                       false}}});
}

std::string options_text() {
  std::map<std::string, std::string> options;
  for (int i = 0; i < 100; ++i) options["option-name-" + std::to_string(i)] = "value of option " + std::to_string(i);
  return text_of(ipc::Data{ipc::Data::Options{options}});
}

std::string new_write_text() {
  ipc::FS::NewWrite w{"/home/user/Downloads/incoming", 3, 0, {}, true, 0, 5};
  for (int i = 0; i < 1000; ++i) {
    w.files.emplace_back("folder/sub folder/file-" + std::to_string(i) + ".txt", 1700000000u + static_cast<uint64_t>(i));
    w.total_size += static_cast<uint64_t>(i) * 4096;
  }
  return text_of(ipc::Data{ipc::Data::FS{ipc::FS{std::move(w)}}});
}

const std::string& text(int which) {
  static const std::string texts[] = {login_text(), options_text(), new_write_text()};
  return texts[which];
}

void BM_Ipc(benchmark::State& state) {
  const std::string& t = text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto d = ipc::parse(t);
    auto out = ipc::serialize(*d);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void BM_NlohmannDom(benchmark::State& state) {
  const std::string& t = text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto j = nlohmann::json::parse(t);
    auto out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

BENCHMARK(BM_Ipc)->DenseRange(0, 2)->ArgName("case");
BENCHMARK(BM_NlohmannDom)->DenseRange(0, 2)->ArgName("case");

// Keeps the times of both sides so the ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the case; a single run stands for itself.
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      times_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* names[] = {"Login record", "Options map of 100 entries", "FS::NewWrite of 1000 files"};
    bool all = true;
    for (int i = 0; i < 3; ++i) {
      std::string arg = "/case:" + std::to_string(i);
      auto ours = times_.find("BM_Ipc" + arg);
      auto dom = times_.find("BM_NlohmannDom" + arg);
      if (ours == times_.end() || dom == times_.end()) continue;
      double ratio = dom->second / ours->second;
      all = all && ratio >= 1.0;
      std::printf("%-28s nlohmann parse+dump / IPC read+write = %.2f\n", names[i], ratio);
    }
    std::printf("%s\n", all ? "every ratio >= 1.0" : "a ratio is below 1.0");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Medians of five runs each, so a busy machine does not decide a ratio.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  args.insert(args.begin() + 1, reps.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
