// Variable-length records: chunk headers on disk, splits and merges, best
// fit, the errors of damaged headers, the rewrite placement, and a
// randomized run against a model that checks after each phase that the
// chunks tile the file, that every free chunk is listed in the space index
// exactly once, and that every allocation was a best fit.
#include "engine/core/le.h"
#include "engine/index/check.h"
#include "engine/index/search.h"
#include "engine/index/varlen.h"
#include "tests/engine/core/file_fixture.h"
#include "tests/engine/model_run.h"

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr int16_t F = 1;
constexpr uint32_t H = VH_SHORT_SIZE;
constexpr uint32_t NODE = 512;  // node size of a variable-length file with 4 or more sectors
constexpr uint32_t FIRST = NODE; // first chunk of a file without resources

struct chunk {
    uint32_t pos;
    uint16_t mark;
    uint32_t total;
    uint32_t used;
    bool operator==(const chunk& o) const {
        return pos == o.pos && mark == o.mark && total == o.total && used == o.used;
    }
};

class VarlenTest : public FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        init(4, 10);
        name_ = path("v.dat");
    }

    void create(int16_t record_length = 8, int16_t filmod = 0) {
        ASSERT_EQ(0, CREDAT(F, name_.c_str(), record_length, 0, int16_t(FM_VARIABLE | FM_NO_RESOURCES | filmod)));
    }
    void reopen() {
        ASSERT_EQ(0, CLSFIL(F, 0));
        ASSERT_EQ(0, OPNFIL(F, name_.c_str(), 0));
    }

    static std::string bytes(size_t n, int seed) {
        std::string s(n, 0);
        for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + size_t(seed) * 7 + 1) & 0xFF);
        return s;
    }
    // NEWVREC and WRTVREC; the position.
    static uint32_t add(const std::string& data) {
        uint32_t p = NEWVREC(F, uint32_t(data.size()));
        EXPECT_NE(0u, p) << state_current()->error_code;
        EXPECT_EQ(0, WRTVREC(F, p, data.data(), uint32_t(data.size())));
        return p;
    }
    static std::string read(uint32_t p) {
        uint32_t n = GTVLEN(F, p);
        EXPECT_EQ(0, state_current()->error_code);
        std::string s(n, 0);
        EXPECT_EQ(0, RDVREC(F, p, s.data(), n));
        return s;
    }
    // The rewrite of the ISAM layer without its keys: place, write, free.
    static uint32_t rewrite(uint32_t c, const std::string& data) {
        uint32_t n = 0;
        EXPECT_EQ(0, varlen_rewrite_place(state_current(), fcb(F), F, c, uint32_t(data.size()), &n));
        EXPECT_EQ(0, WRTVREC(F, n, data.data(), uint32_t(data.size())));
        if (n != c) {
            EXPECT_EQ(0, RETVREC(F, c));
        }
        return n;
    }

    // Every chunk from `first` to logical_end, read through the engine.
    static std::vector<chunk> chunks(uint32_t first = FIRST) {
        std::vector<chunk> out;
        const uint32_t end = fcb(F)->hdr.logical_end;
        for (uint32_t p = first; p <= end;) {
            vrec_header h;
            int rc = vrec_read_header(fcb(F), p, &h);
            EXPECT_EQ(0, rc) << "chunk at " << p;
            if (rc) break;
            out.push_back({p, h.mark, h.total, h.used});
            p += h.total;
        }
        return out;
    }
    // The same from the bytes of the closed file, which must tile exactly.
    static std::vector<chunk> disk_chunks(const std::string& b, uint32_t first = FIRST) {
        std::vector<chunk> out;
        file_header h;
        header_decode(reinterpret_cast<const uint8_t*>(b.data()), &h);
        uint32_t p = first;
        while (p <= h.logical_end) {
            const uint8_t* c = reinterpret_cast<const uint8_t*>(b.data()) + p;
            chunk k{p, get_u16(c + VH_MARK), get_u32(c + VH_TOTAL), get_u32(c + VH_USED)};
            EXPECT_GE(k.total, H);
            if (k.total < H) break;
            out.push_back(k);
            p += k.total;
        }
        EXPECT_EQ(h.logical_end + 1, p) << "chunks do not end at logical_end";
        return out;
    }
    // The space index as (length, position) pairs in key order.
    static std::vector<std::pair<uint32_t, uint32_t>> index_keys() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        uint8_t key[SK_SIZE];
        global_state* g = state_current();
        for (uint32_t p = index_first(g, fcb(F), key); p != 0 && out.size() < 100000;
             p = index_next(g, fcb(F), key)) {
            EXPECT_EQ(0u, get_be32(key + SK_MEMBER));
            EXPECT_EQ(p, get_be32(key + SK_POSITION));
            out.push_back({get_be32(key + SK_LENGTH), p});
        }
        return out;
    }
    static std::vector<chunk> free_chunks(const std::vector<chunk>& all) {
        std::vector<chunk> out;
        for (const chunk& c : all)
            if (c.mark == VMARK_FREE) out.push_back(c);
        return out;
    }

    // Chunks tile the file; the free ones are exactly the keys of the space
    // index; the index is sound.
    static void expect_accounted(const std::vector<chunk>& all) {
        const uint32_t end = fcb(F)->hdr.logical_end;
        uint32_t p = FIRST;
        for (const chunk& c : all) {
            EXPECT_EQ(p, c.pos);
            EXPECT_TRUE(c.mark == VMARK_ACTIVE || c.mark == VMARK_FREE || c.mark == VMARK_NODE) << c.pos;
            p = c.pos + c.total;
        }
        EXPECT_EQ(end + 1, p);
        std::vector<std::pair<uint32_t, uint32_t>> want;
        for (const chunk& c : free_chunks(all)) want.push_back({c.total, c.pos});
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, index_keys());
        EXPECT_EQ(want.size(), fcb(F)->hdr.entry_count);
        index_check_result r{};
        EXPECT_EQ(0, index_check(state_current(), fcb(F), &r));
        EXPECT_EQ(0u, r.defects) << r.first_defect;
    }

    std::string name_;
};

