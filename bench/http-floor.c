/* The floor of an HTTP/1.1 responder: one epoll loop for each core the
 * process may run on, sharing one listening socket on 127.0.0.1:PORT as
 * html.fcgi's loops share theirs (each watches it with EPOLLEXCLUSIVE and
 * owns the connections it accepts; a socket of each loop's own with
 * SO_REUSEPORT answered as many requests a second). It reads nothing of a
 * request but the end of its head, "\r\n\r\n" (pipelined heads, and heads
 * split between reads, too), and answers each head with the bytes of the
 * file it is given, html.fcgi's whole answer to the item page, written as
 * they are: its Date is the second the file was taken, since refreshing it
 * once a second would cost each loop one formatting a second and nothing a
 * request. What the socket does not take waits, and the connection is not
 * read meanwhile.
 * Usage: http-floor RESPONSE_FILE PORT */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#define COPIES 16 /* of the answer, back to back: one send for up to 16 heads */

struct connection {
  unsigned matched; /* bytes of "\r\n\r\n" at the end of what was read */
  size_t owed;      /* bytes of answers not yet sent */
};

static struct connection* connections;
static char* answers;
static size_t answer_size;
static int port;
static int listening = -1;

static const char head_end[] = "\r\n\r\n";

static void load_answer(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    perror(path);
    exit(1);
  }
  static char answer[65536];
  answer_size = fread(answer, 1, sizeof answer, f);
  fclose(f);
  if (answer_size == 0) {
    fprintf(stderr, "http-floor: %s is empty\n", path);
    exit(1);
  }
  answers = malloc(COPIES * answer_size);
  for (int i = 0; i < COPIES; ++i)
    memcpy(answers + i * answer_size, answer, answer_size);
}

static int listening_socket(void) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 4096) != 0) {
    perror("http-floor: bind or listen");
    exit(1);
  }
  return fd;
}

/* The heads that end in n bytes read after c's earlier bytes. */
static size_t heads(struct connection* c, const char* bytes, size_t n) {
  size_t count = 0, i = 0;
  /* A head's end that began in the bytes before. */
  while (c->matched > 0 && i < n) {
    if (bytes[i] == head_end[c->matched]) {
      if (++c->matched == 4) {
        ++count;
        c->matched = 0;
      }
    } else {
      c->matched = bytes[i] == '\r';
    }
    ++i;
  }
  for (;;) {
    const char* end = memmem(bytes + i, n - i, head_end, 4);
    if (end == NULL) break;
    ++count;
    i = end - bytes + 4;
  }
  /* The longest start of "\r\n\r\n" that the bytes end with. */
  for (unsigned k = 3; k > 0 && c->matched == 0; --k) {
    if (n - i >= k && memcmp(bytes + n - k, head_end, k) == 0) c->matched = k;
  }
  return count;
}

/* Sends what c owes; 0 once the peer is gone. */
static int send_owed(int fd, struct connection* c) {
  while (c->owed > 0) {
    const size_t at = (answer_size - c->owed % answer_size) % answer_size;
    size_t size = COPIES * answer_size - at;
    if (size > c->owed) size = c->owed;
    const ssize_t sent = send(fd, answers + at, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EAGAIN) return 1;
    if (sent <= 0) return 0;
    c->owed -= sent;
  }
  return 1;
}

static void* loop(void* unused) {
  (void)unused;
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event watch = {EPOLLIN | EPOLLEXCLUSIVE, {.fd = listening}};
  epoll_ctl(epoll, EPOLL_CTL_ADD, listening, &watch);
  struct epoll_event events[256];
  static __thread char buffer[65536];
  for (;;) {
    const int n = epoll_wait(epoll, events, 256, -1);
    for (int e = 0; e < n; ++e) {
      const int fd = events[e].data.fd;
      if (fd == listening) {
        int client;
        while ((client = accept4(listening, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          const int on = 1;
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          memset(&connections[client], 0, sizeof connections[client]);
          struct epoll_event event = {EPOLLIN, {.fd = client}};
          epoll_ctl(epoll, EPOLL_CTL_ADD, client, &event);
        }
        continue;
      }
      struct connection* c = &connections[fd];
      if (c->owed > 0) {
        /* Writable again: the rest, then reading again. */
        if (!send_owed(fd, c)) {
          close(fd);
        } else if (c->owed == 0) {
          struct epoll_event event = {EPOLLIN, {.fd = fd}};
          epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
        }
        continue;
      }
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) {
        close(fd);
        continue;
      }
      c->owed = heads(c, buffer, got) * answer_size;
      if (!send_owed(fd, c)) {
        close(fd);
      } else if (c->owed > 0) {
        struct epoll_event event = {EPOLLOUT, {.fd = fd}};
        epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
      }
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: http-floor RESPONSE_FILE PORT\n");
    return 2;
  }
  load_answer(argv[1]);
  port = atoi(argv[2]);
  struct rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  connections = calloc(files.rlim_cur, sizeof *connections);
  signal(SIGPIPE, SIG_IGN);
  cpu_set_t cpus;
  int loops = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) loops = CPU_COUNT(&cpus);
  listening = listening_socket();
  pthread_t threads[CPU_SETSIZE];
  for (int i = 0; i < loops; ++i)
    pthread_create(&threads[i], NULL, loop, NULL);
  pthread_join(threads[0], NULL);
  return 0;
}
