// isam_dump.cpp: QNDIDX: opens the index, dumps its keys, closes again.
#include "engine/isam/isam_dump.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/page_cache.h"
#include "engine/index/search.h"

#include <cstring>

namespace {

// Offsets in QNDIDX's parameter block.
enum : int { DUMP_INDEX_NAME = 20, DUMP_OUTPUT_NAME = 275, DUMP_NAME_MAX = 255 };
// Mode of the files QNDIDX opens (no effect beyond a plain open).
enum : int16_t { DUMP_OPEN_MODE = 0x1000 };
// The system's error number for a file that exists already.
constexpr int SYSTEM_FILE_EXISTS = 17;

}  // namespace

// The output file is created before the index is looked at, so a failed create can return with
// nothing else open. From there on no path returns early: the first failure is held in
// first_error, the later steps are skipped, and control falls through to the closes.
extern "C" int32_t QNDIDX(int16_t member, const void* block) {
    global_state* gs = state_current();
    set_error(E_OK);
    if (!gs || !gs->is_initialized) {
        set_error(E_NOT_INITIALIZED);
        return 0;
    }
    if (!block) {
        set_error(E_NULL_TARGET);
        return 0;
    }
    const char* b = static_cast<const char*>(block);
    const char* index_name = b + DUMP_INDEX_NAME;
    // A local block outside fcb_table, so the output takes no file number away from the index
    // opened below.
    file_control_block out{};
    out.os_handle = -1;
    size_t n = strnlen(b + DUMP_OUTPUT_NAME, DUMP_NAME_MAX);
    std::memcpy(out.name, b + DUMP_OUTPUT_NAME, n);
    out.name[n] = 0;
    int e = handle_create(&out, FM_PERMANENT);
    if (e != 0) {
        set_io_error(e == SYSTEM_FILE_EXISTS ? E_DATA_EXISTS : E_CREATE_DATA_FAILED, e);
        return 0;
    }
    out.status = FCB_OPEN;

    int first_error = E_OK;
    bool host_open = false;
    int number = -1;
    int32_t count = 0;
    if (files_is_member_name(index_name)) {
        char host[FILE_NAME_SIZE];
        // Starting at 1 keeps the first character in the host name whatever it is. With '!' as the
        // separator, "main!keys" stops at i = 4 and gives "main".
        size_t i = 1;
        while (index_name[i] && index_name[i] != gs->superfile_separator && i < FILE_NAME_SIZE - 1) ++i;
        std::memcpy(host, index_name, i);
        host[i] = 0;
        first_error = OPNFILX(0, host, DUMP_OPEN_MODE, 0);
        host_open = first_error == E_OK;
    }
    if (first_error == E_OK) {
        number = AVLFILNUM(1);
        first_error = number < 0 ? int(E_NO_FCB) : int(OPNFILX(int16_t(number), index_name, DUMP_OPEN_MODE, 0));
        // A number whose open failed must not reach the CLSFIL below.
        if (first_error != E_OK) number = -1;
    }
    if (first_error == E_OK) {
        file_control_block* index = gs->fcb_table[number];
        if (index->hdr.file_type != FILE_TYPE_INDEX) {
            first_error = E_WRONG_FILE_TYPE;
        } else if (member < 0 || member > index->hdr.member_count) {
            first_error = E_BAD_MEMBER_INFO;
        } else {
            // Member 0 is the index itself and member m lies m numbers above it: number 5 with
            // member 2 reads block 7.
            count = index_dump_keys(gs, gs->fcb_table[number + member], &out);
            // Read at once, since the closes may change the error state.
            first_error = current_error();
        }
    }
    // Close everything, keeping the first error.
    int e_close = handle_close(&out);
    if (first_error == E_OK && e_close != 0) first_error = set_io_error(E_CLOSE_FAILED, e_close);
    if (number >= 0) {
        int rc = CLSFIL(int16_t(number), 0);
        if (first_error == E_OK) first_error = rc;
    }
    if (host_open) {
        int rc = CLSFIL(0, 0);
        if (first_error == E_OK) first_error = rc;
    }
    // Set last, so that the closes leave the first failure in place; a failed dump returns 0, not
    // a partial count.
    set_error(first_error);
    return first_error == E_OK ? count : 0;
}
