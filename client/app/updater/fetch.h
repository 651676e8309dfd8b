#pragma once

// The updater's HTTP client on libcurl: its user agent, https only (redirects
// too), two 600-second limits (until the answer's head, then for the body), and a
// cap on the body, which is handed on in pieces and never gathered here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "updater/release.h"
#include "wyq_common/error.h"

namespace updater {

inline constexpr std::string_view kUserAgent = "Pellam-Tarnovel/0.4.0";
inline constexpr uint64_t kMaxReleaseBytes = uint64_t{512} << 20;
// A manifest is a few hundred bytes; this only stops a feed that never ends.
inline constexpr uint64_t kMaxManifestBytes = uint64_t{4} << 20;

// Where updates come from and whom to trust. A test-keyed build may take them
// from PT_TEST_UPDATE_FEED, PT_TEST_UPDATE_KEY and PT_TEST_UPDATE_CA; the
// shipped program only from its build settings and the system's roots.
struct Settings {
  std::string feed_url;
  std::string public_key;  // Base64 of the minisign public-key file
  std::string ca_file;     // empty: the system's trusted roots
  // What an offer must be newer than.
  std::string running_version{kRunningVersion};
};
Settings settings_for(bool test_keyed, const std::function<const char*(const char*)>& getenv);
Settings build_time_settings();

struct FetchLimits {
  uint64_t max_body = kMaxReleaseBytes;
  std::chrono::milliseconds head_time{std::chrono::seconds(600)};
  std::chrono::milliseconds body_time{std::chrono::seconds(600)};
};

// A sink refuses a piece by returning an error text; the transfer stops with it.
using BodySink = std::function<wyq_common::Result<void>(std::string_view piece)>;

// GET `url`; a status of 400 to 599 is an error. Error texts are the client's
// descriptions ("error sending request for url (…)", …), or the sink's own text.
wyq_common::Result<void> fetch(const std::string& url, const Settings& settings, const FetchLimits& limits,
                               const BodySink& sink);

// The standard reason phrase of `status`, empty when it has none.
std::string_view reason_phrase(long status);

}  // namespace updater