TEST_F(VarlenTest, NewRecordBytesOnDisk) {
    create();
    const std::string data = bytes(20, 1);
    ASSERT_EQ(FIRST, NEWVREC(F, 20));
    EXPECT_EQ(FIRST + H + 20 - 1, fcb(F)->hdr.logical_end);
    EXPECT_EQ(0, WRTVREC(F, FIRST, data.data(), 20));
    ASSERT_EQ(0, CLSFIL(F, 0));
    const std::string b = disk(name_);
    const uint8_t want[H] = {0xFA, 0xFA, 30, 0, 0, 0, 20, 0, 0, 0};
    ASSERT_GE(b.size(), FIRST + H + 20);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(want), H), b.substr(FIRST, H));
    EXPECT_EQ(data, b.substr(FIRST + H, 20));
    EXPECT_EQ(FIRST + 29, disk_header(name_).logical_end);
}

// Space taken at the end of the file is not read from it first: the pages
// that begin past the old end hold nothing on disk. With 10 data pages of 512
// bytes, records of up to three pages push every page out several times; the
// file must still hold each record where its header says. After a reopen only
// the page that holds the old end is read.
TEST_F(VarlenTest, NewSpaceIsNotReadFromTheFile) {
    create();
    std::vector<std::pair<uint32_t, std::string>> records;
    auto append = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const std::string data = bytes(1 + size_t(i * 97 % 1500), i);
            records.push_back({add(data), data});
        }
    };
    fault_reset();
    append(120);
    EXPECT_EQ(0u, fault_count(FAULT_READ));
    reopen();
    fault_reset();
    append(40);
    EXPECT_LE(fault_count(FAULT_READ), 1u);
    ASSERT_EQ(0, CLSFIL(F, 0));
    const std::vector<chunk> on_disk = disk_chunks(disk(name_));
    ASSERT_EQ(records.size(), on_disk.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].first, on_disk[i].pos);
        EXPECT_EQ(VMARK_ACTIVE, on_disk[i].mark);
        EXPECT_EQ(records[i].second.size(), on_disk[i].used);
    }
    ASSERT_EQ(0, OPNFIL(F, name_.c_str(), 0));
    for (const auto& [p, data] : records) ASSERT_EQ(data, read(p)) << p;
}

