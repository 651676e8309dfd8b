/*
 * Chooses the video codec for the connected peers and works out the thread counts, bitrates and
 * quantizers that encoders run with. Encoder::update records a change to one peer, then picks a
 * format from the abilities and preferences of the whole map and stores it for
 * current_encode_format. Peers, format and probes live in process-wide slots created on first use;
 * a probe that is set replaces the reading of the real machine. Separately, a shared deadline lets
 * other work hold back the speed test for a bounded time.
 */
#include "kestrel/codec/codec.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/wire/debug.h"
#include "channel/slot.h"
#include "wyq_common/config/config.h"
#include "wyq_common/config/peer_config.h"
#include "wyq_common/log.h"

namespace kestrel::common::codec {

namespace {

constexpr std::string_view kLogTarget = "kestrel::common::codec";

// At or below this much memory the cheaper VP8 is chosen when every peer decodes it.
constexpr uint64_t kLowMemoryBytes = 4ull << 30;

using Prefer = message::SupportedDecoding::PreferCodec;

using PeerDecodings = std::map<int32_t, message::SupportedDecoding>;

// Keyed by connection id, so walks over the map run in rising id order. Encoder::update relies on
// that to settle equal preference counts the same way each time.
channel::Slot<PeerDecodings>& peers() {
  static channel::Slot<PeerDecodings> p;
  return p;
}

// VP9 is the format until the first update, and also what Encoder::update falls back to.
channel::Slot<CodecFormat>& current() {
  static channel::Slot<CodecFormat> c{CodecFormat::VP9};
  return c;
}

channel::Slot<std::function<uint64_t()>>& memory_probe() {
  static channel::Slot<std::function<uint64_t()>> m;
  return m;
}

// The kernel reports totalram in units of mem_unit bytes, hence the product. A failed call gives
// 0, which Encoder::update treats as low memory.
uint64_t system_total_memory() {
  struct sysinfo info{};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

std::atomic<Av1TestState>& AV1_TEST_STATE() {
  static std::atomic<Av1TestState> state{Av1TestState::NotRun};
  return state;
}

// An unfinished or unrecorded failure must not let AV1 through on an empty option.
bool av1_test_allows_av1() {
  // A test that has not run does not block AV1; with neither of the two states below, only a
  // stored "N" does.
  const Av1TestState state = AV1_TEST_STATE().load();
  if (state == Av1TestState::Running || state == Av1TestState::Failed) return false;
  return wyq_common::config::Config::get_option("av1-test") != "N";
}

uint64_t total_memory() {
  const auto probe = memory_probe().get();
  return probe ? probe() : system_total_memory();
}

// The most frequent usable preference; ties go to the one met first.
Prefer counted_preference(const std::vector<Prefer>& prefs) {
  // A vector keeps the order in which preferences were met, and the strict comparison below keeps
  // the earlier of two equal counts: AV1, VP9, VP9, AV1 gives AV1. With no preferences the result
  // is Auto.
  std::vector<std::pair<Prefer, size_t>> counts;
  for (Prefer p : prefs) {
    auto it = std::find_if(counts.begin(), counts.end(), [p](const auto& e) { return e.first == p; });
    if (it == counts.end())
      counts.emplace_back(p, 1);
    else
      ++it->second;
  }
  Prefer best = Prefer::Auto;
  size_t best_count = 0;
  for (const auto& [p, n] : counts) {
    if (n > best_count) {
      best = p;
      best_count = n;
    }
  }
  return best;
}

// Float to unsigned 32-bit: negative and NaN give 0, too large the maximum.
uint32_t sat_u32(float x) {
  // Written as a negation because a comparison with NaN is false. Both range tests must precede
  // the cast, which is undefined for values outside the target type.
  if (!(x > 0)) return 0;
  // The bound is 2^32, which a float holds exactly; the largest uint32_t has no exact float and
  // would round up to it.
  if (x >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(x);
}

// Same scheme as sat_u32, with 2^64 as the bound. codec_thread_count_for needs the zero for
// negative input when the load exceeds the CPU count.
uint64_t sat_u64(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// Rust-like float text: "1.0" rather than "1".
std::string float_text(float v) {
  std::string s = fmt::format("{}", v);
  // 1 becomes "1.0", while 0.5 and exponent forms already show that they are floats. Infinity and
  // NaN are left alone.
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string optional_text(const std::optional<size_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Counts the CPUs this thread may run on, which can be fewer than the machine has. The affinity
// call can fail when the kernel's mask is larger than cpu_set_t; the online count then stands in,
// with 1 as the last resort.
uint64_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint64_t>(n);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint64_t>(online) : 1;
}

// "MemAvailable", or an estimate from the other fields on kernels without it.
uint64_t available_memory() {
  std::ifstream in("/proc/meminfo");
  std::map<std::string, uint64_t, std::less<>> kib;
  std::string key;
  uint64_t value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    key = line.substr(0, colon);
    try {
      // stoull skips the leading blanks and stops before the unit. Lines without a number throw
      // and are passed over.
      value = std::stoull(line.substr(colon + 1));
    } catch (...) {
      continue;
    }
    kib[key] = value;
  }
  // A missing field counts as 0, so the estimate works with whatever the kernel lists.
  auto field = [&](std::string_view name) -> uint64_t {
    auto it = kib.find(name);
    return it == kib.end() ? 0 : it->second;
  };
  if (kib.contains("MemAvailable")) return field("MemAvailable") * 1024;
  // Shared memory is counted in Cached but cannot simply be dropped, so it is taken off. With 1000
  // free, 100 buffers, 500 cached, 50 reclaimable and 150 shared, 1500 KiB remain. The comparison
  // below keeps a large Shmem from wrapping the result.
  const uint64_t plus = field("MemFree") + field("Buffers") + field("Cached") + field("SReclaimable");
  const uint64_t shmem = field("Shmem");
  return (plus > shmem ? plus - shmem : 0) * 1024;
}

// An unreadable load gives 0, so codec_thread_count_for then sees an idle machine.
double one_minute_load() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  if (!(in >> load)) return 0;
  return load;
}

channel::Slot<std::function<MachineLoad()>>& load_probe() {
  static channel::Slot<std::function<MachineLoad()>> p;
  return p;
}

using ThreadLog = channel::Slot<std::optional<std::chrono::steady_clock::time_point>>;

ThreadLog& thread_log() {
  static ThreadLog l;
  return l;
}

struct BitrateRow {
  uint32_t width, height, kbps;
};
// Rows rise in pixel count. base_bitrate picks the nearest one and, at equal distance, the
// earlier.
constexpr std::array<BitrateRow, 13> kBitrateTable{{{640, 480, 400},
                                                     {800, 600, 500},
                                                     {1024, 768, 800},
                                                     {1280, 720, 1000},
                                                     {1366, 768, 1100},
                                                     {1440, 900, 1300},
                                                     {1600, 900, 1500},
                                                     {1920, 1080, 2073},
                                                     {2048, 1080, 2200},
                                                     {2560, 1440, 3000},
                                                     {3440, 1440, 4000},
                                                     {3840, 2160, 5000},
                                                     {7680, 4320, 12000}}};

}  // namespace

std::string_view vpx_codec_name(VpxCodec codec) { return codec == VpxCodec::VP8 ? "VP8" : "VP9"; }

std::string encoder_config_debug_text(const EncoderConfig& config) {
  if (const auto* v = std::get_if<VpxEncoderConfig>(&config))
    return fmt::format(
        "VPX(VpxEncoderConfig {{ width: {}, height: {}, quality: {}, codec: {}, keyframe_interval: {} }})", v->width,
        v->height, float_text(v->quality), vpx_codec_name(v->codec), optional_text(v->keyframe_interval));
  const auto& a = std::get<AomEncoderConfig>(config);
  return fmt::format("AOM(AomEncoderConfig {{ width: {}, height: {}, quality: {}, keyframe_interval: {} }})", a.width,
                     a.height, float_text(a.quality), optional_text(a.keyframe_interval));
}

CodecFormat encoder_config_format(const EncoderConfig& config) {
  if (const auto* v = std::get_if<VpxEncoderConfig>(&config))
    return v->codec == VpxCodec::VP8 ? CodecFormat::VP8 : CodecFormat::VP9;
  return CodecFormat::AV1;
}

// The exchange hands back the previous format, so a line is logged only when the format really
// changes.
void update_fallback_format(const EncoderConfig& config) {
  const CodecFormat next = encoder_config_format(config);
  const CodecFormat before = current().exchange(next);
  if (before != next) WLOG_INFO("codec fallback: {} -> {}", codec_format_name(before), codec_format_name(next));
}

CodecFormat fallback_format() { return current_encode_format(); }

// Tells whether 4:4:4 can be used with this config: every peer must prefer it and be able to
// decode it in the config's codec. It works on its own copy of the map.
bool peer_decodings_snapshot(const EncoderConfig& config) {
  const PeerDecodings copy = peers().get();
  const bool all_prefer =
      !copy.empty() && std::all_of(copy.begin(), copy.end(), [](const auto& e) {
        return e.second.prefer_chroma == message::Chroma::I444;
      });
  if (!all_prefer) return false;
  auto every = [&](auto member) {
    return std::all_of(copy.begin(), copy.end(), [&](const auto& e) {
      return e.second.i444.get().*member;
    });
  };
  if (std::holds_alternative<AomEncoderConfig>(config)) return every(&message::CodecAbility::av1);
  if (std::get<VpxEncoderConfig>(config).codec == VpxCodec::VP9) return every(&message::CodecAbility::vp9);
  // VP8 ends here, since it has no 4:4:4 form.
  return false;
}

// Takes the smallest of half the CPUs, half the idle CPUs and one thread per 2 GiB of available
// memory, then rounds down to a power of two from 1 to 64. With 16 CPUs, a load of 3 and 12 GiB
// the limits are 8, 7 and 6, so 6 becomes 4 threads.
uint32_t codec_thread_count_for(const MachineLoad& load) {
  const uint64_t cpus = std::max<uint64_t>(load.cpus, 1);
  // Computed in floating point because the load may exceed the CPU count; the negative result
  // saturates to 0 and leads to one thread.
  const uint64_t idle = sat_u64(std::round((static_cast<double>(cpus) - load.loadavg) * 0.5));
  const uint64_t t = std::min<uint64_t>({cpus / 2, idle, load.available_memory / (1ull << 31)});
  for (uint32_t n : {64u, 32u, 16u, 8u, 4u})
    if (t > n - 1) return n;
  return t >= 2 ? 2 : 1;
}

void set_machine_load_probe(std::function<MachineLoad()> probe) { load_probe().set(std::move(probe)); }

// Measures the machine afresh on each call, so the answer can change between encoders. Only the
// log line is limited, to one in two seconds.
uint32_t codec_thread_count() {
  const auto probe = load_probe().get();
  const MachineLoad load = probe ? probe() : MachineLoad{available_cpus(), available_memory(), one_minute_load()};
  const uint32_t threads = codec_thread_count_for(load);
  thread_log().with([&](std::optional<std::chrono::steady_clock::time_point>& last) {
    const auto now = std::chrono::steady_clock::now();
    if (!last || now - *last >= std::chrono::seconds(2)) {
      last = now;
      WLOG_INFO("cpu num: {}, {}, available memory: {}G, codec thread: {}", load.cpus,
                fmt::format("cpu loadavg: {}", load.loadavg), load.available_memory >> 30, threads);
    }
  });
  return threads;
}

// Finds the table row closest in pixel count and scales its rate linearly. 1280x800 is 1,024,000
// pixels, nearest to 1366x768 with 1,049,088, so 1100 kbit/s becomes 1074.
uint32_t base_bitrate(uint32_t width, uint32_t height) {
  const uint32_t pixels = width * height;
  const BitrateRow* best = &kBitrateTable[0];
  uint64_t best_distance = std::numeric_limits<uint64_t>::max();
  for (const auto& row : kBitrateTable) {
    // Signed 64-bit arithmetic, because the frame may be smaller than the row.
    const int64_t diff = static_cast<int64_t>(pixels) - static_cast<int64_t>(row.width * row.height);
    const auto distance = static_cast<uint64_t>(diff < 0 ? -diff : diff);
    if (distance < best_distance) {
      best_distance = distance;
      best = &row;
    }
  }
  const float row_pixels = static_cast<float>(best->width * best->height);
  return sat_u32(std::round(static_cast<float>(pixels) / row_pixels * static_cast<float>(best->kbps)));
}

bool HealRegion::empty() const {
  return std::none_of(cells.begin(), cells.end(), [](uint8_t c) { return c != 0; });
}

// True from one third of the cells upwards: 4 of 12 are enough, 3 are not. The check for no cells
// is needed because 0 >= 0 would pass.
bool HealRegion::most() const {
  const auto marked = static_cast<size_t>(std::count_if(cells.begin(), cells.end(), [](uint8_t c) { return c != 0; }));
  return !cells.empty() && marked * 3 >= cells.size();
}

uint32_t heal_bitrate(uint32_t stream_kbps) {
  // A region at the finest quantizer weighs tens of frames of the stream; the
  // libraries take targets up to about a million kbit/s.
  constexpr uint64_t kFactor = 50, kCap = 1'000'000;
  // Streams below 1000 kbit/s count as 1000, so the least result is 50,000; from 20,000 upwards
  // the cap applies. The product is 64-bit so that it cannot overflow before the cap.
  return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(stream_kbps, 1000) * kFactor, kCap));
}

// Blends each pair of quantizer bounds by quality: 0 gives the high bounds, 2.0 and above the low
// ones, and 1.0 the middle, so bounds of 10 and 50 give 30. The bitrate is not held at 2.0 and
// keeps growing with quality.
RateSettings quality_transform(float quality, uint32_t width, uint32_t height, const QuantizerBounds& b) {
  const uint32_t p = sat_u32(quality * 100.0f);
  const float c = static_cast<float>(std::min<uint32_t>(p, 200)) / 200.0f;
  auto mix = [c](uint32_t low, uint32_t high) {
    return sat_u32(std::round(static_cast<float>(low) * c + static_cast<float>(high) * (1.0f - c)));
  };
  RateSettings r;
  // std::clamp requires each low bound to be no greater than its high one, so the bounds passed in
  // must keep that order.
  r.min_quantizer = std::clamp(mix(b.low_min, b.high_min), b.low_min, b.high_min);
  r.max_quantizer = std::clamp(mix(b.low_max, b.high_max), b.low_max, b.high_max);
  // Rounded, not truncated: 2073 × 0.67 is 1389.
  r.target_bitrate = sat_u32(std::round(static_cast<float>(base_bitrate(width, height)) * quality));
  return r;
}

wyq_common::Error codec_call_error(long code, std::string_view module, std::source_location where) {
  return wyq_common::Error(
      fmt::format("errcode={} {}:{}:{}:{}", code, module, where.file_name(), where.line(), where.column()));
}

std::string_view codec_format_name(CodecFormat format) {
  // Indexed by the enum's numeric value, so the order must match CodecFormat. Values beyond the
  // table get the last name.
  static constexpr std::array<std::string_view, 6> kNames{"VP8", "VP9", "AV1", "H264", "H265", "Unknown"};
  const auto i = static_cast<size_t>(format);
  return i < kNames.size() ? kNames[i] : kNames.back();
}

EncodingUpdate EncodingUpdate::update(int32_t id, message::SupportedDecoding d) {
  return EncodingUpdate{Kind::Update, id, std::move(d)};
}
EncodingUpdate EncodingUpdate::remove(int32_t id) { return EncodingUpdate{Kind::Remove, id, {}}; }
EncodingUpdate EncodingUpdate::new_only_vp9(int32_t id) { return EncodingUpdate{Kind::NewOnlyVP9, id, {}}; }
EncodingUpdate EncodingUpdate::check() { return EncodingUpdate{}; }

std::string EncodingUpdate::debug_text() const {
  switch (kind) {
    case Kind::Update:
      return fmt::format("Update({}, {})", conn_id, base::wire::debug_text(decoding));
    case Kind::Remove:
      return fmt::format("Remove({})", conn_id);
    case Kind::NewOnlyVP9:
      return fmt::format("NewOnlyVP9({})", conn_id);
    case Kind::Check:
      break;
  }
  return "Check";
}

// Applies one change and then decides anew from all the remaining peers, so a departure can bring
// back a codec that peer had ruled out. Check changes no entry and only repeats the decision, for
// instance after the AV1 test state has moved.
void Encoder::update(const EncodingUpdate& update) {
  WLOG_INFO("update:{}", update.debug_text());
  peers().with([&](PeerDecodings& decodings) {
    switch (update.kind) {
      case EncodingUpdate::Kind::Update: decodings.insert_or_assign(update.conn_id, update.decoding); break;
      case EncodingUpdate::Kind::Remove: decodings.erase(update.conn_id); break;
      case EncodingUpdate::Kind::NewOnlyVP9: {
        message::SupportedDecoding only_vp9;
        only_vp9.ability_vp9 = 1;
        decodings.insert_or_assign(update.conn_id, std::move(only_vp9));
        break;
      }
      case EncodingUpdate::Kind::Check: break;
    }

    // Starting from any rather than true keeps VP8 and AV1 off when nobody is connected; VP9 is
    // then chosen.
    const bool any = !decodings.empty();
    bool vp8 = any, av1 = any;
    for (const auto& [id, d] : decodings) {
      vp8 = vp8 && d.ability_vp8 >= 1;
      av1 = av1 && d.ability_av1 >= 1;
    }
    // No encoder exists here for these two.
    constexpr bool h264 = false, h265 = false;

    // A wish counts only if all peers can decode that codec, so one peer cannot push the others
    // onto a format they lack. VP9 is the common fallback and is accepted without a check.
    std::vector<Prefer> prefs;
    for (const auto& [id, d] : decodings) {
      const Prefer pref = d.prefer;
      if (pref == Prefer::VP9 || (pref == Prefer::VP8 && vp8) || (pref == Prefer::AV1 && av1) ||
          (pref == Prefer::H264 && h264) || (pref == Prefer::H265 && h265))
        prefs.push_back(pref);
    }
    const Prefer preference = counted_preference(prefs);

    // The test result bears on the automatic choice only; an AV1 preference that wins the count is
    // applied as it is.
    const bool av1_usable = av1 && av1_test_allows_av1();
    CodecFormat chosen = CodecFormat::VP9;
    // Low memory is tested first, so VP8 goes ahead of AV1 there. Exactly 4 GiB still counts as
    // low.
    if (vp8 && total_memory() <= kLowMemoryBytes)
      chosen = CodecFormat::VP8;
    else if (av1_usable)
      chosen = CodecFormat::AV1;
    // Overrides the automatic choice. The winner has already passed the ability filter above, and
    // Auto leaves the choice unchanged.
    switch (preference) {
      case Prefer::VP9: chosen = CodecFormat::VP9; break;
      case Prefer::VP8: chosen = CodecFormat::VP8; break;
      case Prefer::AV1: chosen = CodecFormat::AV1; break;
      default: break;
    }
    set_current_encode_format(chosen);

    if (any) {
      WLOG_INFO("usable: vp8={}, av1={}, h264={}, h265={}", vp8, av1, h264, h265);
      WLOG_INFO("connection count: {}, used preference: {}, encoder: {}", decodings.size(),
                base::wire::enum_name(preference), codec_format_name(chosen));
    }
  });
}

// The H264 and H265 flags have to agree with the constants in Encoder::update, which treat both as
// having no encoder.
message::SupportedEncoding supported_encoding() {
  message::SupportedEncoding e;
  e.h264 = false;
  e.h265 = false;
  e.vp8 = true;
  e.av1 = true;
  auto& i444 = e.i444.mut();
  i444.vp9 = true;
  i444.av1 = true;
  return e;
}

// Without a peer id the answer carries no preference and asks for 4:2:0; with one, the options
// stored for that peer supply both.
message::SupportedDecoding supported_decodings(const std::optional<std::string>& peer_id,
                                               const std::vector<CodecFormat>& excluded) {
  Prefer prefer = Prefer::Auto;
  message::Chroma chroma = message::Chroma::I420;
  if (peer_id) {
    const auto peer = wyq_common::config::PeerConfig::load(*peer_id);
    // The view points into peer.options and is valid only while peer lives. A missing key gives an
    // empty view, which matches no name below, so the defaults stand.
    auto option = [&](const char* key) -> std::string_view {
      auto it = peer.options.find(key);
      return it == peer.options.end() ? std::string_view() : std::string_view(it->second);
    };
    static constexpr std::pair<std::string_view, Prefer> kPreferences[]{
        {"vp8", Prefer::VP8}, {"vp9", Prefer::VP9}, {"av1", Prefer::AV1}, {"h264", Prefer::H264}, {"h265", Prefer::H265}};
    for (const auto& [name, value] : kPreferences)
      if (option("codec-preference") == name) prefer = value;
    if (option("i444") == "Y") chroma = message::Chroma::I444;
  }
  message::SupportedDecoding d;
  d.ability_vp8 = 1;
  d.ability_vp9 = 1;
  d.ability_av1 = 1;
  d.ability_h264 = 0;
  d.ability_h265 = 0;
  d.prefer = prefer;
  d.prefer_chroma = chroma;
  auto& i444 = d.i444.mut();
  i444.vp9 = true;
  i444.av1 = true;
  // Exclusions come last and clear just the ability. Encoder::update discounts a VP8 or AV1
  // preference whose ability is 0, so prefer can stay as it is.
  for (CodecFormat f : excluded) {
    if (f == CodecFormat::VP8) d.ability_vp8 = 0;
    if (f == CodecFormat::VP9) d.ability_vp9 = 0;
    if (f == CodecFormat::AV1) d.ability_av1 = 0;
  }
  return d;
}

CodecFormat current_encode_format() { return current().get(); }

void set_current_encode_format(CodecFormat format) { current().set(format); }

// Returns a copy, so the result stays usable after the connection is removed from the map.
std::optional<message::SupportedDecoding> peer_decoding(int32_t conn_id) {
  return peers().with([&](PeerDecodings& decodings) -> std::optional<message::SupportedDecoding> {
    auto it = decodings.find(conn_id);
    if (it == decodings.end()) return std::nullopt;
    return it->second;
  });
}

size_t peer_count() {
  return peers().with([](const PeerDecodings& decodings) { return decodings.size(); });
}

void set_total_memory_probe(std::function<uint64_t()> probe) { memory_probe().set(std::move(probe)); }

Av1TestState av1_test_state() { return AV1_TEST_STATE().load(); }

void set_av1_test_state(Av1TestState state) { AV1_TEST_STATE().store(state); }

namespace {
struct SpeedTestHold {
  std::mutex mu;
  // Not a channel::Signal: waiters wait for a moving deadline, not a flag.
  std::condition_variable cv;
  // The clock's epoch stands for no hold, since the present is already past it.
  std::chrono::steady_clock::time_point until{};
};
SpeedTestHold& speed_test_hold() {
  // Allocated once and not destroyed, so a thread still waiting while the process exits does not
  // lose its mutex.
  static auto* h = new SpeedTestHold;
  return *h;
}
}  // namespace

void hold_speed_test(std::chrono::milliseconds hold) {
  auto& h = speed_test_hold();
  std::lock_guard lock(h.mu);
  // The later deadline wins, so a short hold cannot cut a longer one. Waiters need no wake-up:
  // they rise at the old deadline, see the new one and go on waiting.
  h.until = std::max(h.until, std::chrono::steady_clock::now() + hold);
}

// Ends the hold for everyone, whoever set it. Waiters must be notified, as they would otherwise
// sleep until the deadline they last saw.
void release_speed_test() {
  auto& h = speed_test_hold();
  {
    std::lock_guard lock(h.mu);
    h.until = {};
  }
  h.cv.notify_all();
}

// Blocks until the hold has ended or cap has passed, and returns the time spent. With a cap of 500
// ms, a 200 ms hold returns after about 200; if it is extended to 900, the wait ends at about 500.
std::chrono::milliseconds wait_for_speed_test_turn(std::chrono::milliseconds cap) {
  auto& h = speed_test_hold();
  const auto start = std::chrono::steady_clock::now();
  const auto latest = start + cap;
  std::unique_lock lock(h.mu);
  // The deadline is read again after each wake-up, which covers extensions, releases and spurious
  // wake-ups alike.
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= h.until || now >= latest) break;
    h.cv.wait_until(lock, std::min(h.until, latest));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace kestrel::common::codec
