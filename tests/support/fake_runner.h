#pragma once

// A command runner that answers from a table of recorded outputs and keeps the
// command lines it was asked to run.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/command.h"

namespace platform_test {

class FakeRunner : public platform::CommandRunner {
 public:
  // Key: the program's base name and its arguments joined by single spaces.
  std::map<std::string, std::string> outputs;
  // Programs (base names) that cannot be started.
  std::vector<std::string> missing;
  std::vector<std::string> calls;
  std::vector<std::string> started;

  FakeRunner() { platform::set_command_runner(this); }
  ~FakeRunner() override { platform::set_command_runner(nullptr); }

  static std::string key(const std::string& path, const std::vector<std::string>& args) {
    std::string k = path.substr(path.rfind('/') + 1);
    for (const auto& a : args) k += " " + a;
    return k;
  }

  wyq_common::Result<platform::ProgramOutput> run(const std::string& path,
                                                  const std::vector<std::string>& args) override {
    const std::string k = key(path, args);
    std::lock_guard lock(mu_);
    calls.push_back(k);
    for (const auto& m : missing) {
      if (k == m || k.starts_with(m + " ")) return wyq_common::make_error("Cannot run '" + path + "': not found");
    }
    auto it = outputs.find(k);
    platform::ProgramOutput out;
    if (it != outputs.end()) {
      out.out = it->second;
      out.exit_ok = true;
    }
    return out;
  }

  wyq_common::Result<pid_t> start(const std::string& path, const std::vector<std::string>& args) override {
    const std::string k = key(path, args);
    for (const auto& m : missing) {
      if (k == m || k.starts_with(m + " ")) return wyq_common::make_error("Cannot run '" + path + "': not found");
    }
    std::lock_guard lock(mu_);
    started.push_back(k);
    return 4242;
  }

  size_t count_calls(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix);
    return n;
  }

 private:
  // Service threads may run commands beside the test's own thread.
  std::mutex mu_;
};

}  // namespace platform_test