TEST_F(VarlenTest, NeighboursMergeOnlyForwards) {
    struct order_case {
        const char* label;
        int first, second;  // records freed, in this order (0, 1 of three)
        std::vector<uint32_t> free_totals;
    };
    const order_case cases[] = {
        {"address order leaves two", 0, 1, {110, 210}},
        {"reverse order merges", 1, 0, {320}},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.label);
        create();
        uint32_t p[3] = {add(bytes(100, 1)), add(bytes(200, 2)), add(bytes(50, 3))};
        ASSERT_EQ(0, RETVREC(F, p[c.first]));
        ASSERT_EQ(0, RETVREC(F, p[c.second]));
        std::vector<uint32_t> totals;
        for (const chunk& k : free_chunks(chunks())) totals.push_back(k.total);
        EXPECT_EQ(c.free_totals, totals);
        expect_accounted(chunks());
        EXPECT_EQ(bytes(50, 3), read(p[2]));
        ASSERT_EQ(0, DELFIL(F));
    }
}

// A free chunk that the space index does not list (as the filler in front
// of an aligned node) is absorbed by a merge, so its space is listed again.
TEST_F(VarlenTest, UnlistedFreeChunkIsMergedIntoTheIndex) {
    create();
    uint32_t a = add(bytes(100, 1));
    uint32_t b = add(bytes(50, 2));
    add(bytes(5, 3));
    ASSERT_EQ(0, CLSFIL(F, 0));
    const uint8_t free_mark[2] = {0xFD, 0xFD};
    patch(name_, b + VH_MARK, free_mark, 2);
    ASSERT_EQ(0, OPNFIL(F, name_.c_str(), 0));
    ASSERT_EQ(0, RETVREC(F, a));
    std::vector<chunk> free = free_chunks(chunks());
    ASSERT_EQ(1u, free.size());
    EXPECT_EQ(a, free[0].pos);
    EXPECT_EQ(170u, free[0].total);
    expect_accounted(chunks());
}

TEST_F(VarlenTest, TailSplitsOnlyPastBothLimits) {
    struct split_case {
        const char* label;
        int16_t record_length;
        uint32_t rest;  // bytes left behind the record in the reused chunk
        bool split;
    };
    const split_case cases[] = {
        {"tail of 64 stays", 8, 64, false},
        {"tail of 65 splits", 8, 65, true},
        {"tail within header + record length stays", 100, 110, false},
        {"tail past header + record length splits", 100, 111, true},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.label);
        create(c.record_length);
        const uint32_t big = 400;
        uint32_t p = add(bytes(big, 1));
        add(bytes(10, 2));  // keeps the freed chunk from being the last one
        ASSERT_EQ(0, RETVREC(F, p));
        const uint32_t len = big - c.rest;
        ASSERT_EQ(p, NEWVREC(F, len));
        ASSERT_EQ(0, WRTVREC(F, p, bytes(len, 3).data(), len));
        vrec_header h;
        ASSERT_EQ(0, vrec_read_header(fcb(F), p, &h));
        EXPECT_EQ(c.split ? H + len : H + big, h.total);
        EXPECT_EQ(len, GTVLEN(F, p));
        EXPECT_EQ(bytes(len, 3), read(p));
        EXPECT_EQ(c.split ? 1u : 0u, fcb(F)->hdr.entry_count);
        expect_accounted(chunks());
        ASSERT_EQ(0, DELFIL(F));
    }
}

