// Test program: follows one tracked file and writes every line it is handed
// to an output file, as `tail -F` would print it; a line handed on without
// its newline is marked, so it differs from tail's output. The position is saved
// whenever the reader has caught up, so a restart (also after kill -9)
// resumes where the output ends. Stops on SIGTERM or SIGINT.
//   file_follow <input> <output>     (LUMO_HOME names the var directory)
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "file_tracking.h"
#include "mediator_constants.h"

namespace {
volatile std::sig_atomic_t stop_flag = 0;
void on_stop(int) { stop_flag = 1; }
} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <input> <output>\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, on_stop);
    std::signal(SIGINT, on_stop);
    initialise_mediator_constants();
    FILE *out = std::fopen(argv[2], "a");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    // Lines wait in memory until the reader has caught up, so the output
    // and the saved position move together.
    static char out_buffer[1 << 20];
    setvbuf(out, out_buffer, _IOFBF, sizeof(out_buffer));
    file_tracking ft;
    initialise_file_tracking(&ft, argv[1]);
    char line[4096];
    while (!stop_flag) {
        int r = file_tracking_get_line(&ft, line, sizeof(line));
        if (r == 0) {
            std::fputs(line, out);
            // A piece of a line handed on before its newline shows up as a
            // difference from what tail prints.
            size_t len = std::strlen(line);
            if (len > 0 && line[len - 1] != '\n' && len + 1 < sizeof(line))
                std::fputs(" [handed on without its newline]\n", out);
            continue;
        }
        if (r == 2)
            break;
        // Caught up: the output is made durable before the position moves.
        std::fflush(out);
        set_position_tracking(&ft);
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    std::fflush(out);
    finalise_file_tracking(&ft);
    std::fclose(out);
    return 0;
}
