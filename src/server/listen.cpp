#include "listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char listenVariable[] = "HTML_FCGI_LISTEN", httpVariable[] = "HTML_FCGI_HTTP_LISTEN",
               statusFromVariable[] = "HTML_FCGI_STATUS_FROM";

// The unix socket files this process made, removed again when it stops if
// their paths still name them: another instance may have put its own there
// meanwhile. Each file is held open (O_PATH) so that its inode number cannot
// pass to such a newcomer once the listening socket is closed.
struct Own {
  std::string path;
  int file = -1;
};
std::vector<Own> ownSockets;

constexpr char peersVariable[] = "FCGI_WEB_SERVER_ADDRS";

// The addresses of FCGI_WEB_SERVER_ADDRS, IPv4 ones as IPv4-mapped IPv6
// addresses, so that a peer of a dual-stack socket compares alike.
std::vector<in6_addr> allowedPeers;

// The peers HTML_FCGI_STATUS_FROM lets have the status and ping over HTTP:
// each an address and the length of its prefix, IPv4 ones as IPv4-mapped.
struct Range {
  in6_addr address;
  int bits;
};
std::vector<Range> statusPeers;

void loadAllowedPeers() {
  const char* value = std::getenv(peersVariable);
  std::string_view list = value != nullptr ? value : "";
  while (!list.empty()) {
    const std::size_t end = std::min(list.find_first_of(", \t"), list.size());
    const std::string entry(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
    if (entry.empty()) continue;
    in_addr four{};
    in6_addr six{};
    if (inet_pton(AF_INET, entry.c_str(), &four) == 1) {
      allowedPeers.push_back(mapped(four));
    } else if (inet_pton(AF_INET6, entry.c_str(), &six) == 1) {
      allowedPeers.push_back(six);
    } else {
      fail(configError, std::string(peersVariable) + ": '" + entry +
                            "' is not an IPv4 or IPv6 address (it takes addresses, separated by "
                            "commas, spaces or tabs)");
    }
  }
  // Separators alone would let every peer in, which whoever set the
  // variable cannot have meant.
  if (allowedPeers.empty() && value != nullptr && *value != '\0') {
    fail(configError, std::string(peersVariable) + "='" + value +
                          "' holds no address (it takes addresses, separated by commas, spaces "
                          "or tabs; unset, any peer that reaches the socket is answered)");
  }
}

bool isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
  }
  const in6_addr& six = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&six) || (IN6_IS_ADDR_V4MAPPED(&six) && six.s6_addr[12] == 127);
}

// A.B.C.D:PORT or [IPv6]:PORT.
std::string printed(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

[[noreturn]] void malformed(const char* variable, std::string_view value, std::string_view why) {
  fail(configError, std::string(variable) + "='" + std::string(value) + "': " + std::string(why) +
                        " (it takes A.B.C.D:PORT, [IPv6]:PORT or the absolute path of a unix "
                        "socket)");
}

in_port_t port(const char* variable, std::string_view value, std::string_view digits) {
  long number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9' || number > 65535) {
      malformed(variable, value, "the port is not a number from 1 to 65535");
    }
    number = number * 10 + (c - '0');
  }
  if (digits.empty() || number < 1 || number > 65535) {
    malformed(variable, value, "the port is not a number from 1 to 65535");
  }
  return htons(static_cast<in_port_t>(number));
}

Address unixAddress(const char* variable, std::string_view value) {
  Address a;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.storage);
  if (value.size() >= sizeof un->sun_path) {
    malformed(variable, value,
              "the path is longer than " + std::to_string(sizeof un->sun_path - 1) +
                  " bytes, the most a unix socket's path holds");
  }
  un->sun_family = AF_UNIX;
  value.copy(un->sun_path, value.size());
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + 1);
  return a;
}