TEST_F(VarlenTest, AllocationIsBestFit) {
    create();
    // Free chunks of totals 310, 210 (twice) and 110, each behind a live one.
    const uint32_t sizes[] = {300, 200, 200, 100};
    uint32_t p[4];
    for (int i = 0; i < 4; ++i) {
        p[i] = add(bytes(sizes[i], i));
        add(bytes(5, 9));
    }
    const uint32_t end = fcb(F)->hdr.logical_end;
    EXPECT_EQ(end + 1, NEWVREC(F, 10)) << "an empty space index extends the file";
    ASSERT_EQ(0, WRTVREC(F, end + 1, bytes(10, 1).data(), 10));
    for (uint32_t q : p) ASSERT_EQ(0, RETVREC(F, q));
    EXPECT_EQ(p[1], NEWVREC(F, 150)) << "shortest fit, lowest position";
    EXPECT_EQ(p[2], NEWVREC(F, 200)) << "exact fit";
    EXPECT_EQ(p[3], NEWVREC(F, 1));
    EXPECT_EQ(p[0], NEWVREC(F, 290));
    EXPECT_EQ(0u, fcb(F)->hdr.entry_count);
    const uint32_t end2 = fcb(F)->hdr.logical_end;
    EXPECT_EQ(end2 + 1, NEWVREC(F, 1));
}

TEST_F(VarlenTest, CallErrors) {
    create();
    uint32_t p = add(bytes(30, 1));
    std::string buffer(29, 'x');
    EXPECT_EQ(E_BUFFER_TOO_SMALL, RDVREC(F, p, buffer.data(), 29));
    EXPECT_EQ(std::string(29, 'x'), buffer) << "nothing read";
    EXPECT_EQ(E_ZERO_POSITION_DATA, RDVREC(F, 0, buffer.data(), 29));
    EXPECT_EQ(E_NULL_BUFFER, RDVREC(F, p, nullptr, 100));
    EXPECT_EQ(E_ZERO_POSITION, WRTVREC(F, 0, buffer.data(), 5));
    EXPECT_EQ(E_NULL_BUFFER, WRTVREC(F, p, nullptr, 5));
    EXPECT_EQ(E_VREC_NO_FIT, WRTVREC(F, p, bytes(31, 1).data(), 31));
    EXPECT_EQ(E_POSITION_PAST_END, RDVREC(F, fcb(F)->hdr.logical_end + 1, buffer.data(), 29));
    // No record lies in the header.
    for (uint32_t at : {1u, 127u}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(E_ZERO_POSITION_DATA, RDVREC(F, at, buffer.data(), 29));
        EXPECT_EQ(E_ZERO_POSITION_DATA, WRTVREC(F, at, buffer.data(), 5));
        EXPECT_EQ(E_ZERO_POSITION_DATA, RETVREC(F, at));
        EXPECT_EQ(0u, GTVLEN(F, at));
        EXPECT_EQ(E_ZERO_POSITION_DATA, state_current()->error_code);
    }

    uint32_t q = NEWVREC(F, 40);
    EXPECT_EQ(E_VREC_ZERO_LENGTH, RDVREC(F, q, buffer.data(), 29)) << "allocated, never written";
    EXPECT_EQ(0u, GTVLEN(F, q));
    add(bytes(3, 3));
    ASSERT_EQ(0, RETVREC(F, q));
    EXPECT_EQ(E_DELETE_TWICE, RETVREC(F, q));
    EXPECT_EQ(E_VREC_NOT_ACTIVE, WRTVREC(F, q, buffer.data(), 5)) << "a free chunk takes no record";
    EXPECT_EQ(0u, GTVLEN(F, q));
    EXPECT_EQ(E_VREC_NOT_ACTIVE, state_current()->error_code);
    EXPECT_EQ(0u, TSTVREC(F, p));
    EXPECT_EQ(0, state_current()->error_code);
    expect_accounted(chunks());

    ASSERT_EQ(0, CREDAT(2, path("f.dat").c_str(), 20, 0, FM_NO_RESOURCES));
    EXPECT_EQ(0u, NEWVREC(2, 10));
    EXPECT_EQ(E_WRONG_FILE_TYPE, state_current()->error_code);
    EXPECT_EQ(0u, GTVLEN(2, 140));
    EXPECT_EQ(E_WRONG_FILE_TYPE, state_current()->error_code);
    ASSERT_EQ(0, CLSFIL(F, 0));
    ASSERT_EQ(0, OPNFIL(F, name_.c_str(), FM_READ_ONLY));
    EXPECT_EQ(0u, NEWVREC(F, 10));
    EXPECT_EQ(E_READ_ONLY, state_current()->error_code);
    EXPECT_EQ(E_READ_ONLY, RETVREC(F, p));
    EXPECT_EQ(E_READ_ONLY, WRTVREC(F, p, buffer.data(), 5));
    EXPECT_EQ(bytes(30, 1), read(p));
}

