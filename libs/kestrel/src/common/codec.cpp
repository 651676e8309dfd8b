#include "kestrel/common/codec.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/wire/debug.h"
#include "wyq_common/config.h"
#include "wyq_common/log.h"
#include "wyq_common/peer_config.h"

namespace kestrel::common::codec {

namespace {

constexpr std::string_view kLogTarget = "kestrel::common::codec";

// At or below this much memory the cheaper VP8 is chosen when every peer decodes it.
constexpr uint64_t kLowMemoryBytes = 4ull << 30;

using Prefer = message::SupportedDecoding::PreferCodec;

struct Peers {
  std::mutex mutex;
  std::map<int32_t, message::SupportedDecoding> decodings;
};

Peers& peers() {
  static Peers p;
  return p;
}

struct CurrentFormat {
  std::mutex mutex;
  CodecFormat format = CodecFormat::VP9;
};

CurrentFormat& current() {
  static CurrentFormat c;
  return c;
}

struct MemoryProbe {
  std::mutex mutex;
  std::function<uint64_t()> probe;
};

MemoryProbe& memory_probe() {
  static MemoryProbe m;
  return m;
}

uint64_t system_total_memory() {
  struct sysinfo info{};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

uint64_t total_memory() {
  auto& m = memory_probe();
  std::lock_guard lock(m.mutex);
  return m.probe ? m.probe() : system_total_memory();
}

// The most frequent usable preference; ties go to the one met first.
Prefer counted_preference(const std::vector<Prefer>& prefs) {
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

}  // namespace

std::string_view codec_format_name(CodecFormat format) {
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

void Encoder::update(const EncodingUpdate& update) {
  WLOG_INFO("update:{}", update.debug_text());
  auto& p = peers();
  std::lock_guard lock(p.mutex);
  switch (update.kind) {
    case EncodingUpdate::Kind::Update:
      p.decodings.insert_or_assign(update.conn_id, update.decoding);
      break;
    case EncodingUpdate::Kind::Remove:
      p.decodings.erase(update.conn_id);
      break;
    case EncodingUpdate::Kind::NewOnlyVP9: {
      message::SupportedDecoding only_vp9;
      only_vp9.ability_vp9 = 1;
      p.decodings.insert_or_assign(update.conn_id, std::move(only_vp9));
      break;
    }
    case EncodingUpdate::Kind::Check:
      break;
  }

  const bool any = !p.decodings.empty();
  bool vp8 = any, av1 = any;
  for (const auto& [id, d] : p.decodings) {
    vp8 = vp8 && d.ability_vp8 >= 1;
    av1 = av1 && d.ability_av1 >= 1;
  }
  // No encoder exists here for these two.
  constexpr bool h264 = false, h265 = false;

  std::vector<Prefer> prefs;
  for (const auto& [id, d] : p.decodings) {
    const Prefer pref = d.prefer;
    if (pref == Prefer::VP9 || (pref == Prefer::VP8 && vp8) || (pref == Prefer::AV1 && av1) ||
        (pref == Prefer::H264 && h264) || (pref == Prefer::H265 && h265))
      prefs.push_back(pref);
  }
  const Prefer preference = counted_preference(prefs);

  const bool av1_usable = av1 && wyq_common::config::Config::get_option("av1-test") != "N";
  CodecFormat chosen = CodecFormat::VP9;
  if (vp8 && total_memory() <= kLowMemoryBytes)
    chosen = CodecFormat::VP8;
  else if (av1_usable)
    chosen = CodecFormat::AV1;
  switch (preference) {
    case Prefer::VP9:
      chosen = CodecFormat::VP9;
      break;
    case Prefer::VP8:
      chosen = CodecFormat::VP8;
      break;
    case Prefer::AV1:
      chosen = CodecFormat::AV1;
      break;
    default:
      break;
  }
  set_current_encode_format(chosen);

  if (any) {
    WLOG_INFO("usable: vp8={}, av1={}, h264={}, h265={}", vp8, av1, h264, h265);
    WLOG_INFO("connection count: {}, used preference: {}, encoder: {}", p.decodings.size(),
              base::wire::enum_name(preference), codec_format_name(chosen));
  }
}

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

message::SupportedDecoding supported_decodings(const std::optional<std::string>& peer_id,
                                               const std::vector<CodecFormat>& excluded) {
  Prefer prefer = Prefer::Auto;
  message::Chroma chroma = message::Chroma::I420;
  if (peer_id) {
    const auto peer = wyq_common::config::PeerConfig::load(*peer_id);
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
  for (CodecFormat f : excluded) {
    if (f == CodecFormat::VP8) d.ability_vp8 = 0;
    if (f == CodecFormat::VP9) d.ability_vp9 = 0;
    if (f == CodecFormat::AV1) d.ability_av1 = 0;
  }
  return d;
}

CodecFormat current_encode_format() {
  auto& c = current();
  std::lock_guard lock(c.mutex);
  return c.format;
}

void set_current_encode_format(CodecFormat format) {
  auto& c = current();
  std::lock_guard lock(c.mutex);
  c.format = format;
}

std::optional<message::SupportedDecoding> peer_decoding(int32_t conn_id) {
  auto& p = peers();
  std::lock_guard lock(p.mutex);
  auto it = p.decodings.find(conn_id);
  if (it == p.decodings.end()) return std::nullopt;
  return it->second;
}

size_t peer_count() {
  auto& p = peers();
  std::lock_guard lock(p.mutex);
  return p.decodings.size();
}

void set_total_memory_probe(std::function<uint64_t()> probe) {
  auto& m = memory_probe();
  std::lock_guard lock(m.mutex);
  m.probe = std::move(probe);
}

}  // namespace kestrel::common::codec
