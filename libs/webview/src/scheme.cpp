/*
 * Turns a request path into an answer from the app's bundled assets. answer_request puts a
 * security policy on the answer, looks the path up, unpacks the Brotli data and names the type by
 * the file's ending. No state is kept between calls: what the answer depends on comes in through
 * Assets and the path.
 */
#include <brotli/decode.h>

#include "internal.h"

namespace webview::detail {

// Hashes go in as they stand, so each must bring the single quotes CSP wants: one entry 'sha256-A'
// gives script-src 'self' 'sha256-A'.
std::string content_security_policy(const Assets& assets) {
  std::string scripts = "'self'";
  for (const auto& hash : assets.script_hashes) {
    scripts += ' ';
    scripts += hash;
  }
  return "default-src 'self'; script-src " + scripts +
         "; img-src 'self' data:; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'";
}

std::string_view content_type_of(std::string_view path) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  };
  // Endings are compared by case, so "/a.JS" falls through to the octet-stream type.
  for (const auto& t : kTypes) {
    if (path.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

std::optional<std::string> brotli_decode(std::span<const uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  size_t avail_in = compressed.size();
  const uint8_t* next_in = compressed.data();
  // Starts as "more output" so that the loop runs once; empty input then ends in NEEDS_MORE_INPUT
  // and gives nullopt.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t chunk[64 * 1024];
    size_t avail_out = sizeof chunk;
    uint8_t* next_out = chunk;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Only the filled part of the chunk is taken; next_in and avail_in carry the read position
    // into the next round.
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream cut short ends in NEEDS_MORE_INPUT: that is a broken asset, not a file.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

Answer answer_request(const Assets& assets, std::string_view path) {
  Answer answer;
  // Set before the lookup, so the 404 and 500 answers carry the policy too.
  answer.headers.emplace_back("Content-Security-Policy", content_security_policy(assets));
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = assets.find ? assets.find(path) : nullptr;
  if (!asset) {
    answer.status = 404;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "not found";
    return answer;
  }
  auto body = brotli_decode(asset->brotli);
  if (!body) {
    answer.status = 500;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "broken asset";
    return answer;
  }
  answer.content_type = content_type_of(path);
  answer.body = std::move(*body);
  return answer;
}

bool is_app_uri(std::string_view uri) {
  // The character after the origin must be a slash, or a longer host that merely begins with
  // kOrigin would pass.
  return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

}  // namespace webview::detail
