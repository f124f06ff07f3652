// launcher.h: LXHLP, the launcher. It hands its command text (a document or
// topic name) to the running main application by a DDE execute command, or
// starts the application through the open command registered for its
// document type, and then ends. Its one window, of class "LXHLP" titled
// "Lexamor Help", exists while the exchange runs; the whole exchange is
// driven by that window's messages (WNDPROC).
//
// The program entry (launcher_main) is the start-up (launcher_start) and
// the message loop. Tests run the loop in bounded slices (launcher_run_for)
// and read the program-wide state (launcher_get_state).
#pragma once
#include <cstdint>

#include "platform/user/user.h"

#define LAUNCHER_CLASS "LXHLP"
#define LAUNCHER_TITLE "Lexamor Help"

// Exit codes besides 0 (the quit message's code).
enum : int {
    LAUNCHER_EXIT_REFUSED = 2,    // the command text may not be handed on (said on standard error)
    LAUNCHER_EXIT_FAILED = 3,     // no memory, or the window could not be made
    LAUNCHER_EXIT_NO_ANSWER = 4,  // the application did not answer the execute in time (said on standard error)
};

// The timer of the launcher's window that bounds each wait for the
// application once the execute is posted: for its acknowledgement, then for
// its terminate, each at most the DDE timeout (dde_timeout: 3 s, or
// LX_DDE_TIMEOUT_MS). Without the acknowledgement the launcher ends the
// conversation and quits with LAUNCHER_EXIT_NO_ANSWER; without the
// terminate (the name was taken) it closes as if it had come.
enum : UINT { LAUNCHER_ANSWER_TIMER = 1 };

// Program-wide state, one per running launcher.
struct launcher_state {
    HGLOBAL command_text;   // copy of the command line taken at start-up, NUL-terminated
    HWND server;            // the application's window that answered the initiate, 0 = none
    int16_t initiating;     // 1 from the start of window creation until the execute is posted
    HWND window;            // the launcher's own window
    HGLOBAL command_block;  // the execute command, until the application acknowledges it
    bool broadcasting;      // inside the initiate broadcast: answers name the server
};

extern "C" LRESULT WNDPROC(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// Start-up: checks and copies the command line, registers the class when
// `previous` is 0, creates and shows the window (whose creation runs the
// initiate and either posts the execute or starts the application; with
// no application to answer and none registered it says so on standard
// error and the window stays open). Returns 0, LAUNCHER_EXIT_REFUSED (a
// quotation mark or control character in the text, or a text longer than
// LAUNCHER_TEXT_MAX bytes, told on standard error before any exchange) or
// LAUNCHER_EXIT_FAILED.
int launcher_start(HINSTANCE instance, HINSTANCE previous, const char* command_line, int show);
// Runs the message loop until the quit message and returns its code.
int launcher_message_loop(void);
// The program entry: start-up, then the loop. Returns the exit code and
// frees the program-wide state.
int launcher_main(HINSTANCE instance, HINSTANCE previous, const char* command_line, int show);
// Tests: runs the loop for about `budget_ms` of waiting. Returns true with
// the quit code in *exit_code once the quit message came, false when the
// budget ran out first (the launcher is still running).
bool launcher_run_for(uint32_t budget_ms, int* exit_code);
const launcher_state* launcher_get_state(void);
// Frees the program-wide state (the command text, an unacknowledged
// execute block) and forgets the window.
void launcher_reset(void);
