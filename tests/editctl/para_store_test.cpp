/*
 * Drives a paragraph store through inserts, deletes, moves and reads, and compares the result with
 * expected paragraphs. A shared fixture opens a locked store, and set_text fills a fresh one by
 * inserting at paragraph 1, character 1. Results are read back in two forms: the raw bytes of each
 * paragraph, ending in a lone CR, and the exported text with CR LF and a closing zero. Failing
 * allocations are armed through global fault state, so it must be reset before anything that has
 * to succeed. The last part applies random edits to the store and to a simple
 * character-by-character model and compares the two after each step.
 */
#include "editctl/para_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "editctl/clist.h"
#include "editctl/style_text.h"

// Style codes: marker '|', length 3; "|0|" is the default style. Text is
// written with \r\n between paragraphs; "\r" alone is a paragraph's terminator.
namespace {

constexpr uint8_t M = '|';
constexpr int16_t L = 3;

const uint8_t* u(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Fixture whose tests start with one empty paragraph in a locked store. TearDown expects the block
// count from before the store was opened, so a block leaked anywhere in a test, a failed call
// included, fails that test.
class ParagraphStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_reset();
        // Counted before open() allocates, so the number to return to does not include the store's
        // own blocks.
        blocks_before = kernel_live_blocks();
        open(L);
    }
    void TearDown() override {
        para_unlock_all(&pm);
        para_free_all(&pm);
        fault_reset();
        EXPECT_EQ(blocks_before, kernel_live_blocks());
    }
    // A code length of 0 opens a store of plain text, any other length one with style codes. The
    // assertions leave only this helper when they fail; the calling test goes on.
    void open(int16_t code_length) {
        format = StyleFormat{M, code_length};
        ASSERT_EQ(0, para_init(&pm, &format, u("|0|"), &tab_width));
        ASSERT_EQ(0, para_lock_all(&pm));
    }
    // The old store is freed first, because open() initialises the same pm again.
    void reopen(int16_t code_length) {
        para_free_all(&pm);
        open(code_length);
    }
    // Replaces the text, as setting a view's text does.
    int set_text(const char* text) {
        // format is not touched here, so the new store has the code length of the last open():
        // after reopen(0) this sets plain text.
        para_free_all(&pm);
        EXPECT_EQ(0, para_init(&pm, &format, u("|0|"), &tab_width));
        EXPECT_EQ(0, para_lock_all(&pm));
        uint16_t p = 1, i = 1;
        // Repeat count 0 with a last flag of 0 means a whole text rather than a typed character.
        // The result goes back to the caller, since some texts are meant to be checked for failure
        // or success there.
        return para_insert_text(&pm, &p, &i, nullptr, u(text), 0, 0, nullptr);
    }
    std::string text() {
        // The extra byte is for the closing zero. The length also counts an empty last paragraph
        // that para_get_text leaves out, so the buffer is large enough in that case too.
        std::vector<uint8_t> buf(para_text_length(&pm) + 1);
        EXPECT_EQ(0, para_get_text(&pm, buf.data(), uint32_t(buf.size())));
        return reinterpret_cast<char*>(buf.data());
    }
    std::vector<std::string> paragraphs() {
        std::vector<std::string> out;
        for (uint16_t p = 1; p <= para_count(&pm); ++p) {
            const DocumentManager& d = para_entry(&pm, p)->text;
            // The string is built with the stored byte count, so it holds the codes and the final
            // CR exactly as they lie in the paragraph.
            out.emplace_back(reinterpret_cast<const char*>(d.data), d.bytes_used);
        }
        return out;
    }
    // `size` counts the closing zero, so at most size - 1 bytes of text come back. The buffer has
    // one byte more, filled with 0xEE, to show a write past the limit.
    std::string range(uint16_t ps, uint16_t is, uint16_t pe, uint16_t ie, int styled, uint32_t size = 1000) {
        std::vector<uint8_t> buf(size + 1, 0xEE);
        EXPECT_EQ(0, para_get_range_text(&pm, ps, is, pe, ie, size, buf.data(), styled));
        EXPECT_EQ(0xEE, buf[size]);  // nothing past the size
        return reinterpret_cast<char*>(buf.data());
    }

    StyleFormat format{};
    int16_t tab_width = 64;
    ParagraphManager pm{};
    uint32_t blocks_before = 0;
};

using Paras = std::vector<std::string>;

TEST_F(ParagraphStoreTest, InitialiseGivesOneEmptyParagraph) {
    EXPECT_EQ(1, para_count(&pm));
    // The terminator counts as a character, so an empty paragraph has one and valid character
    // positions start at 1.
    EXPECT_EQ(1, para_characters(&pm, 1));
    EXPECT_EQ(Paras{"|0|\r"}, paragraphs());
    // Three bytes of code and CR LF make 5, although the text given out is empty: the length
    // includes the empty last paragraph.
    EXPECT_EQ(uint32_t(L + 2), para_text_length(&pm));
    EXPECT_EQ("", text());
    EXPECT_EQ(0, para_store_verify(&pm));
    EXPECT_EQ(1, pm.top_paragraph);
    EXPECT_EQ(1, pm.bottom_character);
    StyleFormat bad{M, 1};
    ParagraphManager other{};
    EXPECT_EQ(1, para_init(&other, &bad, u("|0|"), &tab_width));
    StyleFormat styled{M, 3};
    EXPECT_EQ(1, para_init(&other, &styled, nullptr, &tab_width));  // styled text needs a default style
    // The third byte of the code is not the marker, so the default style is refused as malformed.
    EXPECT_EQ(1, para_init(&other, &styled, u("|0x"), &tab_width));
}

