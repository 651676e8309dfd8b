/*
 * Decides whether a manifest offers this platform something newer than the running version.
 * offer_of() parses the body within a depth limit, picks the platform's entry and compares
 * versions as lists of numbers through parse_version() and is_newer(). PENDING_UPDATE() gives
 * access to the one slot shared by the whole process.
 */
#include "updater/release.h"

#include <nlohmann/json.hpp>

#include "text/strings.h"
#include "wyq_common/bounded_json.h"

namespace updater {
namespace {

constexpr size_t kMaxManifestDepth = 16;

std::optional<uint64_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so that v * 10 + d cannot wrap. With v at 1844674407370955161, a
    // next digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

const nlohmann::json* string_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = text::trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version out;
  for (int piece = 0; piece < 3; ++piece) {
    // The third piece keeps any further separators, and so fails below.
    const size_t at = piece < 2 ? text.find_first_of(".-+") : std::string_view::npos;
    // "v1.4.2" gives {1, 4, 2} and "1.4" gives {1, 4}. "1.4.2-rc" fails on its third piece,
    // "2-rc", and "1." on its empty second one.
    auto n = parse_number(text.substr(0, at));
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
  return out;
}

bool is_newer(const Version& a, const Version& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  // With a common start the longer list wins: 1.4.0 is newer than 1.4, and equal lists are not
  // newer.
  return a.size() > b.size();
}

std::optional<std::optional<PendingUpdate>> offer_of(std::string_view body, std::string_view running) {
  // A manifest is three levels deep; a feed's nesting must not cost the window its memory.
  auto parsed = wyq_common::parse_bounded_json(
      body, {.max_depth = kMaxManifestDepth, .unique_keys = wyq_common::JsonLimits::UniqueKeys::Nowhere});
  if (!parsed) return std::nullopt;
  const nlohmann::json doc = std::move(*parsed);
  // Returning this gives a filled outer optional with an empty inner one, meaning nothing to
  // offer; a plain nullopt means the body could not be parsed.
  const std::optional<PendingUpdate> none;
  if (!doc.is_object()) return none;
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return none;
  auto entry = platforms->find(kPlatformKey);
  if (entry == platforms->end() || !entry->is_object()) return none;
  const auto* version = string_member(doc, "version");
  const auto* url = string_member(*entry, "url");
  const auto* signature = string_member(*entry, "signature");
  if (!version || !url || !signature) return none;
  const auto* notes = string_member(doc, "notes");
  auto ours = parse_version(running);
  auto theirs = parse_version(version->get_ref<const std::string&>());
  if (!ours || !theirs || !is_newer(*theirs, *ours)) return none;
  return std::optional<PendingUpdate>(PendingUpdate{version->get<std::string>(),
                                                    notes ? notes->get<std::string>() : std::string(),
                                                    url->get<std::string>(), signature->get<std::string>()});
}

PendingSlot& PENDING_UPDATE() {
  static PendingSlot slot;
  return slot;
}

}  // namespace updater
