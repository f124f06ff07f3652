// para_store.cpp: paragraphs of a view.
// Insertions validate the whole text before they change anything. An
// insertion that makes paragraph breaks saves the bytes of the paragraph it
// starts in, so that a failure half-way (no memory for a new paragraph) can
// put the text back exactly: the saved bytes always fit again, because a
// paragraph's buffer never shrinks. Joins reserve their room before they
// delete anything.
#include "editctl/para_store.h"

#include <cstring>

#include "editctl/clist.h"
#include "editctl/style_text.h"

namespace {

const uint8_t TERMINATOR_TEXT[2] = {EDIT_TERMINATOR, 0};

uint8_t marker_of(const ParagraphManager* pm) { return pm->style_format->marker; }
int16_t length_of(const ParagraphManager* pm) { return pm->style_format->code_length; }
DocumentManager* text_of(const ParagraphManager* pm, uint16_t p) { return &para_entry(pm, p)->text; }

void free_entry(ParagraphEntry* e) {
    DM_Free(&e->text);
    clist_free(&e->lines);
}

// One piece of inserted text between paragraph breaks.
struct Segment {
    const uint8_t* bytes;
    uint32_t length;         // bytes of the segment, the trailing code not included
    const uint8_t* trailing;  // a code right before the CR LF: the terminator's style; else null
    bool breaks;             // a break (CR LF, or a CR or an LF alone) follows
};

// The bytes of a paragraph break at t: 2 for CR LF, 1 for a CR or an LF
// alone, 0 for none. A lone one breaks as CR LF does, so that a paragraph
// never holds a CR or an LF that the text given out would write as a break
// once they stood side by side (a code between them dropped, a character
// between them deleted).
uint32_t break_length(const uint8_t* t) {
    if (t[0] == EDIT_TERMINATOR) return t[1] == EDIT_LINE_FEED ? 2 : 1;
    return t[0] == EDIT_LINE_FEED ? 1 : 0;
}

// Scans the segment at t; *rest = the text after it. Returns 0,
// EDIT_E_BADTEXT (a marker without a complete code, a code not followed by a
// character or CR LF; a zero byte inside a code ends the text there) or
// EDIT_E_NOMEM (longer than a paragraph can be).
int next_segment(const uint8_t* t, uint8_t marker, int16_t L, Segment* seg, const uint8_t** rest) {
    *seg = Segment{t, 0, nullptr, false};
    uint32_t x = 0;
    for (;;) {
        uint8_t c = t[x];
        if (c == 0) break;
        if (uint32_t b = break_length(t + x)) {
            seg->length = x;
            seg->breaks = true;
            *rest = t + x + b;
            return x > 0xFFFF ? EDIT_E_NOMEM : 0;
        }
        if (L > 0 && c == marker) {
            for (int k = 1; k < L; ++k)
                if (t[x + k] == 0) return EDIT_E_BADTEXT;
            if (!dm_is_code(t + x, marker, L)) return EDIT_E_BADTEXT;
            uint32_t after = x + uint32_t(L);
            if (t[after] == 0 || t[after] == marker) return EDIT_E_BADTEXT;
            if (uint32_t b = break_length(t + after)) {
                seg->length = x;
                seg->trailing = t + x;
                seg->breaks = true;
                *rest = t + after + b;
                return x > 0xFFFF ? EDIT_E_NOMEM : 0;
            }
            x = after;
            continue;
        }
        ++x;
    }
    seg->length = x;
    *rest = t + x;
    return x > 0xFFFF ? EDIT_E_NOMEM : 0;
}

// Scans the whole text segment by segment as an insertion will, counting
// the breaks. Returns 0 or next_segment's error.
int scan_text(const ParagraphManager* pm, const uint8_t* text, uint32_t* breaks) {
    Segment seg{};
    const uint8_t* rest = text;
    *breaks = 0;
    while (*rest) {
        int rc = next_segment(rest, marker_of(pm), length_of(pm), &seg, &rest);
        if (rc != 0) return rc;
        if (seg.breaks) ++*breaks;
    }
    return 0;
}

// The style for text placed at (p, i) that brings no code of its own, when
// the document manager's own choice (the run of character i - 1, or the first
// run at character 1) is not the style in front of the position: at
// character 1 of a later paragraph it is the previous terminator's; at (1, 1)
// after the old characters moved to paragraph 2, the old first character's.
const uint8_t* lead_style(const ParagraphManager* pm, uint16_t p, uint16_t i, bool moved) {
    int16_t L = length_of(pm);
    if (L == 0 || i > 1) return nullptr;
    if (p > 1) return DM_StyleAt(text_of(pm, uint16_t(p - 1)), para_characters(pm, uint16_t(p - 1)), marker_of(pm), L);
    if (moved) return DM_StyleAt(text_of(pm, uint16_t(p + 1)), 1, marker_of(pm), L);
    return nullptr;
}

// The bytes of paragraph p saved before an insertion that makes breaks.
struct SavedParagraph {
    HGLOBAL h;
    uint16_t p, count, bytes, characters, relayout_from;
};

int save_paragraph(const ParagraphManager* pm, uint16_t p, SavedParagraph* s) {
    const ParagraphEntry* e = para_entry(pm, p);
    *s = SavedParagraph{0, p, para_count(pm), e->text.bytes_used, e->text.characters, e->relayout_from};
    s->h = GlobalAlloc(GMEM_MOVEABLE, s->bytes ? s->bytes : 1);
    if (s->h == 0) return EDIT_E_NOMEM;
    std::memcpy(GlobalLock(s->h), e->text.data, s->bytes);
    GlobalUnlock(s->h);
    return 0;
}

void restore_paragraph(ParagraphManager* pm, SavedParagraph* s) {
    while (para_count(pm) > s->count) EDIT_ENSURE(para_delete_paragraph(pm, uint16_t(s->p + 1)) == 0);
    ParagraphEntry* e = para_entry(pm, s->p);
    EDIT_ENSURE(e->text.capacity >= s->bytes);  // a buffer never shrinks
    std::memcpy(e->text.data, GlobalLock(s->h), s->bytes);
    GlobalUnlock(s->h);
    e->text.bytes_used = s->bytes;
    e->text.characters = s->characters;
    e->relayout_from = s->relayout_from;
}

// Places one segment at (*p, *i) and, when a break follows, the break: the
// characters from *i on move to a new paragraph p + 1, which thus inherits
// the old terminator, and p gets a new terminator. *p, *i advance.
int place_segment(ParagraphManager* pm, uint16_t* pp, uint16_t* pi, const uint8_t* style, const Segment& seg,
                  uint16_t repeat_count) {
    uint8_t marker = marker_of(pm);
    int16_t L = length_of(pm);
    uint16_t p = *pp, i = *pi;
    bool moved = false;
    if (seg.breaks) {
        if (para_insert_paragraph(pm, uint16_t(p + 1)) != 0) return EDIT_E_NOMEM;
        int rc = para_move_text(pm, p, i, 0, uint16_t(p + 1), 1);
        if (rc != 0) return rc;
        moved = true;
    }
    DocumentManager* dm = text_of(pm, p);
    uint16_t n = repeat_count ? repeat_count : uint16_t(seg.length);
    if (n > 0) {
        const uint8_t* S = style ? style : lead_style(pm, p, i, moved);
        uint16_t before = dm->characters;
        int rc = DM_Insert(dm, i, marker, L, S, seg.bytes, n, repeat_count != 0);
        if (rc != 0) return rc;
        i = uint16_t(i + (dm->characters - before));
    }
    para_mark_relayout(para_entry(pm, p), *pi);
    if (seg.breaks) {
        const uint8_t* S = seg.trailing ? seg.trailing : style;
        if (S == nullptr && dm->bytes_used == 0) S = lead_style(pm, p, i, moved);
        int rc = DM_Insert(dm, i, marker, L, S, TERMINATOR_TEXT, 1, 0);
        if (rc != 0) return rc;
        ++p;
        i = 1;
    }
    *pp = p;
    *pi = i;
    return 0;
}

bool position_ok(const ParagraphManager* pm, uint16_t p, uint16_t i, uint16_t extra) {
    return p >= 1 && p <= para_count(pm) && i >= 1 && i <= para_characters(pm, p) + extra;
}

// Checks a range [(ps, is), (pe, ie)) of gap positions.
bool range_ok(const ParagraphManager* pm, uint16_t ps, uint16_t is, uint16_t pe, uint16_t ie) {
    if (!position_ok(pm, ps, is, 0) || !position_ok(pm, pe, ie, 1)) return false;
    return ps < pe || (ps == pe && is <= ie);
}

// Paragraph q's piece of the range [(ps, is), (pe, ie)): its bytes without a
// terminator, the code in force at its start, and whether the terminator is
// in it. False when the piece is empty.
struct RangePiece {
    const uint8_t* bytes;
    uint32_t length;
    const uint8_t* code;
    uint32_t characters;  // terminator not counted
    bool has_terminator;
};

bool range_piece(const ParagraphManager* pm, uint16_t q, uint16_t ps, uint16_t is, uint16_t pe, uint16_t ie,
                 RangePiece* piece) {
    uint16_t chars = para_characters(pm, q);
    uint16_t first = q == ps ? is : 1;
    uint16_t last = q == pe ? uint16_t(ie - 1) : chars;
    if (last < first) return false;
    uint8_t* code = nullptr;
    uint16_t count = uint16_t(last - first + 1);
    uint8_t* bytes = DM_GetRange(text_of(pm, q), first, marker_of(pm), length_of(pm), &code, &count);
    EDIT_ENSURE(bytes != nullptr);  // the range was checked against the paragraph
    piece->has_terminator = last == chars;
    piece->bytes = bytes;
    piece->length = count - (piece->has_terminator ? 1u : 0u);
    piece->code = code;
    piece->characters = uint32_t(last - first + 1) - (piece->has_terminator ? 1u : 0u);
    return true;
}

// Copies whole units of n bytes (a character, or a whole code) while they
// fit in room, so a cut copy may end with a code whose characters did not
// fit, but never inside one; plain copies leave the codes out. Returns the
// bytes written.
uint32_t copy_units(uint8_t* out, uint32_t room, const uint8_t* src, uint32_t n, uint8_t marker, int16_t L, bool plain) {
    uint32_t w = 0;
    for (uint32_t x = 0; x < n;) {
        if (L > 0 && src[x] == marker) {
            if (plain) {
                x += uint32_t(L);
                continue;
            }
            if (x + uint32_t(L) > n || w + uint32_t(L) > room) break;
            std::memcpy(out + w, src + x, size_t(L));
            w += uint32_t(L);
            x += uint32_t(L);
            continue;
        }
        if (w + 1 > room) break;
        out[w++] = src[x++];
    }
    return w;
}

}  // namespace

