// progress.h: a progress bar on standard error for long imports. It is
// shown only when standard error is a terminal and the work is large
// (progress_begin decides); it redraws at most ten times a second and is
// erased by progress_end, so nothing of it stays in the terminal's text.
#pragma once
#include <cstdint>

struct progress {
    bool shown = false;
    uint64_t total = 0;
    uint64_t last_draw_ms = 0;
    uint64_t start_ms = 0;
};

// Starts a bar for `total` units (bytes of input). Shown when standard
// error is a terminal and total is at least `threshold`.
void progress_begin(progress* p, uint64_t total, uint64_t threshold);
// Reports `done` units and `rows` rows so far.
void progress_update(progress* p, uint64_t done, uint64_t rows);
// Erases the bar, if one is drawn, so that a line of text can be written;
// the next update draws it again.
void progress_clear(progress* p);
void progress_end(progress* p);
