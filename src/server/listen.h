// Where html.fcgi takes its connections: the socket it is handed, or one of its own.
#pragma once

#include <sys/socket.h>

#include <string>

// Exit statuses of a wrong setup, as sysexits.h names them.
constexpr int usageError = 64;
constexpr int systemError = 71;
constexpr int configError = 78;

// Says why on standard error, in one line, and ends the program with status.
[[noreturn]] void fail(int status, const std::string& message);

// The listening socket: standard input when it is one, otherwise a socket of
// the program's own at the address HTML_FCGI_LISTEN names. Ends the program
// when there is neither or the address is wrong or cannot be bound.
int listeningSocket();

// Removes the unix socket file that listeningSocket made, if it made one and
// its path still names it.
void removeOwnSocket();

// True when fd listens on TCP. FCGI_WEB_SERVER_ADDRS is then read: a wrong
// address in it ends the program.
bool listensOnTcp(int fd);

// Whether a TCP peer may talk to html.fcgi: any when FCGI_WEB_SERVER_ADDRS is
// unset or empty, which leaves who can connect to the address listened on
// (html.fcgi's own is loopback unless it is told otherwise); else only the
// addresses it lists, IPv4 and IPv6 alike.
bool peerAllowed(const sockaddr_storage& peer);
