// Tests of positioned I/O and the data-page cache (against a plain copy of
// the file in memory), end allocation, the handle limit with virtual close,
// and faults injected at the platform layer.
#include "tests/engine/core/file_fixture.h"

#include "engine/core/errors.h"
#include "engine/core/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int16_t NO_RES = FM_NO_RESOURCES;
constexpr int EIO_ERROR = 5;

// ---- the cache against a copy of the file -------------------------------------------------

struct cache_case {
    int sectors;
    int pages;
    int record_length;
};
const cache_case cache_cases[] = {
    {1, 1, 50}, {1, 2, 300}, {1, 100, 50}, {16, 1, 300}, {16, 2, 50}, {16, 100, 300}, {1, 2, 128},
};

// Records through NEWREC/WRTREC/REDREC/RETREC and raw ranges through the
// positioned-I/O routine, cached and direct, mixed at random; `image` is what
// the file must hold. Close and reopen now and then, and compare the disk.
TEST_F(FileTest, CacheAgreesWithAPlainCopyOfTheFile) {
    for (const cache_case& c : cache_cases) {
        SCOPED_TRACE(testing::Message() << "sectors " << c.sectors << " pages " << c.pages << " record "
                                        << c.record_length);
        init(c.sectors, c.pages);
        const std::string p = path("cache.dat");
        std::filesystem::remove(p);
        const uint32_t rl = uint32_t(c.record_length);
        ASSERT_EQ(0, CREDAT(1, p.c_str(), int16_t(rl), 4096, NO_RES));
        std::mt19937 rng(uint32_t(c.sectors * 1000 + c.pages * 10 + c.record_length));

        const uint32_t first = (128 + rl - 1) / rl * rl;
        std::vector<uint32_t> slots;
        for (int i = 0; i < 200; ++i) {
            uint32_t r = NEWREC(1);
            ASSERT_EQ(first + uint32_t(i) * rl, r);
            slots.push_back(r);
        }
        const uint32_t end = fcb(1)->hdr.logical_end + 1;
        std::string image(end, '\xFF');  // the growth steps pre-fill with 0xFF
        std::vector<uint8_t> buf(8192);

        auto check_disk = [&] {
            std::string d = disk(p);
            ASSERT_GE(d.size(), end);
            ASSERT_TRUE(d.compare(first, end - first, image, first, end - first) == 0);
        };
        for (int step = 0; step < 4000; ++step) {
            const int what = int(rng() % 100);
            if (what < 35) {  // write a record
                uint32_t r = slots[rng() % slots.size()];
                for (uint32_t k = 0; k < rl; ++k) buf[k] = uint8_t(rng() % 0xFE);
                ASSERT_EQ(0, WRTREC(1, r, buf.data()));
                image.replace(r, rl, reinterpret_cast<char*>(buf.data()), rl);
            } else if (what < 65) {  // read a record, for looking at or for changing
                uint32_t r = slots[rng() % slots.size()];
                ASSERT_EQ(0, records_read(1, r, buf.data(), rng() % 2 ? IO_READ : IO_READ_ONCE));
                ASSERT_EQ(0, image.compare(r, rl, reinterpret_cast<char*>(buf.data()), rl)) << "record " << r;
            } else if (what < 90) {  // a raw range, possibly many pages
                const uint32_t len = 1 + uint32_t(rng() % std::min<uint32_t>(uint32_t(buf.size()), end - first - 1));
                const uint32_t at = first + uint32_t(rng() % (end - first - len + 1));
                const int ops[] = {IO_READ, IO_WRITE, IO_DIRECT_READ, IO_DIRECT_WRITE, IO_WRITE_THROUGH, IO_READ_ONCE};
                const int op = ops[rng() % 6];
                uint32_t moved = 0;
                if (op & 1) {
                    for (uint32_t k = 0; k < len; ++k) buf[k] = uint8_t(rng());
                    ASSERT_EQ(0, io_transfer(op, fcb(1), at, buf.data(), len, &moved));
                    image.replace(at, len, reinterpret_cast<char*>(buf.data()), len);
                } else {
                    ASSERT_EQ(0, io_transfer(op, fcb(1), at, buf.data(), len, &moved));
                    ASSERT_EQ(0, image.compare(at, len, reinterpret_cast<char*>(buf.data()), len))
                        << "op " << op << " at " << at << " len " << len;
                }
                ASSERT_EQ(len, moved);
            } else if (what < 97) {  // free a record and take it back
                uint32_t r = slots[rng() % slots.size()];
                const uint32_t previous = fcb(1)->hdr.delete_chain_head;
                ASSERT_EQ(0, RETREC(1, r));
                EXPECT_EQ(r, fcb(1)->hdr.delete_chain_head);
                const char mark[5] = {'\xFF', char(previous), char(previous >> 8), char(previous >> 16),
                                      char(previous >> 24)};
                image.replace(r, 5, mark, 5);
                ASSERT_EQ(r, NEWREC(1));
            } else {
                ASSERT_EQ(0, CLSFIL(1, 0));
                check_disk();
                ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
                ASSERT_EQ(200u, DATENT(1));
            }
        }
        ASSERT_EQ(0, CLSFIL(1, 0));
        check_disk();
        ASSERT_EQ(0, STPUSR());
    }
}

