/* Asks a FastCGI responder the same request over and over on one kept
 * connection, each after the answer to the one before and a pause of 20 µs,
 * so that each request wakes the responder as one connection through a web
 * server does, with none of the server's own noise. Without the pause this
 * machine's back-to-back requests cost both responders several times the CPU
 * time, in the hypervisor's wake-ups.
 * Usage: fcgi-paced SOCKET REQUEST_FILE COUNT (the request with FCGI_KEEP_CONN) */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Reads records until FCGI_END_REQUEST; 0 if the connection ends first. */
static int answer(int fd) {
  static unsigned char buffer[1 << 17];
  size_t have = 0, at = 0;
  for (;;) {
    while (have - at >= 8) {
      const size_t size = 8 + (buffer[at + 4] << 8 | buffer[at + 5]) + buffer[at + 6];
      if (have - at < size) break;
      if (buffer[at + 1] == 3) return 1;
      at += size;
    }
    if (at > 0) {
      memmove(buffer, buffer + at, have - at);
      have -= at;
      at = 0;
    }
    const ssize_t got = read(fd, buffer + have, sizeof buffer - have);
    if (got <= 0) return 0;
    have += (size_t)got;
  }
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: fcgi-paced SOCKET REQUEST_FILE COUNT\n");
    return 2;
  }
  char request[65536];
  FILE* f = fopen(argv[2], "rb");
  if (f == NULL) {
    perror(argv[2]);
    return 1;
  }
  const size_t size = fread(request, 1, sizeof request, f);
  fclose(f);
  const long count = atol(argv[3]);
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror(argv[1]);
    return 1;
  }
  for (long i = 0; i < count; ++i) {
    if (write(fd, request, size) != (ssize_t)size || !answer(fd)) {
      fprintf(stderr, "fcgi-paced: the connection ended after %ld answers\n", i);
      return 1;
    }
    usleep(20);
  }
  close(fd);
  return 0;
}
