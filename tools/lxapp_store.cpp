// lxapp_store.cpp: lxapp's documents in an ISAM set (lxapp_store.h).
#include "tools/lxapp_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/lxdsqarn.h"

namespace {

// R_NAME plus its 64 bytes ends at 84, which is DOC_FIXED, so the text starts right behind the
// name. R_CHANGED and R_NAME are also the key positions used in describe; moving either changes
// the indexes as well as the record.
enum : uint32_t {
    R_MAGIC = 0, R_CHANGED = 4, R_LENGTH = 8, R_HASH = 12, R_VERSION = 16, R_ZERO = 18, R_NAME = 20, R_TEXT = DOC_FIXED,
};
const uint8_t MAGIC[4] = {'L', 'X', 'D', 'C'};
enum : int16_t { SEG_BYTES = 0, SEG_UNSIGNED = 1 };

// Built from single bytes, so neither the host's byte order nor the alignment of p matters: 54 00
// 00 00 gives 84.
uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The product wraps modulo 2^32, and an empty text hashes to the starting value. doc_save stores
// this number and doc_load computes it again, so any change here makes stored documents load as
// DOC_DAMAGED.
uint32_t fnv1a(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// One flag for the process, not one per doc_store: closing through one store stops the record
// manager for the others too.
bool engine_started;

// The ISAM word wins over the general one. The result is 0 when there is no state block.
int engine_error() {
    const QNGV_HEAD* gv = static_cast<const QNGV_HEAD*>(GETQUARNGV());
    if (!gv) return 0;
    return gv->isam_error ? gv->isam_error : gv->error_code;
}

// Makes the folder and those above it.
bool make_folders(const char* path) {
    char p[4096];
    size_t n = std::strlen(path);
    if (n == 0 || n >= sizeof p) return false;
    std::memcpy(p, path, n + 1);
    // Cuts the copy at each slash and at the end: "/a/b" makes "/a", then "/a/b". Starting at 1
    // keeps a leading slash from giving an empty path.
    for (size_t i = 1; i <= n; ++i) {
        if (p[i] != '/' && p[i] != 0) continue;
        char c = p[i];
        p[i] = 0;
        if (mkdir(p, 0700) != 0 && errno != EEXIST) return false;
        p[i] = c;
    }
    // mkdir also reports EEXIST for a plain file of that name, so the last component is checked to
    // be a folder.
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The set's description: the two indexes over the fixed part.
struct set_description {
    // The segments live beside the keys that point at them. A copy of a filled set_description
    // would still point into the first one.
    KSEG by_name[1];
    KSEG by_date[1];
    IKEY keys[2];
    IFIL ifil;
};

void describe(doc_store* s, set_description* d) {
    *d = set_description{};
    d->by_name[0] = KSEG{int16_t(R_NAME), int16_t(DOC_NAME_MAX), SEG_BYTES};
    // The date is stored low byte first, so comparing plain bytes would put 256 (00 01 00 00)
    // before 1 (01 00 00 00); hence a different segment kind from the name's.
    d->by_date[0] = KSEG{int16_t(R_CHANGED), 4, SEG_UNSIGNED};
    d->keys[0].key_length = int16_t(DOC_NAME_MAX);
    d->keys[0].segment_count = 1;
    d->keys[0].segments = d->by_name;
    d->keys[0].index_name = const_cast<char*>("name");
    d->keys[1].key_length = 4 + 4;  // duplicates: the record position follows
    d->keys[1].duplicates = 1;
    d->keys[1].segment_count = 1;
    d->keys[1].segments = d->by_date;
    d->keys[1].index_name = const_cast<char*>("changed");
    // Points into the store, which must outlive the description.
    d->ifil.file_name = s->set;
    d->ifil.data_file_no = -1;
    d->ifil.record_length = int16_t(DOC_FIXED);
    d->ifil.data_mode = int16_t(FM_VARIABLE);
    d->ifil.index_count = 2;
    d->ifil.index_mode = int16_t(FM_EXCLUSIVE);
    d->ifil.indexes = d->keys;
    d->ifil.open_file_no = -1;
}

// Opens the set exclusively; the data file's number, or -1.
int16_t open_set(doc_store* s) {
    if (s->left_open) {
        // The data file and the index file (with its member) one by one:
        // the close that failed left that file open, the others closed.
        for (int16_t f = s->open_datno; f <= s->open_datno + 1; ++f) {
            int16_t rc = CLSFIL(f, 0);
            // A file that is no longer active needs no closing, so this error counts as success.
            if (rc != 0 && rc != E_FILE_NOT_ACTIVE) {
                s->engine_error = rc;
                return -1;
            }
        }
        // Reached only when both files are closed; the return above keeps the flag, so the next
        // call tries again.
        s->left_open = false;
    }
    char data[4200];
    std::snprintf(data, sizeof data, "%s.dat", s->set);
    int16_t datno = OPNRFIL(-1, data, FM_EXCLUSIVE);
    if (datno < 0) s->engine_error = engine_error();
    return datno;
}

// Passes the caller's result through. A failed close turns only DOC_OK into DOC_WRITE; an earlier
// failure such as DOC_NOT_FOUND keeps its code and its engine_error.
int close_set(doc_store* s, int16_t datno, int result) {
    if (CLRFIL(datno) != 0) {
        // Still open: what it holds is written when the close goes through.
        s->left_open = true;
        s->open_datno = datno;
        if (result == DOC_OK) {
            s->engine_error = engine_error();
            return DOC_WRITE;
        }
    }
    return result;
}

// Finds the name: 0 with the document current, E_NO_KEY when there is none,
// another error when its record cannot be read as the index says. The
// target is the name segment's bytes as the record holds them (NUL-padded).
int16_t find_rc(int16_t datno, const char* name, uint8_t* rec) {
    // The name must have passed doc_name_check, which limits it to 64 bytes; the copy below has no
    // check of its own.
    uint8_t target[DOC_NAME_MAX + 4] = {};
    std::memcpy(target, name, std::strlen(name));
    // Index numbers follow the data file's in the order of describe's keys: datno + 1 is by name,
    // datno + 2 by date.
    return EQLREC(int16_t(datno + 1), target, rec);
}
bool find(int16_t datno, const char* name, uint8_t* rec) { return find_rc(datno, name, rec) == 0; }

}  // namespace

bool doc_default_folder(char* out, size_t size) {
    const char* data = std::getenv("XDG_DATA_HOME");
    int n;
    // Only an absolute path is taken; a relative or empty value falls back to HOME.
    if (data && data[0] == '/') {
        n = std::snprintf(out, size, "%s/lxapp", data);
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !home[0]) return false;
        n = std::snprintf(out, size, "%s/.local/share/lxapp", home);
    }
    // snprintf returns the length it needed, so n equal to size already means the closing zero
    // displaced a character.
    return n > 0 && size_t(n) < size;
}

int doc_store_open(doc_store* s, const char* folder) {
    *s = doc_store{};
    // Paths of 4088 bytes or more are refused, which leaves room for an extension.
    if (std::snprintf(s->set, sizeof s->set, "%s/documents", folder) >= int(sizeof s->set) - 8) return DOC_NO_STORE;
    if (!make_folders(folder)) {
        s->system_error = errno;
        return DOC_NO_STORE;
    }
    if (!engine_started) {
        // 16 node buffers of 4 x 128 bytes, 8 files, 16 data pages; search
        // targets in record form.
        if (INTISAMX(16, 8, 4, 16, 0, nullptr, nullptr, nullptr) != 0) {
            s->engine_error = engine_error();
            return DOC_NO_STORE;
        }
        // Set only after a successful start, so a failed one is tried again at the next open.
        engine_started = true;
    }
    char data[4200];
    std::snprintf(data, sizeof data, "%s.dat", s->set);
    struct stat st;
    // Tells only that the data file exists; it is first opened by a later load, save, lookup or
    // list.
    if (stat(data, &st) == 0) return DOC_OK;
    set_description d;
    describe(s, &d);
    if (CREIFIL(&d.ifil) != 0) {
        s->engine_error = engine_error();
        return DOC_NO_STORE;
    }
    // Closed again at once, because each later call opens the set for itself.
    if (CLIFIL(&d.ifil) != 0) {
        s->engine_error = engine_error();
        return DOC_NO_STORE;
    }
    return DOC_OK;
}

int doc_store_close(doc_store* s) {
    s->left_open = false;
    if (!engine_started) return DOC_OK;
    // Cleared before the result is known, so that the next doc_store_open starts the manager even
    // after a failed close.
    engine_started = false;
    const int rc = CLISAM();
    if (rc == 0) return DOC_OK;
    s->engine_error = rc;
    return DOC_WRITE;
}

// The length counts bytes, not characters, and is passed separately so that a NUL inside the name
// can be found. The first reason found is the one reported.
int doc_name_check(const char* name, size_t length, const char** why) {
    const char* reason = nullptr;
    if (length == 0) reason = "the name is empty";
    else if (length > DOC_NAME_MAX) reason = "the name is longer than 64 bytes";
    else if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        reason = "the name is a folder's";
    for (size_t i = 0; !reason && i < length; ++i) {
        // Without the cast, a byte such as 0xC3 would be negative where char is signed and be
        // refused as a control character.
        const uint8_t c = uint8_t(name[i]);
        if (c == '/') reason = "the name holds a slash";
        else if (c == 0) reason = "the name holds a NUL byte";
        else if (c < 0x20 || c == 0x7F) reason = "the name holds a control character";
    }
    if (why) *why = reason ? reason : "";
    return reason ? DOC_BAD_NAME : DOC_OK;
}

int doc_load(doc_store* s, const char* name, char** text, uint32_t* length, uint32_t* changed) {
    *text = nullptr;
    *length = 0;
    if (doc_name_check(name, std::strlen(name), nullptr) != DOC_OK) return DOC_BAD_NAME;
    int16_t datno = open_set(s);
    if (datno < 0) return DOC_NO_STORE;
    uint8_t fixed[DOC_FIXED];
    const int16_t found = find_rc(datno, name, fixed);
    if (found != 0) {
        // A key whose record is not the one it was made from is damage too.
        s->engine_error = found;
        return close_set(s, datno, found == E_NO_KEY ? DOC_NOT_FOUND : DOC_DAMAGED);
    }
    const uint32_t total = GETVLEN(datno);
    // Checked before the allocation: the largest record is 84 + 65535 = 65619 bytes, and a smaller
    // total than 84 would make the subtraction below wrap.
    if (total < DOC_FIXED || total > DOC_FIXED + DOC_TEXT_MAX) return close_set(s, datno, DOC_DAMAGED);
    uint8_t* rec = static_cast<uint8_t*>(std::malloc(total + 1));
    if (!rec) return close_set(s, datno, DOC_NO_MEMORY);
    int result = DOC_OK;
    if (REDVREC(datno, rec, total) != 0) {
        s->engine_error = engine_error();
        result = DOC_DAMAGED;
    } else {
        const uint32_t n = get_u32(rec + R_LENGTH);
        char stored[DOC_NAME_MAX + 1] = {};
        std::memcpy(stored, rec + R_NAME, DOC_NAME_MAX);
        // The order matters: the length is compared before the hash and the NUL search run over n
        // bytes, so neither leaves the buffer. With a total of 100, n must be 16. A NUL in the
        // text counts as damage because the caller gets a zero-terminated string.
        const bool whole = std::memcmp(rec + R_MAGIC, MAGIC, 4) == 0 && rec[R_VERSION] == 1 && rec[R_VERSION + 1] == 0 &&
                           n == total - DOC_FIXED && fnv1a(rec + R_TEXT, n) == get_u32(rec + R_HASH) &&
                           std::strcmp(stored, name) == 0 && std::memchr(rec + R_TEXT, 0, n) == nullptr;
        if (!whole) {
            result = DOC_DAMAGED;
        } else {
            // The buffer itself is handed out, so the text moves to its front; the ranges overlap
            // once n exceeds 84, hence memmove.
            std::memmove(rec, rec + R_TEXT, n);
            rec[n] = 0;
            *text = reinterpret_cast<char*>(rec);
            *length = n;
            if (changed) *changed = get_u32(fixed + R_CHANGED);
            // The caller owns the buffer now; the free below then does nothing.
            rec = nullptr;
        }
    }
    std::free(rec);
    return close_set(s, datno, result);
}

int doc_save(doc_store* s, const char* name, const char* text, uint32_t length, uint32_t changed) {
    if (doc_name_check(name, std::strlen(name), nullptr) != DOC_OK) return DOC_BAD_NAME;
    if (length > DOC_TEXT_MAX) return DOC_TOO_LONG;
    // The zeroed memory supplies the name's padding, the version's high byte and the zero field.
    // The record is complete before the set is opened, so a bad name, a long text or missing
    // memory leaves the set untouched.
    uint8_t* rec = static_cast<uint8_t*>(std::calloc(1, DOC_FIXED + length));
    if (!rec) return DOC_NO_MEMORY;
    std::memcpy(rec + R_MAGIC, MAGIC, 4);
    put_u32(rec + R_CHANGED, changed);
    put_u32(rec + R_LENGTH, length);
    put_u32(rec + R_HASH, fnv1a(reinterpret_cast<const uint8_t*>(text), length));
    rec[R_VERSION] = 1;
    std::memcpy(rec + R_NAME, name, std::strlen(name));
    if (length) std::memcpy(rec + R_TEXT, text, length);
    int16_t datno = open_set(s);
    if (datno < 0) {
        std::free(rec);
        return DOC_NO_STORE;
    }
    uint8_t fixed[DOC_FIXED];
    int16_t rc;
    if (find(datno, name, fixed)) {
        // The whole record is read first: that makes every index's key of
        // the stored record current, which the rewrite compares with the new.
        const uint32_t total = GETVLEN(datno);
        uint8_t* stored = total ? static_cast<uint8_t*>(std::malloc(total)) : nullptr;
        // An empty length and a failed allocation both end here as an error, and the rewrite is
        // skipped.
        rc = stored ? REDVREC(datno, stored, total) : int16_t(E_NO_CURRENT_RECORD);
        std::free(stored);
        if (rc == 0) rc = RWTVREC(datno, rec, DOC_FIXED + length);
    } else {
        rc = ADDVREC(datno, rec, DOC_FIXED + length);
    }
    std::free(rec);
    if (rc != 0) {
        s->engine_error = rc;
        return close_set(s, datno, DOC_WRITE);
    }
    return close_set(s, datno, DOC_OK);
}

bool doc_exists(doc_store* s, const char* name) {
    if (doc_name_check(name, std::strlen(name), nullptr) != DOC_OK) return false;
    int16_t datno = open_set(s);
    if (datno < 0) return false;
    uint8_t fixed[DOC_FIXED];
    bool found = find(datno, name, fixed);
    // The close's result is dropped, but a failure is still noted in left_open for the next open.
    close_set(s, datno, DOC_OK);
    return found;
}

int doc_list(doc_store* s, doc_entry* out, int max, int* count) {
    *count = 0;
    int16_t datno = open_set(s);
    if (datno < 0) return DOC_NO_STORE;
    uint8_t fixed[DOC_FIXED];
    const int16_t by_date = int16_t(datno + 2);
    // Walks the date index from its last key backwards, which gives the newest first; documents of
    // equal date come in descending record position.
    for (int16_t rc = LSTREC(by_date, fixed); rc == 0 && *count < max; rc = PRVREC(by_date, fixed)) {
        doc_entry& e = out[(*count)++];
        std::memcpy(e.name, fixed + R_NAME, DOC_NAME_MAX);
        // A name of the full 64 bytes has no NUL in the record, so the entry's extra byte ends it.
        e.name[DOC_NAME_MAX] = 0;
        e.changed = get_u32(fixed + R_CHANGED);
    }
    return close_set(s, datno, DOC_OK);
}

const char* doc_result_text(int result) {
    switch (result) {
    case DOC_OK: return "Done.";
    case DOC_BAD_NAME: return "That is not a document's name.";
    case DOC_NOT_FOUND: return "No document has that name.";
    case DOC_DAMAGED: return "The document is damaged and cannot be opened.";
    case DOC_TOO_LONG: return "The document is longer than 65,535 bytes.";
    case DOC_NO_STORE: return "The documents' files cannot be opened.";
    case DOC_WRITE: return "The document could not be written (is the disk full?).";
    // Also the answer for DOC_NO_MEMORY, which has no case of its own.
    default: return "There is not enough memory.";
    }
}
