// One FastCGI connection of html.fcgi: its records being read, the answers it
// has not taken yet and the deadline it must keep. It reads and writes its
// own socket; the event loop that owns it waits for what it asks for.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "output.h"
#include "records.h"

using Clock = std::chrono::steady_clock;

// What one event loop lends the connection it serves at the moment: the
// buffer that reads land in and the answers being gathered.
struct Buffers {
  // The input buffer is written before it is read.
  // cppcheck-suppress uninitMemberVar
  Buffers() : response(gather, this) {}

  // Gives back the answers' memory when it grew far beyond the page's own.
  void trim();

  std::string answers;   // for one connection, sent in one write
  std::uint16_t id = 0;  // the request whose answer is being gathered
  Response response;
  char input[64 * 1024];

 private:
  static void gather(void* to, iovec* pieces, int count);
};

class Connection {
 public:
  // What the connection waits for next.
  enum class Want { Read, Write, Close };

  Connection(int fd, Clock::time_point now) : fd_(fd), since_(now) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close();

  // The socket is readable: reads what it holds and answers each complete
  // request, until the socket is empty or an answer waits for the peer.
  Want readable(Buffers& buffers);
  // The socket is writable: sends what waits.
  Want writable() { return flush(); }
  // True when the peer has stalled by now: a request begun and not complete,
  // or an answer not taken, for longer than the stall timeout.
  bool stalled(Clock::time_point now);
  // The program stops: the connection ends after the request it holds, at
  // once when it holds none.
  Want stop(Buffers& buffers);

 private:
  Want take(Buffers& buffers, std::string_view bytes);
  Want write(std::string_view data);
  Want flush();
  Want allSent();
  std::size_t sendNow(std::string_view data);

  int fd_;
  records::Reader reader_;
  std::string unsent_;       // what the socket has not taken yet
  Clock::time_point since_;  // when the stall timeout began; zero while idle
  int queued_ = 0;           // bytes in the socket's queue at the last sweep, while writing
  bool closing_ = false;     // ends once unsent_ is sent
  bool ending_ = false;      // the program stops: no request after this one
};
