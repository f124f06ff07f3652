// isam_filesets.cpp: creating, opening, closing and deleting ISAM file
// sets; starting and stopping the ISAM layer.
#include "engine/isam/isam_filesets.h"

#include "engine/core/errors.h"
#include "engine/core/files.h"
#include "engine/core/memory.h"
#include "engine/core/resources.h"
#include "engine/isam/isam_files.h"
#include "engine/isam/isam_state.h"
#include "engine/isam/isam_stored.h"
#include "engine/isam/isam_tables.h"

#include <algorithm>
#include <cstring>

// Creates, opens, closes and deletes ISAM sets: a data file with its indexes at the file numbers
// right after it. CREIFILX and OPNIFILX pack their arguments for create_set and open_set, which
// choose the numbers, plan the names, make or open the files and enter them in the ISAM tables;
// abandon_set undoes a set that fails halfway. OPNRFILX rebuilds the IFIL from the description
// stored in the data file and then goes through open_set. CLIFIL, DELIFIL, CLRFIL and DELRFIL all
// end in close_set. isam_start has to come first, and CLISAM closes the sets still open.
void copy_cut(char* out, const char* s, size_t size) {
    std::memset(out, 0, size);
    if (s) std::memcpy(out, s, strnlen(s, size - 1));
}

// base + ext, the base cut so that the name stays below 256 characters.
void make_name(char* out, const char* base, const char* ext) {
    size_t el = std::strlen(ext), bl = std::strlen(base);
    // Only the base gives way, so the extension stays whole. A base of 253 with ".dat" would make
    // 257; the base is cut to 250 and the name has 254 characters. The longest uncut name has 255,
    // so out needs 256 bytes.
    if (bl + el >= 256) bl = 254 - el;
    std::memcpy(out, base, bl);
    std::memcpy(out + bl, ext, el + 1);
}

namespace {

// The extra arguments of the X calls; the permission mask and group are
// accepted and dropped.
struct ifilx_block {
    char data_ext[SD_EXTENSION_SIZE];
    char index_ext[SD_EXTENSION_SIZE];
    char password[10];
    // Belongs to the caller and is not copied: create_set and open_set write open_file_no back
    // through it.
    IFIL* ifil;
};


// A null extension becomes an empty one, which extension_for reads as a request for the engine's
// default.
void build_ifilx(ifilx_block* x, IFIL* ifil, const char* dext, const char* iext, const char* password) {
    copy_cut(x->data_ext, dext, sizeof x->data_ext);
    copy_cut(x->index_ext, iext, sizeof x->index_ext);
    copy_cut(x->password, password, sizeof x->password);
    x->ifil = ifil;
}

// True for an empty string as well, so an empty default extension also counts as none.
bool all_blank(const char* s) {
    for (; *s; ++s)
        if (*s != ' ') return false;
    return true;
}

// The extension in effect: none for a superfile host, else the one given,
// else the engine's default; one made only of blanks counts as none.
void extension_for(const global_state* gs, const char* given, bool data, int data_mode, char* out) {
    std::memset(out, 0, SD_EXTENSION_SIZE);
    // The data mode decides for the index extension too, so the indexes of a superfile host set
    // get none either.
    if (data_mode & FM_SUPERFILE) return;
    const char* e = given[0] ? given : data ? gs->data_extension : gs->index_extension;
    if (all_blank(e)) return;
    copy_cut(out, e, SD_EXTENSION_SIZE);
}

}  // namespace

// Groups the indexes into files: an index without a file name of its own is a member of the
// nearest earlier one that starts a file. With names on indexes 0 and 2 out of 4, the hosts are 0,
// 0, 2, 2 and the member counts 1, 0, 1, 0. Index 0 starts a file even without a name. The callers
// check index_count against ISAM_MAX_KEYS beforehand.
void plan_indexes(const IFIL* ifil, index_plan* p) {
    int current = 0;
    for (int i = 0; i < ifil->index_count; ++i) {
        p->starts[i] = i == 0 || ifil->indexes[i].index_file;
        p->members[i] = 0;
        if (p->starts[i]) current = i;
        else ++p->members[current];
        p->host[i] = current;
    }
}

void prepare_names(const global_state* gs, const char* data_ext, const char* index_ext, const IFIL* ifil,
                   set_names* sn) {
    plan_indexes(ifil, &sn->plan);
    extension_for(gs, data_ext, true, ifil->data_mode, sn->dext);
    extension_for(gs, index_ext, false, ifil->data_mode, sn->iext);
}

