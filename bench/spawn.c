/* Runs a program as a CGI server does, many times: posix_spawn with standard
 * output a pipe that is drained to its end, then wait4. Prints the median time
 * per run in microseconds and the median peak resident memory in KiB. */
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static int compare(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *values, int n) {
  qsort(values, n, sizeof *values, compare);
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s RUNS PROGRAM\n", argv[0]);
    return 2;
  }
  int runs = atoi(argv[1]);
  double *micros = calloc(runs, sizeof *micros), *rss = calloc(runs, sizeof *rss);
  char *child_argv[] = {argv[2], NULL};
  static char buffer[1 << 16];
  for (int i = 0; i < runs; ++i) {
    int out[2];
    if (pipe(out) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    if (posix_spawn(&pid, argv[2], &actions, NULL, child_argv, environ) != 0) {
      perror(argv[2]);
      return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    while (read(out[0], buffer, sizeof buffer) > 0) {
    }
    close(out[0]);
    int status;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    micros[i] = (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3;
    rss[i] = usage.ru_maxrss;
  }
  printf("%.1f %.0f\n", median(micros, runs), median(rss, runs));
  return 0;
}
