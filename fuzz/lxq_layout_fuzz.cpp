// lxq_layout_fuzz: how lxq sees a set another program wrote: the field
// description and the stored description it reads from the data file
// (GETDODA, GETIFIL) are decoded from the input, lxq builds its layout from
// them, and a record image from the input is split and shown as text and
// as JSON, field by field. Input: field count, record length (2), index
// count; per field 8 bytes (type, length (2), position (4), name byte); per
// index key length (2), duplicates, key type, segment count and 6 bytes per
// segment; the rest is the record image.
#include "fuzz/fuzz_common.h"
#include "tools/lxq/schema.h"

#include <cstring>

namespace {

struct reader {
    const uint8_t* p;
    size_t n;
    bool take(void* out, size_t k) {
        if (n < k) return false;
        std::memcpy(out, p, k);
        p += k, n -= k;
        return true;
    }
    int16_t i16() {
        uint8_t b[2] = {};
        take(b, 2);
        return int16_t(b[0] | b[1] << 8);
    }
    uint8_t u8() {
        uint8_t b = 0;
        take(&b, 1);
        return b;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string seeds = lxfuzz::seed_dir();
    if (seeds.empty()) return 0;
    // Seed: the layout lxq itself makes for a small set, in the input form.
    set_layout l;
    std::string why;
    if (!layout_from_definitions({"id:u32", "name:itext:8", "v:vtext:6"}, {"id:id", "name:name:dup"}, &l, &why))
        std::abort();
    std::vector<DODA> d = layout_doda(l);
    std::vector<uint8_t> b = {uint8_t(d.size()), uint8_t(l.record_length), uint8_t(l.record_length >> 8),
                              uint8_t(l.indexes.size())};
    for (size_t i = 0; i < d.size(); ++i) {
        const field_info& f = l.fields[i];
        uint8_t len = uint8_t(d[i].length);
        b.insert(b.end(), {uint8_t(d[i].type), len, 0, uint8_t(f.offset), 0, 0, 0, uint8_t(d[i].name ? 'a' + i : 0)});
    }
    for (const index_info& x : l.indexes) {
        b.insert(b.end(), {uint8_t(x.key_length), 0, uint8_t(x.duplicates), 0, uint8_t(x.segments.size())});
        for (const KSEG& s : x.segments)
            b.insert(b.end(), {uint8_t(s.offset), uint8_t(s.offset >> 8), uint8_t(s.length), 0, uint8_t(s.mode), 0});
    }
    record_buf r;
    record_clear(l, &r);
    record_put(l, l.field("id"), "7", &r);
    record_put(l, l.field("name"), "Ann", &r);
    record_put(l, l.field("v"), "long text", &r);
    std::vector<uint8_t> image;
    record_image(l, r, &image);
    b.insert(b.end(), image.begin(), image.end());
    lxfuzz::write_seed(seeds, "set", b);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in{data, size};
    int count = in.u8() % 33;
    int16_t record_length = in.i16();
    int index_count = in.u8() % 5;
    static char names[33][2];
    std::vector<DODA> doda(static_cast<size_t>(count) + 1);
    for (int i = 0; i < count; ++i) {
        DODA& d = doda[size_t(i)];
        d.type = in.u8();
        d.length = in.i16();
        uint8_t pos[4] = {};
        in.take(pos, 4);
        d.position = uint32_t(pos[0] | pos[1] << 8 | pos[2] << 16 | uint32_t(pos[3]) << 24);
        names[i][0] = char(in.u8());
        names[i][1] = 0;
        d.name = names[i][0] ? names[i] : nullptr;
    }
    doda[size_t(count)].last_mark = -1;
    std::vector<IKEY> keys(static_cast<size_t>(index_count));
    std::vector<std::vector<KSEG>> segs(static_cast<size_t>(index_count));
    for (int i = 0; i < index_count; ++i) {
        IKEY& k = keys[size_t(i)];
        k.key_length = in.i16();
        k.duplicates = in.u8();
        k.key_type = in.u8();
        k.segment_count = int16_t(in.u8() % 13);
        segs[size_t(i)].resize(size_t(k.segment_count));
        for (KSEG& s : segs[size_t(i)]) {
            s.offset = in.i16();
            s.length = in.i16();
            s.mode = in.i16();
        }
        k.segments = segs[size_t(i)].data();
    }
    IFIL ifil{};
    ifil.record_length = record_length;
    ifil.index_count = int16_t(index_count);
    ifil.indexes = keys.data();
    set_layout l;
    layout_from_description(doda.data(), count, &ifil, &l);
    record_buf r;
    record_split(l, in.p, in.n, &r);
    for (size_t f = 0; f < l.fields.size(); ++f) {
        record_text(l, int(f), r);
        record_json(l, int(f), r);
        type_name(l.fields[f]);
    }
    // What lxq writes back: the record image from the fields it shows.
    std::vector<uint8_t> image;
    record_image(l, r, &image);
    return 0;
}
