// records.cpp: NEWREC, RETREC, REDREC, WRTREC, DATENT, SERIALNUM, LOKREC.
#include "engine/core/records.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/le.h"
#include "engine/core/page_cache.h"

namespace {

bool is_superfile_member(const file_control_block* f) { return f->hdr.superfile_kind == SUPERFILE_MEMBER; }

uint32_t slot_offset(const file_control_block* f) { return is_superfile_member(f) ? uint32_t(MEMBER_RECORD_OFFSET) : 0u; }

// The lowest position a record may have: the first slot, or for a
// superfile member the host's first record.
uint32_t first_record(file_control_block* f) {
    return is_superfile_member(f) ? fcb_handle_owner(f)->hdr.node_size : records_first_slot(f->hdr.record_length);
}

// ---- records kept as variable-length records ----------------------------------------------
// Superfile members keep their fixed-length records as variable-length
// records of the host, and WRTREC on a variable-length file writes its
// fixed part, both through the index layer's variable-length space
// manager (layer_ops.h).

// A new record of a fixed-length member whose delete chain is empty: a
// record of the host, counted and chained as NEWVREC does it.
uint32_t new_member_record(file_control_block* fcb) {
    global_state* gs = state_current();
    if (!gs->ops.allocate_record) {
        set_error(E_UNSUPPORTED);
        return 0;
    }
    uint32_t position = 0;
    gs->ops.allocate_record(gs, fcb, fcb->file_number, fcb->hdr.record_length, true, true, &position);
    return position;
}

int write_variable_record(file_control_block* fcb, uint32_t position, const void* data) {
    global_state* gs = state_current();
    if (!gs->ops.write_variable_record) return set_error(E_UNSUPPORTED);
    return gs->ops.write_variable_record(gs, fcb, position, data, fcb->hdr.record_length);
}

// Whether slot `p` is on the delete chain: a walk from its head of at most
// as many steps as the file has slots, which ends at the first link that is
// not a deleted slot (a damaged chain is taken to end there). Reads only.
bool on_delete_chain(file_control_block* fcb, uint32_t p) {
    const file_header& h = fcb->hdr;
    const uint32_t rl = h.record_length;
    const bool member = is_superfile_member(fcb);
    // A member's slots are chunks of its host, anywhere behind the header.
    const uint32_t first = member ? uint32_t(FH_SIZE) : records_first_slot(rl);
    const uint32_t end = fcb_handle_owner(fcb)->hdr.logical_end;
    uint64_t steps = end >= first ? (uint64_t(end) + 1 - first) / rl : 0;
    for (uint32_t s = h.delete_chain_head; s != 0 && steps > 0; --steps) {
        if (s == p) return true;
        if (s < first || s > end || (!member && s % rl != 0)) return false;
        uint8_t mark[DS_SIZE];
        if (io_transfer(IO_READ, fcb, s + slot_offset(fcb), mark, DS_SIZE, nullptr) != E_OK ||
            mark[DS_MARK] != DELETE_MARK)
            return false;
        s = get_u32(mark + DS_LINK);
    }
    return false;
}

// records_check_position for the positions of one file, its fields read once.
struct position_rule {
    uint32_t end;          // logical_end, the host's for a superfile member
    uint32_t slot_length;  // the record length of a fixed-length file outside superfiles; 0: no slot rule
    explicit position_rule(file_control_block* fcb)
        : end((is_superfile_member(fcb) ? fcb_handle_owner(fcb) : fcb)->hdr.logical_end),
          slot_length(fcb->hdr.file_type == FILE_TYPE_FIXED && !is_superfile_member(fcb) ? fcb->hdr.record_length
                                                                                         : 0u) {}
    // `remainder(p)` is p % slot_length.
    template <typename Remainder>
    int check(uint32_t position, Remainder remainder) const {
        // No record lies in the header area: a position there is as unusable as 0.
        if (position < FH_SIZE) return set_error(E_ZERO_POSITION_DATA);
        // Positions never reach 2^31, so an unsigned comparison also refuses
        // those that a signed one would take for negative.
        if (position > end) return set_error(E_POSITION_PAST_END);
        // A fixed-length file's records begin on slot boundaries only: a
        // position inside a slot would read, write or free bytes of two
        // records (and, freed, be handed out again over both).
        if (slot_length && remainder(position) != 0) return set_error(E_POSITION_PAST_END);
        return E_OK;
    }
};

}  // namespace

int records_check_position(file_control_block* fcb, uint32_t position) {
    const position_rule rule(fcb);
    return rule.check(position, [&](uint32_t p) { return p % rule.slot_length; });
}

