// style_text.cpp: one paragraph's styled bytes.
// Internally byte positions are 0-based offsets into the buffer; the
// interface counts from 1. Every change ends with a merge pass over the bytes
// it touched (merge_codes), which is what keeps the canonical form: a code
// equal to the code in force in front of it is removed, so runs that meet
// after an insertion, deletion or restyling become one.
#include "editctl/style_text.h"

#include <cstring>

#include "editctl/clist.h"

namespace {

constexpr uint32_t DM_SLACK = 128;         // bytes of room added whenever a buffer grows
constexpr uint32_t DM_MAX_BYTES = 0xFFFF;  // capacity and bytes used are 16-bit

// Offset of the code in force in front of offset `at`: found through the
// nearest marker behind it, which is the closing marker of that code
// (attribute bytes never hold the marker). -1 when there is none.
int32_t code_before(const uint8_t* b, uint32_t at, uint8_t marker, int16_t L) {
    for (uint32_t x = at; x > 0; --x)
        if (b[x - 1] == marker) return int32_t(x) - L;
    return -1;
}

// Offset of the first marker at or after `from`, or `n`.
uint32_t next_code(const uint8_t* b, uint32_t from, uint32_t n, uint8_t marker) {
    const void* m = from < n ? std::memchr(b + from, marker, n - from) : nullptr;
    return m ? uint32_t(static_cast<const uint8_t*>(m) - b) : n;
}

// Removes every code that starts in [from, to] and equals the code in force
// in front of it.
void merge_codes(DocumentManager* dm, uint32_t from, uint32_t to, uint8_t marker, int16_t L) {
    if (L <= 0) return;
    uint8_t* b = dm->data;
    uint32_t n = dm->bytes_used;
    int32_t prev = code_before(b, from, marker, L);
    int64_t last = to;
    uint32_t x = from;
    while (int64_t(x) <= last && x < n) {
        if (b[x] != marker) {
            x = next_code(b, x, n, marker);
            continue;
        }
        if (prev >= 0 && std::memcmp(b + prev, b + x, size_t(L)) == 0) {
            std::memmove(b + x, b + x + L, n - x - uint32_t(L));
            n -= uint32_t(L);
            last -= L;
            continue;
        }
        prev = int32_t(x);
        x += uint32_t(L);
    }
    dm->bytes_used = uint16_t(n);
}

// True when n bytes of t hold only complete codes, each followed by a character.
bool text_well_formed(const uint8_t* t, uint32_t n, uint8_t marker, int16_t L) {
    for (uint32_t x = 0; x < n; ++x) {
        if (t[x] != marker) continue;
        if (x + uint32_t(L) > n || !dm_is_code(t + x, marker, L)) return false;
        x += uint32_t(L);
        if (x >= n || t[x] == marker) return false;
    }
    return true;
}

// Finds character i (1..characters + 1): *p = offset of its run's code, *q =
// its own offset (bytes used for the append position). 1 when i is out of
// range or the bytes are not well formed.
int locate(const DocumentManager* dm, uint32_t i, uint8_t marker, int16_t L, uint32_t* p, uint32_t* q) {
    if (i == 0 || i > uint32_t(dm->characters) + 1) return 1;
    const uint8_t* b = dm->data;
    uint32_t n = dm->bytes_used;
    if (L == 0) {
        if (i - 1 > n) return 1;
        *p = *q = i - 1;
        return 0;
    }
    if (n == 0) {
        if (i != 1) return 1;
        *p = *q = 0;
        return 0;
    }
    if (b[0] != marker) return 1;
    uint32_t seen = 0, run = 0, x = 0;
    while (x < n) {
        if (b[x] == marker) {
            if (x + uint32_t(L) > n || b[x + uint32_t(L) - 1] != marker) return 1;
            run = x;
            x += uint32_t(L);
            continue;
        }
        uint32_t end = next_code(b, x, n, marker);  // the run's characters are x..end-1
        if (i <= seen + (end - x)) {
            *p = run;
            *q = x + (i - seen - 1);
            return 0;
        }
        seen += end - x;
        x = end;
    }
    if (i != seen + 1) return 1;
    *p = run;
    *q = n;
    return 0;
}

// Opens L bytes at offset `at` and copies the code at `code` into them.
// The room must have been reserved.
void split_at(DocumentManager* dm, uint32_t at, uint32_t code, int16_t L) {
    uint8_t* b = dm->data;
    uint32_t n = dm->bytes_used;
    EDIT_ENSURE(code < at && n + uint32_t(L) <= dm->capacity);
    std::memmove(b + at + L, b + at, n - at);
    std::memcpy(b + at, b + code, size_t(L));
    dm->bytes_used = uint16_t(n + uint32_t(L));
}

// Code-only insertion of S in front of the character at offset q (run code at p).
int insert_code(DocumentManager* dm, uint32_t p, uint32_t q, const uint8_t* S, uint8_t marker, int16_t L) {
    uint32_t n = dm->bytes_used;
    if (q >= n) return EDIT_E_POSITION;  // a code needs a character to lead
    if (q == p + uint32_t(L)) {
        std::memcpy(dm->data + p, S, size_t(L));  // the whole run takes style S
        merge_codes(dm, p, next_code(dm->data, q, dm->bytes_used, marker), marker, L);
        return 0;
    }
    if (DM_Reserve(dm, n + uint32_t(L)) != 0) return EDIT_E_NOMEM;
    uint8_t* b = dm->data;
    std::memmove(b + q + L, b + q, n - q);
    std::memcpy(b + q, S, size_t(L));
    dm->bytes_used = uint16_t(n + uint32_t(L));
    merge_codes(dm, q, next_code(b, q + uint32_t(L), dm->bytes_used, marker), marker, L);
    return 0;
}

// True when n bytes at p lie outside the buffer, which can move when it grows.
bool outside(const DocumentManager* dm, const uint8_t* p, uint32_t n) {
    return p == nullptr || p + n <= dm->data || p >= dm->data + dm->capacity;
}

}  // namespace