uint16_t para_count(const ParagraphManager* pm) { return clist_count(&pm->paragraphs); }

ParagraphEntry* para_entry(const ParagraphManager* pm, uint16_t p) {
    return static_cast<ParagraphEntry*>(clist_at(&pm->paragraphs, p));
}

uint16_t para_characters(const ParagraphManager* pm, uint16_t p) {
    if (p == 0 || p > para_count(pm)) return 0;
    return para_entry(pm, p)->text.characters;
}

void para_mark_relayout(ParagraphEntry* entry, uint16_t from) {
    if (from == 0) from = 1;
    if (entry->relayout_from == 0 || from < entry->relayout_from) entry->relayout_from = from;
}

int para_init(ParagraphManager* pm, StyleFormat* format, const uint8_t* default_style, int16_t* tab_width) {
    *pm = ParagraphManager{};
    pm->style_format = format;
    pm->tab_width = tab_width;
    int16_t L = format->code_length;
    if (L < 0 || L == 1) return 1;
    if (L > 0 && (format->marker == 0 || format->marker > 127 || default_style == nullptr ||
                  !dm_is_code(default_style, format->marker, L)))
        return 1;
    if (clist_init(&pm->paragraphs, sizeof(ParagraphEntry), 32) != 0) return 1;
    // As many paragraphs as the 16-bit list held, although entries are wider here.
    EDIT_ENSURE(clist_set_limit(&pm->paragraphs, EDIT_PARAGRAPHS_MAX) == 0);
    if (clist_lock(&pm->paragraphs) == nullptr || para_insert_paragraph(pm, 1) != 0) {
        para_free_all(pm);
        return 1;
    }
    pm->top_paragraph = pm->top_character = pm->bottom_paragraph = pm->bottom_character = 1;
    ParagraphEntry* e = para_entry(pm, 1);
    if (DM_Insert(&e->text, 1, format->marker, L, L > 0 ? default_style : nullptr, TERMINATOR_TEXT, 1, 1) != 0) {
        para_free_all(pm);
        return 1;
    }
    DM_Unlock(&e->text);
    clist_unlock(&e->lines);
    clist_unlock(&pm->paragraphs);
    return 0;
}

