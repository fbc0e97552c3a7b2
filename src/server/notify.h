// What html.fcgi tells the service manager that started it, as systemd's
// notification protocol has it (sd_notify(3)): one datagram for each message
// to the unix socket that NOTIFY_SOCKET names, a path or, after '@', an
// abstract name. Without NOTIFY_SOCKET (an init script, spawn-fcgi, an
// image) nothing is sent.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <string_view>

class Notifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  bool active() const { return fd_ >= 0; }
  // How often the manager wants to hear WATCHDOG=1, at the least: zero when
  // it wants none, or wants it from another process.
  std::chrono::microseconds watchdog() const { return watchdog_; }
  // Sends message, newline-separated assignments such as "READY=1"; false
  // when it was not sent (or there is no manager).
  bool send(std::string_view message) const;

 private:
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t size_ = 0;
  std::chrono::microseconds watchdog_{0};
};