bool dm_is_code(const uint8_t* code, uint8_t marker, int16_t L) {
    if (L < 2 || code[0] != marker || code[L - 1] != marker) return false;
    for (int k = 1; k < L - 1; ++k)
        if (code[k] == marker) return false;
    return true;
}

int DM_Init(DocumentManager* dm, int16_t L) {
    *dm = DocumentManager{};
    if (L < 0 || uint32_t(L) + DM_SLACK > DM_MAX_BYTES) return 1;
    dm->hmem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, uint32_t(L) + DM_SLACK);
    if (dm->hmem == 0) return 1;
    dm->capacity = uint16_t(GlobalSize(dm->hmem));
    return 0;
}

void DM_Free(DocumentManager* dm) {
    if (dm->hmem != 0) {
        if (dm->lock_count > 0) GlobalUnlock(dm->hmem);
        GlobalFree(dm->hmem);
    }
    *dm = DocumentManager{};
}

int DM_Lock(DocumentManager* dm) {
    if (dm->lock_count > 0) return 0;
    if (dm->hmem == 0) return 1;
    void* p = GlobalLock(dm->hmem);
    if (p == nullptr) return 1;
    dm->data = static_cast<uint8_t*>(p);
    dm->lock_count = 1;
    return 0;
}

void DM_Unlock(DocumentManager* dm) {
    if (dm->lock_count == 0) return;
    GlobalUnlock(dm->hmem);
    dm->lock_count = 0;
    dm->data = nullptr;
}

int DM_Reserve(DocumentManager* dm, uint32_t bytes) {
    if (bytes <= dm->capacity) return 0;
    if (bytes > DM_MAX_BYTES || dm->hmem == 0) return 1;
    uint32_t size = bytes + DM_SLACK > DM_MAX_BYTES ? DM_MAX_BYTES : bytes + DM_SLACK;
    bool was_locked = dm->lock_count > 0;
    DM_Unlock(dm);  // only an unlocked block can grow and move
    int rc = global_realloc_block(&dm->hmem, size, GMEM_MOVEABLE | GMEM_ZEROINIT);
    if (rc == 0) {
        uint32_t got = GlobalSize(dm->hmem);
        dm->capacity = uint16_t(got > DM_MAX_BYTES ? DM_MAX_BYTES : got);
    }
    if (was_locked) EDIT_ENSURE(DM_Lock(dm) == 0);  // the block is ours and valid
    return rc;
}

int DM_Locate(const DocumentManager* dm, uint16_t i, uint8_t marker, int16_t L, uint16_t* P, uint16_t* Q) {
    EDIT_ENSURE(dm->data != nullptr);
    uint32_t p = 0, q = 0;
    if (locate(dm, i, marker, L, &p, &q) != 0) return 1;
    *P = uint16_t(p + 1);
    *Q = uint16_t(q + 1);
    return 0;
}