void para_free_all(ParagraphManager* pm) {
    if (clist_lock(&pm->paragraphs) != nullptr)
        for (uint16_t p = 1; p <= para_count(pm); ++p) free_entry(para_entry(pm, p));
    clist_free(&pm->paragraphs);
}

int para_lock_all(ParagraphManager* pm) {
    if (clist_lock_count(&pm->paragraphs) > 0) return 0;
    if (clist_lock(&pm->paragraphs) == nullptr) return 1;
    for (uint16_t p = 1; p <= para_count(pm); ++p) {
        ParagraphEntry* e = para_entry(pm, p);
        if (DM_Lock(&e->text) != 0 || clist_lock(&e->lines) == nullptr) {
            para_unlock_all(pm);
            return 1;
        }
    }
    return 0;
}

void para_unlock_all(ParagraphManager* pm) {
    if (clist_lock(&pm->paragraphs) == nullptr) return;
    for (uint16_t p = 1; p <= para_count(pm); ++p) {
        ParagraphEntry* e = para_entry(pm, p);
        DM_Unlock(&e->text);
        clist_unlock(&e->lines);
    }
    clist_unlock(&pm->paragraphs);
}

int para_insert_paragraph(ParagraphManager* pm, uint16_t k) {
    if (k > para_count(pm) + 1) return 1;
    ParagraphEntry e{};
    if (clist_init(&e.lines, sizeof(LineEntry), 1) != 0) return 1;
    if (DM_Init(&e.text, length_of(pm)) != 0) {
        free_entry(&e);
        return 1;
    }
    e.relayout_from = 1;
    if (DM_Lock(&e.text) != 0 || clist_lock(&e.lines) == nullptr || clist_insert(&pm->paragraphs, k, &e) != 0) {
        free_entry(&e);
        return 1;
    }
    return 0;
}