void index_file_name(const IFIL* ifil, int i, const char* iext, char* out) {
    const char* own = ifil->indexes[i].index_file;
    // A name of its own is taken as it stands, without the extension.
    if (own) {
        copy_cut(out, own, FILE_NAME_SIZE);
        return;
    }
    // Reached for index 0 only, because a later index without a name is a member and has no file
    // to name. "orders" with ".idx" gives "orders.idx".
    make_name(out, ifil->file_name, iext);
}

namespace {

int fail(int rc, int file) { return _IERR(static_cast<int16_t>(rc), static_cast<int16_t>(file)); }

void free_data_names(global_state* gs, isam_entry* e) {
    sized_free_clear(gs, &e->first_field_name);
    sized_free_clear(gs, &e->last_field_name);
}

}  // namespace

// Makes number d a data file with an empty key list. It must run before the indexes are
// registered, since registering fills the key list and may set the serial offset that is zeroed
// here. A name that cannot be copied leaves the entry half filled, for abandon_set to clear.
int enter_data_file(global_state* gs, int d, int status, const IFIL* ifil) {
    isam_state* isam = isam_state_of(gs);
    isam_entry* e = &isam->isam_table[d];
    // Names left by an earlier user of this number are released before their pointers are
    // replaced.
    free_data_names(gs, e);
    e->isam_status = static_cast<int16_t>(status);
    e->data_file_no = -1;
    isam->key_lists[d][0] = -1;
    file_control_block* data = gs->fcb_table[d];
    isam_file_of(data)->current_position = isam_file_of(data)->pending_position = 0;
    isam_file_of(data)->serial_segment_offset = 0;
    if (ifil->first_field && !(e->first_field_name = isam_copy_name(gs, ifil->first_field))) return E_FIELD_NAME_MEMORY;
    if (ifil->last_field && !(e->last_field_name = isam_copy_name(gs, ifil->last_field))) return E_FIELD_NAME_MEMORY;
    return E_OK;
}

namespace {

// Resets the table entry only; the file itself must be closed or deleted separately. The range
// check lets callers pass a number just past the tables.
void clear_entry(global_state* gs, int f) {
    isam_state* isam = isam_state_of(gs);
    if (f < 0 || f >= ISAM_MAX_FILES) return;
    isam_entry* e = &isam->isam_table[f];
    free_data_names(gs, e);
    sized_free_clear(gs, &e->index_name);
    e->isam_status = ISAM_STATUS_NONE;
    e->data_file_no = -1;
    isam->key_lists[f][0] = -1;
}

// A control block may be used again for another file, and a key kept from before must not pass for
// the current one.
void clear_key_state(file_control_block* k) {
    isam_file_of(k)->current_key_valid = isam_file_of(k)->pending_key_valid = 0;
}

// Undoes a create or open that failed at some point: the entries of d and
// its first `registered` index numbers are cleared, and the files created or
// opened are deleted or closed.
void abandon_set(global_state* gs, IFIL* ifil, int d, int count, bool data_done, const bool* index_done,
                 bool remove) {
    ifil->open_file_no = -1;
    // Works backwards, with the data file last. index_done is set only for indexes that start a
    // file, so members get no close or delete of their own, but their entries are still cleared.
    for (int i = count - 1; i >= 0; --i) {
        if (index_done[i]) remove ? files_discard(static_cast<int16_t>(d + 1 + i)) : CLSFIL(static_cast<int16_t>(d + 1 + i), 0);
        clear_entry(gs, d + 1 + i);
    }
    if (data_done) remove ? files_discard(static_cast<int16_t>(d)) : CLSFIL(static_cast<int16_t>(d), 0);
    clear_entry(gs, d);
    clear_entry(gs, d + count + 1);
}

bool description_proper(const IFIL* ifil) {
    if (!ifil || !ifil->file_name) return false;
    if (ifil->index_count < 0 || (ifil->index_count > 0 && !ifil->indexes)) return false;
    // Looks at no more than ISAM_MAX_KEYS indexes, because a larger count is refused later with
    // its own error, E_PARAM_TOO_MANY_KEYS.
    for (int i = 0; i < ifil->index_count && i < ISAM_MAX_KEYS; ++i)
        if (!ifil->indexes[i].segments) return false;
    return true;
}

}  // namespace

