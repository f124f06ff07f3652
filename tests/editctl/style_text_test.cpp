/*
 * Checks the buffer that holds one paragraph as bytes, in which a style code stands in front of
 * each run of characters of one style. The fixture creates and locks an empty buffer, and tables
 * of cases load it with given bytes, make one call and compare the bytes afterwards. Character
 * positions count from 1 and leave the codes out. A consistency check follows nearly every edit,
 * refused ones included. The last test makes thousands of random inserts, deletes and style
 * changes and compares the bytes with a simple list of characters and styles.
 */
#include "editctl/style_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

// Style codes in these tests: marker '|', code length 3, so "|1|ab" is one
// run of style 1 holding the characters a and b.
namespace {

constexpr uint8_t M = '|';
constexpr int16_t L = 3;

const uint8_t* u(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

class DocumentManagerTest : public ::testing::Test {
protected:
    // The lock comes right after the initialisation because the helpers read and write dm.data
    // directly. The block count is taken first, so TearDown can tell whether DM_Free gave
    // everything back.
    void SetUp() override {
        fault_reset();
        blocks_before = kernel_live_blocks();
        ASSERT_EQ(0, DM_Init(&dm, L));
        ASSERT_EQ(0, DM_Lock(&dm));
    }
    void TearDown() override {
        DM_Free(&dm);
        fault_reset();
        EXPECT_EQ(blocks_before, kernel_live_blocks());
    }
    // Puts the bytes into the buffer as they are.
    void set(const std::string& b, int16_t code_length = L) {
        // Room is reserved before dm.data is read, since growing the buffer may move it. The text
        // is not checked here, which lets a test load malformed bytes on purpose.
        ASSERT_EQ(0, DM_Reserve(&dm, uint32_t(b.size())));
        std::memcpy(dm.data, b.data(), b.size());
        dm.bytes_used = uint16_t(b.size());
        // Counted with the same code length the test uses, so that the character count agrees with
        // the bytes. With length 0 each byte is a character.
        dm.characters = DM_CountChars(dm.data, dm.bytes_used, M, code_length);
    }
    std::string bytes() const { return std::string(reinterpret_cast<const char*>(dm.data), dm.bytes_used); }

    DocumentManager dm{};
    uint32_t blocks_before = 0;
};

// S is a code to put in front of T, or null to take over the style found at position i. An empty T
// with a code changes the style of existing characters and inserts none.
struct InsertCase {
    const char* label;
    const char* before;
    uint16_t i;
    const char* S;
    const char* T;
    int repeat;  // 0, or the count of copies of T[0]
    int rc;
    const char* after;  // null: unchanged
};

// Inserting x in style 2 at character 3 of "|1|abcd" splits the run, so c needs "|1|" again. Where
// two runs meet, a code equal to either neighbour is dropped and x joins that run; without a code
// it joins the run in front. A code without text restyles the rest of the run from i on. The
// result is -2 if the position is too far or no character or style is there to use, and -4 for
// malformed codes.
const InsertCase insert_cases[] = {
    {"into an empty buffer", "", 1, "|1|", "a", 0, 0, "|1|a"},
    {"other style inside a run", "|1|abcd", 3, "|2|", "x", 0, 0, "|1|ab|2|x|1|cd"},
    {"own style inside a run", "|1|abcd", 3, "|1|", "x", 0, 0, "|1|abxcd"},
    {"plain inside a run", "|1|abcd", 3, nullptr, "x", 0, 0, "|1|abxcd"},
    {"previous run's style at a run start", "|1|ab|2|cd", 3, "|1|", "x", 0, 0, "|1|abx|2|cd"},
    {"next run's style at a run start", "|1|ab|2|cd", 3, "|2|", "x", 0, 0, "|1|ab|2|xcd"},
    {"plain at a run start joins the previous run", "|1|ab|2|cd", 3, nullptr, "x", 0, 0, "|1|abx|2|cd"},
    {"index 0 goes before the terminator", "|1|ab\r", 0, nullptr, "x", 0, 0, "|1|abx\r"},
    {"codes at the append position", "|1|ab", 3, nullptr, "x|2|y", 0, 0, "|1|abx|2|y"},
    {"codes inside a run", "|1|ab|2|cd", 2, nullptr, "|2|x|1|y", 0, 0, "|1|a|2|x|1|yb|2|cd"},
    {"redundant codes in the text merge", "|1|ab", 2, nullptr, "x|1|y", 0, 0, "|1|axyb"},
    {"repeat", "|1|ab", 2, "|2|", "z", 3, 0, "|1|a|2|zzz|1|b"},
    {"code only inside a run", "|1|abcd", 3, "|2|", "", 0, 0, "|1|ab|2|cd"},
    {"code only at a run start", "|1|ab|2|cd", 3, "|3|", "", 0, 0, "|1|ab|3|cd"},
    {"code only merging with the previous run", "|1|ab|2|cd", 3, "|1|", "", 0, 0, "|1|abcd"},
    {"past the append position", "|1|ab", 4, nullptr, "x", 0, -2, nullptr},
    {"plain text at the very start joins the first run", "|1|ab|2|c", 1, nullptr, "x", 0, 0, "|1|xab|2|c"},
    {"plain text into an empty buffer", "", 1, nullptr, "x", 0, -2, nullptr},
    {"code only at the append position", "|1|ab", 3, "|2|", "", 0, -2, nullptr},
    {"a marker without a full code", "|1|ab", 2, nullptr, "x|1", 0, -4, nullptr},
    {"a code at the very end", "|1|ab", 2, nullptr, "x|1|", 0, -4, nullptr},
    {"two codes in a row", "|1|ab", 2, nullptr, "|1||2|x", 0, -4, nullptr},
    {"the marker as an attribute", "|1|ab", 2, nullptr, "|||x", 0, -4, nullptr},
    {"a malformed leading code", "|1|ab", 2, "|1x", "y", 0, -4, nullptr},
    {"repeating the marker", "|1|ab", 2, nullptr, "|", 2, -4, nullptr},
};

TEST_F(DocumentManagerTest, InsertCases) {
    for (const InsertCase& c : insert_cases) {
        SCOPED_TRACE(c.label);
        set(c.before);
        // One argument has two meanings: the length of T in bytes or, with the last argument set,
        // how many copies of T[0] to insert.
        uint16_t n = uint16_t(c.repeat ? c.repeat : std::strlen(c.T));
        EXPECT_EQ(c.rc, DM_Insert(&dm, c.i, M, L, c.S ? u(c.S) : nullptr, u(c.T), n, c.repeat != 0));
        EXPECT_EQ(c.after ? c.after : c.before, bytes());
        EXPECT_EQ(0, DM_Verify(&dm, M, L));
    }
}

TEST_F(DocumentManagerTest, PlainTextHasNoCodes) {
    set("abc", 0);
    ASSERT_EQ(0, DM_Insert(&dm, 2, M, 0, u("|2|"), u("|x"), 2, 0));  // the marker is a character, S ignored
    EXPECT_EQ("a|xbc", bytes());
    EXPECT_EQ(5, dm.characters);
    uint16_t P = 0, Q = 0;
    // Without codes both results are the same position: b is byte 4 of "a|xbc", counted from 1.
    ASSERT_EQ(0, DM_Locate(&dm, 4, M, 0, &P, &Q));
    EXPECT_EQ(4, P);
    EXPECT_EQ(4, Q);
    ASSERT_EQ(0, DM_Delete(&dm, M, 0, 2, 3));
    EXPECT_EQ("abc", bytes());
    EXPECT_EQ(nullptr, DM_StyleAt(&dm, 1, M, 0));
    EXPECT_EQ(0, DM_Verify(&dm, M, 0));
}

struct DeleteCase {
    const char* label;
    const char* before;
    uint16_t c, d;
    int rc;
    const char* after;
};

// Both ends, c and d, are deleted. In "|1|ab|2|cd|1|ef", removing 2 to 5 leaves a and f, both of
// style 1, so the second code goes as well and "|1|af" remains. If only part of a run is removed
// from its front, its code stays for the rest. Deleting everything leaves no code behind.
const DeleteCase delete_cases[] = {
    {"inside a run", "|1|abcd", 2, 3, 0, "|1|ad"},
    {"a whole run with its first character", "|1|ab|2|cd", 3, 4, 0, "|1|ab"},
    {"a whole run between equal runs", "|1|a|2|b|1|c", 2, 2, 0, "|1|ac"},
    {"the rest of d's run keeps its code", "|1|ab|2|cd", 2, 3, 0, "|1|a|2|d"},
    {"from the start", "|1|ab|2|cd", 1, 3, 0, "|2|d"},
    {"runs of equal style meet", "|1|ab|2|cd|1|ef", 2, 5, 0, "|1|af"},
    {"different styles meet", "|1|ab|2|cd|3|ef", 3, 4, 0, "|1|ab|3|ef"},
    {"everything", "|1|ab|2|cd", 1, 4, 0, ""},
    {"last before first", "|1|abcd", 3, 2, 1, nullptr},
    {"character 0", "|1|abcd", 0, 2, 1, nullptr},
    {"past the characters", "|1|abcd", 2, 5, 1, nullptr},
};

TEST_F(DocumentManagerTest, DeleteCases) {
    for (const DeleteCase& c : delete_cases) {
        SCOPED_TRACE(c.label);
        set(c.before);
        EXPECT_EQ(c.rc, DM_Delete(&dm, M, L, c.c, c.d));
        EXPECT_EQ(c.after ? c.after : c.before, bytes());
        EXPECT_EQ(0, DM_Verify(&dm, M, L));
    }
}

// Merge callbacks: always take the requested code; keep style 3; turn style 4
// into 5 in place and keep it; break the code.
int take_requested(void*, uint8_t*, const uint8_t*) { return 0; }
// A nonzero result keeps the existing code, and 0 lets the requested one replace it. Byte 1 is the
// style, between the two markers.
int keep_style_3(void*, uint8_t* existing, const uint8_t*) { return existing[1] == '3'; }
int turn_4_into_5(void*, uint8_t* existing, const uint8_t*) {
    if (existing[1] != '4') return 0;
    // The change is made in the buffer's own code, and returning 1 keeps it instead of the
    // requested one.
    existing[1] = '5';
    return 1;
}
int break_the_code(void*, uint8_t* existing, const uint8_t*) {
    // Overwrites the closing marker and still asks to keep the code. The case below expects such a
    // code to be replaced by the requested style, so the buffer stays well formed.
    existing[2] = 'x';
    return 1;
}

struct StyleCase {
    const char* label;
    const char* before;
    uint16_t b, c;
    const char* S;
    DM_MergeProc merge;
    int rc;
    const char* after;
};

// The style goes to characters b to c, both included. Styling 2 to 3 of "|1|abcd" puts "|1|" back
// in front of d. Neighbours that end up with the same style become one run. The callback decides
// for each run it is shown: with style 3 kept, the runs around it change and it stays.
const StyleCase style_cases[] = {
    {"inside a run", "|1|abcd", 2, 3, "|2|", take_requested, 0, "|1|a|2|bc|1|d"},
    {"over several runs", "|1|ab|2|cd|3|ef", 1, 6, "|4|", take_requested, 0, "|4|abcdef"},
    {"merging on both sides", "|1|ab|2|cd|1|ef", 3, 4, "|1|", take_requested, 0, "|1|abcdef"},
    {"merging with the next run", "|1|ab|2|cd", 1, 2, "|2|", take_requested, 0, "|2|abcd"},
    {"the parent keeps a code", "|1|ab|3|cd|2|ef", 1, 6, "|2|", keep_style_3, 0, "|2|ab|3|cd|2|ef"},
    {"the parent changes a code", "|4|ab|1|cd", 1, 4, "|1|", turn_4_into_5, 0, "|5|ab|1|cd"},
    {"a code the parent broke", "|1|ab|2|cd", 2, 3, "|3|", break_the_code, 0, "|1|a|3|bc|2|d"},
    {"past the characters", "|1|ab", 1, 3, "|2|", take_requested, 1, nullptr},
    {"character 0", "|1|ab", 0, 1, "|2|", take_requested, 1, nullptr},
    {"a malformed code", "|1|ab", 1, 1, "|2x", take_requested, 1, nullptr},
};

TEST_F(DocumentManagerTest, ApplyStyleCases) {
    for (const StyleCase& c : style_cases) {
        SCOPED_TRACE(c.label);
        set(c.before);
        EXPECT_EQ(c.rc, DM_ApplyStyle(&dm, c.merge, nullptr, c.b, c.c, u(c.S), M, L));
        EXPECT_EQ(c.after ? c.after : c.before, bytes());
        EXPECT_EQ(0, DM_Verify(&dm, M, L));
    }
}

TEST_F(DocumentManagerTest, LocateRangesAndIndexes) {
    set("|1|ab|2|cd\r");
    uint16_t P = 0, Q = 0;
    ASSERT_EQ(0, DM_Locate(&dm, 3, M, L, &P, &Q));
    // Positions are bytes counted from 1. Character 3 is c at byte 9, and the code of its run
    // starts at byte 6. At the append position the second result is 12, one past the 11 bytes
    // used.
    EXPECT_EQ(6, P);
    EXPECT_EQ(9, Q);
    ASSERT_EQ(0, DM_Locate(&dm, 6, M, L, &P, &Q));  // the append position
    EXPECT_EQ(6, P);
    EXPECT_EQ(12, Q);
    EXPECT_EQ(1, DM_Locate(&dm, 7, M, L, &P, &Q));
    uint8_t* code = nullptr;
    // On the way in this is a number of characters, on the way out a number of bytes: b, c and d
    // with the code between them take 6.
    uint16_t count = 3;
    uint8_t* at = DM_GetRange(&dm, 2, M, L, &code, &count);
    ASSERT_NE(nullptr, at);
    EXPECT_EQ("b|2|cd", std::string(reinterpret_cast<char*>(at), count));
    // The code that applies to the first character is returned separately, because it may lie
    // before the range, as it does for b.
    EXPECT_EQ(dm.data, code);
    count = 0;  // to the end
    at = DM_GetRange(&dm, 4, M, L, &code, &count);
    EXPECT_EQ("d\r", std::string(reinterpret_cast<char*>(at), count));
    EXPECT_EQ(dm.data + 5, code);
    count = 3;
    // Only d and the terminator remain from character 4, so a request for three is refused and not
    // shortened.
    EXPECT_EQ(nullptr, DM_GetRange(&dm, 4, M, L, &code, &count));  // runs past the end
    EXPECT_EQ(nullptr, DM_GetRange(&dm, 6, M, L, &code, &count));
    uint16_t ch = 0;
    ASSERT_EQ(0, DM_CharIndexAt(&dm, M, L, 6, &ch));  // a code counts as the character after it
    EXPECT_EQ(3, ch);
    ASSERT_EQ(0, DM_CharIndexAt(&dm, M, L, 5, &ch));
    EXPECT_EQ(2, ch);
    EXPECT_EQ(1, DM_CharIndexAt(&dm, M, L, 12, &ch));
    EXPECT_EQ(dm.data + 5, DM_StyleAt(&dm, 5, M, L));
    // There is no character at the append position, so it has no style here, although DM_Locate
    // accepts it.
    EXPECT_EQ(nullptr, DM_StyleAt(&dm, 6, M, L));
    EXPECT_EQ(5, DM_CountChars(dm.data, dm.bytes_used, M, L));
    uint8_t* data = nullptr;
    EXPECT_EQ(11, DM_GetBytes(&dm, &data));
    EXPECT_EQ(dm.data, data);
    set("|1|ab|2");  // not as the manager writes it
    EXPECT_EQ(1, DM_Locate(&dm, 3, M, L, &P, &Q));
    EXPECT_EQ(1, DM_Verify(&dm, M, L));
    // Both fields are cleared together so that the buffer is consistent again, as an empty one,
    // before TearDown.
    dm.bytes_used = 0;
    dm.characters = 0;
}

TEST_F(DocumentManagerTest, NoMemoryLeavesTheTextUnchanged) {
    // Fills the buffer to its last byte, so the edits below cannot do without more memory.
    std::string text = "|1|" + std::string(dm.capacity - 3, 'a');
    set(text);
    fault_fail_from(FAULT_ALLOC, 1, 0);
    EXPECT_EQ(-3, DM_Insert(&dm, 2, M, L, u("|2|"), u("xyz"), 3, 0));
    // Here lack of memory is reported as 1, the same value as for a bad range, whereas DM_Insert
    // has -3 for it.
    EXPECT_EQ(1, DM_ApplyStyle(&dm, take_requested, nullptr, 2, 3, u("|2|"), M, L));
    EXPECT_EQ(text, bytes());
    fault_reset();
    ASSERT_EQ(0, DM_Insert(&dm, 2, M, L, u("|2|"), u("xyz"), 3, 0));
    // One a stands in front of the insert and three new characters follow, so the other a's number
    // the total less 4.
    EXPECT_EQ("|1|a|2|xyz|1|" + std::string(dm.characters - 4, 'a'), bytes());
    // A paragraph never exceeds 65,535 bytes.
    std::string big(65535 - dm.bytes_used + 1, 'b');
    // The b's and their three code bytes together are as long as big, which takes the paragraph to
    // 65,536 bytes, one over the limit. The result is the same -3 as for lack of memory, although
    // no fault is armed.
    EXPECT_EQ(-3, DM_Insert(&dm, 1, M, L, u("|3|"), u(big.c_str()), uint16_t(big.size() - 3), 0));
    EXPECT_EQ(0, DM_Verify(&dm, M, L));
}

// A paragraph as the tests model it: one (character, style) pair per character.
using Model = std::vector<std::pair<char, char>>;

// Writes a code only where the style changes, which is the shortest form and the one the buffer
// must keep after each edit.
std::string encode(const Model& m) {
    std::string out;
    char style = 0;
    for (auto [ch, st] : m) {
        if (st != style) out += std::string{'|', st, '|'};
        style = st;
        out += ch;
    }
    return out;
}

TEST_F(DocumentManagerTest, RandomEditsMatchAModel) {
    std::mt19937 rng(8);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    const char styles[] = "1234";
    const char chars[] = "ab \t";
    Model model;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        std::string before = bytes(), what;
        int n = int(model.size());
        int op = pick(10);
        // An empty paragraph always gets an insert, because a delete or a style change needs at
        // least one character.
        if (op < 5 || n == 0) {  // insert text
            uint16_t i = uint16_t(1 + pick(n + 1));
            std::string S, T;
            char style = 0;
            if (pick(2)) {
                style = styles[pick(4)];
                S = {'|', style, '|'};
            }
            Model added;
            bool repeat = pick(6) == 0;
            if (repeat) {
                char ch = chars[pick(4)];
                int count = 1 + pick(3);
                T = std::string(1, ch);
                for (int k = 0; k < count; ++k) added.push_back({ch, style});
                // Position i has index i - 1 in the model, so the character in front is i - 2. At
                // i = 1 the first character's style is used instead.
                if (!style && n > 0) for (auto& a : added) a.second = model[i > 1 ? i - 2 : 0].second;
                int rc = DM_Insert(&dm, i, M, L, style ? u(S.c_str()) : nullptr, u(T.c_str()), uint16_t(count), 1);
                what = ("repeat " + S + "+" + T + "x" + std::to_string(count) + " at " + std::to_string(i) + " into " + before);
                if (!style && n == 0) {
                    ASSERT_EQ(-2, rc);
                } else {
                    ASSERT_EQ(0, rc);
                    model.insert(model.begin() + (i - 1), added.begin(), added.end());
                }
            } else {
                // The value 0 means that no style is known, which happens only with plain text in
                // an empty paragraph. Such an insert must be refused unless the text begins with a
                // code.
                char cur = style ? style : (n > 0 ? model[i > 1 ? i - 2 : 0].second : 0);
                int segments = pick(3);
                for (int k = pick(3); k > 0; --k) {
                    char ch = chars[pick(4)];
                    T += ch;
                    added.push_back({ch, cur});
                }
                for (int s = 0; s < segments; ++s) {
                    cur = styles[pick(4)];
                    T += std::string{'|', cur, '|'};
                    // At least one character follows a code, since a code at the end or two in a
                    // row would be refused.
                    for (int k = 1 + pick(3); k > 0; --k) {
                        char ch = chars[pick(4)];
                        T += ch;
                        added.push_back({ch, cur});
                    }
                }
                int rc = DM_Insert(&dm, i, M, L, style ? u(S.c_str()) : nullptr, u(T.c_str()), uint16_t(T.size()), 0);
                what = ("insert " + S + "+" + T + " at " + std::to_string(i) + " into " + before);
                if (T.empty() && style && i == n + 1) {
                    ASSERT_EQ(-2, rc);  // a code alone needs a character to lead
                } else if (T.empty() && style) {
                    ASSERT_EQ(0, rc);  // code only: the run from i on takes the style
                    char old = model[i - 1].second;
                    // The change stops at the first character of another style. In "|1|abcd|2|e",
                    // a code at character 3 restyles c and d but not e.
                    for (int k = i - 1; k < n && model[k].second == old; ++k) model[k].second = style;
                } else if (!added.empty() && added[0].second == 0) {
                    ASSERT_EQ(-2, rc);  // plain text into an empty buffer
                } else {
                    // This branch also takes an empty text without a code, which succeeds and
                    // changes nothing.
                    ASSERT_EQ(0, rc);
                    model.insert(model.begin() + (i - 1), added.begin(), added.end());
                }
            }
        } else if (op < 8) {  // delete
            uint16_t c = uint16_t(1 + pick(n));
            uint16_t d = uint16_t(c + pick(std::min(5, n - c + 1)));
            what = ("delete " + std::to_string(c) + ".." + std::to_string(d) + " of " + before);
            ASSERT_EQ(0, DM_Delete(&dm, M, L, c, d));
            // Position d is included in the delete, so as an index it is already one past the last
            // character to erase.
            model.erase(model.begin() + (c - 1), model.begin() + d);
        } else {  // restyle
            uint16_t b = uint16_t(1 + pick(n));
            uint16_t c = uint16_t(b + pick(std::min(6, n - b + 1)));
            char style = styles[pick(4)];
            std::string S = {'|', style, '|'};
            what = ("style " + S + " " + std::to_string(b) + ".." + std::to_string(c) + " of " + before);
            ASSERT_EQ(0, DM_ApplyStyle(&dm, take_requested, nullptr, b, c, u(S.c_str()), M, L));
            for (int k = b - 1; k < c; ++k) model[k].second = style;
        }
        ASSERT_EQ(encode(model), bytes()) << what;
        ASSERT_EQ(model.size(), dm.characters);
        ASSERT_EQ(0, DM_Verify(&dm, M, L));
        // The same 200 characters are cut from both sides, which keeps the paragraph small over
        // the 4,000 steps.
        if (model.size() > 300) {
            ASSERT_EQ(0, DM_Delete(&dm, M, L, 1, 200));
            model.erase(model.begin(), model.begin() + 200);
        }
    }
}

}  // namespace