int para_delete_paragraph(ParagraphManager* pm, uint16_t k) {
    uint16_t count = para_count(pm);
    if (k > count || count <= 1) return 1;
    if (k == 0) k = count;
    free_entry(para_entry(pm, k));
    return clist_remove(&pm->paragraphs, k);
}

int para_move_text(ParagraphManager* pm, uint16_t q, uint16_t i, uint16_t k, uint16_t t, uint16_t j) {
    uint8_t marker = marker_of(pm);
    int16_t L = length_of(pm);
    uint16_t count = para_count(pm);
    if (q == 0 || q > count || t == 0 || t > count || q == t) return EDIT_E_POSITION;
    DocumentManager* src = text_of(pm, q);
    DocumentManager* dst = text_of(pm, t);
    uint8_t* code = nullptr;
    uint16_t bytes = k;
    uint8_t* from = DM_GetRange(src, i, marker, L, &code, &bytes);
    if (from == nullptr) return EDIT_E_POSITION;
    uint16_t chars = k ? k : uint16_t(src->characters - i + 1);
    // The bytes go with the code of their run in front, so the leading
    // characters keep their style; the insertion merges what meets.
    int rc = DM_Insert(dst, j, marker, L, code, from, bytes, 0);
    if (rc != 0) return rc;
    EDIT_ENSURE(DM_Delete(src, marker, L, i, uint16_t(i + chars - 1)) == 0);
    para_mark_relayout(para_entry(pm, q), i);
    para_mark_relayout(para_entry(pm, t), j);
    return 0;
}