// ---- lists of reads --------------------------------------------------------------------------

// What a read (one by one, or as a list) left: its outcome, the bytes read,
// the reads the platform counted, and the whole cache (pages in LRU order,
// the pages seen once, the file's recent pages).
struct read_trace {
    int rc;
    uint32_t done;
    int error_code, system_io_code;
    uint32_t reads;
    std::string bytes, cache;
    bool took_page;  // the list put a page into the cache that was not there
};

std::string cache_picture(global_state* g, const file_control_block* f) {
    std::string out;
    for (ring_link* l = g->page_lru.next; l != &g->page_lru; l = l->next) {
        const data_page* p = static_cast<const data_page*>(l->owner);
        out += std::to_string(p->file_number) + ":" + std::to_string(p->position) + (p->dirty ? "d" : "") + "/" +
               std::to_string(p->valid_length) + " ";
    }
    for (int i = 0; i < g->page_seen_count; ++i) out += std::to_string(g->page_seen[i]) + ",";
    return out + std::to_string(f->recent_page_positions[0]) + "," + std::to_string(f->recent_page_positions[1]);
}

// The same seeded run of record writes and reads of random lists of
// positions (with positions that fail the check, and reads the platform is
// made to fail) twice: reading each list with records_read one record at a
// time, then with records_read_list. Through pread (a shared open) every
// list must leave the same trace, but for one thing: after a read the
// platform failed, the list has looked up the records after it already
// (their pages count as used or seen), so after such a list both runs start
// again from an emptied cache. Through a map a list takes no page seen
// lately into the cache (the calls one by one do), so there the lists give
// the same outcomes and bytes, no read is made to fail, and once the map is
// made (at the first read) a list adds a page only for a record that
// straddles two. Records of 50 bytes straddle 128-byte pages.
TEST_F(FileTest, AListOfReadsDoesWhatTheReadsOneByOneDo) {
    struct list_case {
        int sectors, pages, record_length;
        int16_t mode;
    };
    const int16_t SHARED = int16_t(FM_SHARED | NO_RES);
    for (const list_case& c : {list_case{1, 4, 50, SHARED}, list_case{8, 6, 128, SHARED}, list_case{1, 4, 50, NO_RES},
                               list_case{8, 6, 128, NO_RES}, list_case{32, 16, 100, NO_RES}}) {
        SCOPED_TRACE(testing::Message() << "sectors " << c.sectors << " record " << c.record_length << " mode "
                                        << c.mode);
        const uint32_t rl = uint32_t(c.record_length);
        const bool exact = (c.mode & FM_SHARED) != 0;
        auto pages = [] {
            std::vector<std::pair<int, uint32_t>> held;
            for (const data_page* p = gs()->data_pages; p; p = p->next)
                if (p->file_number >= 0) held.emplace_back(p->file_number, p->position);
            std::sort(held.begin(), held.end());
            return held;
        };
        auto run = [&](bool as_list) {
            std::vector<read_trace> trace;
            init(c.sectors, c.pages);
            const std::string p = path("list.dat");
            std::filesystem::remove(p);
            EXPECT_EQ(0, CREDAT(1, p.c_str(), int16_t(rl), 0, NO_RES));
            std::vector<uint32_t> slots;
            std::vector<uint8_t> rec(rl);
            for (int i = 0; i < 300; ++i) {
                slots.push_back(NEWREC(1));
                for (uint32_t k = 0; k < rl; ++k) rec[k] = uint8_t(i + k);
                EXPECT_EQ(0, WRTREC(1, slots.back(), rec.data()));
            }
            EXPECT_EQ(0, CLSFIL(1, 0));
            EXPECT_EQ(0, OPNFIL(1, p.c_str(), c.mode));
            std::mt19937 rng(uint32_t(c.sectors * 7 + c.record_length));
            fault_reset();
            for (int step = 0; step < 300; ++step) {
                if (rng() % 4 == 0) {
                    for (uint32_t k = 0; k < rl; ++k) rec[k] = uint8_t(rng() % 0xFE);
                    EXPECT_EQ(0, WRTREC(1, slots[rng() % slots.size()], rec.data()));
                    continue;
                }
                std::vector<uint32_t> list(1 + rng() % 150);
                for (uint32_t& at : list) at = slots[rng() % (rng() % 2 ? 8 : slots.size())];
                if (rng() % 8 == 0) {
                    const uint32_t bad[] = {0, 64, slots[3] + 1, fcb(1)->hdr.logical_end + 1};
                    list[rng() % list.size()] = bad[rng() % 4];
                }
                if (rng() % 8 == 0 && exact) fault_fail_nth(FAULT_READ, 1 + rng() % 20, EIO_ERROR);
                const size_t stride = rl + rng() % 3;
                std::vector<uint8_t> into(list.size() * stride, 0xAA);
                read_trace t{};
                const uint32_t reads = fault_count(FAULT_READ);
                const auto before = pages();
                if (as_list) {
                    t.rc = records_read_list(1, list.data(), uint32_t(list.size()), into.data(), stride, &t.done);
                } else {
                    while (t.done < list.size() &&
                           !(t.rc = records_read(1, list[t.done], into.data() + t.done * stride, IO_READ_ONCE)))
                        ++t.done;
                }
                fault_fail_nth(FAULT_READ, 0, 0);
                t.error_code = gs()->error_code;
                t.system_io_code = gs()->system_io_code;
                t.reads = fault_count(FAULT_READ) - reads;
                t.bytes.assign(reinterpret_cast<const char*>(into.data()), t.done * stride);
                t.cache = cache_picture(gs(), fcb(1));
                const auto after = pages();
                t.took_page = !std::includes(before.begin(), before.end(), after.begin(), after.end());
                if (t.rc == E_READ) {
                    t.cache.clear();
                    EXPECT_EQ(0, cache_flush_file(fcb(1), false));
                    std::fill(gs()->page_seen, gs()->page_seen + gs()->page_seen_count, 0u);
                    for (int k = 0; k < 2; ++k) {
                        fcb(1)->recent_pages[k] = nullptr;
                        fcb(1)->recent_page_positions[k] = 0;
                    }
                }
                trace.push_back(t);
            }
            EXPECT_EQ(0, CLSFIL(1, 0));
            EXPECT_EQ(0, STPUSR());
            return trace;
        };
        const std::vector<read_trace> one_by_one = run(false), as_list = run(true);
        ASSERT_EQ(one_by_one.size(), as_list.size());
        int failures = 0, took_one_by_one = 0;
        for (size_t i = 0; i < one_by_one.size(); ++i) {
            const read_trace &a = one_by_one[i], &b = as_list[i];
            failures += a.rc != 0;
            ASSERT_EQ(a.rc, b.rc) << "list " << i;
            ASSERT_EQ(a.done, b.done) << "list " << i;
            ASSERT_EQ(a.error_code, b.error_code) << "list " << i;
            ASSERT_EQ(a.system_io_code, b.system_io_code) << "list " << i;
            ASSERT_TRUE(a.bytes == b.bytes) << "list " << i;
            if (exact) {
                ASSERT_EQ(a.reads, b.reads) << "list " << i;
                ASSERT_EQ(a.cache, b.cache) << "list " << i;
            } else if (i > 0 && rl == 128) {
                ASSERT_FALSE(b.took_page) << "list " << i;
            }
            took_one_by_one += a.took_page;
        }
        EXPECT_GT(failures, exact ? 10 : 2);
        if (!exact && rl == 128) {
            EXPECT_GT(took_one_by_one, 10);  // the calls one by one do take pages
        }
    }
}

