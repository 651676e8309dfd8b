// Stands in for the session server in the root service's tests: writes what it
// was started with (ids, arguments, environment) to "$HOME/server.record", then
// waits to be killed.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* home = std::getenv("HOME");
  if (!home) return 2;
  std::string rec = "pid " + std::to_string(::getpid()) + "\nuid " + std::to_string(::getuid()) + "\neuid " +
                    std::to_string(::geteuid()) + "\ngid " + std::to_string(::getgid()) + "\n";
  for (int i = 0; i < argc; ++i) rec += std::string("arg ") + argv[i] + "\n";
  for (char** e = environ; *e; ++e) rec += std::string("env ") + *e + "\n";
  const std::string tmp = std::string(home) + "/server.record.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 3;
  if (::write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) return 4;
  ::close(fd);
  // Appears complete or not at all.
  if (::rename(tmp.c_str(), (std::string(home) + "/server.record").c_str()) != 0) return 5;
  for (;;) ::pause();
}