int para_insert_text(ParagraphManager* pm, uint16_t* pp, uint16_t* pi, const uint8_t* style, const uint8_t* text,
                     uint16_t repeat_count, int repeat, EditExtent* extent) {
    uint8_t marker = marker_of(pm);
    int16_t L = length_of(pm);
    uint16_t p = *pp, i = *pi;
    EditExtent ext{p, uint16_t(i - 1), p, i, 0, 0};
    if (extent) *extent = ext;
    if (text == nullptr || text[0] == 0) return 0;
    if (!position_ok(pm, p, i, 0)) return EDIT_E_POSITION;
    if (L == 0) style = nullptr;
    if (style && !dm_is_code(style, marker, L)) return EDIT_E_BADTEXT;

    // Validate everything and count the breaks before changing anything.
    uint32_t breaks = 0;
    Segment seg{};
    const uint8_t* rest = text;
    if (repeat) {
        if (repeat_count == 0) return EDIT_E_BADTEXT;
        if (text[0] == EDIT_TERMINATOR && text[1] == EDIT_LINE_FEED && text[2] == 0) {
            breaks = repeat_count;
        } else if (L > 0 && text[0] == marker) {
            return EDIT_E_BADTEXT;
        }
    } else {
        int rc = scan_text(pm, text, &breaks);
        if (rc != 0) return rc;
    }
    if (uint32_t(para_count(pm)) + breaks > 0xFFFF) return EDIT_E_NOMEM;

    SavedParagraph saved{};
    if (breaks > 0 && save_paragraph(pm, p, &saved) != 0) return EDIT_E_NOMEM;
    uint16_t first_before = para_characters(pm, p);
    int rc = 0;
    if (repeat && breaks > 0) {
        seg = Segment{TERMINATOR_TEXT, 0, nullptr, true};
        for (uint32_t b = 0; b < breaks && rc == 0; ++b) rc = place_segment(pm, &p, &i, style, seg, 0);
    } else if (repeat) {
        seg = Segment{text, 1, nullptr, false};
        rc = place_segment(pm, &p, &i, style, seg, repeat_count);
    } else {
        rest = text;
        while (rc == 0 && *rest) {
            EDIT_ENSURE(next_segment(rest, marker, L, &seg, &rest) == 0);
            rc = place_segment(pm, &p, &i, style, seg, 0);
        }
    }
    if (rc != 0) {
        if (breaks > 0) restore_paragraph(pm, &saved);
        if (saved.h) GlobalFree(saved.h);
        return rc;
    }
    if (saved.h) GlobalFree(saved.h);
    ext.end_paragraph = p;
    ext.end_character = i;
    ext.paragraphs = uint16_t(breaks);
    ext.characters = breaks > 0 ? 1 : uint16_t(para_characters(pm, p) - first_before);
    if (extent) *extent = ext;
    *pp = p;
    *pi = i;
    return 0;
}

int para_check_text(const ParagraphManager* pm, const uint8_t* text) {
    uint32_t breaks = 0;
    return text == nullptr ? 0 : scan_text(pm, text, &breaks);
}

