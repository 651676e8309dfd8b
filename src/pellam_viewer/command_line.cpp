#include "pellam_viewer/command_line.h"

#include <unistd.h>

#include <cerrno>

#include "text/utf8.h"

namespace pellam_viewer {

std::optional<ViewerCommandLine> viewer_command_line(const std::vector<std::string>& args) {
  const size_t n = args.size();
  if (n >= 5 && args[1] == "--pellam-view" && args[3] == "--switch_uuid" && !args[2].empty() && !args[4].empty())
    return ViewerCommandLine{args[2], true, args[4], false, {}};
  if (n >= 3 && args[1] == "--pellam-connect" && !args[2].empty()) return ViewerCommandLine{args[2], false, {}, false, {}};
  if (n >= 3 && args[1] == "--port-forward" && !args[2].empty())
    return ViewerCommandLine{args[2], false, {}, true, {args.begin() + 3, args.end()}};
  return std::nullopt;
}

bool spare_command_line(const std::vector<std::string>& args) {
  return args.size() == 2 && args[1] == "--pellam-spare";
}

namespace {

std::string_view without_cr(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

wyq_common::Result<SpareOrder> parse_spare_order(std::string_view text) {
  using wyq_common::make_error;
  if (text.size() > kMaxSpareOrder)
    return make_error("spare viewer order: longer than " + std::to_string(kMaxSpareOrder) + " bytes");
  const size_t first = text.find('\n');
  const std::string_view id = without_cr(text.substr(0, first));
  if (id.empty()) return make_error("spare viewer order: no peer id");
  const size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
  if (second == std::string_view::npos) return make_error("spare viewer order: no password line");
  const std::string_view password = without_cr(text.substr(first + 1, second - first - 1));
  if (!text::is_valid_utf8(id) || !text::is_valid_utf8(password))
    return make_error("spare viewer order: not UTF-8 text");
  return SpareOrder{std::string(id), std::string(password)};
}

wyq_common::Result<std::optional<SpareOrder>> read_spare_order(int fd) {
  std::string text;
  int lines = 0;
  // Byte by byte: nothing past the order is taken from the input.
  while (lines < 2 && text.size() <= kMaxSpareOrder) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.push_back(c);
    if (c == '\n') ++lines;
  }
  if (text.empty()) return std::optional<SpareOrder>();
  auto order = parse_spare_order(text);
  if (!order) return std::unexpected(order.error());
  return std::optional<SpareOrder>(std::move(*order));
}

std::string read_password_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!text::is_valid_utf8(line)) {
    std::string lossy = text::utf8_lossy(line);
    line = lossy.substr(0, lossy.find("\xEF\xBF\xBD"));
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace pellam_viewer