// WRTREC on a variable-length file writes the record's fixed part as WRTVREC
// with the record length would; REDREC reads it back behind the header.
TEST_F(VarlenTest, WrtrecWritesTheFixedPart) {
    create(12);
    uint32_t p = add(bytes(40, 1));
    const std::string fixed = bytes(12, 9);
    ASSERT_EQ(0, WRTREC(F, p, fixed.data()));
    EXPECT_EQ(fixed, read(p));
    std::string back(12, 'x');
    ASSERT_EQ(0, REDREC(F, p, back.data()));
    EXPECT_EQ(fixed, back);
    EXPECT_EQ(E_ZERO_POSITION, WRTREC(F, 0, fixed.data()));
    expect_accounted(chunks());
    reopen();
    EXPECT_EQ(fixed, read(p));
}

// The check a rebuild's scan makes before it takes a header as a chunk, at
// each boundary, with lengths that would wrap 32 bits.
TEST(ChunkHeader, FitsOnlyWhenHeaderDataAndEndAreInside) {
    struct fit_case {
        const char* label;
        uint32_t size, position, total, used;
        uint64_t file_length;
        bool fits;
    };
    const fit_case cases[] = {
        {"total 0", 18, 512, 0, 0, 4096, false},
        {"total below the header", 18, 512, 17, 0, 4096, false},
        {"header only", 18, 512, 18, 0, 4096, true},
        {"data fills the chunk", 18, 512, 40, 22, 4096, true},
        {"data one past the chunk", 18, 512, 40, 23, 4096, false},
        {"data length wraps", 18, 512, 40, 0xFFFFFFF0u, 4096, false},
        {"ends at the file's end", 10, 512, 3584, 0, 4096, true},
        {"ends one past", 10, 512, 3585, 0, 4096, false},
        {"position plus total wraps", 18, 0xFFFFFF00u, 0x200, 0, 0x100000000ull, false},
    };
    for (const fit_case& c : cases) {
        SCOPED_TRACE(c.label);
        const vrec_header h{VMARK_ACTIVE, c.total, c.used, 0, 0};
        EXPECT_EQ(c.fits, vrec_header_fits(&h, c.size, c.position, c.file_length));
    }
}

TEST_F(VarlenTest, DamagedHeadersGiveErrorNumbers) {
    struct damage_case {
        const char* label;
        uint32_t offset;  // within the second record's header
        std::vector<uint8_t> bytes;
    };
    const damage_case cases[] = {
        {"unknown mark", VH_MARK, {0x12, 0x34}},
        {"free mark half", VH_MARK, {0xFD, 0xFA}},
        {"total below the header", VH_TOTAL, {9, 0, 0, 0}},
        {"total past logical_end", VH_TOTAL, {0x00, 0x10, 0, 0}},
        {"total wraps", VH_TOTAL, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"data length past the chunk", VH_USED, {60, 0, 0, 0}},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.label);
        create();
        add(bytes(10, 1));
        uint32_t p = add(bytes(40, 2));
        ASSERT_EQ(0, CLSFIL(F, 0));
        patch(name_, p + c.offset, c.bytes.data(), c.bytes.size());
        ASSERT_EQ(0, OPNFIL(F, name_.c_str(), 0));
        std::string buffer(100, 0);
        EXPECT_EQ(E_BAD_VARIABLE_MARK, RDVREC(F, p, buffer.data(), 100));
        EXPECT_EQ(E_BAD_VARIABLE_MARK, WRTVREC(F, p, buffer.data(), 5));
        EXPECT_EQ(E_BAD_VARIABLE_MARK, RETVREC(F, p));
        EXPECT_EQ(0u, GTVLEN(F, p));
        EXPECT_EQ(E_BAD_VARIABLE_MARK, state_current()->error_code);
        uint32_t place = 0;
        EXPECT_EQ(E_BAD_VARIABLE_MARK, varlen_rewrite_place(state_current(), fcb(F), F, p, 80, &place));
        ASSERT_EQ(0, DELFIL(F));
    }
}

