// The soak of html.fcgi against hostile peers of its socket, with the peers
// of tests/server/hostile_peers.h: a well-behaved kept connection's latency alone
// and beside each flood, unread answers against the memory budget, every
// descriptor of the package's limit held by idle peers, and a burst of
// parameter blocks. Prints its figures as Markdown.
// Usage: fcgi-hostile HTML_FCGI SECONDS
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fcgi_client.h"
#include "hostile_peers.h"

namespace {

using hostile::Clock;
using namespace std::chrono_literals;

// The one request whose latency is measured throughout; each part first asks it on a quiet server
// and compares later answers with that page.
const std::string kQuery = "command=AddItem&Type=CD";

// Appends the single-thread setting to the caller's own, so that the measured connection and the
// hostile ones have to share one event loop. A server that does not start ends the program here,
// so callers use the result without checking it.
std::unique_ptr<fcgi::Server> start(const std::string& program,
                                    std::vector<std::string> more = {}) {
  more.emplace_back("HTML_FCGI_THREADS=1");
  auto server = std::make_unique<fcgi::Server>(program, more);
  if (!server->started()) {
    std::fprintf(stderr, "fcgi-hostile: cannot start %s\n", program.c_str());
    std::exit(1);
  }
  return server;
}

// Times one whole ask, including the comparison with page. right is overwritten on each call, so a
// caller that asks repeatedly must gather the results itself; a reply that was cut short counts as
// wrong even if its bytes match.
double millisecondsFor(const fcgi::Server& server, const std::string& page, bool& right) {
  const auto begin = Clock::now();
  const fcgi::Reply reply = server.ask(kQuery);
  right = reply.ended && reply.out == page;
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

void floods(const std::string& program, std::chrono::seconds each) {
  const auto server = start(program);
  const std::string page = server->ask(kQuery).out;
  const std::string quit = server->ask("command=Quit").out;
  const hostile::Asked alone =
      hostile::askInTurn(server->socket(), kQuery, page, Clock::now() + each);
  // The p99 without any flood, by which each later row's p99 is divided.
  const double baseline = hostile::percentile(alone.latencies, 0.99);
  std::printf(
      "\nA kept connection asking the item page, with 0.5 ms between requests, for %lld s "
      "alone and beside 8 peers of each flood, on one event loop:\n\n",
      static_cast<long long>(each.count()));
  std::printf(
      "| beside | requests | p50 ms | p99 ms | p99 against alone | wrong | flooders closed |\n"
      "|---|---:|---:|---:|---:|---:|---:|\n");
  std::printf("| nothing | %zu | %.2f | %.2f | 1.00 | %ld | |\n", alone.latencies.size(),
              hostile::percentile(alone.latencies, 0.5), baseline, alone.wrong);
  const std::pair<const char*, hostile::Flood> kinds[] = {
      {"unknown management records", hostile::Flood::UnknownType},
      {"FCGI_GET_VALUES", hostile::Flood::GetValues},
      {"requests begun and aborted", hostile::Flood::BeginAbort},
      {"pipelined requests", hostile::Flood::Pipelined},
  };
  for (const auto& [name, kind] : kinds) {
    // One deadline for both sides, so that the flood lasts as long as the asking it is meant to
    // disturb.
    const auto until = Clock::now() + each;
    hostile::Flooded flooded;
    // kind is copied by name because a lambda cannot portably capture a structured binding by
    // reference. The rest is captured by reference and outlives the thread, which is joined within
    // the same iteration.
    std::thread flooders(
        [&, kind = kind] { flooded = hostile::flood(server->socket(), kind, 8, until, quit); });
    const hostile::Asked asked = hostile::askInTurn(server->socket(), kQuery, page, until);
    // flooded is written by the thread, so it may be read only after this join.
    flooders.join();
    const double p99 = hostile::percentile(asked.latencies, 0.99);
    // With a baseline of 0.50 ms, a p99 of 1.50 ms prints as 3.00; a baseline of zero prints 0.00
    // instead of dividing by it. Wrong answers to the flooders count along with those to the
    // measured connection.
    std::printf("| %s | %zu | %.2f | %.2f | %.2f | %ld | %ld |\n", name, asked.latencies.size(),
                hostile::percentile(asked.latencies, 0.5), p99, baseline > 0 ? p99 / baseline : 0,
                asked.wrong + flooded.wrong, flooded.ended);
  }
  server->stop();
}

void unreadAnswers(const std::string& program) {
  constexpr int peers = 200;
  const auto server = start(program, {"HTML_FCGI_MEMORY=256M"});
  const std::string page = server->ask(kQuery).out;
  // Read after a first answer, so that what the server sets up for it is not put down to the
  // peers.
  const long before = hostile::statusKiB(server->pid(), "VmRSS");
  // A million quotes, which grow about sixfold when escaped in the page. 200 such answers would
  // come to some 1.2 GB, far more than the 256M budget, so they cannot all be held at once.
  const std::string request =
      fcgi::request(1, "command=AddItem&Title=" + std::string(1'000'000, '"'));
  std::vector<int> fds;
  for (int i = 0; i < peers; ++i) {
    const int fd = fcgi::connectTo(server->socket());
    // The first failure ends the loop, and the line printed below gives the number of peers that
    // sent their whole request, not the number intended.
    if (fd < 0 || !fcgi::sendAll(fd, request)) break;
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  bool right = false;
  const double fresh = millisecondsFor(*server, page, right);
  // VmHWM is the highest resident size since the server started, so it also catches a peak that
  // passed during the pause; VmRSS would show only this moment.
  const long peak = hostile::statusKiB(server->pid(), "VmHWM");
  for (const int fd : fds)
    close(fd);
  // Gives the server time to notice the closed connections and free their memory before it is read
  // again.
  std::this_thread::sleep_for(2s);
  const long after = hostile::statusKiB(server->pid(), "VmRSS");
  std::printf(
      "\n%zu peers asking for 6 MB answers and never reading them, under "
      "HTML_FCGI_MEMORY=256M (262,144 KiB): resident %ld KiB before, at most %ld KiB, "
      "%ld KiB two seconds after they left; a fresh request beside them answered in "
      "%.2f ms%s.\n",
      fds.size(), before, peak, after, fresh, right ? "" : ", wrongly");
  server->stop();
}

// At the package's LimitNOFILE, or as near as this process's own hard limit
// allows (raising it takes CAP_SYS_RESOURCE).
void heldDescriptors(const std::string& program, rlim_t wanted) {
  // The 2000 above the server's limit leave room for the 1000 extra peers below and for this
  // process's own descriptors.
  rlimit files{wanted + 2000, wanted + 2000};
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // With a hard limit of 20,000 here, the server gets 18,000 and at most 19,000 peers are opened;
  // if the raise succeeded, this is wanted itself.
  const rlim_t limit = std::min(wanted, files.rlim_cur - 2000);
  const auto server = start(program);
  const std::string page = server->ask(kQuery).out;
  const rlimit theirs{limit, limit};
  // Lowers the limit of the running server only; this process needs its higher one to open more
  // connections than the server may hold.
  prlimit(server->pid(), RLIMIT_NOFILE, &theirs, nullptr);
  // An empty STDIN record for id 9, which no FCGI_BEGIN_REQUEST opened: the peer has sent
  // something, yet has no request under way.
  const std::string stray = fcgi::record(fcgi::Stdin, 9, "");
  std::vector<int> fds;
  for (rlim_t i = 0; i < limit + 1000; ++i) {
    const int fd = fcgi::connectTo(server->socket(), 2);
    if (fd < 0) break;
    // The result is ignored: a peer counts as holding its connection whether or not the record got
    // through.
    fcgi::sendAll(fd, stray);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  std::vector<double> times;
  bool allRight = true;
  for (int i = 0; i < 20; ++i) {
    bool right = false;
    times.push_back(millisecondsFor(*server, page, right));
    allRight = allRight && right;
  }
  // times.back() below is the slowest answer only because of this ascending order.
  std::sort(times.begin(), times.end());
  std::printf(
      "\n%zu peers holding the %lu descriptors html.fcgi may have (%s), each after a "
      "record of another request: a fresh request answered in %.2f ms (median of 20), "
      "at most %.2f ms%s; resident %ld KiB.\n",
      fds.size(), static_cast<unsigned long>(limit),
      limit == wanted ? "the package's LimitNOFILE" : "all this machine lets the soak open",
      hostile::percentile(times, 0.5), times.back(), allRight ? "" : ", some wrongly",
      hostile::statusKiB(server->pid(), "VmRSS"));
  // Closed only after the line above is printed, since its resident size is to be read with the
  // peers still connected.
  for (const int fd : fds)
    close(fd);
  server->stop();
}

void burst(const std::string& program) {
  constexpr int peers = 200;
  const auto server = start(program);
  // Has the server answer once before its memory is first read; the answer itself is not needed.
  server->ask("command=Quit");
  const long before = hostile::statusKiB(server->pid(), "VmRSS");
  const std::string pairs = fcgi::pairs({{"HTTP_X", std::string(1'000'000, 'x')}});
  std::string block = fcgi::begin(1, false);
  // A record's content length has 16 bits, so 65,535 bytes is the most one can carry: the million
  // and a few bytes make 16 records, 15 of them full. No empty PARAMS record follows, so the
  // parameters never end and the request stays incomplete.
  for (std::size_t at = 0; at < pairs.size(); at += 65535)
    block += fcgi::record(fcgi::Params, 1, pairs.substr(at, 65535));
  std::vector<int> fds;
  for (int i = 0; i < peers; ++i) {
    const int fd = fcgi::connectTo(server->socket());
    if (fd < 0 || !fcgi::sendAll(fd, block)) break;
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  // Read while the peers are still connected, with their unfinished blocks sent.
  const long during = hostile::statusKiB(server->pid(), "VmRSS");
  for (const int fd : fds)
    close(fd);
  std::this_thread::sleep_for(2s);
  std::printf(
      "\n%zu peers sending a 1 MB parameter block each, then leaving: resident %ld KiB "
      "before, %ld KiB with them, %ld KiB two seconds after.\n",
      fds.size(), before, during, hostile::statusKiB(server->pid(), "VmRSS"));
  server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: fcgi-hostile HTML_FCGI SECONDS\n");
    return 2;
  }
  const std::string program = argv[1];
  const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
  // SECONDS applies to this part alone, once for the baseline and once for each of the four
  // floods: 10 makes about 50 seconds. Each part starts a server of its own, so no memory figure
  // carries over from the part before.
  floods(program, seconds);
  unreadAnswers(program);
  heldDescriptors(program, 65536);
  burst(program);
  return 0;
}