TEST_F(ParagraphStoreTest, TextWithBreaksBecomesParagraphs) {
    uint16_t p = 1, i = 1;
    EditExtent ext{};
    ASSERT_EQ(0, para_insert_text(&pm, &p, &i, nullptr, u("one\r\ntwo"), 0, 0, &ext));
    EXPECT_EQ((Paras{"|0|one\r", "|0|two\r"}), paragraphs());
    EXPECT_EQ("|0|one\r\n|0|two\r\n", text());
    // The position passed in moves behind the inserted text: t, w and o are characters 1 to 3 of
    // paragraph 2, and its terminator is character 4.
    EXPECT_EQ(2, p);
    EXPECT_EQ(4, i);
    EXPECT_EQ(1, ext.start_paragraph);
    // The extent's start is the character before the insertion, so inserting at character 1 gives
    // 0.
    EXPECT_EQ(0, ext.start_character);
    EXPECT_EQ(2, ext.end_paragraph);
    EXPECT_EQ(4, ext.end_character);
    EXPECT_EQ(1, ext.paragraphs);
    EXPECT_EQ(1, ext.characters);
    EXPECT_EQ(1, para_entry(&pm, 2)->relayout_from);
    EXPECT_EQ(1, para_entry(&pm, 1)->relayout_from);
    EXPECT_EQ(0, para_store_verify(&pm));

    ASSERT_EQ(0, set_text("|1|a\r\n\r\n|2|b|3|\r\n|4|\r\n"));  // a trailing code styles the terminator
    // The empty second paragraph has no code in the input and takes style 1 from the break before
    // it. The last paragraph is the fresh store's own terminator, still in the default style.
    EXPECT_EQ((Paras{"|1|a\r", "|1|\r", "|2|b|3|\r", "|4|\r", "|0|\r"}), paragraphs());
    EXPECT_EQ("|1|a\r\n|1|\r\n|2|b|3|\r\n|4|\r\n", text());

    // Plain text at character 1 takes the previous terminator's style.
    p = 3, i = 1;
    ASSERT_EQ(0, para_insert_text(&pm, &p, &i, nullptr, u("x\r\ny"), 0, 0, &ext));
    EXPECT_EQ((Paras{"|1|a\r", "|1|\r", "|1|x\r", "|1|y|2|b|3|\r", "|4|\r", "|0|\r"}), paragraphs());
    EXPECT_EQ(0, para_store_verify(&pm));
}

// A CR or an LF alone breaks the paragraph as CR LF does, so no paragraph
// holds one: once a code between them is dropped, or a character between
// them deleted, they would stand side by side and the text given out would
// read back as other paragraphs.
TEST_F(ParagraphStoreTest, LoneCarriageReturnsAndLineFeedsBreakParagraphs) {
    // CR LF is one break but LF CR is two, which leaves an empty paragraph between c and d.
    ASSERT_EQ(0, set_text("a\rb\nc\n\rd"));
    EXPECT_EQ((Paras{"|0|a\r", "|0|b\r", "|0|c\r", "|0|\r", "|0|d\r"}), paragraphs());
    ASSERT_EQ(0, set_text("|1|a|2|\r|3|\nb"));  // a code before a lone one styles its terminator
    // Style 3 carries over the break to b. The document's last terminator was there before the
    // insertion and keeps style 0, so its code follows b.
    EXPECT_EQ((Paras{"|1|a|2|\r", "|3|\r", "|3|b|0|\r"}), paragraphs());
    for (const char* t : {"|1|a\r|1|\nb", "|1|\a\r|1|\n\r\nij", "x\r|1|\n", "\n\n|2|\r\r\n"}) {
        SCOPED_TRACE(t);
        ASSERT_EQ(0, set_text(t));
        Paras first = paragraphs();
        // The last character is cut off before the search because it is the terminator, the one
        // place where a CR belongs.
        for (const std::string& q : first) EXPECT_EQ(std::string::npos, q.substr(0, q.size() - 1).find_first_of("\r\n"));
        std::string out = text();
        ASSERT_EQ(0, set_text(out.c_str()));
        if (first.back() != "|0|\r") first.push_back("|0|\r");
        EXPECT_EQ(first, paragraphs());
        EXPECT_EQ(0, para_store_verify(&pm));
    }
}

