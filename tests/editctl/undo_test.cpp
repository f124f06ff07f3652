// The editing commands: typing, deletion, replacement, styles, the
// clipboard in both formats and the one-step undo, checked after every step
// of a long random run against a plain model (a string of characters each
// with its style), one step in eight under an allocation failure; then the
// documented cases one by one.
#include "tests/editctl/view_fixture.h"

namespace view_test {
namespace {

constexpr uint8_t TERM = 13;

// ---- the model ------------------------------------------------------------------------------

struct Ch {
    uint8_t c;   // TERM for a paragraph's terminator
    char style;  // the attribute byte of the character's code
    bool operator==(const Ch& o) const { return c == o.c && style == o.style; }
};
using Seq = std::vector<Ch>;

// What the control is believed to hold. Positions are indexes into text,
// each the gap in front of that character.
struct Model {
    Seq text{{TERM, '0'}};  // always ends with a terminator
    size_t caret = 0;
    bool selected = false;
    size_t a = 0, b = 0;  // the selection [a, b)
    char current = '0';   // the style typed characters take
    int kind = 0;         // the undo record: 1 an insertion [us, ue), 2 a deletion of saved at us
    size_t us = 0, ue = 0;
    Seq saved;
    std::string clip_plain, clip_styled;  // "" when the format is not on the clipboard
    int records = 0;  // undo records begun so far
    int touches = 0;  // records begun or continued so far

