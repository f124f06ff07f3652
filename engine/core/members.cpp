// members.cpp: CREMEM, the definition of an additional index member.
#include "engine/core/members.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/header.h"
#include "engine/core/memory.h"
#include "engine/core/page_cache.h"

#include <cstring>

namespace {

// A member's allocation fields are never used: all allocation happens in
// member 0's header.
constexpr uint32_t MEMBER_NO_ALLOCATION = 0xFFFFFFFFu;
constexpr uint16_t MEMBER_EXTENSION = 0xFFFF;

}  // namespace

// Checks come first, then the key buffers and a local header are prepared. The member's block is
// changed only once the geometry is accepted, so the refusals before that leave it reserved.
int member_define(global_state* gs, int keyno, int key_length, int key_type, int duplicates, int member) {
    file_control_block* f = nullptr;
    if (fcb_lookup(keyno, &f) != E_OK) return current_error();
    if (f->hdr.file_type != FILE_TYPE_INDEX) return set_error(E_WRONG_FILE_TYPE);
    // This range also bounds the table index below: with keyno 5 and a member_count of 2, only
    // members 1 and 2 pass, giving blocks 6 and 7.
    if (member < 1 || member > f->hdr.member_count) return set_error(E_BAD_MEMBER_INFO);
    file_control_block* m = gs->fcb_table[keyno + member];
    if (m->status != FCB_RESERVED) return set_error(E_FILE_NUMBER_IN_USE);
    int rc = files_write_check(f);
    if (rc != E_OK) return rc;

    // Key buffers first; a key length the geometry refuses gets no block.
    uint8_t* keys = nullptr;
    if (key_length >= 1 && key_length <= KEY_LENGTH_MAX) {
        // One block serves three keys: for key_length 10 it has 30 bytes, with traversal_key at
        // offset 0, current_key at 10 and pending_key at 20. Only the first pointer may be passed
        // to sized_free.
        keys = static_cast<uint8_t*>(sized_alloc(gs, 3u * uint32_t(key_length)));
        if (!keys) return set_error(E_USER_ALLOC);
    }

    // Zero-initialised, so a field not set here or by the geometry call stays 0.
    file_header h{};
    h.version = static_cast<uint16_t>(gs->file_version);
    h.platform_bytes[0] = gs->platform_bytes[0];
    h.platform_bytes[1] = gs->platform_bytes[1];
    h.max_name_length = f->hdr.max_name_length;
    h.member_number = static_cast<uint16_t>(member);
    h.header_position = header_member_position(f->hdr.header_position, member);
    h.superfile_member_id = f->hdr.superfile_member_id;
    h.superfile_kind = f->hdr.superfile_kind;
    h.node_size = f->hdr.node_size;
    h.node_reuse_off = (key_type & KEYTYPE_NO_REUSE) ? 1 : 0;
    rc = header_index_geometry(&h, key_length, key_type, duplicates, (f->hdr.file_mode & FM_TRAN) != 0,
                               gs->rebuild_flag != 0);
    if (rc != E_OK) {
        // keys is null when the length was out of range; sized_free ignores that.
        sized_free(gs, keys);
        return set_error(rc);
    }
    h.file_mode = f->hdr.file_mode;
    h.extension_size = MEMBER_EXTENSION;
    h.physical_end = MEMBER_NO_ALLOCATION;
    h.logical_end = MEMBER_NO_ALLOCATION;
    h.file_type = FILE_TYPE_INDEX;

    handle_ring_leave(m);
    m->hdr = h;
    // The tail starts past the allocation bytes, which keep their 0xFF fill in the slot.
    m->header_tail_position = h.header_position + FH_ALLOCATION_SIZE;
    m->rebuild_work[0] = 0;
    m->rebuild_work[1] = 0;
    m->kept_value_open = 0;
    m->related = f->related;
    m->created_in_superfile = 0;
    // The member holds no handle of its own. With -1 here, handle_close on it returns early and
    // leaves open_handles alone.
    m->os_handle = -1;
    m->handle_counted = 0;
    m->name[0] = 0;
    m->traversal_key = keys;
    m->current_key = keys + key_length;
    m->pending_key = keys + 2 * key_length;
    m->alt_table = nullptr;
    files_forget_layers(gs, m);
    m->status = FCB_OPEN;

    rc = files_write_header(m);
    if (rc != E_OK) {
        sized_free(gs, keys);
        m->traversal_key = m->current_key = m->pending_key = nullptr;
        // Reserved again, so a later call passes the status check and can define the member.
        m->status = FCB_RESERVED;
        return set_error(rc);
    }
    return set_error(E_OK);
}

extern "C" int16_t CREMEM(int16_t keyno, int16_t keylen, int16_t keytyp, int16_t keydup, int16_t membno) {
    global_state* gs = state_current();
    if (!gs) return int16_t(set_error(E_NOT_INITIALIZED));
    return int16_t(member_define(gs, keyno, keylen, keytyp, keydup, membno));
}