TEST_F(ParagraphStoreTest, RepeatedCharactersAndBreaks) {
    ASSERT_EQ(0, set_text("|1|ab"));
    uint16_t p = 1, i = 2;
    EditExtent ext{};
    // Three breaks at character 2 end paragraph 1 after the a, add two empty paragraphs and push b
    // into paragraph 4, where it needs its code |1| written again. The position ends at 4,1, in
    // front of b.
    ASSERT_EQ(0, para_insert_text(&pm, &p, &i, u("|2|"), u("\r\n"), 3, 1, &ext));  // Enter, repeat count 3
    EXPECT_EQ((Paras{"|1|a|2|\r", "|2|\r", "|2|\r", "|1|b|0|\r"}), paragraphs());
    EXPECT_EQ(4, p);
    EXPECT_EQ(1, i);
    EXPECT_EQ(3, ext.paragraphs);
    ASSERT_EQ(0, para_insert_text(&pm, &p, &i, u("|1|"), u("z"), 2, 1, &ext));
    // The typed style equals that of b, so the characters join its run and no second code appears
    // between z and b.
    EXPECT_EQ("|1|zzb|0|\r", paragraphs()[3]);
    EXPECT_EQ(2, ext.characters);
    // A typed insertion needs a repeat count of at least 1, unlike a whole text, which is passed
    // with 0. A marker cannot be typed on its own in a styled store.
    EXPECT_EQ(EDIT_E_BADTEXT, para_insert_text(&pm, &p, &i, u("|1|"), u("z"), 0, 1, &ext));
    EXPECT_EQ(EDIT_E_BADTEXT, para_insert_text(&pm, &p, &i, u("|1|"), u("|"), 2, 1, &ext));
    EXPECT_EQ(0, para_store_verify(&pm));
}

// p and i are both the position passed in and the position expected afterwards, since a refused
// insertion must not move it.
struct BadTextCase {
    const char* label;
    const char* text;
    uint16_t p, i;
    int rc;
};

// The positions refer to the text |1|abc, |2|de. Paragraph 1 has four characters with its
// terminator, so 5 is the first position past it, and paragraph 3 does not exist. The broken code
// after two good paragraphs shows that a late error leaves no earlier part inserted.
const BadTextCase bad_text_cases[] = {
    {"a marker without a full code", "ab|1", 1, 2, EDIT_E_BADTEXT},
    {"a code at the very end", "ab|1|", 1, 2, EDIT_E_BADTEXT},
    {"only a style code", "|1|", 1, 1, EDIT_E_BADTEXT},
    {"a broken code after good paragraphs", "x\r\ny\r\n|1", 2, 1, EDIT_E_BADTEXT},
    {"two codes in a row", "|1||2|ab", 1, 1, EDIT_E_BADTEXT},
    {"a zero inside a code", "a|", 1, 1, EDIT_E_BADTEXT},
    {"a position past the paragraph", "x", 1, 5, EDIT_E_POSITION},
    {"a paragraph past the last", "x", 3, 1, EDIT_E_POSITION},
    {"character 0", "x", 1, 0, EDIT_E_POSITION},
};

TEST_F(ParagraphStoreTest, MalformedTextChangesNothing) {
    ASSERT_EQ(0, set_text("|1|abc\r\n|2|de"));
    Paras before = paragraphs();
    // The text is set once for all cases, so a case that changed it would also make the later ones
    // fail.
    for (const BadTextCase& c : bad_text_cases) {
        SCOPED_TRACE(c.label);
        uint16_t p = c.p, i = c.i;
        EXPECT_EQ(c.rc, para_insert_text(&pm, &p, &i, nullptr, u(c.text), 0, 0, nullptr));
        EXPECT_EQ(before, paragraphs());
        EXPECT_EQ(c.p, p);
        EXPECT_EQ(c.i, i);
    }
    EXPECT_EQ(0, para_store_verify(&pm));
}

// The range includes its last character, ie. `after` is compared only when rc is 0; otherwise the
// text must equal what it was. `removed` is the number of paragraphs that disappear.
struct DeleteCase {
    const char* label;
    uint16_t ps, is, pe, ie;
    int rc;
    Paras after;
    uint16_t removed;
};

TEST_F(ParagraphStoreTest, DeleteRanges) {
    const char* start = "|1|ab\r\n|2|cd\r\n|3|ef\r\n|4|gh";
    // Characters are counted without codes, so in |1|ab character 3 is the terminator, and
    // deleting 1,3..1,3 joins paragraphs 1 and 2. Deleting 2,1..3,3 takes two whole paragraphs
    // with their terminators. The document's last terminator is never removed: a range that
    // reaches it succeeds and stops before it, and a range of it alone changes nothing.
    const DeleteCase cases[] = {
        {"inside one paragraph", 2, 1, 2, 1, 0, {"|1|ab\r", "|2|d\r", "|3|ef\r", "|4|gh|0|\r"}, 0},
        {"from inside 2 to inside 4", 2, 2, 4, 1, 0, {"|1|ab\r", "|2|c|4|h|0|\r"}, 2},
        {"a terminator joins", 1, 3, 1, 3, 0, {"|1|ab|2|cd\r", "|3|ef\r", "|4|gh|0|\r"}, 1},
        {"whole paragraphs from character 1", 2, 1, 3, 3, 0, {"|1|ab\r", "|4|gh|0|\r"}, 2},
        {"the whole last paragraph keeps its terminator", 4, 1, 4, 3, 0, {"|1|ab\r", "|2|cd\r", "|3|ef\r", "|0|\r"}, 0},
        {"through the last terminator", 3, 2, 4, 3, 0, {"|1|ab\r", "|2|cd\r", "|3|e|0|\r"}, 1},
        {"everything", 1, 1, 4, 3, 0, {"|0|\r"}, 3},
        {"the last terminator alone", 4, 3, 4, 3, 0, {"|1|ab\r", "|2|cd\r", "|3|ef\r", "|4|gh|0|\r"}, 0},
        {"end before start", 3, 1, 2, 2, 1, {}, 0},
        {"past the paragraph", 2, 4, 2, 4, 1, {}, 0},
        {"past the last paragraph", 4, 1, 5, 1, 1, {}, 0},
    };
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(0, set_text(start));
        Paras before = paragraphs();
        EditExtent ext{};
        EXPECT_EQ(c.rc, para_delete_range(&pm, c.ps, c.is, c.pe, c.ie, &ext));
        // A refused deletion must leave the text as it was, so its expected value is the earlier
        // paragraphs and not the empty list in the table.
        EXPECT_EQ(c.rc ? before : c.after, paragraphs());
        if (c.rc == 0) {
            EXPECT_EQ(c.removed, ext.paragraphs);
            EXPECT_EQ(c.ps, ext.start_paragraph);
            EXPECT_EQ(c.is - 1, ext.start_character);
        }
        EXPECT_EQ(0, para_store_verify(&pm));
    }
}

