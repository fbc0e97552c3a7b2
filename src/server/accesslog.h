// The access log of html.fcgi's HTTP listener: a line for each answer, in
// the combined format web servers write (Apache's LogFormat "combined",
// nginx's log_format combined), so that the tools that read theirs read
// this one. Off unless HTML_FCGI_ACCESS_LOG names a file, or "-" for
// standard error.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <string_view>

namespace accesslog {

// Reads HTML_FCGI_ACCESS_LOG and opens the file it names, once, before the
// loops run. Ends the program when the file cannot be opened.
void configure();
bool on();

// Who a connection's peer is, as the log writes it: an address, or "unix:"
// for a peer on a unix socket.
struct Peer {
  in6_addr address{};  // IPv4 as IPv4-mapped
  bool onUnix = true;
};
Peer peerOf(const sockaddr_storage& address);

// What a line says of one answer.
struct Entry {
  Peer peer;
  std::string_view line;  // the request line as it came, or empty
  int status;
  std::size_t bytes;  // of the body sent
  std::string_view referer, agent;
};

// One loop's lines, held until the end of its turn and then written in
// pieces of whole lines that a pipe takes whole or not at all; a file's
// writes append. What the log does not take at once waits for the next
// turn; a line that finds the lines held already at their bound is dropped,
// so that a log that is not read holds up no loop and grows no memory.
class Lines {
 public:
  // The lines are written before they are read: a loop whose log is off
  // never touches their pages.
  // cppcheck-suppress uninitMemberVar
  Lines() = default;
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  // The time of the lines to come, the second of now as local time: at each
  // tick of the loop.
  void stamp();
  void add(const Entry& entry);
  void flush();

  // What the lines held may take, and what one line takes at most: its
  // request line, Referer and User-Agent are cut short to fit.
  static constexpr std::size_t bound = std::size_t{64} * 1024, maxLine = 4096;

 private:
  char time_[32] = "[01/Jan/1970:00:00:00 +0000]";
  char held_[bound];
  std::size_t size_ = 0;
};

}  // namespace accesslog
