// Times a command in the emulated phone: the guest's monotonic clock around its whole run
// (fork to reaped), and, with -H, around the close of a device held open across the run. The
// last close of a block device frees its cached pages; holding it moves that work out of the
// command's run so that it can be timed apart.
//
//   guest_timer -o FILE [-H DEVICE] COMMAND [ARGUMENT...]
//
// FILE gets one line: "run_ns close_ns exit_status user_ns system_ns" (close_ns 0 without -H;
// user and system: the command's own CPU time).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
    const char* out = NULL;
    const char* hold = NULL;
    int opt;
    while ((opt = getopt(argc, argv, "+o:H:")) != -1) {
        if (opt == 'o') out = optarg;
        else if (opt == 'H') hold = optarg;
        else return 2;
    }
    if (!out || optind >= argc) {
        fprintf(stderr, "usage: guest_timer -o FILE [-H DEVICE] COMMAND [ARGUMENT...]\n");
        return 2;
    }
    int held = -1;
    if (hold && (held = open(hold, O_RDONLY)) < 0) {
        perror(hold);
        return 1;
    }
    long long t0 = now_ns();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        execvp(argv[optind], argv + optind);
        perror(argv[optind]);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    while (wait4(pid, &status, 0, &ru) < 0) {}
    long long t1 = now_ns();
    long long close_ns = 0;
    if (held >= 0) {
        long long t2 = now_ns();
        close(held);
        close_ns = now_ns() - t2;
    }
    FILE* f = fopen(out, "w");
    if (!f) {
        perror(out);
        return 1;
    }
    fprintf(f, "%lld %lld %d %lld %lld\n", t1 - t0, close_ns,
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            ru.ru_utime.tv_sec * 1000000000LL + ru.ru_utime.tv_usec * 1000LL,
            ru.ru_stime.tv_sec * 1000000000LL + ru.ru_stime.tv_usec * 1000LL);
    return fclose(f) == 0 ? 0 : 1;
}