// Numbers only: a name would need a lookup, which a static program cannot do.
Address internetAddress(const char* variable, std::string_view value) {
  Address a;
  const bool six = value.front() == '[';
  const std::size_t colon = six ? value.find("]:") : value.rfind(':');
  if (colon == std::string_view::npos)
    malformed(variable, value, "neither an absolute path nor an address with a port");
  const std::string host(six ? value.substr(1, colon - 1) : value.substr(0, colon));
  const std::string_view digits = value.substr(colon + (six ? 2 : 1));
  if (six) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) {
      malformed(variable, value, "'" + host + "' is not an IPv6 address");
    }
    in6->sin6_port = port(variable, value, digits);
    a.size = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) {
      malformed(variable, value, "'" + host + "' is not an IPv4 address of four numbers");
    }
    in->sin_port = port(variable, value, digits);
    a.size = sizeof *in;
  }
  return a;
}

// A socket file left by a run that did not stop (nothing accepts on it) is
// removed; one that something listens on is left, and binding then fails.
// The probe does not wait: a live listener whose queue is full says so at
// once, and stays.
void removeStaleSocket(const Address& a) {
  const char* path = reinterpret_cast<const sockaddr_un*>(&a.storage)->sun_path;
  struct stat file {};
  if (lstat(path, &file) != 0 || !S_ISSOCK(file.st_mode)) return;
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (connect(probe, reinterpret_cast<const sockaddr*>(&a.storage), a.size) != 0 &&
      errno == ECONNREFUSED) {
    unlink(path);
  }
  close(probe);
}

[[noreturn]] void cannotListen(const char* variable, std::string_view value,
                               const std::string& why) {
  fail(systemError,
       "cannot listen on " + std::string(value) + " (" + std::string(variable) + "): " + why);
}

std::string failed(const char* call) {
  return std::string(call) + ": " + std::strerror(errno);
}

// bind says no more than "Address already in use" of a path that holds
// something else than a socket, which is never replaced.
[[noreturn]] void cannotBind(const char* variable, std::string_view value, const Address& a) {
  const std::string why = failed("bind");
  const char* path = reinterpret_cast<const sockaddr_un*>(&a.storage)->sun_path;
  struct stat file {};
  if (a.storage.ss_family == AF_UNIX && errno == EADDRINUSE && lstat(path, &file) == 0 &&
      !S_ISSOCK(file.st_mode)) {
    cannotListen(variable, value, "the path exists and is not a socket, so it is left as it is");
  }
  cannotListen(variable, value, why);
}

int listenAt(const char* variable, std::string_view value, const Address& a) {
  const int family = a.storage.ss_family;
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) cannotListen(variable, value, failed("socket"));
  const int on = 1;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (family != AF_UNIX) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const char* path = reinterpret_cast<const sockaddr_un*>(&a.storage)->sun_path;
  if (family == AF_UNIX) removeStaleSocket(a);
  // The socket file is made with mode 0660 at once, never wider for a moment.
  const mode_t umaskBefore = umask(0117);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.size);
  umask(umaskBefore);
  if (bound != 0) cannotBind(variable, value, a);
  if (family == AF_UNIX) ownSockets.push_back({path, open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC)});
  if (listen(fd, SOMAXCONN) != 0) cannotListen(variable, value, failed("listen"));
  return fd;
}

// The address a setting names, read whether it is used or not, so that a
// wrong value is mended before the day it is.
Address addressIn(const char* variable) {
  const char* setting = std::getenv(variable);
  const std::string_view value = setting != nullptr ? setting : "";
  if (value.empty()) return {};
  return value.front() == '/' ? unixAddress(variable, value) : internetAddress(variable, value);
}

bool onTcp(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
         (address.ss_family == AF_INET || address.ss_family == AF_INET6);
}

// A TCP socket of FastCGI's open to more than this machine, with no peers
// named, is said at the start.
void warnOfOpenTcp(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  loadAllowedPeers();
  if (allowedPeers.empty() && !isLoopback(address)) {
    std::fprintf(stderr,
                 "html.fcgi: listening on %s, not a loopback address, with %s unset: any peer "
                 "that reaches it is answered\n",
                 printed(address).c_str(), peersVariable);
  }
}

