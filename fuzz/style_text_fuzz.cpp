// style_text_fuzz: text from outside entering the edit control's stores.
// First byte: bit 0 chooses the target, bits 1-2 the code length L (0, 2,
// 3, 4); the marker is '|'.
//   0: a paragraph's document manager takes a run of operations decoded
//      from the input (DM_Insert of arbitrary bytes with or without a code,
//      DM_Delete, DM_Locate, DM_GetRange); each header is 6 bytes: kind,
//      position (2), count, flags, and the bytes that follow.
//   1: a paragraph store gets the rest of the input as its text (set text:
//      a fresh store, the text inserted at (1, 1)), is read back whole and
//      in ranges, gets the text a second time at its end, and loses a range.
// Results must be 0, 1, -2, -3 or -4, and the bytes must stay in their
// canonical form after every operation (DM_Verify, para_store_verify).
#include "editctl/para_store.h"
#include "editctl/style_text.h"
#include "fuzz/fuzz_common.h"
#include "platform/kernel/kernel.h"

#include <cstring>

namespace {

constexpr uint8_t M = '|';
const int16_t lengths[4] = {0, 2, 3, 4};

void expect_result(int rc) {
    if (rc != 0 && rc != 1 && rc != EDIT_E_POSITION && rc != EDIT_E_NOMEM && rc != EDIT_E_BADTEXT) std::abort();
}

void run_manager(int16_t L, const uint8_t* p, size_t n) {
    DocumentManager dm;
    if (DM_Init(&dm, L) != 0 || DM_Lock(&dm) != 0) std::abort();
    uint8_t S[8], T[256];
    for (int ops = 0; n >= 6 && ops < 64; ++ops) {
        uint8_t kind = p[0];
        uint16_t pos = uint16_t(p[1] | p[2] << 8);
        uint8_t count = p[3], flags = p[4];
        p += 6, n -= 6;
        size_t take = count < n ? count : n;
        std::memcpy(T, p, take);
        p += take, n -= take;
        switch (kind % 4) {
        case 0: {
            // S from the bytes too when asked: arbitrary, so often malformed.
            bool with_s = flags & 1;
            if (with_s) {
                std::memset(S, 'a', sizeof S);
                S[0] = M;
                if (L > 0) S[L - 1] = M;
                if ((flags & 2) && take > 0 && L > 1) S[1] = T[0];
            }
            int rc = DM_Insert(&dm, pos, M, L, with_s ? S : nullptr, T, uint16_t(take), (flags & 4) != 0);
            expect_result(rc);
            break;
        }
        case 1: expect_result(DM_Delete(&dm, M, L, pos, uint16_t(pos + count))); break;
        case 2: {
            uint16_t P = 0, Q = 0;
            expect_result(DM_Locate(&dm, pos, M, L, &P, &Q));
            uint16_t c = 0;
            DM_CharIndexAt(&dm, M, L, pos, &c);
            DM_StyleAt(&dm, pos, M, L);
            break;
        }
        default: {
            uint8_t* code = nullptr;
            uint16_t cnt = count;
            uint8_t* at = DM_GetRange(&dm, pos, M, L, &code, &cnt);
            if (at && (at < dm.data || at + cnt > dm.data + dm.bytes_used)) std::abort();
            break;
        }
        }
        if (DM_Verify(&dm, M, L) != 0) std::abort();
    }
    DM_Free(&dm);
}

void run_store(int16_t L, const uint8_t* p, size_t n) {
    static uint8_t text[8192];
    if (n >= sizeof text) n = sizeof text - 1;
    std::memcpy(text, p, n);
    text[n] = 0;
    StyleFormat format{M, L};
    int16_t tab_width = 32;
    static const uint8_t style[] = "|00|";
    uint8_t def[5] = {};
    if (L > 0) {
        std::memcpy(def, style, size_t(L));
        def[L - 1] = M;
    }
    ParagraphManager pm;
    if (para_init(&pm, &format, def, &tab_width) != 0 || para_lock_all(&pm) != 0) std::abort();
    uint16_t pp = 1, ii = 1;
    int rc = para_insert_text(&pm, &pp, &ii, nullptr, text, 0, 0, nullptr);
    expect_result(rc);
    if (para_store_verify(&pm) != 0) std::abort();
    static uint8_t out[70000];
    uint32_t need = para_text_length(&pm) + 1;
    if (need <= sizeof out) {
        std::memset(out, 0xEE, sizeof out);
        expect_result(para_get_text(&pm, out, need));
        if (out[need] != 0xEE) std::abort();
        std::memset(out, 0xEE, need + 1);
        expect_result(para_get_text(&pm, out, need / 2 + 1));  // cut at a character
        if (out[need / 2 + 1] != 0xEE) std::abort();
    }
    uint16_t last = para_count(&pm);
    uint16_t chars = para_characters(&pm, last);
    uint32_t styled = 0;
    uint32_t plain = para_range_sizes(&pm, 1, 1, last, chars, &styled);
    if (plain + 1 <= sizeof out && styled + 1 <= sizeof out) {
        expect_result(para_get_range_text(&pm, 1, 1, last, chars, plain + 1, out, 0));
        expect_result(para_get_range_text(&pm, 1, 1, last, chars, styled + 1, out, 1));
    }
    // The same text again at the end, then a range out from the middle.
    pp = last, ii = chars;
    expect_result(para_insert_text(&pm, &pp, &ii, nullptr, text, 0, 0, nullptr));
    if (para_store_verify(&pm) != 0) std::abort();
    last = para_count(&pm);
    uint16_t mid = uint16_t(last / 2 + 1);
    expect_result(para_delete_range(&pm, 1, 2, mid, para_characters(&pm, mid), nullptr));
    if (para_store_verify(&pm) != 0) std::abort();
    uint16_t doc = para_to_document_position(&pm, 1, para_count(&pm));
    para_from_document_position(&pm, doc);
    para_unlock_all(&pm);
    para_free_all(&pm);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    // Seeds: styled texts as the control itself writes them (L = 3).
    auto seed = [&](const char* name, uint8_t head, const std::string& body) {
        std::vector<uint8_t> b(1, head);
        b.insert(b.end(), body.begin(), body.end());
        lxfuzz::write_seed(seeds, name, b);
    };
    seed("store_plain", 1, "plain text\r\nsecond paragraph\r\n\r\nlast");
    seed("store_styled", 1 | 2 << 1, "|0|ab|1|cd\r\n|2|x\r\nend");
    std::string ops;
    auto op = [&](uint8_t kind, uint16_t pos, const std::string& t, uint8_t flags) {
        ops += char(kind);
        ops += char(pos & 0xFF);
        ops += char(pos >> 8);
        ops += char(t.size());
        ops += char(flags);
        ops += char(0);
        ops += t;
    };
    op(0, 1, "hello", 1);
    op(0, 3, "|1|xy", 0);
    op(1, 2, "", 0);
    op(2, 4, "", 0);
    op(3, 1, "", 0);
    seed("manager_ops", 2 << 1, ops);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int16_t L = lengths[(data[0] >> 1) & 3];
    uint32_t before = kernel_live_blocks();
    if (data[0] & 1) run_store(L, data + 1, size - 1);
    else run_manager(L, data + 1, size - 1);
    if (kernel_live_blocks() != before) std::abort();  // every block freed
    return 0;
}
