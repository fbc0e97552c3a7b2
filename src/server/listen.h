// Where html.fcgi takes its connections: the socket it is handed, or one of its own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

// Exit statuses of a wrong setup, as sysexits.h names them.
constexpr int usageError = 64;
constexpr int systemError = 71;
constexpr int configError = 78;

// Says why on standard error, in one line, and ends the program with status.
[[noreturn]] void fail(int status, const std::string& message);

enum class Protocol : std::uint8_t { FastCgi, Http };

struct Listener {
  int fd;
  Protocol protocol;
  bool tcp;  // else a unix socket
};

// The listening sockets, FastCGI's and HTTP's, either or both: each handed
// over (systemd's by LISTEN_FDS, named by FileDescriptorName=, http for
// HTTP's; FastCGI's as standard input, as spawn-fcgi and lighttpd hand it),
// or else one of the program's own at the address its setting names,
// HTML_FCGI_LISTEN or HTML_FCGI_HTTP_LISTEN. Ends the program when there is
// none, or a setting is wrong or cannot be bound. FCGI_WEB_SERVER_ADDRS and
// HTML_FCGI_STATUS_FROM are read too: a wrong address in either ends it.
std::vector<Listener> listeningSockets();

// four as an IPv4-mapped IPv6 address, the form every peer is compared in.
in6_addr mapped(const in_addr& four);

// Removes the unix socket files that listeningSockets made, if their paths
// still name them.
void removeOwnSockets();

// Whether a TCP peer of FastCGI's may talk to html.fcgi: any when
// FCGI_WEB_SERVER_ADDRS is unset or empty, which leaves who can connect to
// the address listened on (html.fcgi's own is loopback unless it is told
// otherwise); else only the addresses it lists, IPv4 and IPv6 alike.
bool peerAllowed(const sockaddr_storage& peer);

// Whether a peer of HTTP's may be told the status and ping: one of
// HTML_FCGI_STATUS_FROM's prefixes, by default loopback's (127.0.0.0/8 and
// ::1), or one on a unix socket.
bool statusAllowed(const sockaddr_storage& peer);