// The usual layout: the indexes follow the data file directly and fill its key list from position
// 0.
int create_indexes(global_state* gs, const IFIL* ifil, int d, const set_names* sn, bool* done, int* failed_file) {
    return create_indexes_at(gs, ifil, d, d + 1, 0, sn, done, failed_file);
}

int create_indexes_at(global_state* gs, const IFIL* ifil, int d, int first, int row, const set_names* sn, bool* done,
                      int* failed_file) {
    isam_state* isam = isam_state_of(gs);
    const index_plan& plan = sn->plan;
    char name[FILE_NAME_SIZE];
    int rc = 0;
    bool kept = false;  // the current index file is open already, with its members
    for (int i = 0; i < ifil->index_count && !rc; ++i) {
        const IKEY& k = ifil->indexes[i];
        const int keyno = first + i;
        *failed_file = keyno;
        // Decided where a file starts and then held for its members, which exist already if their
        // file does.
        if (plan.starts[i]) kept = gs->fcb_table[keyno]->status != FCB_FREE;
        if (kept) {
            // Taken as it is (the rebuild keeps an empty index file).
        } else if (plan.starts[i]) {
            index_file_name(ifil, i, sn->iext, name);
            rc = CREIDX(static_cast<int16_t>(keyno), name, k.key_length, k.key_type, k.duplicates,
                        static_cast<int16_t>(plan.members[i]), ifil->index_extent, ifil->index_mode);
            // A create that fails after the system made the file may leave
            // it open: it is the caller's to delete as well.
            done[i] = rc == 0 || gs->fcb_table[keyno]->status != FCB_FREE;
        } else {
            const int host = first + plan.host[i];
            // The member number is the distance from its host: with first = 6 and index 2 as host
            // of index 3, the host is 8, keyno is 9 and the member number 1.
            rc = CREMEM(static_cast<int16_t>(host), k.key_length, k.key_type, k.duplicates,
                        static_cast<int16_t>(keyno - host));
        }
        // Registering and the settings below also apply to a kept index file, whose table entries
        // have to be filled just the same.
        if (!rc) rc = isam_register_index(gs, d, row + i, keyno, &k);
        if (!rc) clear_key_state(gs->fcb_table[keyno]);
        if (!rc && k.alt_sequence) rc = SETALTSEQ(static_cast<int16_t>(keyno), k.alt_sequence);
        if (!rc && k.pad_bytes) rc = SETVARBYTS(static_cast<int16_t>(keyno), k.pad_bytes);
        // Marked as the last step, so an index that failed halfway never carries the status.
        if (!rc) isam->isam_table[keyno].isam_status = ISAM_STATUS_IFIL;
    }
    return rc;
}