    char style_before(size_t k) const { return k > 0 ? text[k - 1].style : text[0].style; }
    void move(size_t k) {
        caret = k;
        current = style_before(k);
    }
    void drop_selection() { selected = false; }
};

std::string code(char style) { return std::string{'|', style, '|'}; }

// The text as the control exports it (VM_GETTEXT): each paragraph's runs
// led by their codes, CR LF for its terminator (its code in front when it
// differs), the last paragraph left out when it is only its terminator.
std::string exported(const Seq& t) {
    std::string out;
    size_t start = 0;
    while (start < t.size()) {
        size_t end = start;
        while (t[end].c != TERM) ++end;
        if (end + 1 == t.size() && end == start) break;
        char last = 0;
        for (size_t k = start; k <= end; ++k) {
            if (t[k].style != last) out += code(t[k].style);
            last = t[k].style;
            if (t[k].c != TERM) out += char(t[k].c);
        }
        out += "\r\n";
        start = end + 1;
    }
    return out;
}

// The text of [x, y) as the control copies it: plain, or each paragraph's
// piece led by the code in force at its start.
std::string range_text(const Seq& t, size_t x, size_t y, bool styled) {
    std::string out;
    char last = 0;
    for (size_t k = x; k < y; ++k) {
        if (styled && (k == x || t[k - 1].c == TERM || t[k].style != last)) out += code(t[k].style);
        last = t[k].style;
        out += t[k].c == TERM ? std::string("\r\n") : std::string(1, char(t[k].c));
    }
    return out;
}

// Text inserted at k: codes change the style, CR LF makes a terminator;
// leading plain text takes the style in front of k.
Seq parse(const Model& m, size_t k, const std::string& s) {
    Seq out;
    char cur = m.style_before(k);
    for (size_t x = 0; x < s.size(); ++x) {
        if (s[x] == '|') {
            cur = s[x + 1];
            x += 2;
        } else if (s[x] == '\r' && x + 1 < s.size() && s[x + 1] == '\n') {
            out.push_back({TERM, cur});
            ++x;
        } else {
            out.push_back({uint8_t(s[x]), cur});
        }
    }
    return out;
}

// Plain text from the clipboard: markers left out, every line end a break.
std::string cleaned(const std::string& s) {
    std::string out;
    for (size_t x = 0; x < s.size(); ++x) {
        if (s[x] == '|') continue;
        if (s[x] == '\r' || s[x] == '\n') {
            if (s[x] == '\r' && x + 1 < s.size() && s[x + 1] == '\n') ++x;
            out += "\r\n";
        } else {
            out += s[x];
        }
    }
    return out;
}

// The model's state in a line, for a failure's message.
std::string describe(const Model& m) {
    std::string t;
    for (char c : exported(m.text)) t += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return "\"" + t + "\" caret " + std::to_string(m.caret) +
           (m.selected ? " selection " + std::to_string(m.a) + "-" + std::to_string(m.b) : std::string());
}

// The editing rules, on the model.
void model_delete(Model& m, size_t s, size_t e) {
    Seq gone(m.text.begin() + long(s), m.text.begin() + long(e));
    bool append = m.kind == 2 && s == m.us, prepend = !append && m.kind == 2 && e == m.us;
    if (append)
        m.saved.insert(m.saved.end(), gone.begin(), gone.end());
    else if (prepend)
        m.saved.insert(m.saved.begin(), gone.begin(), gone.end());
    else
        m.saved = gone;
    ++m.touches;
    if (!append && !prepend) ++m.records;
    m.kind = 2;
    m.us = m.ue = s;
    m.text.erase(m.text.begin() + long(s), m.text.begin() + long(e));
    m.drop_selection();
    m.move(s);
}

// The key Delete, or a deletion of the selection.
void model_delete_key(Model& m) {
    if (m.selected) return model_delete(m, m.a, m.b);
    if (m.caret + 1 >= m.text.size()) return;  // the end of the text
    model_delete(m, m.caret, m.caret + 1);
}

void model_insert(Model& m, const Seq& ins, bool undoing = false) {
    if (!undoing && m.selected) model_delete(m, m.a, m.b);
    m.drop_selection();
    size_t s = undoing ? m.us : m.caret;
    m.text.insert(m.text.begin() + long(s), ins.begin(), ins.end());
    if (m.kind != 1 || m.ue != s) {
        m.kind = 1;
        m.us = s;
        m.saved.clear();
        ++m.records;
    }
    ++m.touches;
    m.ue = s + ins.size();
    m.move(s + ins.size());
    if (undoing && !ins.empty()) {
        m.selected = true;
        m.a = s;
        m.b = s + ins.size();
    }
}

void model_undo(Model& m) {
    if (m.kind == 1) {
        m.drop_selection();
        size_t s = m.us, e = m.ue;
        m.kind = 0;  // a new record: the insertion is not continued
        model_delete(m, s, e);
    } else if (m.kind == 2) {
        Seq back = m.saved;
        m.kind = 0;
        size_t s = m.us;
        m.us = s;
        model_insert(m, back, true);
        m.us = s;
    }
}

// Styles [x, y), and the terminator when the piece in y's paragraph stops right in front of it.
void model_style(Model& m, size_t x, size_t y, char style) {
    if (x >= y) return;
    for (size_t k = x; k < y; ++k) m.text[k].style = style;
    if (y < m.text.size() && m.text[y].c == TERM && m.text[y - 1].c != TERM) m.text[y].style = style;
}

// Document positions (CR LF counted as two) and back.
uint16_t doc_of(const Seq& t, size_t k) {
    size_t n = k + 1;
    for (size_t j = 0; j < k; ++j) n += t[j].c == TERM;
    return uint16_t(n);
}
// -1 past the text; 0 is the end of text (the last terminator).
long index_of(const Seq& t, uint16_t n) {
    if (n == 0) return long(t.size()) - 1;
    size_t pos = 1;
    for (size_t k = 0; k < t.size(); ++k) {
        if (pos == n) return long(k);
        if (t[k].c == TERM && pos + 1 == n) return long(k);  // the line feed: its terminator
        pos += t[k].c == TERM ? 2 : 1;
    }
    return -1;
}

class EditTest : public ViewFixture {
protected:
    // Index of the gap (p, c) of the control.
    size_t index(uint16_t p, uint16_t c) {
        size_t k = 0;
        for (uint16_t q = 1; q < p; ++q) k += para_characters(&vs->paragraphs, q);
        return k + c - 1;
    }
    std::string clip(UINT format) {
        std::string out;
        if (!IsClipboardFormatAvailable(format) || !OpenClipboard(owner)) return out;
        HGLOBAL h = GetClipboardData(format);
        const char* data = h ? static_cast<const char*>(GlobalLock(h)) : nullptr;
        if (data) {
            size_t n = GlobalSize(h);
            const void* zero = std::memchr(data, 0, n);
            out.assign(data, zero ? size_t(static_cast<const char*>(zero) - data) : n);
            GlobalUnlock(h);
        }
        CloseClipboard();
        return out;
    }
    UINT private_format() { return vs->clipboard_format; }
    // Puts text on the clipboard in one format (the block holds exactly its bytes).
    void put_clip(UINT format, const std::string& bytes, bool empty_first = true) {
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, DWORD(bytes.size()));
        std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
        GlobalUnlock(h);
        ASSERT_TRUE(OpenClipboard(owner));
        if (empty_first) EmptyClipboard();
        SetClipboardData(format, h);
        CloseClipboard();
    }
    // The control as a model: text, styles, caret, selection, clipboard
    // (the undo record is compared by using it).
    Model observe(const Model& like) {
        Model o = like;
        std::string t = text();
        o.text.clear();
        for (uint16_t p = 1; p <= para_count(&vs->paragraphs); ++p) {
            const DocumentManager* dm = &para_entry(&vs->paragraphs, p)->text;
            char style = '0';
            for (uint16_t x = 0; x < dm->bytes_used; ++x) {
                if (dm->data[x] == M) {
                    style = char(dm->data[x + 1]);
                    x = uint16_t(x + L - 1);
                } else {
                    o.text.push_back({dm->data[x], style});
                }
            }
        }
        EditGap g = caret_logical(vs);
        o.caret = index(g.p, g.c);
        o.current = char(vs->caret.current_style[1]);
        const SelectionRecord& s = vs->selection;
        o.selected = s.active != 0;
        o.a = s.active ? index(s.start_paragraph, s.start_character) : 0;
        o.b = s.active ? index(s.end_paragraph, s.end_character) : 0;
        if (!o.selected) o.a = o.b = 0;
        o.clip_plain = clip(CF_TEXT);
        o.clip_styled = clip(private_format());
        return o;
    }
    void expect_model(const Model& m, const char* where) {
        SCOPED_TRACE(where);
        Model o = observe(m);
        EXPECT_EQ(exported(m.text), text());
        EXPECT_EQ(m.text, o.text);
        EXPECT_EQ(m.caret, o.caret);
        EXPECT_EQ(m.selected, o.selected);
        if (m.selected) {
            EXPECT_EQ(m.a, o.a);
            EXPECT_EQ(m.b, o.b);
        }
        EXPECT_EQ(m.current, o.current);
        EXPECT_EQ(m.kind != 0, SendMessage(view, VM_CANUNDO, 0, 0) != 0);
        EXPECT_EQ(m.clip_plain, o.clip_plain);
        EXPECT_EQ(m.clip_styled, o.clip_styled);
        EXPECT_EQ(0, para_store_verify(&vs->paragraphs));
        if (vs->text_length_known) {
            EXPECT_EQ(para_text_length(&vs->paragraphs), vs->text_length);
        }
    }
    static bool same_state(const Model& m, const Model& o) {
        return m.text == o.text && m.caret == o.caret && m.selected == o.selected &&
               (!m.selected || (m.a == o.a && m.b == o.b));
    }
};

std::string random_letters(std::mt19937& rng, int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += rng() % 6 == 0 ? ' ' : char('a' + rng() % 26);
    return s;
}

// Well-formed styled text: codes each followed by a character or a break.
std::string random_styled(std::mt19937& rng) {
    std::string s;
    int pieces = 1 + int(rng() % 4);
    for (int k = 0; k < pieces; ++k) {
        switch (rng() % 4) {
        case 0: s += code(char('0' + rng() % 4)); s += random_letters(rng, 1 + int(rng() % 6)); break;
        case 1: s += "\r\n"; break;
        case 2: s += code(char('0' + rng() % 4)) + "\r\n"; break;
        default: s += random_letters(rng, 1 + int(rng() % 8)); break;
        }
    }
    return s;
}

// A text the insertion refuses: a code at the end, cut short, or with no character.
std::string random_malformed(std::mt19937& rng) {
    switch (rng() % 3) {
    case 0: return random_letters(rng, 3) + "|1|";
    case 1: return "ab|1";
    default: return "x|1||2|y";
    }
}

// Plain text from elsewhere: markers, lone CR and LF, CR LF.
std::string random_plain(std::mt19937& rng) {
    std::string s;
    for (int k = int(1 + rng() % 8); k > 0; --k) {
        switch (rng() % 6) {
        case 0: s += '|'; break;
        case 1: s += '\r'; break;
        case 2: s += '\n'; break;
        case 3: s += "\r\n"; break;
        default: s += random_letters(rng, 1 + int(rng() % 4)); break;
        }
    }
    if (cleaned(s).empty()) s += 'z';
    return s;
}

// The random run: every step is also applied to the model, which the
// control must then match; under an allocation failure the step either
// completes, or leaves the text, caret and selection as they were (its
// result telling the failure), or, a deletion only, deletes without undo.
TEST_F(EditTest, RandomEditingMatchesThePlainModel) {
    std::mt19937 rng(4808);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    int steps = 0, faulted = 0, failed_cleanly = 0, undone_exactly = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (view) DestroyWindow(view);
        user_clipboard_reset();
        open(round == 1 ? 120 : 300, round == 2 ? 80 : 200);
        SetFocus(view);
        Model m;
        Seq group_before = m.text;  // the text before the step that began the undo record
        bool group_clean = false;   // that step alone made the record, and no style changed since
        for (int step = 0; step < 1200; ++step) {
            SCOPED_TRACE(step);
            Model before = m;
            bool fault = pick(8) == 0;
            int op = pick(20);
            LRESULT result = 0;
            parent.notes.clear();
            std::string label;
            static std::vector<std::string> recent;  // the last steps, for a failure's message
            uint32_t n = uint32_t(1 + pick(6));
            if (fault) fault_fail_nth(FAULT_ALLOC, n, 0);
            if (op < 6) {  // typing
                int which = pick(10);
                char ch = which == 0 ? '\r' : which == 1 ? '\b' : which == 2 ? ' ' : char('a' + pick(26));
                uint16_t repeat = uint16_t(pick(6) == 0 ? 2 + pick(2) : 1);
                label = std::string("type ") + std::to_string(int(ch)) + " x" + std::to_string(repeat);
                if (ch == '\b') repeat = 1;
                type(std::string(1, ch), repeat);
                if (ch == '\b') {
                    if (m.selected || m.caret > 0) {
                        if (!m.selected) m.move(m.caret - 1);
                        model_delete_key(m);
                    }
                } else {
                    if (m.selected) model_delete(m, m.a, m.b);  // the caret, and its style, move first
                    Seq ins(repeat, Ch{ch == '\r' ? TERM : uint8_t(ch), m.current});
                    model_insert(m, ins);
                }
            } else if (op < 8) {
                label = "delete";
                key(VK_DELETE);
                model_delete_key(m);
            } else if (op < 10) {  // the caret or a selection
                uint16_t top = doc_of(m.text, m.text.size() - 1) + 2;
                uint16_t s = uint16_t(pick(8) == 0 ? 0 : 1 + pick(top)), e = uint16_t(pick(6) == 0 ? 0 : 1 + pick(top));
                if (pick(3) == 0) e = s;
                label = "select " + std::to_string(s) + " " + std::to_string(e);
                result = SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(s, e));
                if (s != 0) {
                    uint16_t x = s, y = e;
                    if (y != 0 && y < x) std::swap(x, y);
                    long ka = index_of(m.text, x), kb = index_of(m.text, y);
                    if (ka >= 0 && kb >= 0) {
                        if (kb < ka) std::swap(ka, kb);
                        m.selected = ka < kb;
                        m.a = size_t(ka);
                        m.b = size_t(kb);
                        m.move(size_t(kb));
                    }
                    EXPECT_EQ(ka >= 0 && kb >= 0 ? 0 : 1, result);
                } else {
                    m.drop_selection();
                }
            } else if (op < 12) {
                bool bad = pick(5) == 0;
                std::string t = bad ? random_malformed(rng) : random_styled(rng);
                label = "replace " + t;
                result = SendMessage(view, VM_REPLACESELECTION, 0, reinterpret_cast<LPARAM>(t.c_str()));
                if (bad) {
                    EXPECT_EQ(1, result);
                }
                if (!bad) {
                    if (m.selected) model_delete(m, m.a, m.b);
                    model_insert(m, parse(m, m.caret, t));
                }
            } else if (op < 13) {
                char style = char('0' + pick(4));
                std::string c = code(style);
                label = "style " + c;
                result = SendMessage(view, VM_SETSTYLE, 0, reinterpret_cast<LPARAM>(c.c_str()));
                if (m.selected) {
                    model_style(m, m.a, m.b, style);
                    group_clean = false;
                } else {
                    m.current = style;
                }
            } else if (op < 14) {
                char style = char('0' + pick(4));
                std::string c = code(style);
                uint16_t top = doc_of(m.text, m.text.size() - 1) + 1;
                StyleRangeRequest r{uint16_t(1 + pick(top)), uint16_t(1 + pick(top)), u(c.c_str())};
                label = "range style " + c + " " + std::to_string(r.start) + " " + std::to_string(r.end);
                result = SendMessage(view, VM_SETRANGESTYLE, 1, reinterpret_cast<LPARAM>(&r));
                long ka = index_of(m.text, r.start), kb = index_of(m.text, r.end);
                if (ka >= 0 && kb >= 0) {
                    if (kb < ka) std::swap(ka, kb);
                    model_style(m, size_t(ka), size_t(kb), style);
                    m.drop_selection();
                    m.move(size_t(kb));
                    if (ka < kb) group_clean = false;
                }
            } else if (op < 16) {
                label = "undo";
                Seq expected_back = group_before;
                bool check = group_clean && m.kind != 0;
                result = SendMessage(view, VM_UNDO, 0, 0);
                model_undo(m);
                if (check && !fault) {
                    std::string trail;
                    for (const std::string& r : recent) trail += "\n  " + r;
                    EXPECT_EQ(expected_back, m.text) << "undo does not give the text before the step back; after:" << trail;
                    ++undone_exactly;
                }
            } else if (op < 18) {
                bool cut = op == 17;
                label = cut ? "cut" : "copy";
                result = SendMessage(view, cut ? VM_CUT : VM_COPY, 0, 0);
                if (m.selected) {
                    m.clip_plain = range_text(m.text, m.a, m.b, false);
                    m.clip_styled = range_text(m.text, m.a, m.b, true);
                    if (cut) model_delete(m, m.a, m.b);
                }
            } else {
                if (pick(3) == 0) {  // plain text from another program
                    fault_reset();
                    std::string t = random_plain(rng);
                    put_clip(CF_TEXT, t + std::string(pick(2) ? "" : std::string(1, '\0') + "after the zero"));
                    m.clip_plain = t;
                    m.clip_styled.clear();
                    if (fault) fault_fail_nth(FAULT_ALLOC, n, 0);
                }
                label = "paste";
                result = SendMessage(view, VM_PASTE, 0, 0);
                std::string t = !m.clip_styled.empty() ? m.clip_styled : cleaned(m.clip_plain);
                if (!t.empty()) {
                    if (m.selected) model_delete(m, m.a, m.b);
                    model_insert(m, parse(m, m.caret, t));
                }
            }
            fault_reset();
            SCOPED_TRACE(label);
            recent.push_back(label + (fault ? " (fault)" : ""));
            if (recent.size() > 8) recent.erase(recent.begin());
            ++steps;
            if (fault) {
                ++faulted;
                Model o = observe(m);
                bool can_undo = SendMessage(view, VM_CANUNDO, 0, 0) != 0;
                // The clipboard: as before or as after (a cut whose deletion failed).
                if (o.clip_plain != m.clip_plain || o.clip_styled != m.clip_styled) {
                    EXPECT_EQ(before.clip_plain, o.clip_plain);
                    EXPECT_EQ(before.clip_styled, o.clip_styled);
                    m.clip_plain = o.clip_plain;
                    m.clip_styled = o.clip_styled;
                }
                if (!same_state(m, o)) {
                    // Not done: nothing changed, and the step said it failed.
                    EXPECT_TRUE(same_state(before, o)) << "half done: before " << describe(before) << ", now " << describe(o);
                    EXPECT_EQ(before.current, o.current);
                    bool told = result != 0;
                    for (int16_t note : parent.notes) told |= note < 0;
                    EXPECT_TRUE(told) << "a failure that was not reported";
                    ++failed_cleanly;
                    std::string keep_plain = m.clip_plain, keep_styled = m.clip_styled;
                    m = before;
                    m.clip_plain = keep_plain;
                    m.clip_styled = keep_styled;
                }
                if (!can_undo) m.kind = 0;  // the record was reset (a deletion without undo)
            }
            // Which step's text an undo must give back.
            if (m.records == before.records + 1 && m.touches == before.touches + 1) {
                group_before = before.text;
                group_clean = true;
            } else if (m.touches != before.touches || m.kind == 0) {
                group_clean = false;  // two records touched in one step, or a record continued
            }
            expect_model(m, "after the step");
            pump();
            Pixels now = pixels();
            ASSERT_TRUE(now == full_repaint()) << "the screen differs from a full repaint";
            check_slice("after the step");  // the slice, the line counts and the thumb
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(faulted, steps / 12);
    EXPECT_GT(failed_cleanly, 20);
    EXPECT_GT(undone_exactly, 30);
}

// ---- the documented cases ------------------------------------------------------------------------

TEST_F(EditTest, TypingFormsOneUndoStepAndASecondUndoRedoes) {
    open();
    SetFocus(view);
    type("abc");
    EXPECT_EQ("|0|abc\r\n", text());
    EXPECT_EQ(1, SendMessage(view, VM_CANUNDO, 0, 0));
    EXPECT_EQ(1, SendMessage(view, VM_GETMODIFY, 0, 0));
    EXPECT_EQ(0, SendMessage(view, VM_UNDO, 0, 0));
    EXPECT_EQ("", text());
    EXPECT_EQ(0, SendMessage(view, VM_UNDO, 0, 0));
    EXPECT_EQ("|0|abc\r\n", text());
    EXPECT_EQ("1,1-1,4", selection());  // the text brought back is selected
    EXPECT_EQ("1,4", caret());
    // Typing elsewhere starts a new step.
    SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(2, 2));
    type("X");
    SendMessage(view, VM_UNDO, 0, 0);
    EXPECT_EQ("|0|abc\r\n", text());
}

