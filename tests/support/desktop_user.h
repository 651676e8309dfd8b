#pragma once

// An ordinary login user made for one test, gone again with the object: the user
// of a box's desktop, whose programs a root server must not run as root. Needs
// root. useradd locks the user database itself; the lock file keeps the tests
// that add users in line with each other.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "run_program.h"

namespace test {

// Held while a test adds or removes users, by every test that does.
struct UsersLock {
  int fd = ::open("/run/lock/pt-test-users.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  UsersLock() {
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
  ~UsersLock() {
    if (fd >= 0) ::close(fd);
  }
  UsersLock(const UsersLock&) = delete;
  UsersLock& operator=(const UsersLock&) = delete;
};

class DesktopUser {
 public:
  // `home`: the home directory as the box's programs see it; it is not created.
  explicit DesktopUser(const std::string& home) : name_("ptdesk" + std::to_string(::getpid())) {
    if (::geteuid() != 0) return;
    UsersLock lock;
    if (run({"/usr/sbin/useradd", "--system", "-M", "-U", "-d", home, "-s", "/bin/sh", name_}).status != 0) return;
    created_ = true;
    if (const passwd* pw = ::getpwnam(name_.c_str())) uid_ = pw->pw_uid;
  }
  ~DesktopUser() {
    if (!created_) return;
    UsersLock lock;
    (void)run({"/usr/sbin/userdel", "-f", name_});
  }
  DesktopUser(const DesktopUser&) = delete;
  DesktopUser& operator=(const DesktopUser&) = delete;

  bool ok() const { return uid_.has_value(); }
  uid_t uid() const { return uid_.value_or(0); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool created_ = false;
  std::optional<uid_t> uid_;
};

}  // namespace test