TEST_F(ParagraphStoreTest, DocumentPositions) {
    ASSERT_EQ(0, set_text("abc\r\nde\r\n\r\nf"));
    // Paragraphs: abc+CR (4), de+CR (3), CR (1), f+CR (2).
    EXPECT_EQ(6, para_to_document_position(&pm, 1, 2));
    // The character comes before the paragraph in the arguments. Document positions start at 1 and
    // count CR and LF separately: abc and its break take 1 to 5, de and its break 6 to 9, the
    // empty paragraph 10 and 11, so f is at 12.
    EXPECT_EQ(1, para_to_document_position(&pm, 1, 1));
    EXPECT_EQ(12, para_to_document_position(&pm, 1, 4));
    // Paragraph 4 has only f and its terminator. 0 is the answer for a position that does not
    // exist, and no real character has it.
    EXPECT_EQ(0, para_to_document_position(&pm, 3, 4));  // past the paragraph
    EXPECT_EQ(0, para_to_document_position(&pm, 1, 5));
    for (uint16_t p = 1; p <= 4; ++p)
        for (uint16_t i = 1; i <= para_characters(&pm, p); ++i) {
            uint16_t n = para_to_document_position(&pm, i, p);
            // The result packs the paragraph in the low word and the character in the high word.
            EXPECT_EQ(uint32_t(p) | uint32_t(i) << 16, para_from_document_position(&pm, n));
        }
    EXPECT_EQ(uint32_t(1) | 4u << 16, para_from_document_position(&pm, 5));  // the line feed: the terminator
    EXPECT_EQ(uint32_t(4) | 2u << 16, para_from_document_position(&pm, 0));  // the end
    // 14 is the line feed of the last paragraph and still maps to its terminator; 15 is the first
    // position past the text and gives 0.
    EXPECT_EQ(uint32_t(4) | 2u << 16, para_from_document_position(&pm, 14));
    EXPECT_EQ(0u, para_from_document_position(&pm, 15));
}

TEST_F(ParagraphStoreTest, StyleBefore) {
    ASSERT_EQ(0, set_text("|1|a|2|b\r\n|3|c"));
    // The returned pointer leads into text with no zero after the code, so exactly L bytes are
    // copied. A null result becomes "none".
    auto style = [&](uint16_t i, uint16_t p) {
        const uint8_t* s = para_style_before(&pm, i, p);
        return s ? std::string(reinterpret_cast<const char*>(s), L) : std::string("none");
    };
    // Nothing stands before the first character of the document, so its own style is given.
    EXPECT_EQ("|1|", style(1, 1));
    EXPECT_EQ("|1|", style(2, 1));
    // Character 3 is the terminator of paragraph 1, and the b in front of it has style 2.
    EXPECT_EQ("|2|", style(3, 1));
    EXPECT_EQ("|2|", style(1, 2));  // the terminator of paragraph 1
    EXPECT_EQ("|3|", style(2, 2));
    EXPECT_EQ("none", style(4, 2));
    reopen(0);
    EXPECT_EQ("none", style(1, 1));
}