// ---- single behaviours of the cache ----------------------------------------------------------

TEST_F(FileTest, OnePageIsWrittenBeforeAnotherIsLoaded) {
    init(1, 1);  // one 128-byte page
    const std::string p = path("one.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 64, 1024, NO_RES));
    uint32_t a = NEWREC(1), b = NEWREC(1), c = NEWREC(1);  // 128, 192, 256: pages 1, 1, 2
    ASSERT_EQ(256u, c);
    std::string rec(64, 'x');
    ASSERT_EQ(0, WRTREC(1, a, rec.data()));
    fault_reset();
    ASSERT_EQ(0, WRTREC(1, b, rec.data()));  // same page: no transfer
    EXPECT_EQ(0u, fault_count(FAULT_WRITE));
    EXPECT_EQ(0u, fault_count(FAULT_READ));
    ASSERT_EQ(0, WRTREC(1, c, rec.data()));  // the dirty page goes out, the next comes in
    EXPECT_EQ(1u, fault_count(FAULT_WRITE));
    EXPECT_EQ(1u, fault_count(FAULT_READ));
    EXPECT_EQ(rec + rec, disk(p).substr(128, 128));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

TEST_F(FileTest, WholeAlignedPageIsWrittenWithoutReadingIt) {
    init(2, 4);  // 256-byte pages
    const std::string p = path("whole.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 256, 4096, NO_RES));
    ASSERT_EQ(256u, NEWREC(1));
    ASSERT_EQ(512u, NEWREC(1));
    fault_reset();
    std::string page(256, 'p');
    ASSERT_EQ(0, WRTREC(1, 512, page.data()));
    EXPECT_EQ(0u, fault_count(FAULT_READ));
    std::string back(256, 0);
    ASSERT_EQ(0, REDREC(1, 512, back.data()));
    EXPECT_EQ(page, back);
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// A file's recent pages count only while they hold that file's page: with
// two pages in the cache, the page that held page 1 of file 1 is taken for
// page 1 of file 2 and stays among file 1's recent pages. Reading page 1 of
// file 1 again must read it from the file, not give file 2's bytes.
TEST_F(FileTest, RecentPageTakenForAnotherFileIsReadAgain) {
    init(1, 2);  // two 128-byte pages
    for (int f = 1; f <= 2; ++f) {
        const std::string name = path(("recent" + std::to_string(f)).c_str());
        ASSERT_EQ(0, CREDAT(int16_t(f), name.c_str(), 64, 0, NO_RES));
        std::string rec(64, char('a' + f - 1));  // file 1 holds 'a', file 2 'b'
        for (int r = 0; r < 4; ++r) ASSERT_EQ(0, WRTREC(int16_t(f), NEWREC(int16_t(f)), rec.data()));
        ASSERT_EQ(0, CLSFIL(int16_t(f), 0));
        ASSERT_EQ(0, OPNFIL(int16_t(f), name.c_str(), NO_RES));
    }
    char back[64];
    ASSERT_EQ(0, io_transfer(IO_READ, fcb(1), 128, back, 64, nullptr));
    ASSERT_EQ(0, io_transfer(IO_READ, fcb(1), 256, back, 64, nullptr));
    ASSERT_EQ(0, io_transfer(IO_READ, fcb(2), 128, back, 64, nullptr));
    const data_page* taken = fcb(1)->recent_pages[1];
    ASSERT_EQ(128u, fcb(1)->recent_page_positions[1]);
    ASSERT_EQ(2, taken->file_number);
    ASSERT_EQ(128u, taken->position);
    fault_reset();
    ASSERT_EQ(0, io_transfer(IO_READ, fcb(1), 128, back, 64, nullptr));
    EXPECT_EQ(std::string(64, 'a'), std::string(back, 64));
    EXPECT_EQ(1u, fault_count(FAULT_READ));
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, CLSFIL(2, 0));
}

using FileDeathTest = FileTest;

// Built with LX_CHECK_HINTS, a recent page that claims a page the cache
// holds elsewhere (two pages for one, which only a bug makes; here the test
// makes it) stops with its location. Other builds skip this.
TEST_F(FileDeathTest, PageHintThatDisagreesWithTheCacheStops) {
    if (!CHECK_HINTS) GTEST_SKIP() << "built without LX_CHECK_HINTS";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    init(1, 4);
    ASSERT_EQ(0, CREDAT(1, path("claim.dat").c_str(), 64, 0, NO_RES));
    std::string rec(64, 'c');
    for (int r = 0; r < 4; ++r) ASSERT_EQ(0, WRTREC(1, NEWREC(1), rec.data()));
    char back[64];
    ASSERT_EQ(0, io_transfer(IO_READ, fcb(1), 128, back, 64, nullptr));
    data_page* held = fcb(1)->recent_pages[0];
    ASSERT_EQ(128u, held->position);
    data_page* other = gs()->data_pages;
    while (other == held) other = other->next;
    data_page saved = *other;
    other->position = 128;
    other->file_number = 1;
    fcb(1)->recent_pages[0] = other;
    EXPECT_DEATH(io_transfer(IO_READ, fcb(1), 128, back, 64, nullptr), "error #9710");
    *other = saved;
    fcb(1)->recent_pages[0] = held;
    ASSERT_EQ(0, CLSFIL(1, 0));
}

TEST_F(FileTest, ReadPastTheEndGivesTheBytesThatExist) {
    init(2, 4);
    const std::string p = path("end.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 100, 0, NO_RES));  // 200 bytes on disk
    char buf[600];
    for (int op : {IO_READ_ONCE, IO_READ, IO_DIRECT_READ, IO_READ_ONCE}) {
        SCOPED_TRACE(op);
        uint32_t moved = 1;
        EXPECT_EQ(E_READ, io_transfer(op, fcb(1), 150, buf, 500, &moved));
        EXPECT_EQ(50u, moved);
        EXPECT_EQ(E_READ, io_transfer(op, fcb(1), 150, buf, 100, &moved));  // within one page
        EXPECT_EQ(50u, moved);
        EXPECT_EQ(E_READ, gs()->error_code);
        EXPECT_EQ(0, gs()->system_io_code);
    }
    // A record allocated but never written lies past the end as well.
    uint32_t r = NEWREC(1);
    EXPECT_EQ(E_READ, REDREC(1, r, buf));
    EXPECT_EQ(E_NEGATIVE_IO, io_record(IO_READ, fcb(1), 128, buf, -1, nullptr));
    EXPECT_EQ(E_NULL_FCB, io_transfer(IO_READ, nullptr, 128, buf, 1, nullptr));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// ---- end allocation ----------------------------------------------------------------------------

TEST_F(FileTest, GrowthStepsPreFillAndNoStepMeansExactGrowth) {
    init(8, 10);
    const std::string p = path("grow.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 100, 4096, NO_RES));
    file_header& h = fcb(1)->hdr;
    EXPECT_EQ(199u, h.physical_end);
    ASSERT_EQ(200u, NEWREC(1));
    EXPECT_EQ(4095u, h.physical_end);
    std::string d = disk(p);
    ASSERT_EQ(4096u, d.size());
    EXPECT_TRUE(all_ff(d, 200, 4096));
    uint32_t r = 0;
    while (h.logical_end <= 4095) r = NEWREC(1);
    EXPECT_EQ(4000u, r);
    EXPECT_EQ(8191u, h.physical_end);
    EXPECT_EQ(8192u, disk(p).size());
    ASSERT_EQ(0, CLSFIL(1, 0));

    const std::string q = path("exact.dat");
    ASSERT_EQ(0, CREDAT(2, q.c_str(), 100, 0, NO_RES));
    for (int i = 0; i < 50; ++i) {
        ASSERT_NE(0u, NEWREC(2));
        ASSERT_EQ(fcb(2)->hdr.logical_end, fcb(2)->hdr.physical_end);
    }
    EXPECT_EQ(200u, disk(q).size());  // nothing written ahead
    ASSERT_EQ(0, CLSFIL(2, 0));
}

// A growth step is committed once; when that commit fails the allocation
// reports 49 and hands out nothing, and the next one takes the same slot.
TEST_F(FileTest, GrowthStepWhoseSaveFailsGives49) {
    init(8, 10);
    const std::string p = path("grow49.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 100, 4096, NO_RES));
    fault_fail_nth(FAULT_COMMIT, 1, 5);
    EXPECT_EQ(0u, NEWREC(1));
    EXPECT_EQ(E_SAVE, gs()->error_code);
    EXPECT_EQ(5, gs()->system_io_code);
    EXPECT_EQ(199u, fcb(1)->hdr.logical_end);
    EXPECT_EQ(0u, DATENT(1));
    ASSERT_EQ(200u, NEWREC(1));
    EXPECT_EQ(1u, DATENT(1));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// A filler whose header reaches past the old physical end keeps it whole:
// the pre-write of the grown space starts behind it.
TEST_F(FileTest, FillerHeaderAcrossThePhysicalEndIsNotPrewritten) {
    init(4, 10);
    const std::string p = path("straddle.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 20, 4096, FM_VARIABLE | NO_RES));
    file_control_block* f = fcb(1);
    f->hdr.logical_end = 1010;   // the filler's header takes 1011..1020 (pad 13 is too short: 525)
    f->hdr.physical_end = 1015;  // and the space from 1016 on is new
    EXPECT_EQ(1536u, io_allocate_end(f, 512, 512));
    EXPECT_EQ(2047u, f->hdr.logical_end);
    EXPECT_EQ(4095u, f->hdr.physical_end);  // one extension step
    ASSERT_EQ(0, CLSFIL(1, 0));
    const std::string d = disk(p);
    ASSERT_GE(d.size(), 2048u);
    const uint8_t filler[] = {0xFD, 0xFD, 0x0D, 0x02, 0, 0, 0, 0, 0, 0, 0xFF};
    EXPECT_EQ(0, std::memcmp(d.data() + 1011, filler, sizeof filler));
    EXPECT_EQ(std::string(512, '\xFF'), d.substr(1536, 512));
}

TEST_F(FileTest, AlignedEndAllocationAndThePositionLimit) {
    init(4, 10);  // 512-byte nodes: a variable-length file starts one node long
    const std::string p = path("align.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 20, 0, FM_VARIABLE | NO_RES));
    file_control_block* f = fcb(1);
    EXPECT_EQ(512u, io_allocate_end(f, 5, 512));   // already aligned
    EXPECT_EQ(1024u, io_allocate_end(f, 500, 512)); // 507 bytes of filler at 517
    EXPECT_EQ(2048u, io_allocate_end(f, 10, 512));  // 12 would be too short: 524
    EXPECT_EQ(2057u, f->hdr.logical_end);
    ASSERT_EQ(0, CLSFIL(1, 0));
    const std::string d = disk(p);
    const uint8_t filler1[] = {0xFD, 0xFD, 0xFB, 0x01, 0, 0, 0, 0, 0, 0};
    const uint8_t filler2[] = {0xFD, 0xFD, 0x0C, 0x02, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(d.data() + 517, filler1, sizeof filler1));
    EXPECT_EQ(0, std::memcmp(d.data() + 1524, filler2, sizeof filler2));

    ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
    f = fcb(1);
    f->hdr.logical_end = 0x7FFFFF00;
    f->hdr.physical_end = 0x7FFFFFFF;
    EXPECT_EQ(0u, io_allocate_end(f, 0x100, 0));
    EXPECT_EQ(E_NO_MORE_RECORDS, gs()->error_code);
    EXPECT_EQ(0x7FFFFF00u, f->hdr.logical_end);
    f->hdr.logical_end = 2057;
    f->hdr.physical_end = 2057;
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// ---- handles ----------------------------------------------------------------------------------

// Eleven non-permanent files opened in turn: the first gives up its handle
// when the eleventh takes one; its next use takes a handle back and the
// least recently acquired of the others gives one up, unseen by the caller.
TEST_F(FileTest, EleventhFileReleasesTheFirstHandleAndUseTakesItBack) {
    init(8, 4, 20);
    auto name = [&](int f) { return path(("h" + std::to_string(f)).c_str()); };
    std::string rec(32, 'h');
    for (int f = 1; f <= 11; ++f) {
        ASSERT_EQ(0, CREDAT(int16_t(f), name(f).c_str(), 32, 0, NO_RES));
        ASSERT_EQ(128u, NEWREC(int16_t(f)));
        rec[0] = char('a' + f);
        ASSERT_EQ(0, WRTREC(int16_t(f), 128, rec.data()));
        ASSERT_EQ(0, CLSFIL(int16_t(f), 0));
    }
    EXPECT_EQ(0, gs()->open_handles);
    for (int f = 1; f <= 11; ++f) ASSERT_EQ(0, OPNFIL(int16_t(f), name(f).c_str(), NO_RES));
    EXPECT_EQ(10, gs()->open_handles);
    EXPECT_EQ(FCB_VIRTUAL, fcb(1)->status);
    EXPECT_EQ(-1, fcb(1)->os_handle);
    for (int f = 2; f <= 11; ++f) EXPECT_EQ(FCB_OPEN, fcb(f)->status);

    char back[32];
    ASSERT_EQ(0, REDREC(1, 128, back));
    EXPECT_EQ('b', back[0]);
    EXPECT_EQ(FCB_OPEN, fcb(1)->status);
    EXPECT_EQ(FCB_VIRTUAL, fcb(2)->status);
    EXPECT_EQ(10, gs()->open_handles);
    // Changes go on as before on a released file.
    rec[0] = 'X';
    ASSERT_EQ(0, WRTREC(2, 128, rec.data()));
    uint32_t r = NEWREC(2);
    ASSERT_EQ(160u, r);
    ASSERT_EQ(0, WRTREC(2, r, rec.data()));
    EXPECT_LE(gs()->open_handles, 10);

    // _VTCLOSE releases one handle while there is one to release, the least
    // recently acquired first.
    const int held = gs()->open_handles;
    int released = 0;
    while (_VTCLOSE()) {
        ++released;
        EXPECT_EQ(held - released, gs()->open_handles);
    }
    EXPECT_EQ(held, released);
    for (int f = 1; f <= 11; ++f) EXPECT_EQ(FCB_VIRTUAL, fcb(f)->status) << f;
    for (int f = 1; f <= 11; ++f) {
        ASSERT_EQ(0, REDREC(int16_t(f), 128, back)) << f;
        EXPECT_EQ(f == 2 ? 'X' : char('a' + f), back[0]);
        ASSERT_EQ(0, CLSFIL(int16_t(f), 0));
    }
    EXPECT_EQ(0, gs()->open_handles);
    ASSERT_EQ(0, OPNFIL(2, name(2).c_str(), NO_RES));
    ASSERT_EQ(0, REDREC(2, 160, back));
    EXPECT_EQ('X', back[0]);
    EXPECT_EQ(2u, DATENT(2));
    ASSERT_EQ(0, CLSFIL(2, 0));
}

// A released handle that cannot be taken back (the system refuses the open)
// gives 38 with the system's number, for a transfer and for a close; the
// file stays open and works once the open succeeds again.
TEST_F(FileTest, HandleThatCannotBeTakenBackGives38) {
    init(8, 4, 20);
    const std::string p = path("v.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 32, 0, NO_RES));
    ASSERT_EQ(128u, NEWREC(1));
    const std::string rec(32, 'v');
    ASSERT_EQ(0, WRTREC(1, 128, rec.data()));
    ASSERT_EQ(0, cache_flush_file(fcb(1), false));
    ASSERT_EQ(1, _VTCLOSE());
    ASSERT_EQ(FCB_VIRTUAL, fcb(1)->status);

    char back[32];
    fault_fail_nth(FAULT_OPEN, 1, 13);
    EXPECT_EQ(E_REACQUIRE, REDREC(1, 128, back));
    EXPECT_EQ(13, gs()->system_io_code);
    EXPECT_EQ(FCB_VIRTUAL, fcb(1)->status);
    fault_fail_nth(FAULT_OPEN, 1, 13);
    EXPECT_EQ(E_REACQUIRE, CLSFIL(1, 0));
    EXPECT_EQ(FCB_VIRTUAL, fcb(1)->status);
    ASSERT_EQ(0, REDREC(1, 128, back));
    EXPECT_EQ(rec, std::string(back, 32));
    ASSERT_EQ(0, CLSFIL(1, 0));
    EXPECT_EQ(0, gs()->open_handles);
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
    EXPECT_EQ(1u, DATENT(1));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

TEST_F(FileTest, PermanentHandlesAreNeitherCountedNorReleased) {
    init(8, 4, 20);
    for (int f = 1; f <= 12; ++f)
        ASSERT_EQ(0, CREDAT(int16_t(f), path(("p" + std::to_string(f)).c_str()).c_str(), 32, 0, FM_PERMANENT | NO_RES));
    EXPECT_EQ(0, gs()->open_handles);
    EXPECT_EQ(0, _VTCLOSE());
    for (int f = 1; f <= 12; ++f) EXPECT_EQ(FCB_OPEN, fcb(f)->status);
    for (int f = 1; f <= 12; ++f) ASSERT_EQ(0, CLSFIL(int16_t(f), 0));
}

TEST_F(FileTest, SystemOutOfHandlesReleasesOneAndRetries) {
    init(8, 4, 20);
    ASSERT_EQ(0, CREDAT(1, path("s1").c_str(), 32, 0, NO_RES));
    ASSERT_EQ(0, CREDAT(2, path("s2").c_str(), 32, 0, NO_RES));
    kernel_set_file_limit(kernel_open_files());  // the system refuses the next open with 24
    ASSERT_EQ(0, CREDAT(3, path("s3").c_str(), 32, 0, NO_RES));
    EXPECT_EQ(FCB_VIRTUAL, fcb(1)->status);
    ASSERT_NE(0u, NEWREC(1));
    EXPECT_EQ(FCB_OPEN, fcb(1)->status);  // the marker's write took a handle back
    EXPECT_EQ(FCB_VIRTUAL, fcb(2)->status);
    kernel_set_file_limit(0);
    for (int f = 1; f <= 3; ++f) ASSERT_EQ(0, CLSFIL(int16_t(f), 0));
}

TEST_F(FileTest, FileNameServicesAndLength) {
    init();
    EXPECT_EQ(E_DELETE_FILE, io_delete_name(path("none").c_str()));
    EXPECT_EQ(2, gs()->system_io_code);
    EXPECT_EQ(E_RENAME, io_rename(path("none").c_str(), path("other").c_str()));
    EXPECT_EQ(2, gs()->system_io_code);
    ASSERT_EQ(0, CREDAT(1, path("len.dat").c_str(), 100, 0, NO_RES));
    ASSERT_EQ(1, _VTCLOSE());
    uint32_t length = 0;
    ASSERT_EQ(0, io_file_length(fcb(1), &length));
    EXPECT_EQ(200u, length);
    EXPECT_EQ(FCB_OPEN, fcb(1)->status);
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// ---- faults -------------------------------------------------------------------------------------

constexpr uint32_t RL = 32;  // four records to a 128-byte page, none across pages

// A file of `count` records written and closed; returns them by position.
std::map<uint32_t, std::string> make_records(const std::string& p, int count) {
    std::map<uint32_t, std::string> recs;
    EXPECT_EQ(0, CREDAT(1, p.c_str(), RL, 512, NO_RES));
    for (int i = 0; i < count; ++i) {
        uint32_t r = NEWREC(1);
        EXPECT_EQ(128u + RL * uint32_t(i), r);
        recs[r] = std::string(RL, char('A' + i % 26));
        EXPECT_EQ(0, WRTREC(1, r, recs[r].data()));
    }
    EXPECT_EQ(0, CLSFIL(1, 0));
    return recs;
}

// Reopens the file and compares every record; a deleted slot (model "")
// only has its mark checked.
void expect_records(const std::string& p, const std::map<uint32_t, std::string>& recs) {
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
    char back[RL];
    uint32_t live = 0;
    for (const auto& [pos, rec] : recs) {
        ASSERT_EQ(0, REDREC(1, pos, back)) << pos;
        if (rec.empty()) {
            EXPECT_EQ('\xFF', back[0]) << pos;
            continue;
        }
        ++live;
        EXPECT_EQ(rec, std::string(back, RL)) << pos;
    }
    EXPECT_EQ(live, DATENT(1));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// The n-th write of a run of WRTREC/NEWREC calls and the close fails, for
// n = 1, 2, ... until the run has no n-th write: each failure is 37 with the
// system's number, the file closes (at the latest when asked again), and
// every record a call reported as written is there after reopening.
TEST_F(FileTest, WriteFaultsLoseNothingThatWasReportedDone) {
    init(1, 2);  // two 128-byte pages: writes flush pages as they go
    const std::string p = path("fault.dat");
    for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        std::filesystem::remove(p);
        std::map<uint32_t, std::string> recs = make_records(p, 10);
        ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
        fault_reset();
        fault_fail_nth(FAULT_WRITE, n, EIO_ERROR);
        int failures = 0;
        auto failed = [&](int rc) {
            ++failures;
            EXPECT_EQ(E_WRITE, rc);
            EXPECT_EQ(EIO_ERROR, gs()->system_io_code);
        };
        for (int i = 0; i < 14; ++i) {
            std::string rec(RL, char('a' + i));
            if (i % 2 == 0) {  // rewrite an old record, spread over the pages
                const uint32_t r = 128 + RL * uint32_t(i * 3 % 10);
                int rc = WRTREC(1, r, rec.data());
                if (rc == 0) recs[r] = rec;
                else failed(rc);
                continue;
            }
            const uint32_t r = NEWREC(1);
            if (!r) {
                failed(gs()->error_code);
                continue;
            }
            int rc = WRTREC(1, r, rec.data());
            if (rc == 0) {
                recs[r] = rec;
            } else {
                failed(rc);
                ASSERT_EQ(0, RETREC(1, r));
                recs[r] = "";
            }
        }
        int rc = CLSFIL(1, 0);
        if (rc) {
            failed(rc);
            EXPECT_EQ(FCB_OPEN, fcb(1)->status);
            ASSERT_EQ(0, CLSFIL(1, 0));
        }
        const bool fired = fault_count(FAULT_WRITE) >= n;
        expect_records(p, recs);
        if (!fired) break;
        EXPECT_LE(failures, 1);  // a failure of the growth pre-fill is not one
        ASSERT_LT(n, 500u);
    }
}

TEST_F(FileTest, ShortWriteReadAndSeekFaults) {
    init(1, 2);
    const std::string p = path("short.dat");
    std::map<uint32_t, std::string> recs = make_records(p, 6);
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
    fault_short_write(1, 10);  // the marker's header write
    EXPECT_EQ(E_WRITE, WRTREC(1, 128, recs[160].data()));
    EXPECT_EQ(28, gs()->system_io_code);
    EXPECT_EQ(0, WRTREC(1, 128, recs[160].data()));  // the marker is tried again
    recs[128] = recs[160];

    fault_fail_nth(FAULT_READ, 1, EIO_ERROR);
    char back[RL];
    EXPECT_EQ(E_READ, REDREC(1, 288, back));  // its page is not cached
    EXPECT_EQ(EIO_ERROR, gs()->system_io_code);
    EXPECT_EQ(0, REDREC(1, 288, back));
    EXPECT_EQ(recs[288], std::string(back, RL));

    fault_fail_nth(FAULT_SEEK, 1, EIO_ERROR);
    EXPECT_EQ(E_SEEK, io_transfer(IO_DIRECT_READ, fcb(1), 128, back, RL, nullptr));
    EXPECT_EQ(EIO_ERROR, gs()->system_io_code);
    ASSERT_EQ(0, CLSFIL(1, 0));
    expect_records(p, recs);
}

}  // namespace