TEST_F(VarlenTest, RewritePlacement) {
    create();
    uint32_t a = add(bytes(100, 1));
    uint32_t b = add(bytes(100, 2));
    uint32_t c = add(bytes(100, 3));
    add(bytes(5, 4));
    // Shorter: in place, the tail split off.
    EXPECT_EQ(a, rewrite(a, bytes(20, 5)));
    EXPECT_EQ(bytes(20, 5), read(a));
    EXPECT_EQ(1u, fcb(F)->hdr.entry_count);
    // Longer with the free chunk behind it: absorbs it.
    ASSERT_EQ(0, RETVREC(F, c));
    EXPECT_EQ(b, rewrite(b, bytes(200, 6)));
    EXPECT_EQ(bytes(200, 6), read(b));
    vrec_header h;
    ASSERT_EQ(0, vrec_read_header(fcb(F), b, &h));
    EXPECT_EQ(220u, h.total);
    expect_accounted(chunks());
    // Longer without room: moves, the old chunk becomes free.
    uint32_t moved = rewrite(b, bytes(300, 7));
    EXPECT_NE(b, moved);
    EXPECT_EQ(bytes(300, 7), read(moved));
    ASSERT_EQ(0, vrec_read_header(fcb(F), b, &h));
    EXPECT_EQ(VMARK_FREE, h.mark);
    EXPECT_EQ(220u, h.total);
    expect_accounted(chunks());
    EXPECT_EQ(bytes(20, 5), read(a));
}

// In write-through mode every header and node goes to disk within the
// call; a write that fails at any point of a merge or a split leaves the
// chunks and the space index agreeing, and the call can be repeated.
TEST_F(VarlenTest, FailedWritesLeaveSpaceAccounted) {
    struct fault_case {
        const char* label;
        bool split;  // a write with a tail split, else a free with a merge
    };
    const fault_case cases[] = {{"free with merge", false}, {"write with split", true}};
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.label);
        bool done = false;
        for (uint32_t n = 1; n < 60 && !done; ++n) {
            SCOPED_TRACE(n);
            create(8, FM_WRITE_THROUGH);
            uint32_t p[4] = {add(bytes(100, 1)), add(bytes(300, 2)), add(bytes(100, 3)), add(bytes(5, 4))};
            ASSERT_EQ(0, RETVREC(F, p[2]));
            if (c.split) {
                ASSERT_EQ(0, RETVREC(F, p[1]));
            }
            const uint32_t target = c.split ? NEWVREC(F, 20) : p[1];
            ASSERT_EQ(p[1], target);
            fault_fail_nth(FAULT_WRITE, n, 5);
            const int rc = c.split ? WRTVREC(F, target, bytes(20, 5).data(), 20) : RETVREC(F, target);
            fault_reset();
            done = rc == 0;
            expect_accounted(chunks());
            EXPECT_EQ(bytes(100, 1), read(p[0]));
            if (!done) {
                // Once more without the fault. (A free whose only failure was
                // the header write after it has happened: the chunk is free.)
                const int again = c.split ? WRTVREC(F, target, bytes(20, 5).data(), 20) : RETVREC(F, target);
                EXPECT_TRUE(again == 0 || (!c.split && again == E_DELETE_TWICE)) << again;
                expect_accounted(chunks());
            }
            if (c.split) {
                EXPECT_EQ(bytes(20, 5), read(target));
            }
            ASSERT_EQ(0, CLSFIL(F, 0));
            EXPECT_EQ(free_chunks(disk_chunks(disk(name_))).size(), disk_header(name_).entry_count);
            ASSERT_EQ(0, OPNFIL(F, name_.c_str(), 0));
            expect_accounted(chunks());
            ASSERT_EQ(0, DELFIL(F));
        }
        EXPECT_TRUE(done);
    }
}

