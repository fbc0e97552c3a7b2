// Peers of html.fcgi's socket that are hostile or broken, for its tests and
// its soak: floods of records that carry no request, or of whatever a peer
// sends over and over, and a well-behaved kept connection asking beside
// them.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fcgi_client.h"

namespace hostile {

using Clock = std::chrono::steady_clock;

enum class Flood {
  UnknownType,  // management records of a type nobody knows, the replies read
  GetValues,    // FCGI_GET_VALUES, the replies read
  BeginAbort,   // a request begun and aborted, again and again
  Pipelined,    // whole requests, many at a time, the answers read
};

struct Flooded {
  long sent = 0;     // bytes
  long ended = 0;    // times html.fcgi ended the connection
  long answers = 0;  // answers read whole
  long wrong = 0;    // answers that were not what was asked for
};

// What one peer of a kind sends, over and over.
inline std::string floodPiece(Flood kind) {
  std::string one;
  switch (kind) {
    case Flood::UnknownType: one = fcgi::record(42, 0, "flood"); break;
    case Flood::GetValues:
      one = fcgi::record(fcgi::GetValues, 0, fcgi::pairs({{"FCGI_MAX_CONNS", ""}}));
      break;
    case Flood::BeginAbort:
      one = fcgi::begin(2, true) + fcgi::record(fcgi::AbortRequest, 2, "");
      break;
    case Flood::Pipelined: one = fcgi::request(3, "command=Quit", true); break;
  }
  std::string piece;
  while (piece.size() < 16 * 1024)
    piece += one;
  return piece;
}

// Reads answers: takes the whole ones at the front of in, counting them in
// f; held keeps what it needs between calls, and is emptied with in at
// each new connection.
using Take = std::function<void(std::string& in, std::string& held, Flooded& f)>;

// FastCGI's records: each answer's page is compared with page.
inline Take recordsOf(const std::string& page) {
  return [page](std::string& in, std::string& out, Flooded& f) {
    std::size_t at = 0;
    while (in.size() - at >= 8) {
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[at + i]); };
      const std::size_t size = 8 + (byte(4) << 8 | byte(5)) + byte(6);
      if (in.size() - at < size) break;
      if (byte(1) == fcgi::Stdout) out.append(in, at + 8, byte(4) << 8 | byte(5));
      if (byte(1) == fcgi::EndRequest) {
        ++f.answers;
        if (out != page || byte(12) != 0) ++f.wrong;
        out.clear();
      }
      at += size;
    }
    in.erase(0, at);
  };
}

// One peer: sends piece whenever the socket takes it and reads whatever
// comes back, on a new connection each time html.fcgi ends one, until then.
inline Flooded floodOnce(const std::string& socket, const std::string& piece,
                         Clock::time_point until, const Take& take) {
  Flooded f;
  std::string in, held;
  char buffer[64 * 1024];
  while (Clock::now() < until) {
    const int fd = fcgi::connectTo(socket, 1);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    bool open = true;
    while (open && Clock::now() < until) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      if (p.revents & POLLOUT) {
        const ssize_t n = send(fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) f.sent += n;
        if (n < 0 && errno != EAGAIN) open = false;
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) open = false;
        if (n > 0 && take) {
          in.append(buffer, static_cast<std::size_t>(n));
          take(in, held, f);
        }
      }
    }
    if (!open) ++f.ended;
    close(fd);
    in.clear();
    held.clear();
  }
  return f;
}

// peers peers sending piece, each on a thread of its own, until then.
inline Flooded flood(const std::string& socket, const std::string& piece, int peers,
                     Clock::time_point until, const Take& take) {
  std::vector<Flooded> each(static_cast<std::size_t>(peers));
  std::vector<std::thread> threads;
  for (int i = 0; i < peers; ++i) {
    threads.emplace_back(
        [&, i] { each[static_cast<std::size_t>(i)] = floodOnce(socket, piece, until, take); });
  }
  Flooded all;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    all.sent += each[i].sent;
    all.ended += each[i].ended;
    all.answers += each[i].answers;
    all.wrong += each[i].wrong;
  }
  return all;
}

// peers FastCGI peers of a kind; page is the answer to command=Quit, which
// the pipelining ones ask for.
inline Flooded flood(const std::string& socket, Flood kind, int peers, Clock::time_point until,
                     const std::string& page) {
  return flood(socket, floodPiece(kind), peers, until,
               kind == Flood::Pipelined ? recordsOf(page) : Take());
}

struct Asked {
  std::vector<double> latencies;  // milliseconds, sorted
  long wrong = 0;
};

// A well-behaved web server's kept connection: a request, its answer, a
// pause, until then; every answer compared with expected.
inline Asked askInTurn(const std::string& socket, const std::string& query,
                       const std::string& expected, Clock::time_point until,
                       std::chrono::microseconds pause = std::chrono::microseconds(500)) {
  Asked a;
  int fd = -1;
  for (std::uint16_t id = 1; Clock::now() < until;
       id = static_cast<std::uint16_t>(id % 60000 + 1)) {
    const auto start = Clock::now();
    if (fd < 0) fd = fcgi::connectTo(socket);
    fcgi::Reply reply;
    if (fd >= 0 && fcgi::sendAll(fd, fcgi::request(id, query, true)))
      reply = fcgi::readReply(fd, id);
    a.latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reply.ended || reply.out != expected || reply.protocolStatus != 0) {
      ++a.wrong;
      if (fd >= 0) close(fd);
      fd = -1;
    }
    std::this_thread::sleep_for(pause);
  }
  if (fd >= 0) close(fd);
  std::sort(a.latencies.begin(), a.latencies.end());
  return a;
}

// A line of /proc/PID/status in KiB, such as VmRSS or VmHWM; -1 without it.
inline long statusKiB(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

// True once the peer of fd has closed it, whatever it sent before.
inline bool closedByPeer(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

}  // namespace hostile
