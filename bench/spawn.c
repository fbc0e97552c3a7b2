/* Runs programs as a CGI server does, in turn, many times: posix_spawn with
 * standard output a pipe that is drained to its end, then wait4.
 * usage: spawn CYCLES BASE OTHER...
 * Each cycle runs each program once, forwards in even cycles and backwards in
 * odd ones, so that all of them meet the same state of the machine and none
 * always comes first. For each program it prints a line: the median
 * time per run in microseconds, the median over the cycles of its time divided
 * by BASE's, and its peak and private resident memory in KiB, the largest of
 * a few runs: a start sometimes maps a few dozen pages more than the last.
 * Linux counts the spawning process's memory before the exec into a child's
 * peak, so this driver is linked statically and keeps its own memory small. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { MAX_PROGRAMS = 8, MAX_CYCLES = 2000, MEMORY_RUNS = 4 };
static double micros[MAX_PROGRAMS][MAX_CYCLES], ratios[MAX_PROGRAMS][MAX_CYCLES];
static char buffer[1 << 16];

static int compare(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *values, int n) {
  qsort(values, n, sizeof *values, compare);
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/* One run of program: its time in microseconds. */
static double run(const char *program) {
  int out[2];
  if (pipe(out) != 0) exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  char *argv[] = {(char *)program, NULL};
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid;
  if (posix_spawn(&pid, program, &actions, NULL, argv, environ) != 0) {
    perror(program);
    exit(1);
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
  return (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3;
}

/* A line of /proc/PID/status, such as "VmHWM:", in KiB. */
static long proc_status(pid_t pid, const char *key) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE *status = fopen(path, "r");
  long kib = -1;
  while (status && fgets(line, sizeof line, status)) {
    if (strncmp(line, key, strlen(key)) == 0) kib = atol(line + strlen(key));
  }
  if (status) fclose(status);
  return kib;
}

/* One run of program under ptrace, its output drained all along: its peak
 * and its private resident memory in KiB, read as it exits. */
static void memory_kib(const char *program, long *peak, long *private_kib) {
  int out[2];
  if (pipe(out) != 0) exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    char *argv[] = {(char *)program, NULL};
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    execve(program, argv, environ);
    _exit(127);
  }
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  int status;
  waitpid(pid, &status, 0); /* held at the exec */
  ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, pid, NULL, NULL);
  *peak = *private_kib = -1;
  for (;;) {
    struct pollfd fd = {out[0], POLLIN, 0};
    if (poll(&fd, 1, 1) > 0) {
      while (read(out[0], buffer, sizeof buffer) > 0) {
      }
    }
    if (waitpid(pid, &status, WNOHANG) == 0) continue;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int signal = WSTOPSIG(status);
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      *peak = proc_status(pid, "VmHWM:");
      *private_kib = proc_status(pid, "RssAnon:");
      signal = 0;
    }
    ptrace(PTRACE_CONT, pid, NULL, (void *)(long)signal);
  }
  close(out[0]);
}

int main(int argc, char **argv) {
  int cycles = argc > 1 ? atoi(argv[1]) : 0, programs = argc - 2;
  if (cycles < 1 || cycles > MAX_CYCLES || programs < 1 || programs > MAX_PROGRAMS) {
    fprintf(stderr, "usage: %s CYCLES BASE [OTHER...] (at most %d cycles, %d programs)\n", argv[0],
            MAX_CYCLES, MAX_PROGRAMS);
    return 2;
  }
  for (int c = 0; c < cycles; ++c) {
    for (int i = 0; i < programs; ++i) {
      const int p = c % 2 ? programs - 1 - i : i;
      micros[p][c] = run(argv[2 + p]);
    }
    for (int p = 0; p < programs; ++p) ratios[p][c] = micros[p][c] / micros[0][c];
  }
  for (int p = 0; p < programs; ++p) {
    long peak = -1, private_kib = -1;
    for (int run = 0; run < MEMORY_RUNS; ++run) {
      long run_peak, run_private;
      memory_kib(argv[2 + p], &run_peak, &run_private);
      if (run_peak > peak) peak = run_peak;
      if (run_private > private_kib) private_kib = run_private;
    }
    printf("%.1f %.4f %ld %ld\n", median(micros[p], cycles), median(ratios[p], cycles), peak,
           private_kib);
  }
  return 0;
}
