// The one fuzz program: the name it was started by (fuzz_NAME, a link to it)
// picks the target whose entry points it runs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// The target list is expanded twice: here into declarations, below into table rows, so both always
// cover the same targets.
#define PT_FUZZ_TARGET(name) extern "C" int pt_fuzz_run_##name(const uint8_t*, size_t);
#define PT_FUZZ_TARGET_WITH_INIT(name) \
  PT_FUZZ_TARGET(name)                 \
  extern "C" int pt_fuzz_init_##name(int*, char***);
#include "fuzz_targets.inc"
#undef PT_FUZZ_TARGET
#undef PT_FUZZ_TARGET_WITH_INIT

namespace {

struct Target {
  std::string_view name;
  int (*run)(const uint8_t*, size_t);
  int (*init)(int*, char***);
};

constexpr Target kTargets[] = {
#define PT_FUZZ_TARGET(name) {#name, pt_fuzz_run_##name, nullptr},
#define PT_FUZZ_TARGET_WITH_INIT(name) {#name, pt_fuzz_run_##name, pt_fuzz_init_##name},
#include "fuzz_targets.inc"
#undef PT_FUZZ_TARGET
#undef PT_FUZZ_TARGET_WITH_INIT
};

// Set before the first input runs; the run entry point follows it without a null check.
const Target* g_target = nullptr;

// Drops the directory and the prefix, then wants an exact match: "/out/fuzz_ipc_data" looks up
// "ipc_data". Null means a missing prefix or an unknown name.
const Target* target_named(std::string_view program) {
  const auto slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  if (!program.starts_with("fuzz_")) return nullptr;
  program.remove_prefix(5);
  for (const Target& t : kTargets) {
    if (t.name == program) return &t;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  g_target = *argc > 0 ? target_named((*argv)[0]) : nullptr;
  if (g_target == nullptr) {
    std::fprintf(stderr, "start this program as fuzz_NAME (a link to it); the targets:\n");
    // A string_view carries its length and promises no NUL, hence the explicit precision.
    for (const Target& t : kTargets) std::fprintf(stderr, "  fuzz_%.*s\n", static_cast<int>(t.name.size()), t.name.data());
    // Leaving here keeps a null target from ever reaching the run entry point.
    std::exit(2);
  }
  // Targets listed without an init hold null there and count as initialised.
  return g_target->init != nullptr ? g_target->init(argc, argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return g_target->run(data, size); }