int DM_Insert(DocumentManager* dm, uint16_t i, uint8_t marker, int16_t L, const uint8_t* S, const uint8_t* T,
              uint16_t n, int repeat) {
    EDIT_ENSURE(dm->data != nullptr);
    EDIT_ENSURE(outside(dm, S, L > 0 ? uint32_t(L) : 0) && (n == 0 || outside(dm, T, repeat ? 1 : n)));
    if (L == 0) S = nullptr;
    if (n == 0 && S == nullptr) return 0;
    if (L > 0) {
        if (S && !dm_is_code(S, marker, L)) return EDIT_E_BADTEXT;
        if (n > 0 && (repeat ? T[0] == marker : !text_well_formed(T, n, marker, L))) return EDIT_E_BADTEXT;
    }
    if (S && n > 0 && !repeat && T[0] == marker) S = nullptr;  // T's own code leads: S would style nothing
    if (i == 0) i = dm->characters > 0 ? dm->characters : 1;
    uint32_t p = 0, q = 0;
    if (locate(dm, i, marker, L, &p, &q) != 0) return EDIT_E_POSITION;
    uint32_t chars = (repeat || L == 0) ? n : DM_CountChars(T, n, marker, L);
    if (uint32_t(dm->characters) + chars > 0xFFFF) return EDIT_E_NOMEM;
    if (n == 0) return insert_code(dm, p, q, S, marker, L);

    uint32_t used = dm->bytes_used;
    // At a run's first character the text goes in front of the run's code, so
    // plain text joins the previous run (at the very start, where there is
    // none, it joins the first run). Inside a run, text that carries codes
    // splits the run: a copy of the run's code follows the inserted bytes.
    bool leads_with_code = S != nullptr || (L > 0 && !repeat && T[0] == marker);
    bool has_code = S != nullptr || (L > 0 && !repeat && std::memchr(T, marker, n) != nullptr);
    uint32_t at = q;
    bool split = false;
    if (L > 0 && used == 0 && !leads_with_code) return EDIT_E_POSITION;  // the text would have no style
    if (L > 0 && used > 0) {
        if (q == p + uint32_t(L) && (p > 0 || leads_with_code))
            at = p;
        else
            split = has_code && q < used;
    }
    uint32_t added = (S ? uint32_t(L) : 0) + n;
    uint32_t grow = added + (split ? uint32_t(L) : 0);
    if (DM_Reserve(dm, used + grow) != 0) return EDIT_E_NOMEM;

    uint8_t* b = dm->data;
    std::memmove(b + at + grow, b + at, used - at);
    uint32_t w = at;
    if (S) {
        std::memcpy(b + w, S, size_t(L));
        w += uint32_t(L);
    }
    if (repeat)
        std::memset(b + w, T[0], n);
    else
        std::memcpy(b + w, T, n);
    if (split) std::memcpy(b + at + added, b + p, size_t(L));
    dm->bytes_used = uint16_t(used + grow);
    dm->characters = uint16_t(dm->characters + chars);
    merge_codes(dm, at, at + added, marker, L);
    return 0;
}

int DM_Delete(DocumentManager* dm, uint8_t marker, int16_t L, uint16_t c, uint16_t d) {
    EDIT_ENSURE(dm->data != nullptr);
    if (c == 0 || d < c || d > dm->characters) return 1;
    if (c == 1 && d == dm->characters) {
        dm->bytes_used = 0;
        dm->characters = 0;
        return 0;
    }
    uint32_t pc = 0, qc = 0, pd = 0, qd = 0;
    if (locate(dm, c, marker, L, &pc, &qc) != 0 || locate(dm, d, marker, L, &pd, &qd) != 0) return 1;
    uint8_t* b = dm->data;
    uint32_t n = dm->bytes_used;
    uint32_t start = (L > 0 && qc == pc + uint32_t(L)) ? pc : qc;  // c opens its run: its code goes too
    uint32_t end = qd + 1;
    // The rest of d's run keeps its style: when d's code lies in the removed
    // bytes, it is kept and moved to the front of those characters.
    bool keep_code = L > 0 && end < n && b[end] != marker && pd >= start;
    if (keep_code) {
        std::memmove(b + start, b + pd, size_t(L));
        std::memmove(b + start + L, b + end, n - end);
        n = n - (end - start) + uint32_t(L);
    } else {
        std::memmove(b + start, b + end, n - end);
        n -= end - start;
    }
    dm->bytes_used = uint16_t(n);
    dm->characters = uint16_t(dm->characters - (d - c + 1));
    merge_codes(dm, start, start, marker, L);
    return 0;
}