namespace {

// Creates the data file, then the indexes, and stores the description last. A failure before
// CREDAT leaves nothing to undo; once the data file is complete, every failure goes through
// abandon_set, which deletes what was made.
int create_set(global_state* gs, ifilx_block* x) {
    isam_state* isam = isam_state_of(gs);
    IFIL* ifil = x->ifil;
    gs->isam_error = 0;
    if (!description_proper(ifil)) return fail(E_BAD_IFIL, ifil ? ifil->data_file_no : -1);
    isam_prepare_tables(gs);
    const int n = ifil->index_count;
    // A superfile host takes one number more. isam_choose_numbers tests count + 1 numbers, so a
    // host with 2 indexes passes 3 and gets 4: itself, the two indexes and the extra one.
    const int count = n + ((ifil->data_mode & FM_SUPERFILE) ? 1 : 0);
    int d = -1;
    int rc = isam_choose_numbers(gs, ifil->data_file_no, count, &d);
    if (rc) return fail(rc, ifil->data_file_no);
    // Has to come before prepare_names and the done array, which are filled with one slot per
    // index.
    if (n > ISAM_MAX_KEYS) return fail(E_PARAM_TOO_MANY_KEYS, d);
    set_names sn;
    prepare_names(gs, x->data_ext, x->index_ext, x->ifil, &sn);
    char *dext = sn.dext, *iext = sn.iext, name[FILE_NAME_SIZE];
    make_name(name, ifil->file_name, dext);
    rc = CREDAT(static_cast<int16_t>(d), name, ifil->record_length, ifil->data_extent, ifil->data_mode);
    if (rc) {
        // A data file made but not written whole stays open after CREDAT:
        // it goes again (also when its close cannot write), so that no file
        // of the set is left.
        if (gs->fcb_table[d]->status == FCB_OPEN) files_discard(static_cast<int16_t>(d));
        return fail(rc, d);
    }

    bool done[ISAM_MAX_KEYS] = {};
    int failed_file = d;
    ifil->open_file_no = static_cast<int16_t>(d);
    rc = enter_data_file(gs, d, ISAM_STATUS_IFIL, ifil);
    if (!rc) rc = create_indexes(gs, ifil, d, &sn, done, &failed_file);
    if (!rc) {
        // Ends the key list. A list of ISAM_MAX_KEYS entries has no end mark, so its readers also
        // need that bound.
        if (n < ISAM_MAX_KEYS) isam->key_lists[d][n] = -1;
        if (n == 0 && (ifil->data_mode & FM_SUPERFILE) && d + 1 < ISAM_MAX_FILES)
            isam->isam_table[d + 1].isam_status = ISAM_STATUS_IFIL;
        if (!(ifil->data_mode & FM_NO_RESOURCES)) {
            failed_file = d;
            // Stores the extensions in effect, not the ones given, so that OPNRFILX finds the same
            // file names even if the engine's defaults change. With FM_NO_RESOURCES no description
            // is written.
            rc = description_store(gs, gs->fcb_table[d], ifil, dext, iext);
        }
    }
    if (rc) {
        abandon_set(gs, ifil, d, n, true, done, true);
        return fail(rc, failed_file);
    }
    gs->isam_file = 0;
    return 0;
}

// Opens a set in one of two ways: it opens the data file itself, or with IFIL_DATA_OPEN it takes
// the one already open at open_file_no and adds the indexes after it, as OPNRFILX does.
int open_set(global_state* gs, ifilx_block* x) {
    isam_state* isam = isam_state_of(gs);
    IFIL* ifil = x->ifil;
    gs->isam_error = 0;
    if (!description_proper(ifil)) return fail(E_BAD_IFIL, ifil ? ifil->data_file_no : -1);
    isam_prepare_tables(gs);
    const bool data_open = ifil->data_mode & IFIL_DATA_OPEN;
    const int n = ifil->index_count;
    const int count = n + ((ifil->data_mode & FM_SUPERFILE) ? 1 : 0);
    int d = -1, rc = 0;
    if (data_open) {
        d = ifil->open_file_no;
        file_control_block* f = nullptr;
        rc = fcb_lookup(d, &f);
        if (!rc && count > 0) {
            int start = -1;
            // Number d is in use already, so only the numbers after it are tested. With 2 indexes,
            // count - 1 is 1, which tests d + 1 and d + 2.
            rc = d + 1 < gs->max_files ? isam_choose_numbers(gs, d + 1, count - 1, &start) : E_FILE_NUMBER_IN_USE;
        }
        if (!rc && d >= ISAM_MAX_FILES) rc = E_FILE_NUMBER_IN_USE;
        if (rc) return fail(rc, d);
    } else {
        ifil->open_file_no = -1;
        rc = isam_choose_numbers(gs, ifil->data_file_no, count, &d);
        if (rc) return fail(rc, ifil->data_file_no);
    }
    if (n > ISAM_MAX_KEYS) return fail(E_PARAM_TOO_MANY_KEYS, d);
    set_names sn;
    prepare_names(gs, x->data_ext, x->index_ext, x->ifil, &sn);
    index_plan& plan = sn.plan;
    char *dext = sn.dext, *iext = sn.iext, name[FILE_NAME_SIZE];
    if (!data_open) {
        make_name(name, ifil->file_name, dext);
        rc = OPNFIL(static_cast<int16_t>(d), name, ifil->data_mode);
        if (rc) return fail(rc, d);
        ifil->open_file_no = static_cast<int16_t>(d);
    }
    file_control_block* data = gs->fcb_table[d];
    // The file's header decides, and the caller's IFIL is corrected to match it.
    if (data->hdr.file_type == FILE_TYPE_VARIABLE) ifil->data_mode = static_cast<int16_t>(ifil->data_mode | FM_VARIABLE);
    const int status = data_open ? ISAM_STATUS_OTHER : ISAM_STATUS_IFIL;
    bool done[ISAM_MAX_KEYS] = {};
    int failed_file = d;
    rc = isam_check_record_length(data, ifil->record_length);
    if (!rc) rc = enter_data_file(gs, d, status, ifil);
    for (int i = 0; i < n && !rc; ++i) {
        const int keyno = d + 1 + i;
        failed_file = keyno;
        // Members are not opened one by one: the steps below read their blocks at the numbers
        // after their host, which rest on the host's OPNFIL.
        if (plan.starts[i]) {
            index_file_name(ifil, i, iext, name);
            rc = OPNFIL(static_cast<int16_t>(keyno), name, ifil->index_mode);
            // A create that fails after the system made the file may leave
            // it open: it is the caller's to delete as well.
            done[i] = rc == 0 || gs->fcb_table[keyno]->status != FCB_FREE;
            // The counts must match exactly, since the next index file is opened right after the
            // planned members. A plan of 1 member against a file with 2 would put that file on a
            // number the second member needs.
            if (!rc && gs->fcb_table[keyno]->hdr.member_count != plan.members[i]) {
                rc = E_INDEX_COUNT;
                failed_file = d;
            }
        }
        if (!rc) rc = isam_register_index(gs, d, i, keyno, &ifil->indexes[i]);
        // Registering only proves that the description agrees with itself; this compares it with
        // the key length in the file.
        if (!rc) rc = isam_check_key_length(gs->fcb_table[keyno], ifil->indexes[i].key_length);
        if (!rc) {
            clear_key_state(gs->fcb_table[keyno]);
            isam->isam_table[keyno].isam_status = static_cast<int16_t>(status);
        }
    }
    if (!rc) {
        if (n < ISAM_MAX_KEYS) isam->key_lists[d][n] = -1;
        if ((ifil->data_mode & FM_SUPERFILE) && d + n + 1 < ISAM_MAX_FILES)
            isam->isam_table[d + n + 1].isam_status = static_cast<int16_t>(status);
    }
    if (rc) {
        // The files are closed, not deleted. The data file is closed too when it was open on
        // entry, so a caller using IFIL_DATA_OPEN must not close it again after this failure.
        abandon_set(gs, ifil, d, n, true, done, false);
        return fail(rc, failed_file);
    }
    gs->isam_file = 0;
    return 0;
}


}  // namespace