TEST_F(ParagraphStoreTest, RangeTextAndSizes) {
    ASSERT_EQ(0, set_text("|1|ab|2|cd\r\n|3|ef|4|\r\n"));
    EXPECT_EQ("b|2|c", range(1, 2, 1, 4, 0 + 1).substr(3));
    EXPECT_EQ("|1|b|2|c", range(1, 2, 1, 4, 1));
    // Here the end position is not part of the range, unlike in para_delete_range: 2 to 4 gives b
    // and c but not d.
    EXPECT_EQ("bc", range(1, 2, 1, 4, 0));
    EXPECT_EQ("|2|d\r\n|3|ef|4|\r\n", range(1, 4, 3, 1, 1));
    EXPECT_EQ("d\r\nef\r\n", range(1, 4, 3, 1, 0));
    EXPECT_EQ("|2|\r\n", range(1, 5, 2, 1, 1));  // a terminator alone keeps its style
    EXPECT_EQ("", range(2, 2, 2, 2, 1));
    uint32_t styled = 0;
    // Counted without codes the range is d, CR LF, ef, CR LF, which makes 7. The codes |2|, |3|
    // and |4| add 9, which gives the 16 checked next. Neither number includes the closing zero.
    EXPECT_EQ(7u, para_range_sizes(&pm, 1, 4, 3, 1, &styled));
    EXPECT_EQ(16u, styled);
    EXPECT_EQ(0u, para_range_sizes(&pm, 2, 1, 1, 1, &styled));
    // Cut where the room ends: as many whole characters and codes as fit,
    // a code also when none of its characters does, never part of a code.
    EXPECT_EQ("|2|d", range(1, 4, 3, 1, 1, 5));
    // With the zero, 7 bytes hold exactly the six of |2|d and CR LF. With 9, two bytes stay
    // unused, because the code |3| needs three.
    EXPECT_EQ("|2|d\r\n", range(1, 4, 3, 1, 1, 7));
    EXPECT_EQ("|2|d\r\n", range(1, 4, 3, 1, 1, 9));   // the next code does not fit whole
    EXPECT_EQ("|2|d\r\n|3|", range(1, 4, 3, 1, 1, 10));
    EXPECT_EQ("|2|d\r\n|3|e", range(1, 4, 3, 1, 1, 11));
    EXPECT_EQ("|2|d\r\n|3|ef|4|", range(1, 4, 3, 1, 1, 15));  // the terminator's code without its CR LF
    EXPECT_EQ("|2|", range(1, 4, 3, 1, 1, 4));
    EXPECT_EQ("", range(1, 4, 3, 1, 1, 3));
    EXPECT_EQ("d\r\ne", range(1, 4, 3, 1, 0, 5));
    uint8_t one = 0xEE;
    // A size of 0 has no room even for the closing zero, so the call is refused and the byte stays
    // untouched.
    EXPECT_EQ(1, para_get_range_text(&pm, 1, 1, 1, 2, 0, &one, 1));
    EXPECT_EQ(0xEE, one);
    EXPECT_EQ(1, para_get_text(&pm, &one, 0));
    // Get text in a buffer too small.
    std::vector<uint8_t> small(10);
    // Nine bytes leave eight for text, which |1|ab|2| fills exactly; one more lets the c in.
    ASSERT_EQ(0, para_get_text(&pm, small.data(), 9));
    EXPECT_STREQ("|1|ab|2|", reinterpret_cast<char*>(small.data()));
    ASSERT_EQ(0, para_get_text(&pm, small.data(), 10));
    EXPECT_STREQ("|1|ab|2|c", reinterpret_cast<char*>(small.data()));
    // The size is a byte count, codes included: one, CR LF, two.
    ASSERT_EQ(0, set_text("one\r\ntwo"));
    struct Cut {
        uint32_t size;
        const char* text;
    };
    // The first paragraph with code and break takes 8 bytes, so the second code fits from 8 + 3 +
    // 1 = 12 on, and the whole text needs 16 + 1 = 17.
    const Cut cuts[] = {
        {3, ""},                  // not even the first code
        {4, "|0|"},               // the first code alone
        {9, "|0|one\r\n"},
        {11, "|0|one\r\n"},      // the second code does not fit whole
        {12, "|0|one\r\n|0|"},    // ends just after the second paragraph's code
        {13, "|0|one\r\n|0|t"},
        {17, "|0|one\r\n|0|two\r\n"},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> buf(c.size + 1, 0xEE);
        ASSERT_EQ(0, para_get_text(&pm, buf.data(), c.size));
        EXPECT_STREQ(c.text, reinterpret_cast<char*>(buf.data()));
        EXPECT_EQ(0xEE, buf[c.size]);  // nothing written past the size
    }
}

TEST_F(ParagraphStoreTest, PlainTextStore) {
    reopen(0);
    // Without style codes the marker is an ordinary character, so a|b is three characters.
    ASSERT_EQ(0, set_text("a|b\r\n\r\nc"));
    EXPECT_EQ((Paras{"a|b\r", "\r", "c\r"}), paragraphs());
    EXPECT_EQ("a|b\r\n\r\nc\r\n", text());
    uint32_t styled = 0;
    // No codes means that both sizes are the same. EXPECT_EQ takes `styled` by reference, so it is
    // compared after the call has filled it.
    EXPECT_EQ(para_range_sizes(&pm, 1, 1, 3, 2, &styled), styled);
    // Character 2 of paragraph 1 is the marker character, and the range runs on through the c of
    // paragraph 3. What stays is the a and the document's last terminator. The extent may be null.
    ASSERT_EQ(0, para_delete_range(&pm, 1, 2, 3, 1, nullptr));
    EXPECT_EQ((Paras{"a\r"}), paragraphs());
    EXPECT_EQ(0, para_store_verify(&pm));
}