TEST_F(EditTest, BackspacesAndDeletesGrowOneDeletion) {
    open();
    SetFocus(view);
    ASSERT_EQ(0, set_text("|1|ab|2|cdef\r\nghij"));
    ASSERT_EQ("|1|ab|2|cdef\r\n|2|ghij|0|\r\n", text());  // the last terminator keeps its style
    // Five Backspaces from (2,3): "gh", the break, "f" and "e".
    SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(11, 11));
    ASSERT_EQ("2,3", caret());
    type("\b\b\b\b\b");
    EXPECT_EQ("|1|ab|2|cdij|0|\r\n", text());
    SendMessage(view, VM_UNDO, 0, 0);
    EXPECT_EQ("|1|ab|2|cdef\r\n|2|ghij|0|\r\n", text());
    EXPECT_EQ("1,5-2,3", selection());
    // Repeated Delete appends.
    SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(2, 2));
    for (int k = 0; k < 4; ++k) key(VK_DELETE);
    EXPECT_EQ("|1|a|2|f\r\n|2|ghij|0|\r\n", text());
    SendMessage(view, VM_UNDO, 0, 0);
    EXPECT_EQ("|1|ab|2|cdef\r\n|2|ghij|0|\r\n", text());
    // Backspace at the very start does nothing.
    SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(1, 1));
    parent.notes.clear();
    type("\b");
    EXPECT_EQ("|1|ab|2|cdef\r\n|2|ghij|0|\r\n", text());
    EXPECT_TRUE(parent.notes.empty());
}