// Closes or deletes the set of data file d, working from the ISAM tables, so no IFIL is needed.
// The data file goes first: if that fails, the entries stay as they were. After that the indexes
// are worked through to the end whatever fails.
int close_set(global_state* gs, int d, bool remove) {
    isam_state* isam = isam_state_of(gs);
    gs->isam_error = 0;
    file_control_block* data = nullptr;
    int rc = fcb_lookup(d, &data);
    if (rc) return fail(rc, d);
    if (d >= ISAM_MAX_FILES) return fail(E_WRONG_FILE_TYPE, d);
    isam_prepare_tables(gs);
    int keys[ISAM_MAX_KEYS], n = 0;
    // The key numbers are copied out because clear_entry empties the list before the indexes are
    // closed. A data file without an ISAM status counts as having no keys and is closed alone.
    while (n < ISAM_MAX_KEYS && isam->key_lists[d][n] >= 0 && isam->isam_table[d].isam_status) {
        keys[n] = isam->key_lists[d][n];
        ++n;
    }
    if (remove) {
        // Every file is checked before the first one is deleted, so a refusal leaves the set
        // whole. Members are passed over, as they live in their host's file.
        auto exclusive = [](const file_control_block* f) { return !(f->hdr.file_mode & (FM_SHARED | FM_READ_ONLY)); };
        if (!exclusive(data)) return fail(E_DELETE_NEEDS_EXCLUSIVE, d);
        for (int i = 0; i < n; ++i) {
            file_control_block* k = gs->fcb_table[keys[i]];
            if ((k->status == FCB_OPEN || k->status == FCB_VIRTUAL) && k->hdr.member_number == 0 && !exclusive(k))
                return fail(E_DELETE_NEEDS_EXCLUSIVE, keys[i]);
        }
    }
    // Noted while the file is still open; the header is not relied on after the close.
    const bool host = data->hdr.superfile_kind == SUPERFILE_HOST;
    rc = remove ? DELFIL(static_cast<int16_t>(d)) : CLSFIL(static_cast<int16_t>(d), 0);
    if (rc) return fail(rc, d);
    isam_file_of(data)->current_position = isam_file_of(data)->pending_position = 0;
    clear_entry(gs, d);
    int failure = 0, failed_file = 0;
    for (int i = 0; i < n; ++i) {
        file_control_block* k = gs->fcb_table[keys[i]];
        if ((k->status == FCB_OPEN || k->status == FCB_VIRTUAL) && k->hdr.member_number == 0) {
            // The set's entries go whatever happens: an index file that
            // could not be written is deleted all the same, not left open.
            int r = remove ? files_discard(static_cast<int16_t>(keys[i])) : CLSFIL(static_cast<int16_t>(keys[i]), 0);
            if (r) {
                // A later failure replaces an earlier one, so the last index file that failed is
                // reported.
                failure = r;
                failed_file = keys[i];
            }
        }
        clear_entry(gs, keys[i]);
    }
    // The extra number of a host: for d = 5 with 2 indexes this is 8.
    if (host) clear_entry(gs, d + n + 1);
    if (failure) return fail(failure, failed_file);
    gs->isam_file = 0;
    return 0;
}