TEST_F(ParagraphStoreTest, MoveTextKeepsStyles) {
    ASSERT_EQ(0, set_text("|1|ab|2|cd\r\n|3|ef"));
    ASSERT_EQ(0, para_move_text(&pm, 1, 2, 2, 2, 2));
    // b and c move in front of f with their own styles. The d left behind keeps code |2|, and f,
    // now behind a character of style 2, needs |3| written again.
    EXPECT_EQ((Paras{"|1|a|2|d\r", "|3|e|1|b|2|c|3|f|0|\r"}), paragraphs());
    EXPECT_EQ(EDIT_E_POSITION, para_move_text(&pm, 1, 1, 0, 1, 2));
    EXPECT_EQ(EDIT_E_POSITION, para_move_text(&pm, 1, 9, 0, 2, 1));
    EXPECT_EQ(0, para_store_verify(&pm));
}

// Every allocation of an operation fails in turn: each failure gives -3 and
// leaves the text as it was; then the operation succeeds.
TEST_F(ParagraphStoreTest, NoMemoryLeavesTheTextUnchanged) {
    std::string big(400, 'x');
    std::string insert = "|1|q\r\n\r\n|2|" + big + "\r\nlast";
    // First only the n-th allocation fails, so the steps after it still get memory; then the n-th
    // and all later ones fail, so undoing a change cannot count on new memory either.
    for (bool from : {false, true}) {
        SCOPED_TRACE(from);
        // n goes up until it passes the number of allocations the insertion makes. The call then
        // succeeds and the loop ends; the limit of 100 stops a call that never does.
        for (uint32_t n = 1;; ++n) {
            ASSERT_LT(n, 100u);
            // The text is set before the fault is armed, otherwise set_text would use up the
            // failing allocation.
            ASSERT_EQ(0, set_text("|3|abc\r\n|4|def"));
            Paras before = paragraphs();
            uint32_t blocks = kernel_live_blocks();
            uint16_t p = 1, i = 2;
            if (from)
                fault_fail_from(FAULT_ALLOC, n, 0);
            else
                fault_fail_nth(FAULT_ALLOC, n, 0);
            int rc = para_insert_text(&pm, &p, &i, nullptr, u(insert.c_str()), 0, 0, nullptr);
            fault_reset();
            ASSERT_EQ(0, para_store_verify(&pm));
            if (rc == 0) {
                EXPECT_EQ((Paras{"|3|a|1|q\r", "|1|\r", "|2|" + big + "\r", "|2|last|3|bc\r", "|4|def|0|\r"}),
                          paragraphs());
                break;
            }
            EXPECT_EQ(EDIT_E_NOMEM, rc);
            EXPECT_EQ(before, paragraphs());
            EXPECT_EQ(1, p);
            EXPECT_EQ(2, i);
            // Blocks obtained before the failing allocation must have been given back, or the
            // count would be higher.
            EXPECT_EQ(blocks, kernel_live_blocks());
        }
    }
    // A join that must grow the first paragraph.
    ASSERT_EQ(0, set_text(("|1|a\r\n|2|" + big).c_str()));
    Paras before = paragraphs();
    // Deleting the terminator of paragraph 1 appends the 400 characters of paragraph 2 to a
    // paragraph that held only an a. With no memory at all the join must be refused before either
    // paragraph changes; the same call then works after the reset.
    fault_fail_from(FAULT_ALLOC, 1, 0);
    EXPECT_EQ(EDIT_E_NOMEM, para_delete_range(&pm, 1, 2, 1, 2, nullptr));
    fault_reset();
    EXPECT_EQ(before, paragraphs());
    ASSERT_EQ(0, para_delete_range(&pm, 1, 2, 1, 2, nullptr));
    EXPECT_EQ((Paras{"|1|a|2|" + big + "|0|\r"}), paragraphs());
}

TEST_F(ParagraphStoreTest, FreeReleasesEveryBlock) {
    ASSERT_EQ(0, set_text("|1|a\r\nb\r\n\r\n|2|c\r\nd"));
    // The five paragraphs have a text block and a line block each, which makes 10, and the list of
    // paragraphs is one more.
    EXPECT_GT(kernel_live_blocks(), blocks_before + 10);
    para_free_all(&pm);
    EXPECT_EQ(blocks_before, kernel_live_blocks());
    open(L);  // for TearDown
    para_unlock_all(&pm);
    for (uint16_t p = 1; p <= para_count(&pm); ++p) {
        // After para_unlock_all the list itself is unlocked too, so it is locked while an entry in
        // it is being read and unlocked again before the next round.
        clist_lock(&pm.paragraphs);
        ParagraphEntry* e = para_entry(&pm, p);
        EXPECT_EQ(0u, GlobalFlags(e->text.hmem) & GMEM_LOCKCOUNT);
        EXPECT_EQ(0u, GlobalFlags(e->lines.hmem) & GMEM_LOCKCOUNT);
        clist_unlock(&pm.paragraphs);
    }
    // Zero here also shows that the locks taken in the loop were all given back.
    EXPECT_EQ(0u, GlobalFlags(pm.paragraphs.hmem) & GMEM_LOCKCOUNT);
}

// ---- randomized run against a model ---------------------------------------------
// The model is the document's characters in order, terminators included, each
// with its style; paragraphs end after each terminator.
using Flat = std::vector<std::pair<char, char>>;

// Keeps the style with each character instead of codes between them, so inserting and deleting are
// plain vector operations and codes are worked out only on reading. `flat` must end with a
// terminator, as split() depends on it.
struct Doc {
    Flat flat;