// The slot is found (chain head or new space), then the first-change marker
// is set; any failure puts the counters, the chain and the end of the file
// back, so that no slot is lost (the serial number stays used).
extern "C" uint32_t NEWREC(int16_t datno) {
    file_control_block* fcb;
    global_state* gs = state_current();
    if (gs) gs->new_serial = 0;
    if (fcb_lookup(datno, &fcb)) return 0;
    if (files_write_check(fcb)) return 0;
    file_header& h = fcb->hdr;
    if (h.file_type != FILE_TYPE_FIXED) {
        set_error(E_WRONG_FILE_TYPE);
        return 0;
    }
    if (is_superfile_member(fcb) && h.delete_chain_head == 0) return new_member_record(fcb);

    ++h.serial_number;
    ++h.entry_count;
    gs->new_serial = h.serial_number;
    const uint32_t old_head = h.delete_chain_head;
    const uint32_t old_logical = fcb_handle_owner(fcb)->hdr.logical_end;
    uint32_t slot = 0;
    bool extended = false;
    int rc = E_OK;
    if (h.serial_number == 0) {
        rc = E_SERIAL_OVERFLOW;
    } else if (old_head == 0) {
        slot = io_allocate_end(fcb, h.record_length, 0);
        if (slot) extended = true;
        else rc = gs->error_code;
    } else if (old_head < first_record(fcb) || old_head > old_logical ||
               (!is_superfile_member(fcb) && old_head % h.record_length != 0)) {
        rc = E_DELETE_FLAG_NOT_SET;  // a chain link that cannot be a slot
    } else {
        uint8_t mark[DS_SIZE];
        rc = io_transfer(IO_READ, fcb, old_head + slot_offset(fcb), mark, DS_SIZE, nullptr);
        if (!rc && mark[DS_MARK] != DELETE_MARK) rc = E_DELETE_FLAG_NOT_SET;
        if (!rc) {
            slot = old_head;
            h.delete_chain_head = get_u32(mark + DS_LINK);
        }
    }
    // The marker goes first: a write-through header that counts the slot
    // must not reach a file still marked clean.
    if (!rc) rc = files_first_change(fcb);
    const bool header_sent = !rc && (h.file_mode & FM_WRITE_THROUGH);
    if (header_sent) rc = files_write_header(fcb);
    if (!rc) {
        fcb->new_slot = slot;
        return slot;
    }

    --h.entry_count;
    h.delete_chain_head = old_head;
    if (extended) fcb_handle_owner(fcb)->hdr.logical_end = old_logical;
    gs->new_serial = 0;
    // A header write that failed may still have reached the data cache (the
    // page stays dirty with the new count, chain and end, and a later flush
    // would put them on disk for a slot nobody holds): the old header goes
    // back over it. When that write fails too, the file is kept unclean.
    if (header_sent) {
        const int16_t system_code = gs->system_io_code;
        if (files_write_header(fcb)) files_keep_unclean(fcb);
        gs->system_io_code = system_code;
    }
    set_error(rc);
    return 0;
}

extern "C" int16_t RETREC(int16_t datno, uint32_t recbyt) {
    file_control_block* fcb;
    int rc = fcb_lookup(datno, &fcb);
    if (!rc) rc = files_write_check(fcb);
    if (!rc) rc = records_check_position(fcb, recbyt);
    if (rc) return static_cast<int16_t>(rc);
    file_header& h = fcb->hdr;
    if (h.file_type != FILE_TYPE_FIXED) return static_cast<int16_t>(set_error(E_WRONG_FILE_TYPE));
    if (recbyt == h.delete_chain_head) return static_cast<int16_t>(set_error(E_DELETE_TWICE));

    global_state* gs = state_current();
    // The bytes the mark replaces: a failed write may still have reached
    // the data cache, and then they are put back, so that a slot is never
    // marked deleted without being on the chain. (A slot not yet written
    // out, past the end of the file, has none to keep.) They also show a
    // slot that may be on the chain already, wherever in it: marked again it
    // would be on the chain twice, and handed out twice. A live record never
    // begins with the delete mark; a slot NEWREC handed out and nothing
    // wrote yet may, and the last one handed out is known without a walk.
    // With resources enabled a slot that begins with the resource mark is a
    // resource's, which only DELRES takes out of its ring.
    uint8_t was[DS_SIZE];
    const bool kept = io_transfer(IO_READ, fcb, recbyt + slot_offset(fcb), was, DS_SIZE, nullptr) == E_OK;
    if (kept && was[DS_MARK] == DELETE_MARK && recbyt != fcb->new_slot && on_delete_chain(fcb, recbyt))
        return static_cast<int16_t>(set_error(E_DELETE_TWICE));
    if (kept && was[DS_MARK] == RESOURCE_MARK_BYTE && h.resource_anchor != 0)
        return static_cast<int16_t>(set_error(E_NOT_DATA_RECORD));
    set_error(E_OK);

    rc = files_first_change(fcb);
    if (rc) return static_cast<int16_t>(rc);
    gs->delete_mark[DS_MARK] = DELETE_MARK;
    put_u32(gs->delete_mark + DS_LINK, h.delete_chain_head);
    rc = io_transfer(IO_WRITE, fcb, recbyt + slot_offset(fcb), gs->delete_mark, DS_SIZE, nullptr);
    if (rc) {
        const int16_t system_code = gs->system_io_code;
        if (kept) io_transfer(IO_WRITE, fcb, recbyt + slot_offset(fcb), was, DS_SIZE, nullptr);
        gs->system_io_code = system_code;
        return static_cast<int16_t>(set_error(rc));
    }
    h.delete_chain_head = recbyt;
    --h.entry_count;
    if (recbyt == fcb->new_slot) fcb->new_slot = 0;
    // With write-through the header follows at once; if that write fails the
    // slot is deleted all the same, and the next header write carries it.
    if (h.file_mode & FM_WRITE_THROUGH) return static_cast<int16_t>(files_write_header(fcb));
    return E_OK;
}

