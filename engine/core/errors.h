// errors.h: the error words of the current block, the message table, and
// the engine's two fatal stops.
//
// Every engine call reports through the error words (error_code for the
// low-level calls, isam_error/isam_file through _IERR for the ISAM calls);
// nothing throws and nothing is logged. The message table is compiled in and
// registered as the library's string table when the library is loaded
// (entry.h); its string identifiers are the error numbers.
//
// The fatal stops are for states only our own bug, or a structure the engine
// did not write, can produce: they show a message box and end the process
// through the system's exit. Any engine module may call these.
#pragma once
#include "platform/kernel/kernel.h"

#include <cstddef>
#include <cstdint>

// ---- error words --------------------------------------------------------------------
// Stores `error` in error_code of the current block (if there is one) and
// returns it.
int set_error(int error);
// Stores `error` in error_code and `system_error` (the system's errno value)
// in system_io_code; returns `error`.
int set_io_error(int error, int system_error);
// error_code of the current block, 0 when there is none.
int current_error(void);

// ---- message table --------------------------------------------------------------------
// The texts of the error numbers, one entry per number that has a text,
// in ascending order.
extern const kernel_string error_messages[];
extern const size_t error_message_count;
// The text of `error` from the compiled-in table, null when it has none.
const char* error_text(int error);

// ---- fatal stops --------------------------------------------------------------------
// Shows "Unexpected internal quarn(R) error #<location>" and ends the
// process. `location` names the check that failed (206..9773). The host
// program's stop notice, when one is set, is called first.
[[noreturn]] void internal_error_stop(int16_t location);
// A host program's last word before the internal-error stop: `notice` is
// called with the location number before the stop's message is shown, so
// that the program can say which of its files it was working on and what
// the user can do. The process ends when it returns; it must not call the
// engine. One notice for the whole process; null removes it.
typedef void (*internal_stop_notice)(int16_t location);
void set_internal_stop_notice(internal_stop_notice notice);
// Shows "qncatend: M<module> L<line> E<error_code> F<file> P<position>x"
// (position in hexadecimal) and ends the process. Used when key insertion
// cannot place a node.
[[noreturn]] void catastrophic_stop(int16_t module, int16_t line, int16_t file, uint32_t position);

// Hint checks. A speed hint remembers where a lookup ended (a node buffer, a
// data page) and is checked before use. Built with LX_CHECK_HINTS (preset
// "hints"), every such check is compared with the full lookup it stands
// for, whether the hint is taken or refused, and a disagreement is the
// internal-error stop with the hint's location (node_pool.h, page_cache.h).
// Without it the comparisons are not compiled.
#ifdef LX_CHECK_HINTS
inline constexpr bool CHECK_HINTS = true;
#else
inline constexpr bool CHECK_HINTS = false;
#endif

// An assertion that is on in every build: a condition only our own bug can
// make false. O(1) conditions only.
[[noreturn]] void core_stop(const char* condition, const char* file, int line);
#define ENSURE(c) ((c) ? (void)0 : core_stop(#c, __FILE__, __LINE__))

// Location numbers of this module's own checks.
enum : int16_t {
    STOP_FCB_STATUS = 222,      // a control block with a status no code sets
    STOP_POOL_KIND = 9701,      // a block freed to a pool it does not belong to
    STOP_POOL_COUNT = 9702,     // a pool's free count went negative / no page after adding one
    STOP_SIZED_RANGE = 9703,    // a sized allocation of more than 16 MB
    STOP_POOL_UNSIZED = 9704,   // a pool kind without a block size
};