    std::vector<Flat> split() const {
        std::vector<Flat> out(1);
        for (auto c : flat) {
            out.back().push_back(c);
            if (c.first == '\r') out.emplace_back();
        }
        // The last terminator opens one more, empty paragraph, which is not part of the document.
        out.pop_back();
        return out;
    }
    // Writes a code wherever the style changes. The style starts at 0, which no character has (the
    // styles are digits), so each paragraph begins with a code: a and b in style 1 with a
    // terminator in style 0 give |1|ab|0| and CR.
    static std::string encode(const Flat& para) {
        std::string out;
        char style = 0;
        for (auto [ch, st] : para) {
            if (st != style) out += std::string{'|', st, '|'};
            style = st;
            out += ch;
        }
        return out;
    }
    Paras paragraphs() const {
        Paras out;
        for (const Flat& p : split()) out.push_back(encode(p));
        return out;
    }
    std::string text() const {
        std::string out;
        std::vector<Flat> paras = split();
        // An empty last paragraph is left out whatever its terminator's style, so a document of
        // one empty paragraph gives an empty text.
        if (paras.back().size() == 1) paras.pop_back();
        for (const Flat& p : paras) {
            std::string e = encode(p);
            out += e.substr(0, e.size() - 1) + "\r\n";
        }
        return out;
    }
    // Turns a position into an index by stepping past p - 1 terminators; in ab, CR, c, CR position
    // 2,1 is index 3. Nothing checks the bounds, so the position must exist.
    size_t index(uint16_t p, uint16_t i) const {
        size_t k = 0;
        for (uint16_t q = 1; q < p; ++q)
            while (flat[k++].first != '\r') {
            }
        return k + i - 1;
    }
    // Inserts text the way the store reads it; `style` 0 = none.
    void insert(size_t k, char style, const std::string& t) {
        // Without a given style the text continues in that of the character before it, or of the
        // first character when inserted at the very start.
        char cur = style ? style : flat[k > 0 ? k - 1 : 0].second;
        Flat added;
        for (size_t x = 0; x < t.size();) {
            if (t[x] == '|') {
                cur = t[x + 1];
                x += 3;
            } else if (t[x] == '\r') {
                bool trailing = x >= 3 && t[x - 1] == '|';  // a code right before the break
                // A given style wins for the terminator unless a code stands right before the
                // break, and the text after the break returns to the given style. With style 2,
                // |1|a, break, b gives a in 1, the terminator in 2 and b in 2; without a given
                // style all three would be in 1.
                char term = (style && !trailing) ? style : cur;
                added.push_back({'\r', term});
                cur = style ? style : term;
                // Breaks in the model's texts are CR LF, so the LF is skipped unread; a lone CR
                // would lose the character behind it.
                x += 2;
            } else {
                added.push_back({t[x], cur});
                ++x;
            }
        }
        flat.insert(flat.begin() + long(k), added.begin(), added.end());
    }
};

// Builds only texts the store accepts: a code is followed by at least one character or by a break,
// so none stands at the very end or next to another. An empty result is replaced by a single a.
std::string random_text(std::mt19937& rng, bool allow_breaks) {
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    const char chars[] = "ab \t";
    const char styles[] = "0123";
    std::string t;
    int segments = allow_breaks ? 1 + pick(4) : 1;
    for (int s = 0; s < segments; ++s) {
        for (int k = pick(3); k > 0; --k) t += chars[pick(4)];
        for (int r = pick(3); r > 0; --r) {
            t += std::string{'|', styles[pick(4)], '|'};
            for (int k = 1 + pick(3); k > 0; --k) t += chars[pick(4)];
        }
        bool last = s == segments - 1;
        if (!last || pick(2)) {
            if (!allow_breaks) break;
            if (pick(4) == 0) t += std::string{'|', styles[pick(4)], '|'};  // styles the terminator
            t += "\r\n";
        }
    }
    if (t.empty()) t = "a";
    return t;
}