extern "C" int16_t REDREC(int16_t datno, uint32_t recbyt, void* recptr) {
    return static_cast<int16_t>(records_read(datno, recbyt, recptr, IO_READ));
}

int records_read(int16_t datno, uint32_t recbyt, void* recptr, int op) {
    file_control_block* fcb;
    int rc = fcb_lookup(datno, &fcb);
    if (!rc && fcb->hdr.file_type == FILE_TYPE_INDEX) rc = set_error(E_WRONG_FILE_TYPE);
    if (!rc) rc = records_check_position(fcb, recbyt);
    if (rc) return static_cast<int16_t>(rc);
    if (!recptr) return static_cast<int16_t>(set_error(E_NULL_BUFFER));
    uint32_t position = recbyt;
    // The fixed part lies behind the record's chunk header: 10 bytes in a
    // plain variable-length file, 18 in any file inside a host.
    if (fcb->hdr.file_type == FILE_TYPE_VARIABLE) position += vrec_header_size(fcb);
    else if (is_superfile_member(fcb)) position += MEMBER_RECORD_OFFSET;
    return io_record(op, fcb, position, recptr, 0, nullptr);
}

int records_read_list(int16_t datno, const uint32_t* positions, uint32_t count, uint8_t* first, size_t stride,
                      uint32_t* done) {
    *done = 0;
    file_control_block* fcb;
    int rc = fcb_lookup(datno, &fcb);
    if (!rc && fcb->hdr.file_type == FILE_TYPE_INDEX) rc = set_error(E_WRONG_FILE_TYPE);
    if (rc) return rc;
    if (!first || fcb->hdr.file_type != FILE_TYPE_FIXED || is_superfile_member(fcb)) {
        // Records behind chunk headers (or no buffer): one at a time.
        for (; *done < count; ++*done)
            if ((rc = records_read(datno, positions[*done], first + *done * stride, IO_READ_ONCE))) return rc;
        return E_OK;
    }
    // The positions are checked as far as they pass, those records read,
    // and then the check's failure (if any) is the next record's.
    const position_rule rule(fcb);
    const fixed_divisor slot(rule.slot_length);
    const auto remainder = [&](uint32_t p) { return slot.remainder(p); };
    uint32_t checked = 0;
    int refused = 0;
    while (checked < count && !(refused = rule.check(positions[checked], remainder))) ++checked;
    rc = io_read_records(fcb, positions, checked, fcb->hdr.record_length, first, stride, done);
    if (rc) return rc;
    return refused ? set_error(refused) : E_OK;
}

extern "C" int16_t WRTREC(int16_t datno, uint32_t recbyt, const void* recptr) {
    file_control_block* fcb;
    int rc = fcb_lookup(datno, &fcb);
    if (rc) return static_cast<int16_t>(rc);
    if (fcb->hdr.file_type == FILE_TYPE_INDEX) return static_cast<int16_t>(set_error(E_WRONG_FILE_TYPE));
    if (fcb->hdr.file_type == FILE_TYPE_VARIABLE || is_superfile_member(fcb))
        return static_cast<int16_t>(write_variable_record(fcb, recbyt, recptr));
    rc = files_write_check(fcb);
    if (!rc) rc = records_check_position(fcb, recbyt);
    if (rc) return static_cast<int16_t>(rc);
    if (!recptr) return static_cast<int16_t>(set_error(E_NULL_BUFFER));
    rc = files_first_change(fcb);
    if (rc) return static_cast<int16_t>(rc);
    // The transfer only reads the caller's record.
    return static_cast<int16_t>(io_record(IO_WRITE, fcb, recbyt, const_cast<void*>(recptr), 0, nullptr));
}

extern "C" uint32_t DATENT(int16_t datno) {
    file_control_block* fcb;
    if (fcb_lookup(datno, &fcb)) return 0;
    if (fcb->hdr.file_type != FILE_TYPE_FIXED) {
        set_error(E_WRONG_FILE_TYPE);
        return 0;
    }
    return fcb->hdr.entry_count;
}

extern "C" uint32_t SERIALNUM(int16_t datno) {
    file_control_block* fcb;
    if (fcb_lookup(datno, &fcb)) return 0;
    return fcb->hdr.serial_number;
}

extern "C" int16_t LOKREC(int16_t, int16_t, uint32_t) {
    set_error(E_OK);
    return 0;
}
