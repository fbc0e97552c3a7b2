/* The floor of an event-driven FastCGI responder: four epoll loops share the
 * listening socket (standard input, as spawn-fcgi hands it over), each owning
 * the connections it accepted. Each reads the records of a request without
 * looking into them (their headers only, and FCGI_KEEP_CONN), and answers
 * with the same bytes every time, in one write: the STDOUT records of the
 * file it is given, the empty STDOUT record and FCGI_END_REQUEST.
 * Usage: fcgi-floor RESPONSE_FILE (its standard input a listening socket) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#define LOOPS 4

struct connection {
  unsigned char header[8];
  int have;          /* bytes of header read */
  long skip;         /* content and padding of the current record still to come */
  int keep;          /* FCGI_KEEP_CONN of the current request */
  int begin;         /* the current record is FCGI_BEGIN_REQUEST, its flags still to come */
};

static struct connection* connections;
static char* answer;
static size_t answer_size;

static void header(char* at, int type, size_t size) {
  const char h[8] = {1, (char)type, 0, 1, (char)(size >> 8), (char)(size & 0xff), 0, 0};
  memcpy(at, h, 8);
}

/* The answer for request 1, the only id nginx sends. */
static void build_answer(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    perror(path);
    exit(1);
  }
  char content[65535];
  const size_t size = fread(content, 1, sizeof content, f);
  fclose(f);
  answer_size = 8 + size + 8 + 16;
  answer = malloc(answer_size);
  header(answer, 6, size);
  memcpy(answer + 8, content, size);
  header(answer + 8 + size, 6, 0);
  header(answer + 16 + size, 3, 8);
  const char end[8] = {0, 0, 0, 1, 0, 0, 0, 0};
  memcpy(answer + 24 + size, end, 8);
}

/* Takes n bytes of records; returns 1 when they end a request (an empty
 * STDIN record), and leaves what follows it unread (nginx sends none). */
static int take(struct connection* c, const unsigned char* bytes, ssize_t n) {
  int complete = 0;
  for (ssize_t i = 0; i < n;) {
    if (c->skip > 0) {
      if (c->begin) {
        /* flags, the third byte of FCGI_BEGIN_REQUEST's body */
        if (c->begin == 3) c->keep = bytes[i] & 1;
        if (++c->begin > 8) c->begin = 0;
        --c->skip;
        ++i;
        continue;
      }
      const long part = n - i < c->skip ? n - i : c->skip;
      c->skip -= part;
      i += part;
      continue;
    }
    c->header[c->have++] = bytes[i++];
    if (c->have < 8) continue;
    c->have = 0;
    c->skip = (c->header[4] << 8 | c->header[5]) + c->header[6];
    c->begin = c->header[1] == 1 ? 1 : 0;
    if (c->header[1] == 5 && (c->header[4] | c->header[5]) == 0) complete = 1;
  }
  return complete;
}

static void* loop(void* unused) {
  (void)unused;
  const int epoll = epoll_create1(0);
  struct epoll_event listening = {EPOLLIN | EPOLLEXCLUSIVE, {.fd = 0}};
  epoll_ctl(epoll, EPOLL_CTL_ADD, 0, &listening);
  struct epoll_event events[256];
  unsigned char buffer[65536];
  for (;;) {
    const int n = epoll_wait(epoll, events, 256, -1);
    for (int e = 0; e < n; ++e) {
      const int fd = events[e].data.fd;
      if (fd == 0) {
        int client;
        while ((client = accept4(0, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          memset(&connections[client], 0, sizeof connections[client]);
          struct epoll_event event = {EPOLLIN, {.fd = client}};
          epoll_ctl(epoll, EPOLL_CTL_ADD, client, &event);
        }
        continue;
      }
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) {
        close(fd);
        continue;
      }
      struct connection* c = &connections[fd];
      if (take(c, buffer, got)) {
        if (send(fd, answer, answer_size, MSG_NOSIGNAL) != (ssize_t)answer_size || !c->keep) {
          close(fd);
        }
      }
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fcgi-floor RESPONSE_FILE\n");
    return 2;
  }
  build_answer(argv[1]);
  struct rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  connections = calloc(files.rlim_cur, sizeof *connections);
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  signal(SIGPIPE, SIG_IGN);
  pthread_t threads[LOOPS];
  for (int i = 0; i < LOOPS; ++i)
    pthread_create(&threads[i], NULL, loop, NULL);
  pthread_join(threads[0], NULL);
  return 0;
}