TEST_F(EditTest, DeletingASelectionThenTypingUndoesOnlyTheTyping) {
    open();
    SetFocus(view);
    ASSERT_EQ(0, set_text("hello world"));
    SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(1, 7));
    type("J");
    EXPECT_EQ("|0|Jworld\r\n", text());
    SendMessage(view, VM_UNDO, 0, 0);
    EXPECT_EQ("|0|world\r\n", text());
}

TEST_F(EditTest, TypingRulesAndNotifications) {
    open();
    SetFocus(view);
    parent.notes.clear();
    type("a");
    EXPECT_EQ((std::vector<int16_t>{VN_CHANGE, VN_UPDATE}), parent.notes);  // the change, then the screen
    type("|");  // the marker
    EXPECT_EQ("|0|a\r\n", text());
    type(std::string(1, char(27)));
    EXPECT_EQ("|0|a\r\n", text());
    uint32_t beeps = user_beep_count();
    user_set_key_state(VK_CONTROL, TRUE);
    type("b");
    user_set_key_state(VK_CONTROL, FALSE);
    user_set_key_state(VK_MENU, TRUE);
    type("b");
    user_set_key_state(VK_MENU, FALSE);
    EXPECT_EQ(beeps + 2, user_beep_count());
    EXPECT_EQ("|0|a\r\n", text());
    type("\r", 2);  // Enter with a repeat count of 2
    EXPECT_EQ("|0|a\r\n|0|\r\n", text());
    EXPECT_EQ(3, para_count(&vs->paragraphs));
    EXPECT_EQ("3,1", caret());
    parent.notes.clear();
    type("q", 0);  // a repeat count of 0 is malformed
    EXPECT_EQ((std::vector<int16_t>{VN_BADTEXT}), parent.notes);
    // The current style, set without a selection, styles the next characters.
    EXPECT_EQ(0, SendMessage(view, VM_SETSTYLE, 0, reinterpret_cast<LPARAM>("|2|")));
    type("xy");
    EXPECT_EQ("|0|a\r\n|0|\r\n|2|xy|0|\r\n", text());  // the terminator keeps its style
    // End of a wrapped line: typing goes in front of the next line's first character.
    ASSERT_EQ(0, set_text("aaaa bbbb cccc dddd eeee ffff gggg hhhh"));
    MoveWindow(view, 0, 0, 140, 200, TRUE);
    pump();
    SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(2, 2));
    key(VK_END);
    ASSERT_EQ("1,10+", caret());
    type("Z");
    EXPECT_EQ("|2|aaaa bbbb Zcccc dddd eeee ffff gggg hhhh\r\n", text());  // set in the current style
}