int para_delete_range(ParagraphManager* pm, uint16_t ps, uint16_t is, uint16_t pe, uint16_t ie, EditExtent* extent) {
    uint8_t marker = marker_of(pm);
    int16_t L = length_of(pm);
    uint16_t count = para_count(pm);
    EditExtent ext{ps, uint16_t(is - 1), ps, is, 0, 0};
    if (extent) *extent = ext;
    if (!position_ok(pm, ps, is, 0) || !position_ok(pm, pe, ie, 0) || pe < ps || (ps == pe && ie < is)) return 1;
    // The document's last terminator stays: a range through it stops in front.
    if (pe == count && ie == para_characters(pm, pe)) {
        --ie;
        if (ps == pe && ie < is) return 0;
    }
    if (ps == pe && ie < para_characters(pm, ps)) {  // inside one paragraph
        EDIT_ENSURE(DM_Delete(text_of(pm, ps), marker, L, is, ie) == 0);
        para_mark_relayout(para_entry(pm, ps), is);
        ext.characters = uint16_t(ie - is + 1);
        if (extent) *extent = ext;
        return 0;
    }
    // The range runs through ps's terminator: what remains is the head of ps
    // (characters before is) joined to the tail of paragraph q from j on.
    uint16_t q = pe, j = uint16_t(ie + 1);
    if (ie == para_characters(pm, pe)) {
        q = uint16_t(pe + 1);
        j = 1;
    }
    uint16_t first_deleted = uint16_t(para_characters(pm, ps) - is);  // terminator not counted
    if (is == 1) {
        if (j > 1) EDIT_ENSURE(DM_Delete(text_of(pm, q), marker, L, 1, uint16_t(j - 1)) == 0);
        for (uint16_t k = ps; k < q; ++k) EDIT_ENSURE(para_delete_paragraph(pm, ps) == 0);
        para_mark_relayout(para_entry(pm, ps), 1);
    } else {
        DocumentManager* head = text_of(pm, ps);
        DocumentManager* tail = text_of(pm, q);
        uint16_t tail_start_p = 0, tail_start_q = 0;
        if (DM_Locate(tail, j, marker, L, &tail_start_p, &tail_start_q) != 0) return 1;
        uint32_t tail_bytes = uint32_t(tail->bytes_used) - (tail_start_q - 1u);
        if (DM_Reserve(head, uint32_t(head->bytes_used) + tail_bytes + uint32_t(L)) != 0) return EDIT_E_NOMEM;
        EDIT_ENSURE(DM_Delete(head, marker, L, is, head->characters) == 0);
        uint8_t* code = nullptr;
        uint16_t n = 0;
        uint8_t* bytes = DM_GetRange(tail, j, marker, L, &code, &n);
        EDIT_ENSURE(bytes != nullptr && DM_Insert(head, is, marker, L, code, bytes, n, 0) == 0);
        for (uint16_t k = ps; k < q; ++k) EDIT_ENSURE(para_delete_paragraph(pm, uint16_t(ps + 1)) == 0);
        para_mark_relayout(para_entry(pm, ps), is);
    }
    ext.paragraphs = uint16_t(q - ps);
    ext.characters = first_deleted > 0 ? 1 : 0;
    if (extent) *extent = ext;
    return 0;
}

uint16_t para_to_document_position(const ParagraphManager* pm, uint16_t i, uint16_t p) {
    if (!position_ok(pm, p, i, 0)) return 0;
    uint32_t n = i;
    for (uint16_t q = 1; q < p; ++q) n += uint32_t(para_characters(pm, q)) + 1;
    return n > 0xFFFF ? 0 : uint16_t(n);
}

uint32_t para_from_document_position(const ParagraphManager* pm, uint16_t n) {
    uint16_t count = para_count(pm);
    if (n == 0) return uint32_t(count) | uint32_t(para_characters(pm, count)) << 16;
    uint32_t before = 0;
    for (uint16_t q = 1; q <= count; ++q) {
        uint32_t chars = para_characters(pm, q);
        if (n <= before + chars + 1) {
            uint32_t c = n - before;
            if (c > chars) c = chars;  // the line feed of CR LF: the terminator
            return uint32_t(q) | c << 16;
        }
        before += chars + 1;
    }
    return 0;
}

const uint8_t* para_style_before(const ParagraphManager* pm, uint16_t i, uint16_t p) {
    int16_t L = length_of(pm);
    if (L == 0 || !position_ok(pm, p, i, 0)) return nullptr;
    if (i > 1) return DM_StyleAt(text_of(pm, p), uint16_t(i - 1), marker_of(pm), L);
    if (p > 1) return DM_StyleAt(text_of(pm, uint16_t(p - 1)), para_characters(pm, uint16_t(p - 1)), marker_of(pm), L);
    return DM_StyleAt(text_of(pm, 1), 1, marker_of(pm), L);
}

