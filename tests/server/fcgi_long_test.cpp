// html.fcgi over time: stopping on a signal, and under load for a while.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "built_responses.h"
#include "fcgi_checks.h"
#include "fcgi_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace fcgi::checks;

// Each of these signals stops html.fcgi: the request being answered gets its
// whole response, an idle kept connection is closed, and nothing listens on
// the socket afterwards. The socket file stays: whoever made it owns it.
class Stop : public testing::TestWithParam<int> {};

TEST_P(Stop, AnswersTheRequestInProgressAndEnds) {
  const auto server = startServer();
  ASSERT_TRUE(server->started());
  const int kept = fcgi::connectTo(server->socket());
  ASSERT_TRUE(fcgi::sendAll(kept, fcgi::request(1, "command=Quit", true)));
  expectExact(fcgi::readReply(kept, 1), expected("quit.txt"));
  // A response far larger than the socket holds: it is being written, and
  // waits for the client, when the signal comes.
  const int busy = fcgi::connectTo(server->socket());
  ASSERT_TRUE(fcgi::sendAll(busy, fcgi::request(1, kBigQuery)));
  std::this_thread::sleep_for(100ms);

  const auto signalled = Clock::now();
  kill(server->pid(), GetParam());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server->running()) << "it ended with a request in progress";
  expectExact(fcgi::readReply(busy, 1), built::item({{"Title", kBigValue}}));
  close(busy);
  const int status = server->waitForEnd(5s);
  const auto stopped = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
  std::cout << "stopped " << stopped
            << " ms after the signal, 200 ms of them waiting for the client\n";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(server->errors(), "");

  EXPECT_TRUE(fcgi::endsConnection(kept));
  close(kept);
  EXPECT_EQ(fcgi::connectTo(server->socket()), -1);
  EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Signal, Stop, testing::Values(SIGTERM, SIGINT, SIGHUP, SIGUSR1),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A stop signal that html.fcgi inherits as ignored, as under nohup or from a
// shell's background job, stays ignored; the others still stop it.
TEST_P(Stop, InheritedAsIgnoredIsIgnored) {
  const int ignored = GetParam();
  const int other = ignored == SIGTERM ? SIGINT : SIGTERM;
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigaction(ignored, &ignore, &before);
  const auto server = startServer();
  sigaction(ignored, &before, nullptr);
  ASSERT_TRUE(server->started());
  expectExact(server->ask("command=Quit"), expected("quit.txt"));
  kill(server->pid(), ignored);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server->running()) << "it stopped on a signal it was given as ignored";
  expectExact(server->ask("command=Quit"), expected("quit.txt"));
  const int status = server->stop(other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(server->errors(), "");
}

// A client that stopped reading does not hold the stop up for long: its
// request is given up after the program's deadline.
TEST(StopDeadline, ClientThatStoppedReadingDoesNotHoldItUp) {
  const auto server = startServer();
  ASSERT_TRUE(server->started());
  const int stuck = fcgi::connectTo(server->socket());
  ASSERT_TRUE(fcgi::sendAll(stuck, fcgi::request(1, kBigQuery)));
  std::this_thread::sleep_for(100ms);
  const auto signalled = Clock::now();
  const int status = server->stop(SIGTERM);
  const auto stopped = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
  std::cout << "stopped " << stopped << " ms after SIGTERM with a client that never reads\n";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_LT(stopped, 1000);
  close(stuck);
}