TEST_F(EditTest, TheTextLimitRefusesWhatWouldPassIt) {
    EditCreateParams p = styled_params(12);
    view = make(&p);
    vs = view_of(view);
    SetFocus(view);
    type("abcdef");  // 3 + 6 + 1 + 1 = 11 bytes
    EXPECT_EQ(11, SendMessage(view, WM_GETTEXTLENGTH, 0, 0));
    parent.notes.clear();
    type("g", 2);
    EXPECT_EQ((std::vector<int16_t>{VN_MAXTEXT}), parent.notes);
    type("g");
    EXPECT_EQ("|0|abcdefg\r\n", text());
    type("h");
    EXPECT_EQ("|0|abcdefg\r\n", text());
    SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(1, 3));
    EXPECT_EQ(-1, SendMessage(view, VM_SETSTYLE, 0, reinterpret_cast<LPARAM>("|1|")));
    StyleRangeRequest r{1, 3, u("|1|")};
    EXPECT_EQ(-1, SendMessage(view, VM_SETRANGESTYLE, 0, reinterpret_cast<LPARAM>(&r)));
    EXPECT_EQ(0, SendMessage(view, VM_COPY, 0, 0));
    EXPECT_EQ(-1, SendMessage(view, VM_PASTE, 0, 0));  // 2 more bytes do not fit
    EXPECT_EQ("|0|abcdefg\r\n", text());
    // Undo that would pass the limit: a deletion, then the room filled.
    SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(1, 5));
    key(VK_DELETE);
    EXPECT_EQ("|0|efg\r\n", text());
    EXPECT_EQ(1, SendMessage(view, VM_UNDO, 0, 0));  // 8 bytes and the 7 saved would pass 12
    EXPECT_EQ("|0|efg\r\n", text());
    EXPECT_EQ(1, SendMessage(view, VM_CANUNDO, 0, 0));
    // A text set longer than the limit is kept; typing then reports the limit.
    ASSERT_EQ(-1, set_text("a very long text"));
    parent.notes.clear();
    type("x");
    EXPECT_EQ((std::vector<int16_t>{VN_MAXTEXT}), parent.notes);
}