bool isListeningSocket(int fd, bool& socket) {
  int listening = 0;
  socklen_t size = sizeof listening;
  socket = getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0;
  return socket && listening != 0;
}

// systemd's sockets (sd_listen_fds(3)): LISTEN_FDS of them from descriptor 3
// on, for this process, named by LISTEN_FDNAMES as their units'
// FileDescriptorName= name them: http for HTTP's, any other name FastCGI's.
void handedBySystemd(int& fastcgi, int& http) {
  // A number that is not all digits is none: the sockets are not ours.
  const auto number = [](const char* text) {
    char* end = nullptr;
    const long value = text != nullptr && *text != '\0' ? std::strtol(text, &end, 10) : -1;
    return end != nullptr && *end == '\0' ? value : -1;
  };
  const long fds = number(std::getenv("LISTEN_FDS"));
  if (number(std::getenv("LISTEN_PID")) != static_cast<long>(getpid()) || fds < 0) return;
  std::string_view names =
      std::getenv("LISTEN_FDNAMES") != nullptr ? std::getenv("LISTEN_FDNAMES") : "";
  for (long i = 0; i < fds; ++i) {
    const std::size_t colon = std::min(names.find(':'), names.size());
    const std::string_view name = names.substr(0, colon);
    names.remove_prefix(std::min(colon + 1, names.size()));
    const int fd = static_cast<int>(3 + i);
    // A descriptor closed or of something else would be taken for a socket
    // and fail later, at the loops' start, with a reason that names neither.
    bool socket = false;
    if (!isListeningSocket(fd, socket)) {
      fail(usageError, "descriptor " + std::to_string(fd) + ", which LISTEN_FDS hands" +
                           (name.empty() ? std::string() : " as " + std::string(name)) + ", is " +
                           (socket ? "a socket that does not listen" : "not a socket"));
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    int& protocol = name == "http" ? http : fastcgi;
    // One socket a protocol: a second would never be served.
    if (protocol >= 0) {
      fail(usageError, "descriptor " + std::to_string(fd) + ", which LISTEN_FDS hands" +
                           (name.empty() ? std::string() : " as " + std::string(name)) +
                           ", is a second socket for " + (&protocol == &http ? "HTTP" : "FastCGI") +
                           ", which html.fcgi takes one of (a ListenStream= added to a socket "
                           "unit's, not in place of it?)");
    }
    protocol = fd;
  }
}

// The prefixes of HTML_FCGI_STATUS_FROM, each an address with /BITS or
// without, separated by commas or blanks; unset or empty, loopback's.
void loadStatusPeers() {
  const char* value = std::getenv(statusFromVariable);
  std::string_view list = value != nullptr && *value != '\0' ? value : "127.0.0.0/8 ::1";
  while (!list.empty()) {
    const std::size_t end = std::min(list.find_first_of(", \t"), list.size());
    const std::string entry(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    const std::string host = entry.substr(0, slash);
    Range range{};
    in_addr four{};
    int most = 128;
    if (inet_pton(AF_INET, host.c_str(), &four) == 1) {
      range.address = mapped(four);
      most = 32;
    } else if (inet_pton(AF_INET6, host.c_str(), &range.address) != 1) {
      fail(configError, std::string(statusFromVariable) + ": '" + entry +
                            "' is not an address, or an address and the length of its prefix "
                            "after /");
    }
    range.bits = most;
    if (slash != std::string::npos) {
      const std::string digits = entry.substr(slash + 1);
      char* end = nullptr;
      const long bits = std::strtol(digits.c_str(), &end, 10);
      if (digits.empty() || *end != '\0' || bits < 0 || bits > most) {
        fail(configError, std::string(statusFromVariable) + ": '" + entry +
                              "': the prefix is not a length from 0 to " + std::to_string(most));
      }
      range.bits = static_cast<int>(bits);
    }
    if (most == 32) range.bits += 96;
    statusPeers.push_back(range);
  }
}

}  // namespace

in6_addr mapped(const in_addr& four) {
  in6_addr six{};
  six.s6_addr[10] = 0xff;
  six.s6_addr[11] = 0xff;
  std::memcpy(&six.s6_addr[12], &four, sizeof four);
  return six;
}

void fail(int status, const std::string& message) {
  std::fprintf(stderr, "html.fcgi: %s\n", message.c_str());
  removeOwnSockets();
  std::exit(status);
}

std::vector<Listener> listeningSockets() {
  const Address fastcgiAddress = addressIn(listenVariable);
  const Address httpAddress = addressIn(httpVariable);
  loadStatusPeers();
  int fastcgi = -1, http = -1;
  handedBySystemd(fastcgi, http);
  bool socket = false;
  if (fastcgi < 0 && isListeningSocket(STDIN_FILENO, socket)) fastcgi = STDIN_FILENO;
  if (fastcgi < 0 && fastcgiAddress.size > 0)
    fastcgi = listenAt(listenVariable, std::getenv(listenVariable), fastcgiAddress);
  if (http < 0 && httpAddress.size > 0)
    http = listenAt(httpVariable, std::getenv(httpVariable), httpAddress);
  if (fastcgi < 0 && http < 0) {
    fail(usageError, std::string("standard input is ") +
                         (socket ? "a socket that does not listen" : "not a socket") +
                         ": html.fcgi is started by a FastCGI server (lighttpd's bin-path, a "
                         "systemd socket unit) or by spawn-fcgi, as in "
                         "'spawn-fcgi -s /run/html-fcgi.sock -- html.fcgi', or given an address "
                         "to listen on in " +
                         std::string(listenVariable) + " or, for HTTP, " + httpVariable);
  }
  std::vector<Listener> listeners;
  if (fastcgi >= 0) {
    listeners.push_back({fastcgi, Protocol::FastCgi, onTcp(fastcgi)});
    if (listeners.back().tcp) warnOfOpenTcp(fastcgi);
  }
  if (http >= 0) listeners.push_back({http, Protocol::Http, onTcp(http)});
  for (const Listener& l : listeners)
    fcntl(l.fd, F_SETFL, fcntl(l.fd, F_GETFL) | O_NONBLOCK);
  return listeners;
}

void removeOwnSockets() {
  for (const Own& own : ownSockets) {
    struct stat made {};
    struct stat now {};
    if (own.file >= 0 && fstat(own.file, &made) == 0 && lstat(own.path.c_str(), &now) == 0 &&
        now.st_dev == made.st_dev && now.st_ino == made.st_ino) {
      unlink(own.path.c_str());
    }
  }
}

bool peerAllowed(const sockaddr_storage& peer) {
  if (allowedPeers.empty()) return true;
  const in6_addr address = peer.ss_family == AF_INET
                               ? mapped(reinterpret_cast<const sockaddr_in&>(peer).sin_addr)
                               : reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
  return std::any_of(allowedPeers.begin(), allowedPeers.end(), [&](const in6_addr& allowed) {
    return std::memcmp(&allowed, &address, sizeof address) == 0;
  });
}

bool statusAllowed(const sockaddr_storage& peer) {
  // A unix socket's peer is of this machine, which the socket's mode says.
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return true;
  const in6_addr address = peer.ss_family == AF_INET
                               ? mapped(reinterpret_cast<const sockaddr_in&>(peer).sin_addr)
                               : reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
  return std::any_of(statusPeers.begin(), statusPeers.end(), [&](const Range& range) {
    for (int bit = 0; bit < range.bits; ++bit) {
      const int mask = 0x80 >> (bit % 8);
      if ((address.s6_addr[bit / 8] & mask) != (range.address.s6_addr[bit / 8] & mask)) {
        return false;
      }
    }
    return true;
  });
}