uint32_t para_text_length(const ParagraphManager* pm) {
    uint32_t n = 0;
    for (uint16_t q = 1; q <= para_count(pm); ++q) n += uint32_t(para_entry(pm, q)->text.bytes_used) + 1;
    return n;
}

int para_get_text(const ParagraphManager* pm, uint8_t* buffer, uint32_t size) {
    uint16_t last = para_count(pm);
    uint16_t end = para_characters(pm, last) == 1 ? 1 : uint16_t(para_characters(pm, last) + 1);
    return para_get_range_text(pm, 1, 1, last, end, size, buffer, 1);
}

int para_get_range_text(const ParagraphManager* pm, uint16_t ps, uint16_t is, uint16_t pe, uint16_t ie, uint32_t size,
                        uint8_t* buffer, int styled) {
    uint8_t marker = marker_of(pm);
    int16_t L = length_of(pm);
    if (size == 0 || !range_ok(pm, ps, is, pe, ie)) return 1;
    uint32_t room = size - 1, w = 0;
    bool with_codes = styled && L > 0;
    for (uint16_t q = ps; q <= pe; ++q) {
        RangePiece piece{};
        if (!range_piece(pm, q, ps, is, pe, ie, &piece)) continue;
        uint32_t breaks = piece.has_terminator ? 2 : 0;
        if (with_codes) {
            if (uint32_t(L) + piece.length + breaks > room) {  // as many whole bytes as fit, and stop
                if (room >= uint32_t(L)) {
                    std::memcpy(buffer + w, piece.code, size_t(L));
                    w += uint32_t(L);
                    w += copy_units(buffer + w, room - uint32_t(L), piece.bytes, piece.length, marker, L, false);
                }
                break;
            }
            std::memcpy(buffer + w, piece.code, size_t(L));
            std::memcpy(buffer + w + L, piece.bytes, piece.length);
            w += uint32_t(L) + piece.length;
            room -= uint32_t(L) + piece.length;
        } else {
            uint32_t n = copy_units(buffer + w, room, piece.bytes, piece.length, marker, L, true);
            w += n;
            room -= n;
            if (n < piece.characters) break;
        }
        if (piece.has_terminator) {
            if (room < 2) break;
            buffer[w++] = EDIT_TERMINATOR;
            buffer[w++] = EDIT_LINE_FEED;
            room -= 2;
        }
    }
    buffer[w] = 0;
    return 0;
}

uint32_t para_range_sizes(const ParagraphManager* pm, uint16_t ps, uint16_t is, uint16_t pe, uint16_t ie,
                          uint32_t* styled) {
    int16_t L = length_of(pm);
    *styled = 0;
    if (!range_ok(pm, ps, is, pe, ie)) return 0;
    uint32_t plain = 0;
    for (uint16_t q = ps; q <= pe; ++q) {
        RangePiece piece{};
        if (!range_piece(pm, q, ps, is, pe, ie, &piece)) continue;
        uint32_t breaks = piece.has_terminator ? 2 : 0;
        plain += piece.characters + breaks;
        *styled += uint32_t(L) + piece.length + breaks;
    }
    return plain;
}

int para_store_verify(const ParagraphManager* pm) {
    uint16_t count = para_count(pm);
    if (count == 0 || clist_data(&pm->paragraphs) == nullptr) return count + 1;
    for (uint16_t q = 1; q <= count; ++q) {
        const ParagraphEntry* e = para_entry(pm, q);
        const DocumentManager* dm = &e->text;
        if (DM_Verify(dm, marker_of(pm), length_of(pm)) != 0) return q;
        if (dm->characters == 0 || dm->data[dm->bytes_used - 1] != EDIT_TERMINATOR) return q;
        if (clist_data(&e->lines) == nullptr || e->lines.data_size != sizeof(LineEntry)) return q;
    }
    return 0;
}