TEST_F(EditTest, StylesMergeAndCompareWithTheParent) {
    open();
    SetFocus(view);
    ASSERT_EQ(0, set_text("|1|abc|2|def\r\n|1|ghi"));
    SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(2, 12));
    parent.compared.clear();
    uint8_t buf[3] = {};
    // Codes that differ go to the parent: 0 stops with no common style.
    EXPECT_EQ(0, SendMessage(view, VM_GETSTYLE, 0, reinterpret_cast<LPARAM>(buf)));
    EXPECT_EQ((std::vector<std::string>{"|2|"}), parent.compared);
    EXPECT_EQ(0, buf[0]);
    parent.compare_answer = 1;  // go on: every differing code
    parent.compared.clear();
    SendMessage(view, VM_GETSTYLE, 0, reinterpret_cast<LPARAM>(buf));
    EXPECT_EQ((std::vector<std::string>{"|2|"}), parent.compared);  // "|1|" of paragraph 2 is the common one
    EXPECT_EQ(0, std::memcmp(buf, "|1|", 3));
    parent.compare_answer = -1;  // stop and keep
    SendMessage(view, VM_GETSTYLE, 0, reinterpret_cast<LPARAM>(buf));
    EXPECT_EQ(0, std::memcmp(buf, "|1|", 3));
    // One code across the selection: no question asked.
    EXPECT_EQ(0, SendMessage(view, VM_SETSTYLE, 0, reinterpret_cast<LPARAM>("|3|")));
    EXPECT_EQ("|1|a|3|bcdef\r\n|3|ghi\r\n", text());  // the terminator in front of the end too
    parent.compared.clear();
    SendMessage(view, VM_GETSTYLE, 0, reinterpret_cast<LPARAM>(buf));
    EXPECT_TRUE(parent.compared.empty());
    EXPECT_EQ(0, std::memcmp(buf, "|3|", 3));
    EXPECT_EQ("1,2-2,4", selection());  // the selection stays
    // The parent keeps some codes as they are.
    parent.on_merge = [](uint8_t* existing, const uint8_t*) -> LRESULT { return existing[1] == '3' ? 1 : 0; };
    StyleRangeRequest r{1, 0, u("|0|")};
    EXPECT_EQ(0, SendMessage(view, VM_SETRANGESTYLE, 1, reinterpret_cast<LPARAM>(&r)));
    EXPECT_EQ("|0|a|3|bcdef\r\n|3|ghi\r\n", text());
    EXPECT_EQ("", selection());
    EXPECT_EQ("2,4", caret());
    // Without a selection, VN_MERGESTYLE decides whether the current style changes.
    parent.on_merge = [](uint8_t*, const uint8_t*) -> LRESULT { return 1; };
    SendMessage(view, VM_SETSTYLE, 0, reinterpret_cast<LPARAM>("|2|"));
    type("z");
    EXPECT_EQ("|0|a|3|bcdef\r\n|3|ghiz\r\n", text());
    EXPECT_EQ(1, SendMessage(view, VM_SETSTYLE, 0, reinterpret_cast<LPARAM>("|2x")));  // not a code
}

