// progress.cpp: the progress bar.
#include "tools/lxq/progress.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

// The monotonic clock does not jump when the system time is set, so the differences taken from it
// stay usable.
uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

}  // namespace

void progress_begin(progress* p, uint64_t total, uint64_t threshold) {
    p->total = total;
    p->shown = total >= threshold && isatty(STDERR_FILENO);
    p->start_ms = now_ms();
    // Zero stands for "nothing drawn": the next update then skips the 100 ms wait, and
    // progress_clear has nothing to erase.
    p->last_draw_ms = 0;
}

void progress_update(progress* p, uint64_t done, uint64_t rows) {
    if (!p->shown) return;
    uint64_t t = now_ms();
    if (p->last_draw_ms != 0 && t - p->last_draw_ms < 100) return;
    p->last_draw_ms = t;
    const int width = 30;
    // A total of zero becomes 1 to avoid dividing by zero below. With 50 of 200 units done, 50 *
    // 30 / 200 fills 7 of the 30 cells and the text says 25%.
    uint64_t total = p->total ? p->total : 1;
    int filled = int(done * width / total);
    if (filled > width) filled = width;
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[width] = 0;
    double seconds = double(t - p->start_ms) / 1000.0;
    double rate = seconds > 0 ? double(rows) / seconds : 0;
    std::fprintf(stderr, "\r[%s] %3d%%  %llu rows  %.0f rows/s ", bar, int(done * 100 / total),
                 static_cast<unsigned long long>(rows), rate);
    std::fflush(stderr);
}

void progress_clear(progress* p) {
    if (!p->shown || p->last_draw_ms == 0) return;
    std::fprintf(stderr, "\r%*s\r", 78, "");
    std::fflush(stderr);
    p->last_draw_ms = 0;
}

void progress_end(progress* p) {
    progress_clear(p);
    p->shown = false;
}
