// isam_info.cpp: the file information calls.
#include "engine/isam/isam_info.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/isam/doda.h"
#include "engine/isam/isam_files.h"
#include "engine/isam/isam_tables.h"

#include <cstring>

extern "C" int32_t GETFIL(int16_t filno, int16_t info) {
    file_control_block* f = nullptr;
    if (fcb_lookup(filno, &f)) return -1;
    global_state* gs = state_current();
    const file_header& h = f->hdr;
    const file_control_block* host = h.member_number ? gs->fcb_table[filno - h.member_number] : f;
    switch (info) {
    case 0: return h.record_length;
    case 1: return int16_t(h.key_length);
    case 2: return h.file_type;
    case 3: return int16_t(h.file_mode);
    case 4: {
        isam_entry* e = isam_entry_of(gs, filno);
        return e ? e->data_file_no : -1;
    }
    case 5: return int8_t(h.key_type);
    case 6: return int8_t(h.duplicates);
    case 10: return int32_t(host->hdr.logical_end + 1);
    case 11: return int32_t(host->hdr.physical_end + 1);
    case 12: return h.node_size;
    case 13: return h.member_number;
    case 14: return h.pad_byte;
    case 15: return f->schema_block && f->schema_length >= SB_HEADER_SIZE ? f->schema_block[SB_DELIMITER] : 0;
    case 16: return f->schema_block && f->schema_length >= SB_HEADER_SIZE ? f->schema_block[SB_PAD] : 0x20;
    default: set_error(E_BAD_MODE); return -1;
    }
}

extern "C" int16_t GETNAM(int16_t filno, char* buffer, int32_t buffer_size, int16_t nameno) {
    file_control_block* f = nullptr;
    int rc = fcb_lookup(filno, &f);
    if (rc) return static_cast<int16_t>(rc);
    global_state* gs = state_current();
    isam_entry* e = isam_entry_of(gs, filno);
    const char* name = nullptr;
    switch (nameno) {
    case 0: name = f->name; break;
    case 1: name = e ? e->first_field_name : nullptr; break;
    case 2: name = e ? e->last_field_name : nullptr; break;
    case 3: name = e ? e->index_name : nullptr; break;
    default: return static_cast<int16_t>(set_error(E_BAD_MODE));
    }
    if (!buffer || buffer_size <= 0) return static_cast<int16_t>(set_error(E_BUFFER_TOO_SMALL));
    if (!name) {
        std::memset(buffer, 0, size_t(buffer_size));
        return 0;
    }
    size_t n = std::strlen(name);
    if (n >= size_t(buffer_size)) return static_cast<int16_t>(set_error(E_BUFFER_TOO_SMALL));
    std::memcpy(buffer, name, n + 1);
    return 0;
}

extern "C" int16_t PUTFIL(int16_t filno, int16_t filmod) {
    file_control_block* f = nullptr;
    int rc = fcb_lookup(filno, &f);
    if (rc) return static_cast<int16_t>(rc);
    if (f->hdr.file_mode & (FM_SHARED | FM_READ_ONLY)) return static_cast<int16_t>(set_error(E_NEEDS_EXCLUSIVE));
    const uint16_t mode = static_cast<uint16_t>(filmod);
    const bool variable = f->hdr.file_type == FILE_TYPE_VARIABLE;
    if (variable != ((mode & FM_VARIABLE) != 0)) return static_cast<int16_t>(set_error(E_WRONG_FILE_TYPE));
    global_state* gs = state_current();
    for (int k = 0; k <= f->hdr.member_count && filno + k < gs->max_files; ++k) {
        file_control_block* m = gs->fcb_table[filno + k];
        if (m->status != FCB_OPEN && m->status != FCB_VIRTUAL) continue;
        m->hdr.file_mode = mode;
        m->hdr.permanent_mode = static_cast<uint16_t>(mode & FM_PERMANENT_MASK);
    }
    for (int k = 0; k <= f->hdr.member_count && filno + k < gs->max_files; ++k) {
        file_control_block* m = gs->fcb_table[filno + k];
        if (m->status != FCB_OPEN && m->status != FCB_VIRTUAL) continue;
        rc = files_write_header(m);
        if (rc) return static_cast<int16_t>(set_error(rc));
    }
    return static_cast<int16_t>(set_error(0));
}

extern "C" int16_t AVLFILNUM(int16_t count) {
    global_state* gs = state_current();
    if (count <= 0 || !gs) return -1;
    if (!gs->is_initialized) {
        set_error(E_NOT_INITIALIZED);
        _IERR(E_NOT_INITIALIZED, 0);
        return -1;
    }
    for (int f = 0; f <= gs->max_files - count - ISAM_RESERVED_FILES; ++f) {
        bool free_run = true;
        for (int i = f; i < f + count && free_run; ++i) free_run = gs->fcb_table[i]->status == FCB_FREE;
        if (free_run) return static_cast<int16_t>(f);
    }
    set_error(E_FILE_NUMBER_IN_USE);
    _IERR(E_FILE_NUMBER_IN_USE, 0);
    return -1;
}

extern "C" int16_t SECURITY(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t) { return 0; }