extern "C" int16_t CREIFILX(IFIL* ifil, const char* data_ext, const char* index_ext, int32_t, const char*,
                            const char* file_password) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    ifilx_block x;
    build_ifilx(&x, ifil, data_ext, index_ext, file_password);
    return static_cast<int16_t>(create_set(gs, &x));
}

extern "C" int16_t CREIFIL(IFIL* ifil) { return CREIFILX(ifil, nullptr, nullptr, 0, nullptr, nullptr); }

extern "C" int16_t OPNIFILX(IFIL* ifil, const char* data_ext, const char* index_ext, const char* file_password) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    ifilx_block x;
    build_ifilx(&x, ifil, data_ext, index_ext, file_password);
    return static_cast<int16_t>(open_set(gs, &x));
}

extern "C" int16_t OPNIFIL(IFIL* ifil) { return OPNIFILX(ifil, nullptr, nullptr, nullptr); }

// Opens a set knowing only the name of its data file. Returns the data file's number, or -1 with
// the error passed to fail.
extern "C" int16_t OPNRFILX(int16_t datno, const char* name, int16_t mode, const char*) {
    global_state* gs = state_current();
    if (!gs) return -1;
    gs->isam_error = 0;
    isam_prepare_tables(gs);
    int d = -1;
    // Asks for a single number: how many indexes there are is known only once the description has
    // been read.
    int rc = isam_choose_numbers(gs, datno, 0, &d);
    if (rc) {
        fail(rc, datno);
        return -1;
    }
    rc = OPNFIL(static_cast<int16_t>(d), name, mode);
    if (rc) {
        fail(rc, d);
        return -1;
    }
    file_control_block* data = gs->fcb_table[d];
    uint8_t* block = nullptr;
    uint32_t length = 0, native = 0, stored = 0;
    char dext[SD_EXTENSION_SIZE] = {}, iext[SD_EXTENSION_SIZE] = {};
    uint8_t* form = nullptr;
    const bool old = description_old_form(data->hdr.def_format);
    rc = description_read(gs, data, &block, &length);
    // Decoded twice: the first run has no output and only yields the size in native, the second
    // fills a block of that size.
    if (!rc) rc = description_decode(block, length, old, nullptr, 0, &native, &stored, nullptr, nullptr);
    if (!rc && !(form = static_cast<uint8_t*>(sized_alloc(gs, native)))) rc = E_IFIL_MEMORY;
    if (!rc) rc = description_decode(block, length, old, form, native, &native, &stored, dext, iext);
    sized_free(gs, block);
    if (rc) {
        sized_free(gs, form);
        CLSFIL(static_cast<int16_t>(d), 0);
        fail(rc, d);
        return -1;
    }
    IFIL ifil;
    // The decoded block begins with the IFIL. What its pointers lead to stays in form, so form
    // must not be freed before open_set returns.
    std::memcpy(&ifil, form, sizeof ifil);
    // The caller's mode replaces the stored ones for the whole set; the variable-length bit is
    // taken out for the indexes.
    ifil.data_mode = mode;
    ifil.index_mode = static_cast<int16_t>(mode & ~FM_VARIABLE);
    char base[FILE_NAME_SIZE];
    copy_cut(base, name, sizeof base);
    size_t cut = std::strlen(dext);
    // open_set works from a name without extension: "orders.dat" with the stored ".dat" becomes
    // "orders", from which the index names are built.
    if (std::strlen(base) >= cut) base[std::strlen(base) - cut] = 0;
    ifil.file_name = base;
    ifilx_block x;
    build_ifilx(&x, &ifil, dext, iext, nullptr);
    // Empty stored extensions mean "none", not "the default".
    if (!dext[0]) std::strcpy(x.data_ext, " ");
    if (!iext[0]) std::strcpy(x.index_ext, " ");
    bool numbers_free = true;
    if (ifil.index_count > 0) {
        int start = -1;
        // One less than the numbers needed, as isam_choose_numbers tests count + 1 of them.
        int count = ifil.index_count - 1 + ((mode & FM_SUPERFILE) ? 1 : 0);
        numbers_free = d + 1 < gs->max_files && isam_choose_numbers(gs, d + 1, count, &start) == 0;
    }
    if (!numbers_free) {
        CLSFIL(static_cast<int16_t>(d), 0);
        // A number chosen by the caller is binding, so the open fails. With -1 the data file may
        // move: if 3 was free but 4 is taken, open_set searches again for a run that holds the
        // whole set and reopens the file there.
        if (datno != -1) {
            sized_free(gs, form);
            fail(E_FILE_NUMBER_IN_USE, d);
            return -1;
        }
        ifil.data_file_no = -1;
        rc = open_set(gs, &x);
    } else {
        // The data file stays open and open_set only adds the indexes after it.
        ifil.data_mode = static_cast<int16_t>(ifil.data_mode | IFIL_DATA_OPEN);
        ifil.open_file_no = static_cast<int16_t>(d);
        rc = open_set(gs, &x);
    }
    int result = rc ? -1 : ifil.open_file_no;
    sized_free(gs, form);
    return static_cast<int16_t>(result);
}