TEST_F(EditTest, RangeStyleAwayFromTheWindowLeavesTheSliceUnlessAsked) {
    open();
    std::string doc;
    for (int k = 1; k <= 30; ++k) doc += (k > 1 ? "\r\n" : "") + std::string("line ") + std::to_string(k);
    ASSERT_EQ(0, set_text(doc));
    pump();
    uint16_t at = para_to_document_position(&vs->paragraphs, 1, 25);
    StyleRangeRequest r{at, uint16_t(at + 4), u("|1|")};
    EXPECT_EQ(0, SendMessage(view, VM_SETRANGESTYLE, 1, reinterpret_cast<LPARAM>(&r)));
    EXPECT_EQ(1, vs->paragraphs.top_paragraph);
    EXPECT_EQ("25,5", caret());
    pump();
    Pixels now = pixels();
    EXPECT_TRUE(now == full_repaint());
    r.style = u("|2|");
    EXPECT_EQ(0, SendMessage(view, VM_SETRANGESTYLE, 0, reinterpret_cast<LPARAM>(&r)));
    EXPECT_EQ(0, viewport_compare_visible(vs, 25, 5));
    pump();
    now = pixels();
    EXPECT_TRUE(now == full_repaint());
}

// A parent that sets the text, scrolls or destroys the control while it is
// told of a change: the edit in progress is not disturbed.
TEST_F(EditTest, ParentReenteringFromTheChangeNoticeIsRefused) {
    open();
    SetFocus(view);
    static HWND target = 0;
    static LRESULT answer = 0;
    target = view;
    HWND other = other_parent(
        [](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
            if (msg == WM_COMMAND && int16_t(HIWORD(lp)) == VN_CHANGE && target)
                answer = SendMessage(target, VM_SETTEXT, 0, reinterpret_cast<LPARAM>("replaced"));
            return parent_proc(h, msg, wp, lp);
        },
        "ReenteringOnChange");
    ASSERT_NE(0, other);
    EditCreateParams p = styled_params();
    HWND v = CreateWindow(EDIT_CLASS_NAME, "", WS_CHILD | WS_VISIBLE, 0, 0, 300, 200, other, HMENU(3), 0, &p);
    target = v;
    SetFocus(v);
    PostMessage(v, WM_CHAR, 'x', 1);
    pump();
    EXPECT_EQ(1, answer);  // refused while the edit is in progress
    char buf[16];
    SendMessage(v, VM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf));
    EXPECT_STREQ("|0|x\r\n", buf);
    target = 0;
    DestroyWindow(other);
}

TEST_F(EditTest, PlainTextControlEditsWithoutStyles) {
    EditCreateParams plain{0, 0, nullptr, 0, nullptr, 1000};
    view = make(&plain);
    vs = view_of(view);
    SetFocus(view);
    type("a|b\rc");  // the marker is an ordinary character here
    EXPECT_EQ("a|b\r\nc\r\n", text());
    type("\b\b");
    EXPECT_EQ("a|b\r\n", text());
    SendMessage(view, VM_UNDO, 0, 0);
    EXPECT_EQ("a|b\r\nc\r\n", text());
    EXPECT_EQ(0, SendMessage(view, VM_SETSTYLE, 0, reinterpret_cast<LPARAM>("|1|")));
    uint8_t buf[4] = {9, 9, 9, 9};
    EXPECT_EQ(0, SendMessage(view, VM_GETSTYLE, 0, reinterpret_cast<LPARAM>(buf)));
    EXPECT_EQ(9, buf[0]);
    SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(1, 3));
    EXPECT_EQ(0, SendMessage(view, VM_CUT, 0, 0));
    EXPECT_EQ("b\r\nc\r\n", text());
    EXPECT_EQ(0, SendMessage(view, VM_PASTE, 0, 0));
    EXPECT_EQ("a|b\r\nc\r\n", text());
    EXPECT_EQ(0, para_store_verify(&vs->paragraphs));
}