// Adds, rewrites (shorter, longer, same) and deletes records of 1 byte to
// several nodes against a model; each allocation is checked against the
// best fit among the free chunks read from the file; after each phase the
// accounting is checked, the file is closed, its bytes are walked, and it is
// opened again.
TEST_F(VarlenTest, RandomizedSpaceAccounting) {
    const int16_t rl = 8;
    create(rl);
    const uint32_t seed0 = model_run::seed(7);
    std::mt19937 rng(seed0);
    std::map<uint32_t, std::string> live;
    auto length = [&]() -> uint32_t {
        switch (rng() % 4) {
        case 0: return 1 + rng() % 16;
        case 1: return 17 + rng() % 200;
        case 2: return 200 + rng() % 600;
        default: return 800 + rng() % 1400;  // up to several nodes
        }
    };
    // Percentages of adds and rewrites per phase (the rest deletes): the
    // file grows, is thinned out into many free chunks, then churns.
    const int adds[] = {70, 70, 20, 20, 40, 40, 60, 20};
    const int rewrites[] = {20, 10, 10, 20, 30, 30, 20, 40};
    // A long run cycles the phases and keeps at most `most_live` records, so
    // that each allocation's best fit stays quick to find.
    const int phases = model_run::phases(8, 300), steps = model_run::phase_steps(300);
    const size_t most_live = model_run::long_run() ? 500 : SIZE_MAX;
    int seed = 0;
    size_t most_keys = 0;
    for (int phase = 0; phase < phases; ++phase) {
        SCOPED_TRACE(phase);
        const int adding = adds[phase % 8], rewriting = rewrites[phase % 8];
        for (int step = 0; step < steps; ++step) {
            const int op = int(rng() % 100);
            if (live.empty() || (op < adding && live.size() < most_live)) {
                const uint32_t len = length();
                const uint32_t t = H + len;
                // The best fit among the free chunks on file.
                const chunk* best = nullptr;
                std::vector<chunk> free = free_chunks(chunks());
                for (const chunk& c : free)
                    if (c.total >= t && (!best || c.total < best->total)) best = &c;
                const uint32_t want = best ? best->pos : fcb(F)->hdr.logical_end + 1;
                const uint32_t held = best ? best->total : t;
                std::string data = bytes(len, ++seed);
                uint32_t p = NEWVREC(F, len);
                ASSERT_EQ(want, p) << "not the best fit for " << t;
                ASSERT_EQ(0, WRTVREC(F, p, data.data(), len));
                const uint32_t rest = held - t;
                vrec_header h;
                ASSERT_EQ(0, vrec_read_header(fcb(F), p, &h));
                ASSERT_EQ(rest > H + rl && rest > SPLIT_MIN_TAIL ? t : held, h.total);
                live[p] = data;
            } else {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                const uint32_t p = it->first;
                if (op >= adding && op < adding + rewriting) {
                    const uint32_t old = uint32_t(it->second.size());
                    const uint32_t len = rng() % 3 == 0 ? old : (rng() % 2 ? std::max(1u, old / 2) : length());
                    std::string data = bytes(len, ++seed);
                    live.erase(it);
                    uint32_t n = rewrite(p, data);
                    ASSERT_EQ(0u, live.count(n));
                    live[n] = data;
                } else {
                    ASSERT_EQ(0, RETVREC(F, p));
                    live.erase(it);
                }
            }
        }
        std::vector<chunk> all = chunks();
        expect_accounted(all);
        most_keys = std::max<size_t>(most_keys, fcb(F)->hdr.entry_count);
        size_t active = 0;
        for (const chunk& c : all)
            if (c.mark == VMARK_ACTIVE) {
                ++active;
                ASSERT_EQ(1u, live.count(c.pos)) << c.pos;
                EXPECT_EQ(live[c.pos].size(), c.used);
            }
        EXPECT_EQ(live.size(), active);
        for (const auto& [p, data] : live) ASSERT_EQ(data, read(p));
        ASSERT_EQ(0, CLSFIL(F, 0));
        EXPECT_EQ(all, disk_chunks(disk(name_)));
        ASSERT_EQ(0, OPNFIL(F, name_.c_str(), 0));
        expect_accounted(chunks());
    }
    EXPECT_GT(most_keys, 2u * 40) << "the space index never needed more than two leaves";
    model_run::report("VarlenTest.RandomizedSpaceAccounting", uint64_t(phases) * uint64_t(steps), seed0);
}

}  // namespace
