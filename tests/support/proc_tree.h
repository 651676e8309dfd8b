#pragma once

// A recorded /proc tree under a temporary directory, installed as the proc root
// while alive.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/processes.h"

namespace platform_test {

class ProcTree {
 public:
  ProcTree() {
    char tmpl[] = "/tmp/pt-proc-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    saved_ = platform::proc_root();
    platform::set_proc_root(root_);
  }
  ~ProcTree() {
    platform::set_proc_root(saved_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }

  // A process with its command line (arguments joined by NUL already) and environment block.
  void add(unsigned pid, const std::string& cmdline, const std::string& environ, const std::string& comm = "") {
    const std::string dir = root_ + "/" + std::to_string(pid);
    std::filesystem::create_directories(dir);
    write(dir + "/cmdline", cmdline);
    write(dir + "/environ", environ);
    write(dir + "/comm", comm.empty() ? cmdline.substr(0, cmdline.find('\0')) + "\n" : comm + "\n");
  }
  void add_file(const std::string& rel, const std::string& content) { write(root_ + "/" + rel, content); }

  static std::string uid_text() { return std::to_string(::getuid()); }

 private:
  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string root_;
  std::string saved_;
};

}  // namespace platform_test
