// html.fcgi: a long-lived FastCGI responder, answering each request with the bytes html.cgi writes.
//
// A few event loops, one thread each, share the listening socket. Each owns
// the connections it accepts, reads their records itself and answers each
// complete request on its own thread, so that an idle connection costs a file
// descriptor and a few bytes, never a thread. This file runs the process:
// its settings, its loops' threads and its signals.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "accesslog.h"
#include "http.h"
#include "listen.h"
#include "loop.h"
#include "notify.h"
#include "records.h"
#include "say.h"
#include "status.h"

namespace {

constexpr char threadsVariable[] = "HTML_FCGI_THREADS";
constexpr long maxThreads = 4096;

// The signals that stop the program, taken by the main thread alone.
constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

// One loop for every four cores this process may run on, where a web server
// in front speaks FastCGI to it. That server does several times html.fcgi's
// work for each request, so one loop keeps up with about four cores of it;
// more loops split the same connections finer, and a server that opens a
// connection for each request then wakes more of them for each (under nginx
// with 4 workers and 256 clients, so that most requests come on a new
// connection, a loop per core on 15 cores answered 0.71 of an event-driven
// floor's rate, four loops 1.02, at the floor's CPU time per request).
// Answering HTTP alone, nobody in front does that work: a loop per core, where
// one for four answered a quarter to a third as much.
long defaultThreads(const std::vector<Listener>& listeners) {
  cpu_set_t cpus;
  long cores = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) cores = CPU_COUNT(&cpus);
  for (const Listener& listener : listeners) {
    if (listener.protocol == Protocol::FastCgi) return (cores + 3) / 4;
  }
  return cores;
}

// HTML_FCGI_THREADS, or 0 where it is unset or empty: read before any socket
// is made, so that a wrong one ends the program with nothing to undo.
long threadSetting() {
  const char* value = std::getenv(threadsVariable);
  if (value == nullptr || *value == '\0') return 0;
  long count = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || count > maxThreads) {
      count = 0;
      break;
    }
    count = count * 10 + (*c - '0');
  }
  if (count < 1 || count > maxThreads) {
    fail(configError, std::string(threadsVariable) + " must be a number of threads from 1 to " +
                          std::to_string(maxThreads) + ", not '" + value + "'");
  }
  return count;
}

// Connections are limited by file descriptors alone: the soft limit is raised
// to the hard one.
long raiseFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur == RLIM_INFINITY ? maxThreads * 1024L : static_cast<long>(files.rlim_cur);
}

// The stop signals whose disposition is not SIG_IGN: one inherited as
// ignored (nohup, a shell's background job) stays ignored.
sigset_t stopSignalsHeeded() {
  sigset_t stop;
  sigemptyset(&stop);
  for (const int s : stopSignals) {
    struct sigaction now {};
    if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&stop, s);
  }
  return stop;
}