extern "C" int16_t OPNRFIL(int16_t datno, const char* name, int16_t mode) {
    return OPNRFILX(datno, name, mode, nullptr);
}

static int16_t close_ifil(IFIL* ifil, bool remove) {
    global_state* gs = state_current();
    if (!gs) return E_NOT_INITIALIZED;
    if (!ifil) return static_cast<int16_t>(fail(E_BAD_IFIL, -1));
    int rc = close_set(gs, ifil->open_file_no, remove);
    // Reset only after success; after a failure the IFIL still carries the number.
    if (!rc) ifil->open_file_no = -1;
    return static_cast<int16_t>(rc);
}

extern "C" int16_t CLIFIL(IFIL* ifil) { return close_ifil(ifil, false); }
extern "C" int16_t DELIFIL(IFIL* ifil) { return close_ifil(ifil, true); }

// Serves sets for which the caller holds no IFIL, such as those from OPNRFILX, whose IFIL ends
// with that call.
extern "C" int16_t CLRFIL(int16_t datno) {
    global_state* gs = state_current();
    return gs ? static_cast<int16_t>(close_set(gs, datno, false)) : int16_t(E_NOT_INITIALIZED);
}

extern "C" int16_t DELRFIL(int16_t datno) {
    global_state* gs = state_current();
    return gs ? static_cast<int16_t>(close_set(gs, datno, true)) : int16_t(E_NOT_INITIALIZED);
}

// Returns the size the description needs, whether or not it was copied, and 0 on failure. A caller
// can ask with a null buffer, allocate that many bytes and call again; a buffer that is too small
// is left untouched.
extern "C" int32_t GETIFIL(int16_t datno, int32_t buffer_length, void* buffer) {
    global_state* gs = state_current();
    if (!gs) return 0;
    gs->isam_error = 0;
    file_control_block* data = nullptr;
    int rc = fcb_lookup(datno, &data);
    if (rc) {
        fail(rc, datno);
        return 0;
    }
    uint8_t* block = nullptr;
    uint32_t length = 0, native = 0, stored = 0;
    const bool old = description_old_form(data->hdr.def_format);
    rc = description_read(gs, data, &block, &length);
    if (!rc) rc = description_decode(block, length, old, nullptr, 0, &native, &stored, nullptr, nullptr);
    // The sign is tested before the cast, which would turn a negative length into a huge one.
    if (!rc && buffer && buffer_length >= 0 && uint32_t(buffer_length) >= native) {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        rc = description_decode(block, length, old, out, native, &native, &stored, nullptr, nullptr);
        if (!rc) {
            IFIL f;
            std::memcpy(&f, out, sizeof f);
            // -1 asks for free numbers, so the copy can be opened without claiming the numbers
            // stored with it.
            f.data_file_no = -1;
            f.open_file_no = -1;
            std::memcpy(out, &f, sizeof f);
        }
    }
    sized_free(gs, block);
    if (rc) {
        fail(rc, datno);
        return 0;
    }
    return static_cast<int32_t>(native);
}

