// The device's system information for the web console, read from /proc, /sys
// and /etc only: it is gathered at every tick, which must not start a process.

#include <pwd.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wyqs_http/sync.h"

namespace wyqs_http::sync {
namespace {

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// NAME=value lines; quotes around the value removed.
std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == line.npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    out.emplace(line.substr(0, eq), v);
  }
  return out;
}

// Two decimals at most, no trailing zeros.
std::string short_number(double v) {
  std::string s = fmt::format("{:.2f}", std::round(v * 100) / 100);
  while (s.ends_with('0')) s.pop_back();
  if (s.ends_with('.')) s.pop_back();
  return s;
}

std::string trim_end(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string cpu_text() {
  std::istringstream in(read_text("/proc/cpuinfo"));
  std::string brand;
  double mhz = 0;
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical;
  size_t processors = 0;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == line.npos) continue;
    std::string key = trim_end(line.substr(0, colon));
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "processor") ++processors;
    if (key == "model name" && brand.empty()) brand = trim_end(value);
    if (key == "cpu MHz" && mhz == 0) mhz = std::atof(value.c_str());
    if (key == "physical id") physical = value;
    if (key == "core id") cores.emplace(physical, value);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t available = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : processors;
  size_t physical_cores = cores.empty() ? std::max<size_t>(processors, 1) : cores.size();
  std::string prefix = mhz > 0 ? fmt::format("{}, {}GHz, ", brand, short_number(mhz / 1000)) : "";
  return fmt::format("{}{}/{} cores", prefix, available, physical_cores);
}

std::string memory_text() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return "0GB";
  const double gib = static_cast<double>(si.totalram) * si.mem_unit / (1024.0 * 1024 * 1024);
  return short_number(gib) + "GB";
}

std::string os_text() {
  auto os = key_values(read_text("/etc/os-release"));
  auto lsb = key_values(read_text("/etc/lsb-release"));
  auto pick = [](auto& m, const char* k) -> std::optional<std::string> {
    if (auto it = m.find(k); it != m.end()) return it->second;
    return std::nullopt;
  };
  std::string distro = pick(os, "ID").value_or("linux");
  std::string version = pick(os, "VERSION_ID").value_or(pick(lsb, "DISTRIB_RELEASE").value_or(""));
  std::string name = pick(os, "NAME").value_or(pick(lsb, "DISTRIB_ID").value_or(""));
  return fmt::format("{} / Linux {} {}", distro, version, name);
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "localhost";
  std::string h(buf);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

}  // namespace

nlohmann::json gather_sysinfo(const Hooks& hooks) {
  // What cannot change while the process runs is read once.
  static const std::string cpu = cpu_text(), memory = memory_text(), os = os_text();
  nlohmann::json info = {{"cpu", cpu}, {"memory", memory}, {"os", os}, {"hostname", host_name()}};
  if (std::string user = hooks.active_username ? hooks.active_username() : ""; !user.empty()) info["username"] = user;
  return info;
}

std::string active_username_from_seat() {
  auto seat = key_values(read_text("/run/systemd/seats/seat0"));
  auto it = seat.find("ACTIVE_UID");
  if (it == seat.end() || it->second.empty()) return "";
  char* end = nullptr;
  const unsigned long uid = std::strtoul(it->second.c_str(), &end, 10);
  if (*end != 0) return "";
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) != 0 || !found) return "";
  return found->pw_name;
}

}  // namespace wyqs_http::sync
