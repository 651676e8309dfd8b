// The address-book cache reader: a sealed blob of zstd data holding JSON.

#include "wyq_common/config/ab_cache.h"
#include "wyq_common/bounded_json.h"
#include "wyq_common/compress/compress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "wyq_common/config/config.h"
#include "text/utf8.h"
#include "wyq_common/error.h"
#include "platform/file_read.h"
#include "wyq_common/config/password_security.h"

namespace wyq_common::config {
namespace {

using json = nlohmann::json;

// Deeper documents are refused before they can exhaust the stack; a key appears
// once in every object.
constexpr JsonLimits kAbJsonLimits{.max_depth = 128, .unique_keys = JsonLimits::UniqueKeys::Everywhere};

// Field readers: false fails the whole document. A wrong scalar leaves the
// default; a wrong array or object, or a list element of the wrong type, fails.
bool scalar(const json& v) { return !v.is_array() && !v.is_object(); }

bool read_text(const json& v, std::string& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  return scalar(v);
}

bool read_texts(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return scalar(v);
  std::vector<std::string> got;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    got.push_back(e.get<std::string>());
  }
  out = std::move(got);
  return true;
}

template <typename T>
using FieldReader = std::function<bool(const json&, T&)>;

template <typename T>
struct Field {
  const char* name;
  FieldReader<T> read;
};

template <typename T>
bool read_record(const json& v, const std::vector<Field<T>>& fields, T& out) {
  T rec{};
  if (v.is_object()) {
    for (const auto& f : fields) {
      auto it = v.find(f.name);
      if (it != v.end() && !f.read(*it, rec)) return false;
    }
  } else if (v.is_array()) {
    if (v.size() > fields.size()) return false;
    for (size_t i = 0; i < v.size(); ++i) {
      if (!fields[i].read(v[i], rec)) return false;
    }
  } else {
    return false;
  }
  out = std::move(rec);
  return true;
}

template <typename T>
bool read_records(const json& v, const std::vector<Field<T>>& fields, std::vector<T>& out) {
  if (!v.is_array()) return scalar(v);
  std::vector<T> got;
  for (const auto& e : v) {
    T rec;
    if (!read_record(e, fields, rec)) return false;
    got.push_back(std::move(rec));
  }
  out = std::move(got);
  return true;
}

template <typename T>
FieldReader<T> text(std::string T::*m) {
  return [m](const json& v, T& r) { return read_text(v, r.*m); };
}
template <typename T>
FieldReader<T> texts(std::vector<std::string> T::*m) {
  return [m](const json& v, T& r) { return read_texts(v, r.*m); };
}

const std::vector<Field<AbPeer>>& peer_fields() {
  static const std::vector<Field<AbPeer>> f = {
      {"id", text(&AbPeer::id)},
      {"hash", text(&AbPeer::hash)},
      {"username", text(&AbPeer::username)},
      {"hostname", text(&AbPeer::hostname)},
      {"platform", text(&AbPeer::platform)},
      {"alias", text(&AbPeer::alias)},
      {"tags", texts(&AbPeer::tags)},
  };
  return f;
}

const std::vector<Field<AbEntry>>& entry_fields() {
  static const std::vector<Field<AbEntry>> f = {
      {"guid", text(&AbEntry::guid)},
      {"name", text(&AbEntry::name)},
      {"peers", [](const json& v, AbEntry& r) { return read_records(v, peer_fields(), r.peers); }},
      {"tags", texts(&AbEntry::tags)},
      {"tag_colors", text(&AbEntry::tag_colors)},
  };
  return f;
}

const std::vector<Field<Ab>>& ab_fields() {
  static const std::vector<Field<Ab>> f = {
      {"access_token", text(&Ab::access_token)},
      {"ab_entries", [](const json& v, Ab& r) { return read_records(v, entry_fields(), r.ab_entries); }},
  };
  return f;
}

enum class ReadResult { Ok, Missing, Unavailable };

// Far above any address book; an endless or foreign file in its place stops here.
constexpr size_t kAbCacheCap = 16 * platform::kMiB;

// The whole file; a failure to open or read it says nothing about its content.
ReadResult read_all(const std::filesystem::path& path, std::vector<uint8_t>& out) {
  if (path.empty()) return ReadResult::Missing;
  std::error_code open_error;
  auto text = platform::read_regular_file(path, kAbCacheCap, &open_error);
  if (!text) return open_error == std::errc::no_such_file_or_directory ? ReadResult::Missing : ReadResult::Unavailable;
  out.assign(text->begin(), text->end());
  return ReadResult::Ok;
}

}  // namespace

std::filesystem::path Ab::path() { return Config::path(get_app_name() + "_ab"); }

Result<Ab> Ab::from_json(std::string_view text) {
  // JSON allows whitespace only around the value; a byte-order mark is not whitespace.
  if (text.starts_with("\xEF\xBB\xBF")) return make_error("Bad address book data");
  auto root = parse_bounded_json(text, kAbJsonLimits);
  if (!root) return make_error("Bad address book data");
  Ab ab;
  if (!read_record(*root, ab_fields(), ab)) return make_error("Bad address book data");
  return ab;
}

Result<Ab> Ab::from_plain(std::span<const uint8_t> compressed) {
  auto bytes = compress::decompress(compressed);
  if (!bytes) return std::unexpected(bytes.error());
  std::string text = text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  return from_json(text);
}

Ab Ab::load() {
  const auto p = path();
  std::vector<uint8_t> sealed;
  switch (read_all(p, sealed)) {
    case ReadResult::Missing:
      return {};
    case ReadResult::Unavailable:
      // Perhaps readable later: only content that cannot be read back is discarded.
      return {};
    case ReadResult::Ok:
      break;
  }
  if (auto opened = symmetric_crypt(sealed, false)) {
    if (auto ab = from_plain(*opened)) return std::move(*ab);
  }
  std::error_code ec;
  std::filesystem::remove(p, ec);
  return {};
}

}  // namespace wyq_common::config
