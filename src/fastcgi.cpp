// html.fcgi: a long-lived FastCGI responder, answering each request with the bytes html.cgi writes.
#include <fcgiapp.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "frame.h"
#include "listen.h"

namespace {

constexpr std::string_view threadsVariable = "HTML_FCGI_THREADS";
constexpr long maxThreads = 4096;

// The signals that stop the program. They are blocked in every thread and
// taken by the main thread alone, so that libfcgi's own handlers (which only
// set a flag that threads waiting in accept() never see) never run.
constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

// How long a stop waits for the requests being answered, so that the whole
// stop stays within a second even when a client has stopped reading.
constexpr auto answerDeadline = std::chrono::milliseconds(900);

std::atomic<int> answering{0};
std::atomic<bool> stopping{false};

// A connection that the server keeps (nginx's keepalive) holds its thread
// while idle, and nginx opens more while all that it keeps are busy: the
// default has a thread for each connection the nginx configuration in deploy/
// keeps (4 workers × 16), as many again for requests in flight beside them,
// and two more for every core this process may run on.
long defaultThreads() {
  constexpr long keptConnections = 4L * 16;
  cpu_set_t cpus;
  long cores = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    cores = CPU_COUNT(&cpus);
  }
  return 2 * keptConnections + 2 * cores;
}

long threadCount() {
  const char* value = std::getenv(threadsVariable.data());
  if (value == nullptr || *value == '\0') {
    return defaultThreads();
  }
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

void sendToRequest(void* to, iovec* pieces, int count) {
  FCGX_Stream* const out = static_cast<FCGX_Request*>(to)->out;
  for (int i = 0; i < count; ++i) {
    const char* data = static_cast<const char*>(pieces[i].iov_base);
    std::size_t left = pieces[i].iov_len;
    while (left > 0) {
      const int part = static_cast<int>(std::min<std::size_t>(left, 1 << 30));
      if (FCGX_PutStr(data, part, out) < 0) {
        return;
      }
      data += part;
      left -= static_cast<std::size_t>(part);
    }
  }
}

// Out of file descriptors or memory for a moment: said at most once a second
// for all threads, then tried again soon rather than in a busy loop.
void acceptFailed(int result) {
  static std::atomic<long> lastSaid{-1};
  const long now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  long said = lastSaid.load();
  if (said != now && lastSaid.compare_exchange_strong(said, now)) {
    const std::string why = result < 0 ? std::generic_category().message(-result)
                                       : "libfcgi error " + std::to_string(result);
    std::fprintf(stderr, "html.fcgi: cannot take a connection: %s\n", why.c_str());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// One worker: its own request and response, answering requests one after the
// other, on whichever connection the server opens or keeps.
void* work(void* listening) {
  FCGX_Request request;
  FCGX_InitRequest(&request, *static_cast<int*>(listening), 0);
  const auto response = std::make_unique<Response>(sendToRequest, &request);
  while (!stopping.load()) {
    const int accepted = FCGX_Accept_r(&request);
    if (accepted != 0) {
      acceptFailed(accepted);
      continue;
    }
    answering.fetch_add(1);
    const char* query = FCGX_GetParam("QUERY_STRING", request.envp);
    respond(query != nullptr ? query : "", request.envp, *response);
    FCGX_SetExitStatus(1, request.out);
    FCGX_Finish_r(&request);
    answering.fetch_sub(1);
  }
  // Closes a connection the server kept, before the process ends.
  FCGX_Free(&request, 1);
  return nullptr;
}

}  // namespace

// Where html.fcgi is linked statically, libfcgi's one host-name lookup (in
// FCGX_OpenSocket, which html.fcgi never calls) comes here instead of to
// glibc, whose lookup a static program could only run with the shared
// libraries of the glibc it was linked with. The name is the linker's.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" hostent* __wrap_gethostbyname(const char* /*name*/) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

int main() {
  const long threads = threadCount();
  static int listening = listeningSocket();
  if (FCGX_Init() != 0) {
    fail(systemError, "libfcgi cannot start");
  }
  // A client gone while its response is written must not end the program:
  // the write fails and only that request is lost. (libfcgi has put a handler
  // of its own in place: SIG_IGN spares each broken write a signal.)
  std::signal(SIGPIPE, SIG_IGN);

  sigset_t stop;
  sigemptyset(&stop);
  for (const int s : stopSignals) {
    sigaddset(&stop, s);
  }
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  for (long i = 0; i < threads; ++i) {
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, work, &listening);
    if (error != 0) {
      fail(systemError, std::string("cannot start its threads: ") + std::strerror(error));
    }
    pthread_detach(thread);
  }

  int received = 0;
  while (sigwait(&stop, &received) != 0) {
  }
  // Threads waiting for a request (in accept() or on a kept connection) are
  // ended with the process; those answering one finish it first.
  stopping.store(true);
  const auto deadline = std::chrono::steady_clock::now() + answerDeadline;
  while (answering.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  removeOwnSocket();
  std::exit(0);
}
