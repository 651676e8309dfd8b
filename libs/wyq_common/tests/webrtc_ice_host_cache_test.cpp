// ICE server names are looked up once for many offers, and again only when the
// answer has aged.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "webrtc/stack/ice_host_cache.h"

namespace {

using wyq_common::webrtc::stack::IceHostCache;

TEST(IceHostCache, ManyOffersLookUpEachNameOnce) {
  std::map<std::string, int> lookups;
  IceHostCache::Clock::time_point now{};
  IceHostCache cache(
      [&](const std::string& host) -> std::optional<std::string> {
        ++lookups[host];
        if (host == "nowhere.invalid") return std::nullopt;
        return "192.0.2." + std::to_string(lookups[host]);
      },
      [&] { return now; });
  const char* defaults[] = {"stun.a.example", "stun.b.example", "stun.c.example", "nowhere.invalid"};
  // 16 offers in a row, each naming the same four servers.
  for (int offer = 0; offer < 16; ++offer) {
    for (const char* host : defaults) cache.address_of(host);
  }
  for (const char* host : defaults) EXPECT_EQ(lookups[host], 1) << host;
  EXPECT_EQ(cache.address_of("stun.a.example"), "192.0.2.1");
  EXPECT_EQ(cache.address_of("nowhere.invalid"), std::nullopt);

  // A failure is asked again after a minute, an answer after ten.
  now += IceHostCache::kKeepFailure + std::chrono::seconds(1);
  cache.address_of("nowhere.invalid");
  cache.address_of("stun.a.example");
  EXPECT_EQ(lookups["nowhere.invalid"], 2);
  EXPECT_EQ(lookups["stun.a.example"], 1);
  now += IceHostCache::kKeep;
  EXPECT_EQ(cache.address_of("stun.a.example"), "192.0.2.2");
}

TEST(IceHostCache, ManyNamesStayBounded) {
  int lookups = 0;
  IceHostCache cache([&](const std::string&) -> std::optional<std::string> {
    ++lookups;
    return "192.0.2.9";
  });
  for (size_t i = 0; i < 4 * IceHostCache::kMaxNames; ++i) {
    EXPECT_EQ(cache.address_of("h" + std::to_string(i) + ".example"), "192.0.2.9");
  }
  EXPECT_EQ(lookups, static_cast<int>(4 * IceHostCache::kMaxNames));
}

}  // namespace