// ---- a parent that calls back with editing messages ----
int edit_pick(int n) { return call_backs.pick(n); }

void edit_call_back(HWND v) {
    if (!call_backs.allow(v, 4)) return;
    switch (edit_pick(12)) {
    case 0: SendMessage(v, WM_CHAR, WPARAM('a' + edit_pick(26)), 1); break;
    case 1: SendMessage(v, WM_CHAR, edit_pick(2) ? VK_BACK : VK_RETURN, 1); break;
    case 2: SendMessage(v, WM_KEYDOWN, WPARAM(VK_PRIOR + edit_pick(8)), 0); break;
    case 3: SendMessage(v, VM_SETSELECTION, 0, MAKELPARAM(uint16_t(edit_pick(60)), uint16_t(edit_pick(60)))); break;
    case 4: SendMessage(v, VM_UNDO, 0, 0); break;
    case 5: SendMessage(v, VM_REPLACESELECTION, 0, reinterpret_cast<LPARAM>("|2|re\r\nplaced")); break;
    case 6: SendMessage(v, VM_SETSTYLE, 0, reinterpret_cast<LPARAM>("|1|")); break;
    case 7: SendMessage(v, edit_pick(2) ? VM_CUT : VM_PASTE, 0, 0); break;
    case 8: SendMessage(v, VM_SETTEXT, 0, reinterpret_cast<LPARAM>("set by |1|the parent")); break;
    case 9: SendMessage(v, WM_VSCROLL, WPARAM(edit_pick(8)), 0); break;
    case 10: {
        uint8_t buf[3];
        SendMessage(v, VM_GETSTYLE, 0, reinterpret_cast<LPARAM>(buf));
        break;
    }
    default: if (edit_pick(5) == 0) DestroyWindow(v); break;
    }
}

LRESULT editing_parent(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    LRESULT r = parent_proc(hwnd, msg, wp, lp);
    if (msg == VN_SELECTSCREENFONT) edit_call_back(gdi_dc_window(HDC(wp)));
    if (msg == WM_COMMAND) edit_call_back(HWND(LOWORD(lp)));
    if ((msg == VN_MERGESTYLE || msg == VN_COMPARESTYLE || msg == VN_WORDRANGE) && parent_state)
        edit_call_back(parent_state->last_view);
    return r;
}

// The parent edits, selects, scrolls, undoes, sets the text or destroys the
// control from inside every request and notification, sometimes while
// allocations fail: the control never touches freed memory, frees every
// block, and once things settle its text is well formed and its window
// shows what a full repaint shows.
TEST_F(EditTest, ParentEditingFromEveryRequestLeavesAConsistentView) {
    std::mt19937 rng(2020);
    call_backs.rng = &rng;
    HWND other = other_parent(editing_parent, "EditingParent");
    ASSERT_NE(0, other);
    int survived = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        call_backs.budget = 2;
        if (open_under(other, 120)) set_text(random_document(rng, 1 + edit_pick(20), 8));
        bool faults = edit_pick(3) == 0;
        for (int step = 0; step < 40 && view && IsWindow(view); ++step) {
            call_backs.budget = 3;
            if (faults) fault_fail_nth(FAULT_ALLOC, uint32_t(1 + edit_pick(20)), 0);
            SetFocus(view);
            switch (edit_pick(8)) {
            case 0: type(std::string(1, char('a' + edit_pick(26)))); break;
            case 1: type(edit_pick(2) ? "\b" : "\r"); break;
            case 2: key(VK_PRIOR + edit_pick(8), edit_pick(2) != 0); break;
            case 3: click(LEFT + edit_pick(200), edit_pick(120), edit_pick(3) == 0 ? MK_SHIFT : 0, edit_pick(4) == 0); break;
            case 4: SendMessage(view, VM_SETSELECTION, 0, MAKELPARAM(uint16_t(1 + edit_pick(40)), uint16_t(edit_pick(40)))); break;
            case 5: SendMessage(view, VM_SETSTYLE, 0, reinterpret_cast<LPARAM>("|2|")); break;
            case 6: SendMessage(view, edit_pick(2) ? VM_UNDO : VM_COPY, 0, 0); break;
            default: SendMessage(view, edit_pick(2) ? VM_PASTE : VM_CUT, 0, 0); break;
            }
            fault_reset();
            if (IsWindow(view)) pump();
        }
        call_backs.budget = 0;
        survived += check_settled_and_close();
        user_clipboard_reset();
        EXPECT_EQ(blocks_before, kernel_live_blocks());
        if (HasFailure()) break;
    }
    EXPECT_GT(survived, 40);
    DestroyWindow(other);
    call_backs.rng = nullptr;
}

}  // namespace
}  // namespace view_test