int isam_start(int buffers, int files, int sectors, int data_buffers, int init_options) {
    // The block comes first, so that every refusal below is left in it.
    int rc = state_make_current();
    if (rc) return rc;
    global_state* gs = state_current();
    if (gs->is_initialized) return fail(E_ALREADY_INITIALIZED, 0);
    if (files > ISAM_MAX_FILES) return fail(E_PARAM_TOO_MANY_FILES, 0);
    // Leaves room for the reserved numbers: ISAM_MAX_FILES - 3 is the most that passes, and with
    // the 3 added below it fills the tables exactly.
    if (files >= ISAM_MAX_FILES - 2) return fail(E_SORT_KEY_ROOM, 0);
    // A count that does not fit the 16-bit argument is a bad parameter.
    auto narrow = [](int v) { return static_cast<int16_t>(v < INT16_MIN || v > INT16_MAX ? -1 : v); };
    // The reserved numbers are added on top, so the caller still gets as many as asked for. A
    // count of 40000 arrives as -1 instead of wrapping to -25536.
    rc = INTREEX(narrow(buffers), narrow(files + ISAM_RESERVED_FILES), narrow(sectors), narrow(data_buffers),
                 static_cast<int16_t>(init_options), 0, 0, 0, 0, 0, 0);
    if (rc) return fail(rc, 0);
    // Cleared so that isam_prepare_tables does not take tables from an earlier run as ready.
    isam_state_of(gs)->isam_tables_ready = 0;
    isam_prepare_tables(gs);
    isam_state_of(gs)->isam_initialized = 1;
    gs->isam_error = 0;
    gs->isam_file = 0;
    return 0;
}

extern "C" int16_t INTISAMX(int16_t buffers, int16_t files, int16_t sectors, int16_t data_buffers,
                            int16_t init_options, void*, void*, void*) {
    return static_cast<int16_t>(isam_start(buffers, files, sectors, data_buffers, init_options));
}

extern "C" int16_t INTISAM(int16_t buffers, int16_t files, int16_t sectors) {
    // The one buffer count is used for the data buffers as well.
    return INTISAMX(buffers, files, sectors, buffers, 33, nullptr, nullptr, nullptr);
}

extern "C" int16_t CLISAM(void) {
    global_state* gs = state_current();
    if (!gs || !gs->is_initialized) return 0;
    isam_prepare_tables(gs);
    int first_failure = 0;
    const int limit = std::min<int>(gs->max_files, ISAM_MAX_FILES);
    // Superfile hosts and directories wait for the second pass, so that the files inside them are
    // closed first. Entries whose file is not open are cleared in the first pass.
    for (int pass = 0; pass < 2; ++pass) {
        for (int f = 0; f < limit; ++f) {
            isam_entry& e = isam_state_of(gs)->isam_table[f];
            if (!e.isam_status) continue;
            file_control_block* b = gs->fcb_table[f];
            bool open = b->status == FCB_OPEN || b->status == FCB_VIRTUAL;
            bool late = b->hdr.superfile_kind == SUPERFILE_HOST || b->hdr.superfile_kind == SUPERFILE_DIRECTORY;
            if (open && late != (pass == 1)) continue;
            if (open && b->hdr.member_number == 0) {
                int rc = CLSFIL(static_cast<int16_t>(f), 0);
                // A failed close does not stop the loop; the first failure is the one returned.
                if (rc && !first_failure) first_failure = rc;
            }
            isam_file_of(b)->current_position = 0;
            clear_entry(gs, f);
        }
    }
    // Reached even when a close failed, after all entries have been cleared.
    STPUSR();
    return static_cast<int16_t>(first_failure);
}