// A request being read when the signal comes is read to its end and
// answered, whenever in the second of the loop's stall sweep the stop falls:
// starts 0.2 s apart, each followed by 0.35 s of the stop, cover the second.
TEST(StopDeadline, ARequestBeingReadIsAnswered) {
  const std::string request = fcgi::request(1, "command=Quit");
  for (const auto offset : {0ms, 200ms, 400ms, 600ms, 800ms}) {
    SCOPED_TRACE("stopped " + std::to_string(offset.count()) + " ms after the start");
    const auto server = startServer({kProcessQuery, "HTML_FCGI_THREADS=1"});
    ASSERT_TRUE(server->started());
    std::this_thread::sleep_for(offset);
    const int fd = fcgi::connectTo(server->socket());
    ASSERT_TRUE(fcgi::sendAll(fd, request.substr(0, 20)));
    std::this_thread::sleep_for(50ms);
    kill(server->pid(), SIGTERM);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(fcgi::sendAll(fd, request.substr(20)));
    expectExact(fcgi::readReply(fd, 1), expected("quit.txt"));
    close(fd);
    const int status = server->waitForEnd(5s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
}

// Connections opened before the stop that have carried no request yet are
// answered when it comes soon after the signal, as a web server that has
// just connected sends it: those accepted already; those still waiting on
// the listening socket, more than a loop takes at a time, while html.fcgi
// was paused; and those waiting for descriptors that its kept connections
// hold, which the stop closes first.
enum class Before { Accepted, Paused, OutOfDescriptors, HeldByFreshOnes };

struct FreshAtStop {
  const char* name;
  Before before;
  int connections;
};

// And those waiting for descriptors that connections hold which have sent
// nothing for longer than the quarter second after which they may go for a
// new one, queued after the stop came and before the loops, stalled, took
// it up: the stop takes them as the loops do while they run.
const FreshAtStop kFreshAtStop[] = {
    {"Accepted", Before::Accepted, 200},
    {"WaitingToBeAccepted", Before::Paused, 200},
    {"WaitingForDescriptors", Before::OutOfDescriptors, 20},
    {"WaitingForDescriptorsThatFreshOnesHold", Before::HeldByFreshOnes, 20},
};

// What html.fcgi may say out of descriptors: that it takes none for a
// moment, or, on a machine slow enough that the kept connections have been
// idle long enough, that it closes them.
bool saysOnlyOutOfDescriptors(const std::string& errors) {
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    if (line != "html.fcgi: cannot take a connection: Too many open files" &&
        line != "html.fcgi: out of file descriptors: closing the connections idle longest" &&
        line != "html.fcgi: out of file descriptors: closing the requests arriving slowest") {
      return false;
    }
  }
  return true;
}

void PrintTo(const FreshAtStop& c, std::ostream* os) {
  *os << c.name;
}

class StopWithFreshConnections : public testing::TestWithParam<std::tuple<FreshAtStop, int>> {};

TEST_P(StopWithFreshConnections, AreAnswered) {
  const auto& [c, loops] = GetParam();
#ifdef HTML_CGI_SANITIZED
  // A loop that ends while descriptors are out, the others still at their
  // stop, is taken by UndefinedBehaviorSanitizer's type check, which needs
  // a pipe of its own, for a call on a wrong type, and the program ended.
  if (loops > 1 && c.before != Before::Accepted && c.before != Before::Paused)
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  const auto server = startServer({kProcessQuery, "HTML_FCGI_THREADS=" + std::to_string(loops)});
  ASSERT_TRUE(server->started());
  expectExact(server->ask("command=Quit"), expected("quit.txt"));
  std::vector<int> kept;
  if (c.before == Before::OutOfDescriptors) {
    // Kept for less than the time after which they might make room.
    for (int i = 0; i < c.connections; ++i) {
      kept.push_back(fcgi::connectTo(server->socket()));
      ASSERT_TRUE(fcgi::sendAll(kept.back(), fcgi::request(1, "command=Quit", true)));
      expectExact(fcgi::readReply(kept.back(), 1), expected("quit.txt"));
    }
    const rlim_t full = limitLeaving(server->pid(), 0);
    const rlimit files{full, full};
    ASSERT_EQ(prlimit(server->pid(), RLIMIT_NOFILE, &files, nullptr), 0) << std::strerror(errno);
  }
  if (c.before == Before::HeldByFreshOnes) {
    const rlim_t room = limitLeaving(server->pid(), c.connections);
    const rlimit files{room, room};
    ASSERT_EQ(prlimit(server->pid(), RLIMIT_NOFILE, &files, nullptr), 0) << std::strerror(errno);
    for (int i = 0; i < c.connections; ++i)
      kept.push_back(fcgi::connectTo(server->socket()));
    std::this_thread::sleep_for(300ms);
  }
  std::vector<std::unique_ptr<Stalled>> stalled;
  if (c.before == Before::HeldByFreshOnes) {
#if defined(HTML_CGI_EMULATOR)
    GTEST_SKIP() << "ptrace stops the emulator's threads, not the program's";
#endif
    for (int i = 0; i < loops; ++i) {
      stalled.push_back(std::make_unique<Stalled>(server->pid(), "loop " + std::to_string(i)));
      ASSERT_TRUE(stalled.back()->stopped());
    }
    kill(server->pid(), SIGTERM);
    std::this_thread::sleep_for(50ms);
  }
  if (c.before == Before::Paused) kill(server->pid(), SIGSTOP);
  std::vector<int> fds;
  for (int i = 0; i < c.connections; ++i) {
    fds.push_back(fcgi::connectTo(server->socket()));
    ASSERT_GE(fds.back(), 0);
  }
  if (c.before == Before::Accepted || c.before == Before::OutOfDescriptors) {
    std::this_thread::sleep_for(30ms);
  }
  if (c.before == Before::HeldByFreshOnes) {
    stalled.clear();
  } else {
    kill(server->pid(), SIGTERM);
  }
  if (c.before == Before::Paused) kill(server->pid(), SIGCONT);
  std::this_thread::sleep_for(20ms);
  const std::string request = fcgi::request(1, "command=Quit");
  for (const int fd : fds)
    EXPECT_TRUE(fcgi::sendAll(fd, request));
  int answered = 0;
  for (const int fd : fds) {
    const fcgi::Reply reply = fcgi::readReply(fd, 1);
    if (reply.ended && reply.out == expected("quit.txt")) ++answered;
    close(fd);
  }
  EXPECT_EQ(answered, c.connections);
  for (const int fd : kept)
    close(fd);
  const int status = server->waitForEnd(5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  if (c.before == Before::OutOfDescriptors || c.before == Before::HeldByFreshOnes) {
    EXPECT_TRUE(saysOnlyOutOfDescriptors(server->errors())) << server->errors();
  } else {
    EXPECT_EQ(server->errors(), "");
  }
}

// With one loop, and with four, the default on a machine of 13 to 16 cores.
INSTANTIATE_TEST_SUITE_P(Stop, StopWithFreshConnections,
                         testing::Combine(testing::ValuesIn(kFreshAtStop), testing::Values(1, 4)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == 1 ? "OnOneLoop" : "OnFourLoops");
                         });

// The requests of the load, each with its whole expected response.
std::vector<std::pair<std::string, std::string>> loadCases() {
  return {
      {"", expected("empty.txt")},
      {"command=AddItem&Type=CD", expected("add-item-type-cd.txt")},
      {"command=AddStudent&studentName=Ann+Lee&studentNumber=555-0100&studentEmail=ann%40example."
       "org&studentStreet1=1+Main+St&studentStreet2=Apt%202&studentCity=Springfield&studentState="
       "IL&studentZipCode=62701&studentOther=none",
       expected("add-student-all.txt")},
      {"Title=a&Type=b&Artist=c&Owner=d&Price=e&Availability=f&submitItem=Submit+Item",
       expected("empty.txt")},
      {"command=AddItem&Title=" + std::string(20000, '<'),
       built::item({{"Title", std::string(20000, '<')}})},
  };
}

struct LoadResult {
  long requests = 0;
  long wrong = 0;
  std::string firstWrong;
  std::vector<double> latencies;  // milliseconds, of every request
};

// clients connections ask the cases in turn, until limit requests in all or
// the time is up. Even-numbered clients keep their connection (as nginx
// does), the others open one for each request (as lighttpd and Apache do).
// Every response is checked byte for byte. answered(n) is called after each
// response with the number of responses so far.
template <typename Answered>
LoadResult load(const fcgi::Server& server, int clients, long limit, std::chrono::seconds time,
                Answered answered) {
  const auto cases = loadCases();
  const auto end = Clock::now() + time;
  std::atomic<long> started{0}, done{0};
  std::vector<LoadResult> results(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      LoadResult& r = results[static_cast<std::size_t>(c)];
      const bool keep = c % 2 == 0;
      int fd = -1;
      for (long i = c; started.fetch_add(1) < limit && Clock::now() < end; ++i) {
        const auto& [query, expected] = cases[static_cast<std::size_t>(i) % cases.size()];
        const auto begin = Clock::now();
        if (fd < 0) fd = fcgi::connectTo(server.socket());
        const auto id = static_cast<std::uint16_t>(1 + i % 60000);
        fcgi::Reply reply;
        if (fd < 0 || !fcgi::sendAll(fd, fcgi::request(id, query, keep))) {
          reply.problems.push_back("cannot send");
        } else {
          reply = fcgi::readReply(fd, id);
        }
        if (!keep || !reply.ended) {
          if (fd >= 0) close(fd);
          fd = -1;
        }
        r.latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        ++r.requests;
        if (!reply.ended || reply.appStatus != 1 || reply.out != expected || !reply.err.empty()) {
          if (r.wrong++ == 0) {
            r.firstWrong = reply.problems.empty() ? firstDifference(reply.out, expected)
                                                  : reply.problems.front();
          }
        }
        answered(done.fetch_add(1) + 1);
      }
      if (fd >= 0) close(fd);
    });
  }
  for (std::thread& t : threads)
    t.join();
  LoadResult all;
  for (LoadResult& r : results) {
    all.requests += r.requests;
    all.wrong += r.wrong;
    if (all.firstWrong.empty()) all.firstWrong = r.firstWrong;
    all.latencies.insert(all.latencies.end(), r.latencies.begin(), r.latencies.end());
  }
  std::sort(all.latencies.begin(), all.latencies.end());
  return all;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