// Ends the loops that run: what they hold ends within the stop's deadline.
void stopLoops(Shared& shared, std::vector<std::thread>& running) {
  const std::uint64_t one = 1;
  (void)!write(shared.stop, &one, sizeof one);
  // Each loop takes what waits on the listening socket and lets it go; it is
  // closed after the last, so that none of them sees its number taken by
  // another socket, nor a connection queued to it is dropped unanswered.
  while (shared.listeningLoops.load() > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  for (const Listener& listener : shared.listeners)
    ::close(listener.fd);
  for (std::thread& t : running)
    t.join();
}

// How often systemd's STATUS= line is refreshed.
constexpr auto statusEvery = std::chrono::seconds(5);
// A loop stamps its tally at each turn of its timer, every second: one whose
// stamp is older than this has stopped turning.
constexpr auto stalledAfter = std::chrono::milliseconds(2500);

// True when every loop has turned lately.
bool loopsTurn(const std::vector<std::unique_ptr<Loop>>& loops) {
  const auto now = Clock::now().time_since_epoch().count();
  for (const std::unique_ptr<Loop>& loop : loops) {
    const auto turned = loop->tally().turned.load(std::memory_order_relaxed);
    if (now - turned > std::chrono::nanoseconds(stalledAfter).count()) return false;
  }
  return true;
}

// Waits for a stop signal. Under a service manager, it says meanwhile what
// the program does, and, when asked for a watchdog, proves at half its
// interval that every loop still turns; a loop that has stopped gets no
// proof, and the manager ends the program.
void awaitStop(const sigset_t& stop, const Notifier& notifier,
               const std::vector<std::unique_ptr<Loop>>& loops) {
  int received = 0;
  if (!notifier.active()) {
    while (sigwait(&stop, &received) != 0) {
    }
    return;
  }
  notifier.send("READY=1\nSTATUS=" + status::summary());
  std::chrono::nanoseconds every = statusEvery;
  if (notifier.watchdog().count() > 0) {
    every = std::min<std::chrono::nanoseconds>(every, notifier.watchdog() / 2);
    if (loopsTurn(loops)) notifier.send("WATCHDOG=1");
  }
  auto said = std::chrono::steady_clock::now();
  for (;;) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(every);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((every - seconds).count())};
    if (sigtimedwait(&stop, nullptr, &wait) >= 0) break;
    if (notifier.watchdog().count() > 0 && loopsTurn(loops)) notifier.send("WATCHDOG=1");
    if (std::chrono::steady_clock::now() - said >= statusEvery - std::chrono::milliseconds(50)) {
      notifier.send("STATUS=" + status::summary());
      said = std::chrono::steady_clock::now();
    }
  }
  notifier.send("STOPPING=1\nSTATUS=stopping");
}

}  // namespace

int main() {
  // Taken before the socket exists, so that a stop that comes as soon as it
  // can be connected to is a stop like any other, with status 0 and the
  // socket file removed; the loops' threads inherit the mask.
  const sigset_t stop = stopSignalsHeeded();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const long setting = threadSetting();
  Budget budget(Budget::configured());
  status::configure();
  Shared shared{};
  shared.budget = &budget;
  http::configure(status::statusAt(), status::pingAt());
  shared.listeners = listeningSockets();
  const long threads = setting > 0 ? setting : defaultThreads(shared.listeners);
  shared.count = static_cast<std::size_t>(threads);
  accesslog::configure();
  records::maxConnections = raiseFileLimit();
  shared.stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared.stop < 0)
    fail(systemError, std::string("cannot start: eventfd: ") + std::strerror(errno));
  // A client gone while its answer is written must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks this large (long answers, long parameters) are mapped for
  // themselves and unmapped at their release. Left to itself the allocator
  // raises this bound to the largest block released, and such blocks then
  // come from a loop's heap, whose free top neither malloc_trim nor a
  // release gives back below twice the bound.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  shared.listeningLoops.store(threads);
  // Every loop is made before any runs: a loop that cannot be made ends the
  // program while it is still one thread.
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<const Tally*> tallies;
  for (long i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<Loop>(shared));
    shared.loops.push_back(loops.back().get());
    tallies.push_back(&loops.back()->tally());
  }
  const Notifier notifier;
  prepareStandardError();
  // Counted now, with every descriptor of its own open: what the status
  // adds its connections to.
  status::watch(std::move(tallies), budget);
  std::vector<std::thread> running;
  running.reserve(loops.size());
  for (const std::unique_ptr<Loop>& loop : loops) {
    try {
      running.emplace_back(&Loop::run, loop.get());
      // As ps -L and top -H show them.
      const std::string name = "loop " + std::to_string(running.size() - 1);
      pthread_setname_np(running.back().native_handle(), name.c_str());
    } catch (const std::system_error& e) {
      // The loops that run end first: nothing exits under them.
      shared.listeningLoops.fetch_sub(threads - static_cast<long>(running.size()));
      stopLoops(shared, running);
      fail(systemError, std::string("cannot start its threads: ") + e.what());
    }
  }

  awaitStop(stop, notifier, loops);
  // New connections find no socket file at once; those already queued are
  // answered.
  removeOwnSockets();
  stopLoops(shared, running);
  return 0;
}