int DM_ApplyStyle(DocumentManager* dm, DM_MergeProc merge, void* context, uint16_t b, uint16_t c, const uint8_t* S,
                  uint8_t marker, int16_t L) {
    EDIT_ENSURE(dm->data != nullptr);
    if (b == 0 || c < b || c > dm->characters) return 1;
    if (L == 0) return 0;
    EDIT_ENSURE(outside(dm, S, uint32_t(L)));
    if (!dm_is_code(S, marker, L)) return 1;
    uint32_t pb = 0, qb = 0, pc = 0, qc = 0;
    if (locate(dm, b, marker, L, &pb, &qb) != 0 || locate(dm, c, marker, L, &pc, &qc) != 0) return 1;
    if (DM_Reserve(dm, uint32_t(dm->bytes_used) + 2 * uint32_t(L)) != 0) return 1;  // room for both splits
    // Split so that b opens a run and c closes one.
    if (qb != pb + uint32_t(L)) split_at(dm, qb, pb, L);
    if (locate(dm, c, marker, L, &pc, &qc) != 0) return 1;
    if (qc + 1 < dm->bytes_used && dm->data[qc + 1] != marker) split_at(dm, qc + 1, pc, L);
    if (locate(dm, b, marker, L, &pb, &qb) != 0 || locate(dm, c, marker, L, &pc, &qc) != 0) return 1;
    for (uint32_t x = pb; x <= pc;) {
        uint8_t* code = dm->data + x;
        if (merge == nullptr || merge(context, code, S) == 0 || !dm_is_code(code, marker, L))
            std::memcpy(code, S, size_t(L));
        x = next_code(dm->data, x + uint32_t(L), dm->bytes_used, marker);
    }
    merge_codes(dm, pb, next_code(dm->data, qc + 1, dm->bytes_used, marker), marker, L);
    return 0;
}

uint8_t* DM_GetRange(const DocumentManager* dm, uint16_t i, uint8_t marker, int16_t L, uint8_t** code,
                     uint16_t* count) {
    EDIT_ENSURE(dm->data != nullptr);
    if (i == 0 || i > dm->characters) return nullptr;
    uint32_t p = 0, q = 0;
    if (locate(dm, i, marker, L, &p, &q) != 0) return nullptr;
    const uint8_t* b = dm->data;
    uint32_t n = dm->bytes_used;
    uint32_t end = 0;
    if (*count == 0) {
        end = n;
    } else if (L == 0) {
        end = q + *count;
        if (end > n) return nullptr;
    } else {
        uint32_t want = *count, x = q;
        while (want > 0) {
            if (x >= n) return nullptr;
            if (b[x] == marker) {
                x += uint32_t(L);
                continue;
            }
            ++x;
            --want;
        }
        end = x;
    }
    *count = uint16_t(end - q);
    *code = L > 0 ? dm->data + p : nullptr;
    return dm->data + q;
}

uint16_t DM_CountChars(const uint8_t* bytes, uint16_t count, uint8_t marker, int16_t L) {
    if (L <= 0) return count;
    uint32_t chars = 0;
    for (uint32_t x = 0; x < count;) {
        if (bytes[x] == marker) {
            x += uint32_t(L);
        } else {
            ++chars;
            ++x;
        }
    }
    return uint16_t(chars);
}

int DM_CharIndexAt(const DocumentManager* dm, uint8_t marker, int16_t L, uint16_t c, uint16_t* out) {
    EDIT_ENSURE(dm->data != nullptr);
    if (c == 0 || c > dm->bytes_used) return 1;
    uint32_t x = c - 1u;
    if (L > 0 && dm->data[x] == marker) x += uint32_t(L);
    if (x >= dm->bytes_used) {
        *out = dm->characters;
        return 0;
    }
    *out = uint16_t(DM_CountChars(dm->data, uint16_t(x + 1), marker, L));
    return 0;
}

uint8_t* DM_StyleAt(const DocumentManager* dm, uint16_t i, uint8_t marker, int16_t L) {
    EDIT_ENSURE(dm->data != nullptr);
    if (L == 0 || i == 0 || i > dm->characters) return nullptr;
    uint32_t p = 0, q = 0;
    if (locate(dm, i, marker, L, &p, &q) != 0) return nullptr;
    return dm->data + p;
}

uint16_t DM_GetBytes(const DocumentManager* dm, uint8_t** data) {
    *data = dm->data;
    return dm->bytes_used;
}

int DM_Verify(const DocumentManager* dm, uint8_t marker, int16_t L) {
    if (dm->data == nullptr || dm->bytes_used > dm->capacity) return 1;
    const uint8_t* b = dm->data;
    uint32_t n = dm->bytes_used;
    if (L == 0) return dm->characters == n ? 0 : 1;
    if (n > 0 && b[0] != marker) return 1;
    int32_t prev = -1;
    uint32_t chars = 0;
    for (uint32_t x = 0; x < n;) {
        if (b[x] != marker) {
            ++chars;
            ++x;
            continue;
        }
        if (x + uint32_t(L) >= n || !dm_is_code(b + x, marker, L) || b[x + uint32_t(L)] == marker) return 1;
        if (prev >= 0 && std::memcmp(b + prev, b + x, size_t(L)) == 0) return 1;
        prev = int32_t(x);
        x += uint32_t(L);
    }
    return chars == dm->characters ? 0 : 1;
}