TEST_F(ParagraphStoreTest, RandomEditsMatchAModel) {
    std::mt19937 rng(2024);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    Doc doc;
    // Sets the same random text in both, the model starting from the single default-style
    // terminator of a fresh store.
    auto reset = [&]() {
        std::string t = random_text(rng, true);
        ASSERT_EQ(0, set_text(t.c_str())) << t;
        doc.flat = {{'\r', '0'}};
        doc.insert(0, 0, t);
    };
    reset();
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        std::string what;
        Paras before = paragraphs();
        bool fault = pick(8) == 0;
        // The operation may make fewer allocations than the chosen number, so an armed fault does
        // not mean that the call fails.
        if (fault) fault_fail_nth(FAULT_ALLOC, uint32_t(1 + pick(4)), 0);
        int op = pick(10);
        int rc = 0;
        // The edit is made on a copy, which replaces the model only when the store reports
        // success.
        Doc next = doc;
        if (op == 0) {
            // Setting the new text must succeed, so a fault armed above is cleared first.
            fault_reset();
            reset();
            continue;
        } else if (op < 6) {  // insert
            uint16_t p = uint16_t(1 + pick(para_count(&pm)));
            uint16_t i = uint16_t(1 + pick(para_characters(&pm, p)));
            // Taken before the insertion, because the call moves p and i.
            size_t k = doc.index(p, i);
            char style = pick(3) == 0 ? "0123"[pick(4)] : 0;
            std::string S = style ? std::string{'|', style, '|'} : std::string();
            if (pick(5) == 0) {  // typing: one character or Enter, repeated
                std::string t = pick(2) ? "\r\n" : std::string(1, "ab \t"[pick(4)]);
                uint16_t r = uint16_t(1 + pick(3));
                what = "type " + S + t + " x" + std::to_string(r) + " at " + std::to_string(p) + "," + std::to_string(i);
                rc = para_insert_text(&pm, &p, &i, style ? u(S.c_str()) : nullptr, u(t.c_str()), r, 1, nullptr);
                std::string all;
                for (int c = 0; c < r; ++c) all += t;
                next.insert(k, style, all);
            } else {
                std::string t = random_text(rng, true);
                what = "insert " + S + "+" + t + " at " + std::to_string(p) + "," + std::to_string(i);
                rc = para_insert_text(&pm, &p, &i, style ? u(S.c_str()) : nullptr, u(t.c_str()), 0, 0, nullptr);
                next.insert(k, style, t);
            }
        } else {  // delete, often across paragraphs
            uint16_t ps = uint16_t(1 + pick(para_count(&pm)));
            uint16_t is = uint16_t(1 + pick(para_characters(&pm, ps)));
            // The range ends in the same paragraph or up to two further on, but not past the last
            // one.
            uint16_t pe = uint16_t(ps + pick(std::min(3, para_count(&pm) - ps + 1)));
            uint16_t ie = uint16_t(1 + pick(para_characters(&pm, pe)));
            if (pe == ps && ie < is) std::swap(is, ie);
            what = "delete " + std::to_string(ps) + "," + std::to_string(is) + ".." + std::to_string(pe) + "," +
                   std::to_string(ie);
            rc = para_delete_range(&pm, ps, is, pe, ie, nullptr);
            size_t a = doc.index(ps, is), b = doc.index(pe, ie);
            // If the range is the last terminator alone, b ends up one below a and nothing is
            // erased. In a document of one character b wraps below 0, and b + 1 is 0 again, so the
            // test below still holds.
            if (b == doc.flat.size() - 1) --b;  // the last terminator stays
            if (b + 1 > a) next.flat.erase(next.flat.begin() + long(a), next.flat.begin() + long(b) + 1);
        }
        fault_reset();
        // Running out of memory is accepted only when a fault was armed; in other steps it fails
        // the test.
        if (fault && rc == EDIT_E_NOMEM) {
            ASSERT_EQ(before, paragraphs()) << what;
        } else {
            ASSERT_EQ(0, rc) << what;
            doc = next;
        }
        ASSERT_EQ(doc.paragraphs(), paragraphs()) << what;
        ASSERT_EQ(doc.text(), text()) << what;
        ASSERT_EQ(0, para_store_verify(&pm)) << what;
        if (doc.flat.size() > 400) reset();
    }
}

// What get text gives, set text takes back unchanged. (Get text ends every
// paragraph with CR LF, so a text whose last paragraph is not empty comes
// back with an empty last paragraph, which get text leaves out again.)
TEST_F(ParagraphStoreTest, GetTextRoundTrips) {
    std::mt19937 rng(77);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        std::string t = random_text(rng, true);
        ASSERT_EQ(0, set_text(t.c_str()));
        Paras first = paragraphs();
        std::string out = text();
        ASSERT_EQ(0, set_text(out.c_str()));
        Paras second = paragraphs();
        EXPECT_EQ("|0|\r", second.back());
        if (first.back() != "|0|\r") first.push_back("|0|\r");
        EXPECT_EQ(first, second);
        EXPECT_EQ(out, text());
        // The second text ends in an empty paragraph, whose code and CR LF are counted in the
        // length but not given out: L + 2 bytes more.
        EXPECT_EQ(para_text_length(&pm), out.size() + L + 2);
    }
}

// A view holds as many paragraphs as its 16-bit list did (2,048), although
// a paragraph entry is wider here; one more is refused and changes nothing.
TEST_F(ParagraphStoreTest, HoldsAsManyParagraphsAsThe16BitList) {
    std::string text;
    // Counting from 1 gives one break fewer than the maximum; the store's own last paragraph makes
    // up the number.
    for (uint32_t k = 1; k < EDIT_PARAGRAPHS_MAX; ++k) text += "p\r\n";
    ASSERT_EQ(0, set_text(text.c_str()));
    EXPECT_EQ(unsigned(EDIT_PARAGRAPHS_MAX), para_count(&pm));
    // The local string hides the fixture's text(), hence this->.
    std::string before = this->text();
    uint16_t p = 1, i = 1;
    // The break would add one paragraph too many. No fault is armed here, so the refusal comes
    // from the limit itself.
    EXPECT_EQ(EDIT_E_NOMEM, para_insert_text(&pm, &p, &i, nullptr, u("x\r\n"), 0, 0, nullptr));
    EXPECT_EQ(unsigned(EDIT_PARAGRAPHS_MAX), para_count(&pm));
    // Compared as a plain truth value so that a failure does not print two texts of thousands of
    // lines.
    EXPECT_TRUE(before == this->text());
    EXPECT_EQ(0, para_store_verify(&pm));
}

}  // namespace