void expectCleanStop(fcgi::Server& server) {
  const int status = server.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(server.errors(), "");
}

// 64 connections for 20 seconds with the default number of threads, every
// response checked: no error, no wrong byte. Its figures are printed, not judged.
TEST(Load, SixtyFourConnectionsForTwentySeconds) {
  const auto server = startServer({kProcessQuery});
  ASSERT_TRUE(server->started());
  const auto seconds = std::chrono::seconds(20);
  const LoadResult r = load(*server, 64, 100'000'000, seconds, [](long) {});
  std::cout << r.requests << " requests in " << seconds.count() << " s at 64 connections ("
            << r.requests / seconds.count() << " per second), all checked; latency p50 "
            << percentile(r.latencies, 0.5) << " ms, p99 " << percentile(r.latencies, 0.99)
            << " ms, max " << percentile(r.latencies, 1) << " ms; html.fcgi resident afterwards "
            << server->residentKiB() << " KiB\n";
  EXPECT_EQ(r.wrong, 0) << "first: " << r.firstWrong;
  EXPECT_GT(r.requests, 1000);
  expectCleanStop(*server);
}

// Resident memory stays where it is after the first thousand requests, over
// half a million. Each event loop's buffers grow to what the largest request
// it has answered needed, so the test runs four loops for its 16 clients,
// which all take part in the first thousand: any growth after that is a leak.
TEST(Memory, FlatOverHalfAMillionRequests) {
#ifdef HTML_CGI_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocator keeps freed memory in quarantine";
#endif
  const auto server = startServer({kProcessQuery, "HTML_FCGI_THREADS=4"});
  ASSERT_TRUE(server->started());
  constexpr long requests = 500'000;
  std::vector<long> resident;  // after 1,000 requests, then after every 50,000
  std::mutex samples;
  const LoadResult r = load(*server, 16, requests, std::chrono::seconds(120), [&](long n) {
    if (n == 1000 || n % 50'000 == 0) {
      const std::lock_guard<std::mutex> lock(samples);
      resident.push_back(server->residentKiB());
    }
  });
  ASSERT_EQ(r.requests, requests) << "the time was up first";
  EXPECT_EQ(r.wrong, 0) << "first: " << r.firstWrong;
  ASSERT_GE(resident.size(), 2u);
  const long first = resident.front(), last = resident.back();
  const long peak = *std::max_element(resident.begin(), resident.end());
  std::cout << "resident memory after 1,000 requests " << first << " KiB, after " << requests << " "
            << last << " KiB, at most " << peak << " KiB\n";
  EXPECT_LE(last, first + 128) << "it grew";
  expectCleanStop(*server);
}

}  // namespace
