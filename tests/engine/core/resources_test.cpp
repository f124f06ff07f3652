// Resources and definition blocks: the anchor of each kind of file on disk,
// automatic numbers, every search mode, a randomized run of adds, updates
// and deletes on all three kinds of file checked against a model (ring
// sorted and doubly linked, space reused as each kind does), damaged rings,
// the definition-block directory byte for byte, and the alternate
// collating sequences kept with indexes.
#include "engine/core/le.h"
#include "engine/core/resources.h"
#include "engine/index/varlen.h"
#include "tests/engine/core/file_fixture.h"

#include <map>
#include <random>
#include <vector>

namespace {

// Tests resources by driving the file calls and then comparing three views of the result: what the
// calls return, what a raw walk of the ring finds, and the bytes on disk. Most tests call create,
// add resources built by resource(), and check them with get, user_ids and ring, which work on
// file number F. ring and expect_chunks_accounted read the file's structures directly, so a
// damaged link shows even when a search still succeeds. Many tests close and reopen the file and
// check again, and a file must be closed before its bytes are read or patched. Loops that create
// the same file repeatedly delete it at the end of each pass.
constexpr int16_t F = 1;

// Identifies a resource. Its order is the ring's order, type first and number second, so (4, 40)
// comes before (5, 0).
struct res_id {
    uint32_t type, number;
    // std::map iterates by this order, so the keys of the model in the randomized test come out in
    // ring order without sorting.
    bool operator<(const res_id& o) const { return type != o.type ? type < o.type : number < o.number; }
    bool operator==(const res_id& o) const { return type == o.type && number == o.number; }
};

// Resource data: id, name, body.
std::string resource(uint32_t type, uint32_t number, const std::string& name, const std::string& body) {
    // The 8 bytes take two little-endian numbers, type then number. The name follows with a
    // terminating zero, then the body without one. Type 7, number 3, "ab" and "xyz" give 8 + 3 + 3
    // = 14 bytes, and the shortest resource is 9 bytes.
    std::string s(8, 0);
    put_u32(reinterpret_cast<uint8_t*>(s.data()), type);
    put_u32(reinterpret_cast<uint8_t*>(s.data()) + 4, number);
    return s + name + std::string(1, 0) + body;
}
// The cut to 8 bytes drops the terminator of the empty name and leaves the bare id that searches
// and deletes take.
std::string id_bytes(uint32_t type, uint32_t number) { return resource(type, number, "", "").substr(0, 8); }

// The three kinds of file, each created with resources.
enum file_kind { FIXED, VARIABLE, INDEX };
struct kind_case {
    const char* label;
    file_kind kind;
};
// The randomized test runs over this table, and the label names the kind in a failure message.
const kind_case kinds[] = {{"fixed", FIXED}, {"variable", VARIABLE}, {"index", INDEX}};

// Fixture that holds one file at number F. Helpers that use ASSERT return void, because a failed
// ASSERT returns from its function without a value; get, user_ids and ring return results and so
// use EXPECT and carry on after a failure.
class ResourceTest : public FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        init(16, 10);  // 2048-byte nodes; variable-length files use 512
        name_ = path("r.file");
    }

    // Index files come from CREIDX and both data kinds from CREDAT, where FM_VARIABLE is added to
    // the caller's mode bits. The record length has no effect on an index. A failed ASSERT leaves
    // only this helper, so the calling test goes on.
    void create(file_kind kind, int16_t filmod = 0, int16_t record_length = 10) {
        kind_ = kind;
        int rc = kind == INDEX ? CREIDX(F, name_.c_str(), 8, 0, 0, 0, 0, filmod)
                               : CREDAT(F, name_.c_str(), record_length, 0,
                                        int16_t(filmod | (kind == VARIABLE ? FM_VARIABLE : 0)));
        ASSERT_EQ(0, rc);
    }
    // Closing first means that later checks depend on what was written to the file, not on what
    // the open file held in memory. The mode applies to the new open only, which lets a test
    // switch to shared or read-only.
    void reopen(int16_t filmod = 0) {
        ASSERT_EQ(0, CLSFIL(F, 0));
        ASSERT_EQ(0, OPNFIL(F, name_.c_str(), filmod));
    }

    // The data of resource (type, number), or "" when it is not found.
    static std::string get(uint32_t type, uint32_t number) {
        const std::string id = id_bytes(type, number);
        uint8_t info[RES_INFO_SIZE];
        if (!GETRES(F, id.data(), info, RES_INFO_SIZE, RES_BY_ID | RES_INFO)) return "";
        std::string data(get_u32(info + RI_LENGTH), 0);
        EXPECT_NE(0u, GETRES(F, id.data(), data.data(), uint32_t(data.size()), RES_BY_ID));
        EXPECT_EQ(0, state_current()->error_code);
        return data;
    }

    // Ids of the non-system resources by mode 8 then mode 128.
    static std::vector<res_id> user_ids() {
        std::vector<res_id> out;
        uint8_t info[RES_INFO_SIZE];
        std::string id = id_bytes(0, 0);
        int mode = RES_FIRST_USER;
        // The limit ends the loop if the search goes round in circles. The expected error after
        // the loop then fails, because the last call found something.
        while (out.size() < 100000 && GETRES(F, id.data(), info, RES_INFO_SIZE, int16_t(mode | RES_INFO))) {
            res_id r{get_u32(info + RI_TYPE), get_u32(info + RI_NUMBER)};
            out.push_back(r);
            id = id_bytes(r.type, r.number);
            mode = RES_AFTER_ID;
        }
        EXPECT_EQ(E_RESOURCE_NOT_FOUND, state_current()->error_code);
        return out;
    }

    // Walks the ring through the file: marks, back links, (type, number)
    // strictly ascending after the anchor. Returns the ids in ring order,
    // the anchor first.
    static std::vector<res_id> ring(std::vector<uint32_t>* positions = nullptr) {
        std::vector<res_id> out;
        const uint32_t anchor = fcb(F)->hdr.resource_anchor;
        EXPECT_NE(0u, anchor);
        uint32_t p = anchor, prev = 0;
        do {
            uint8_t h[RR_HEADER_SIZE + RID_SIZE];
            EXPECT_EQ(0, io_transfer(IO_READ, fcb(F), p, h, sizeof h, nullptr));
            EXPECT_EQ(VMARK_RESOURCE, get_u16(h + RR_MARK)) << p;
            // The anchor is read first, before its predecessor is known. Its back link must name
            // the last record, so it is checked after the loop.
            if (prev) {
                EXPECT_EQ(prev, get_u32(h + RR_PREVIOUS)) << "back link of " << p;
            }
            res_id id{get_u32(h + RR_DATA), get_u32(h + RR_DATA + 4)};
            if (!out.empty()) {
                // Strictly ascending order also rules out duplicate ids.
                EXPECT_TRUE(out.back() < id) << "ring out of order at " << p;
            }
            out.push_back(id);
            if (positions) positions->push_back(p);
            prev = p;
            // The ring is closed: the last record leads back to the anchor, which ends the walk.
            // With no resources the anchor leads to itself and the loop runs once. The limit stops
            // a damaged ring that never returns to the anchor.
            p = get_u32(h + RR_NEXT);
        } while (p != anchor && out.size() < 100000);
        uint8_t h[RR_HEADER_SIZE];
        EXPECT_EQ(0, io_transfer(IO_READ, fcb(F), anchor, h, sizeof h, nullptr));
        EXPECT_EQ(prev, get_u32(h + RR_PREVIOUS)) << "the anchor's back link";
        // The anchor carries id (0, 0), the lowest possible, so the order check holds from the
        // first record on.
        EXPECT_TRUE(out.front() == (res_id{0, 0}));
        return out;
    }

    // In a variable-length file, the chunks tile the file and the free ones
    // are the keys of the space index.
    static void expect_chunks_accounted() {
        const uint32_t end = fcb(F)->hdr.logical_end;
        uint32_t p = 512, free_count = 0;
        while (p <= end) {
            vrec_header h;
            ASSERT_EQ(0, vrec_read_header(fcb(F), p, &h)) << p;
            if (h.mark == VMARK_FREE) {
                ++free_count;
                // The key is made from the chunk's size and position, and looking it up must
                // return that same position.
                uint8_t key[SK_SIZE];
                space_key(fcb(F), h.total, p, key);
                EXPECT_EQ(p, EQLKEY(F, key)) << "free chunk at " << p << " not listed";
            }
            p += h.total;
        }
        EXPECT_EQ(end + 1, p);
        // Equal counts prove the other direction: with each free chunk found above, the space
        // index can hold no further key for a chunk that is gone or in use.
        EXPECT_EQ(free_count, fcb(F)->hdr.entry_count);
    }

    // Adds resources (2, 1..3) to the open file and closes it; returns the
    // ring's positions, the anchor first.
    std::vector<uint32_t> three_resources_closed() {
        for (uint32_t n = 1; n <= 3; ++n) {
            std::string r = resource(2, n, "r", "body");
            EXPECT_EQ(0, ADDRES(F, r.data(), uint32_t(r.size())));
        }
        std::vector<uint32_t> positions;
        ring(&positions);
        EXPECT_EQ(0, CLSFIL(F, 0));
        return positions;
    }

    std::string name_;
    file_kind kind_ = FIXED;
};

// The anchor needs 22 header bytes and 9 data bytes, 31 in all. With record length 10 that takes
// four slots, from 130, the first multiple of 10 past 128, up to 169.
TEST_F(ResourceTest, AnchorOfEachKindOnDisk) {
    struct anchor_case {
        const char* label;
        file_kind kind;
        uint32_t position, space;
    };
    const anchor_case cases[] = {
        {"fixed, record length 10: four slots", FIXED, 130, 40},
        {"variable: a chunk for 31 bytes", VARIABLE, 512, 41},
        {"index: a whole node", INDEX, 2048, 2048},
    };
    for (const anchor_case& c : cases) {
        SCOPED_TRACE(c.label);
        create(c.kind);
        EXPECT_EQ(c.position, fcb(F)->hdr.resource_anchor);
        // The anchor is the last thing in a new file, so the logical end is its last byte: 130 +
        // 40 - 1 = 169, 512 + 41 - 1 = 552 and 2048 + 2048 - 1 = 4095.
        EXPECT_EQ(c.position + c.space - 1, fcb(F)->hdr.logical_end);
        if (c.kind == FIXED) {
            // The first data record goes right behind the anchor's four slots.
            EXPECT_EQ(170u, NEWREC(F));
        }
        ASSERT_EQ(0, CLSFIL(F, 0));
        const std::string b = disk(name_);
        EXPECT_EQ(c.position, disk_header(name_).resource_anchor);
        // The rest of the space lies past the last byte written.
        ASSERT_GE(b.size(), c.position + RR_HEADER_SIZE + RES_ANCHOR_LENGTH);
        // The bytes not set below stay zero, among them the anchor's data: id (0, 0) and an empty
        // name. Both links name the anchor itself, which is how an empty ring looks.
        uint8_t want[RR_HEADER_SIZE + RES_ANCHOR_LENGTH] = {0xFE, 0xFE};
        put_u32(want + RR_SPACE, c.space);
        put_u32(want + RR_LENGTH, RES_ANCHOR_LENGTH);
        put_u32(want + RR_NEXT, c.position);
        put_u32(want + RR_PREVIOUS, c.position);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(want), sizeof want), b.substr(c.position, sizeof want));
        // The file was closed to read its bytes and is opened again only so that DELFIL can remove
        // it and the next case can create the same name.
        ASSERT_EQ(0, OPNFIL(F, name_.c_str(), 0));
        ASSERT_EQ(0, DELFIL(F));
    }
}

TEST_F(ResourceTest, ResourceRecordBytesOnDisk) {
    create(FIXED, 0, 16);  // anchor at 128 in two slots, the record behind it
    // The data is 8 id bytes, "ab" with its terminator and 3 body bytes, 14 in all, which is the
    // length expected in the header.
    std::string r = resource(7, 3, "ab", "xyz");
    ASSERT_EQ(0, ADDRES(F, r.data(), uint32_t(r.size())));
    ASSERT_EQ(0, CLSFIL(F, 0));
    const std::string b = disk(name_);
    // 22 + 14 = 36 bytes in three slots of 16 at 160.
    uint8_t want[RR_HEADER_SIZE] = {0xFE, 0xFE, 48, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 128, 0, 0, 0};
    EXPECT_EQ(std::string(reinterpret_cast<char*>(want), RR_HEADER_SIZE), b.substr(160, RR_HEADER_SIZE));
    EXPECT_EQ(r, b.substr(160 + RR_DATA, r.size()));
    // With one resource, both the next and the previous link of the anchor lead to it, and both
    // links of the resource lead back to the anchor at 128.
    uint8_t anchor_links[8] = {160, 0, 0, 0, 160, 0, 0, 0};
    EXPECT_EQ(std::string(reinterpret_cast<char*>(anchor_links), 8), b.substr(128 + RR_NEXT, 8));
    // The three slots of 16 start at 160, so the last byte is 160 + 48 - 1 = 207.
    EXPECT_EQ(207u, disk_header(name_).logical_end);
}

// An automatic number is one more than the highest number of the same type, or 0 for a type with
// no resources. ADDRES writes the chosen number into the caller's buffer, so the buffers must be
// writable.
TEST_F(ResourceTest, AutomaticNumbers) {
    create(VARIABLE);
    std::string a = resource(5, RES_AUTO_NUMBER, "a", "");
    ASSERT_EQ(0, ADDRES(F, a.data(), uint32_t(a.size())));
    EXPECT_EQ(0u, get_u32(reinterpret_cast<uint8_t*>(a.data()) + 4)) << "written back";
    std::string b = resource(5, RES_AUTO_NUMBER, "a", "");
    ASSERT_EQ(0, ADDRES(F, b.data(), uint32_t(b.size())));
    EXPECT_EQ(1u, get_u32(reinterpret_cast<uint8_t*>(b.data()) + 4));
    // A gap is not filled: after 0, 1 and 40 the next automatic number is 41, not 2.
    std::string c = resource(5, 40, "c", "");
    ASSERT_EQ(0, ADDRES(F, c.data(), uint32_t(c.size())));
    std::string d = resource(5, RES_AUTO_NUMBER, "d", "");
    ASSERT_EQ(0, ADDRES(F, d.data(), uint32_t(d.size())));
    EXPECT_EQ(41u, get_u32(reinterpret_cast<uint8_t*>(d.data()) + 4));
    // Numbers are counted per type, so type 4 starts at 0 although type 5 already has 41. It is
    // added last but comes first in the ring.
    std::string e = resource(4, RES_AUTO_NUMBER, "e", "");
    ASSERT_EQ(0, ADDRES(F, e.data(), uint32_t(e.size())));
    EXPECT_EQ(0u, get_u32(reinterpret_cast<uint8_t*>(e.data()) + 4));
    EXPECT_EQ((std::vector<res_id>{{4, 0}, {5, 0}, {5, 1}, {5, 40}, {5, 41}}), user_ids());
    EXPECT_EQ(d, get(5, 41));
}

// Each table row is tried three ways: the plain search, a read at the position it returned, and
// the same search with RES_INFO. The three must agree on position, data and length.
TEST_F(ResourceTest, SearchModes) {
    create(FIXED, 0, 20);
    const std::string rs[] = {resource(1, 2, "one", "body one"), resource(3, 1, "three", "b3"),
                              resource(3, 9, "nine", std::string(300, 'n')), resource(8, 0, "eight", "")};
    // Each resource is copied first, because ADDRES takes a writable buffer and rs is constant.
    for (std::string r : rs) ASSERT_EQ(0, ADDRES(F, r.data(), uint32_t(r.size())));
    const defblk_store_request def{"layout", 6, 0, DEF_BLOCK_SCHEMA, DEF_CLASS_DATA};
    // Without this record "first user" could pass by simply taking the first record after the
    // anchor.
    ASSERT_EQ(0, defblock_store(F, &def));  // a system resource (0, 1) first in the ring

    struct mode_case {
        const char* label;
        std::string id;
        int mode;
        int found;  // index into rs, -1 = none
        int error;
    };
    // Rows with an id that differs from the result show which part of it counts. A search by type
    // ignores the number, so (3, 77) finds (3, 1). A search after an id does not need that id to
    // exist, so (3, 10) finds (8, 0).
    const mode_case cases[] = {
        {"by id", id_bytes(3, 9), RES_BY_ID, 2, 0},
        {"by id, ignored bits", id_bytes(3, 9), RES_BY_ID | RES_MODE_IGNORED, 2, 0},
        {"by id, absent", id_bytes(3, 5), RES_BY_ID, -1, E_RESOURCE_NOT_FOUND},
        {"by id (0, 0)", id_bytes(0, 0), RES_BY_ID, -1, E_EMPTY_RESOURCE_ID},
        {"first of type", id_bytes(3, 77), RES_BY_TYPE, 1, 0},
        {"first of absent type", id_bytes(4, 0), RES_BY_TYPE, -1, E_RESOURCE_NOT_FOUND},
        {"first of type 0", id_bytes(0, 5), RES_BY_TYPE, -1, E_EMPTY_RESOURCE_ID},
        {"first user", "", RES_FIRST_USER, 0, 0},
        {"by name", std::string("nine") + '\0', RES_BY_NAME, 2, 0},
        {"by name, absent", std::string("ten") + '\0', RES_BY_NAME, -1, E_RESOURCE_NOT_FOUND},
        {"by empty name", std::string(1, '\0'), RES_BY_NAME, -1, E_EMPTY_RESOURCE_ID},
        {"after id", id_bytes(3, 1), RES_AFTER_ID, 2, 0},
        {"after a missing id", id_bytes(3, 10), RES_AFTER_ID, 3, 0},
        {"after the last", id_bytes(8, 0), RES_AFTER_ID, -1, E_RESOURCE_NOT_FOUND},
        {"bad mode", id_bytes(3, 9), 64 | 512, -1, E_RESOURCE_MODE},
        {"two modes at once", id_bytes(3, 9), RES_BY_ID | RES_BY_TYPE, -1, E_RESOURCE_MODE},
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string buffer(1000, '?');
        // RES_FIRST_USER needs no key, so its row passes null. The buffer of 1000 bytes holds the
        // largest resource, 8 + 5 + 300 = 313 bytes.
        uint32_t p = GETRES(F, c.id.empty() ? nullptr : c.id.data(), buffer.data(), 1000, int16_t(c.mode));
        EXPECT_EQ(c.error, state_current()->error_code);
        if (c.found < 0) {
            EXPECT_EQ(0u, p);
            continue;
        }
        EXPECT_NE(0u, p);
        EXPECT_EQ(rs[c.found], buffer.substr(0, rs[c.found].size()));
        // The position finds the same record.
        std::string at(4, 0);
        // In this mode the key is a 4-byte position instead of an id.
        put_u32(reinterpret_cast<uint8_t*>(at.data()), p);
        std::string again(1000, 0);
        EXPECT_EQ(p, GETRES(F, at.data(), again.data(), 1000, RES_AT_POSITION));
        EXPECT_EQ(buffer.substr(0, rs[c.found].size()), again.substr(0, rs[c.found].size()));
        // Information mode.
        uint8_t info[RES_INFO_SIZE];
        EXPECT_EQ(p, GETRES(F, c.id.empty() ? nullptr : c.id.data(), info, RES_INFO_SIZE, int16_t(c.mode | RES_INFO)));
        EXPECT_EQ(rs[c.found].size(), get_u32(info + RI_LENGTH));
    }

    // A short buffer gets what fits, the position and 404.
    std::string small(4, '?');
    const std::string id = id_bytes(1, 2);
    EXPECT_NE(0u, GETRES(F, id.data(), small.data(), 4, RES_BY_ID));
    EXPECT_EQ(E_OUTPUT_BUFFER_SMALL, state_current()->error_code);
    EXPECT_EQ(rs[0].substr(0, 4), small);
    uint8_t info[8];
    // Information is given whole or not at all: a buffer of 8 bytes is too small and the call
    // returns 0, while a data search with a short buffer still returns the position.
    EXPECT_EQ(0u, GETRES(F, id.data(), info, 8, RES_BY_ID | RES_INFO));
    EXPECT_EQ(E_OUTPUT_BUFFER_SMALL, state_current()->error_code);
    std::string bad(4, 0);
    // No record of the ring starts at 150, so the position must be refused, not read as a header.
    put_u32(reinterpret_cast<uint8_t*>(bad.data()), 150);
    EXPECT_EQ(0u, GETRES(F, bad.data(), small.data(), 4, RES_AT_POSITION));
    EXPECT_EQ(E_NOT_RESOURCE, state_current()->error_code);
    EXPECT_EQ((std::vector<res_id>{{1, 2}, {3, 1}, {3, 9}, {8, 0}}), user_ids());
}

// ADDRES, UPDRES, DELRES and ENARES return their error directly. GETRES returns a position, so its
// errors show as 0 together with the state's error code.
TEST_F(ResourceTest, CallErrors) {
    create(FIXED, FM_NO_RESOURCES, 20);
    std::string r = resource(1, 1, "x", "y");
    EXPECT_EQ(E_RESOURCES_NOT_ENABLED, ADDRES(F, r.data(), uint32_t(r.size())));
    EXPECT_EQ(E_RESOURCES_NOT_ENABLED, UPDRES(F, r.data(), uint32_t(r.size())));
    EXPECT_EQ(E_RESOURCES_NOT_ENABLED, DELRES(F, r.data()));
    EXPECT_EQ(0u, GETRES(F, r.data(), r.data(), 10, RES_BY_ID));
    EXPECT_EQ(E_RESOURCES_NOT_ENABLED, state_current()->error_code);
    // Enabling resources requires the file to be open both exclusively and for writing, so each of
    // the two modes is refused on its own.
    reopen(FM_SHARED);
    EXPECT_EQ(E_RESOURCES_NEED_EXCLUSIVE, ENARES(F));
    reopen(FM_READ_ONLY);
    EXPECT_EQ(E_RESOURCES_NEED_EXCLUSIVE, ENARES(F));
    reopen();
    EXPECT_EQ(0, ENARES(F));
    EXPECT_EQ(E_RESOURCES_ENABLED, ENARES(F));
    EXPECT_EQ(0, ADDRES(F, r.data(), uint32_t(r.size())));
    EXPECT_EQ(E_RESOURCE_EXISTS, ADDRES(F, r.data(), uint32_t(r.size())));
    std::string zero = resource(0, 0, "", "");
    EXPECT_EQ(E_EMPTY_RESOURCE_ID, ADDRES(F, zero.data(), uint32_t(zero.size())));
    EXPECT_EQ(E_EMPTY_RESOURCE_ID, DELRES(F, zero.data()));
    // Seven bytes can't hold the 8-byte id, which counts as an empty id even though the buffer has
    // more.
    EXPECT_EQ(E_EMPTY_RESOURCE_ID, ADDRES(F, r.data(), 7));
    EXPECT_EQ(E_NULL_BUFFER, ADDRES(F, nullptr, 10));
    std::string other = resource(1, 2, "x", "y");
    EXPECT_EQ(E_RESOURCE_NOT_FOUND, UPDRES(F, other.data(), uint32_t(other.size())));
    EXPECT_EQ(E_RESOURCE_NOT_FOUND, DELRES(F, other.data()));
    reopen(FM_READ_ONLY);
    EXPECT_EQ(E_READ_ONLY, ADDRES(F, other.data(), uint32_t(other.size())));
    EXPECT_EQ(E_READ_ONLY, DELRES(F, r.data()));
    // The refused calls, a delete of this very resource among them, must have left it unchanged.
    EXPECT_EQ(r, get(1, 1));
}

// Adds, updates that grow and shrink, and deletes against a model, on each
// kind of file, across close and reopen.
TEST_F(ResourceTest, RandomizedRingsOnEveryKind) {
    for (const kind_case& k : kinds) {
        SCOPED_TRACE(k.label);
        create(k.kind, 0, 12);
        // The fixed seed lets a failing step be reached again.
        std::mt19937 rng(11);
        std::map<res_id, std::string> model;
        // About one body in three may be up to 2999 bytes long and the rest stay under 60. Updates
        // therefore often cross the size of the space a record has, in both directions.
        auto body = [&]() { return std::string(rng() % 3 == 0 ? rng() % 3000 : rng() % 60, char('a' + rng() % 26)); };
        for (int phase = 0; phase < 4; ++phase) {
            SCOPED_TRACE(phase);
            for (int step = 0; step < 120; ++step) {
                // Values 0 to 3 add, 4 to 6 update and 7 to 9 delete. An empty model forces an
                // add, since there is nothing to pick.
                const int op = int(rng() % 10);
                if (model.empty() || op < 4) {
                    // Only 4 types with 20 numbers each make collisions likely, so the refusal of
                    // existing ids is exercised too. Type 0 is left out, which keeps the anchor
                    // and system resources untouched.
                    res_id id{1 + uint32_t(rng() % 4), uint32_t(rng() % 20)};
                    if (rng() % 4 == 0) id.number = RES_AUTO_NUMBER;
                    std::string r = resource(id.type, id.number, "n" + std::to_string(rng() % 50), body());
                    int rc = ADDRES(F, r.data(), uint32_t(r.size()));
                    if (id.number == RES_AUTO_NUMBER) {
                        ASSERT_EQ(0, rc);
                        id.number = get_u32(reinterpret_cast<uint8_t*>(r.data()) + 4);
                        uint32_t want = 0;
                        // The map is sorted, so the last match is the highest number of the type.
                        // A type with no entry keeps 0.
                        for (const auto& [m, d] : model)
                            if (m.type == id.type) want = m.number + 1;
                        EXPECT_EQ(want, id.number);
                    }
                    if (model.count(id)) {
                        ASSERT_EQ(E_RESOURCE_EXISTS, rc);
                    } else {
                        ASSERT_EQ(0, rc);
                        // The buffer is stored after the call, so it already contains an automatic
                        // number that was written back.
                        model[id] = r;
                    }
                } else {
                    auto it = model.begin();
                    std::advance(it, rng() % model.size());
                    const res_id id = it->first;
                    if (op < 7) {
                        std::string r = resource(id.type, id.number, "u", body());
                        ASSERT_EQ(0, UPDRES(F, r.data(), uint32_t(r.size())));
                        it->second = r;
                    } else {
                        // The end, the position and the space must be taken before the delete,
                        // which changes the record's header and links.
                        const uint32_t end = fcb(F)->hdr.logical_end;
                        std::vector<uint32_t> positions;
                        std::vector<res_id> ids = ring(&positions);
                        uint32_t pos = 0;
                        for (size_t i = 0; i < ids.size(); ++i)
                            if (ids[i] == id) pos = positions[i];
                        uint8_t space[4];
                        ASSERT_EQ(0, io_transfer(IO_READ, fcb(F), pos + RR_SPACE, space, 4, nullptr));
                        ASSERT_EQ(0, DELRES(F, it->second.data()));
                        model.erase(it);
                        if (k.kind == FIXED) {
                            // Every slot of the record is on the delete chain, the last first.
                            EXPECT_EQ(pos + get_u32(space) - 12, fcb(F)->hdr.delete_chain_head);
                        } else if (k.kind == INDEX) {
                            // In an index file the deleted record's links are cleared to 0, and
                            // the file does not shrink.
                            uint8_t links[8];
                            ASSERT_EQ(0, io_transfer(IO_READ, fcb(F), pos + RR_NEXT, links, 8, nullptr));
                            EXPECT_EQ(0u, get_u32(links));
                            EXPECT_EQ(0u, get_u32(links + 4));
                            EXPECT_EQ(end, fcb(F)->hdr.logical_end);
                        } else {
                            vrec_header h;
                            ASSERT_EQ(0, vrec_read_header(fcb(F), pos, &h));
                            EXPECT_EQ(VMARK_FREE, h.mark);
                        }
                    }
                }
            }
            // The expected ring is the anchor followed by the model's keys in map order. Leaving
            // out the first element gives what user_ids must return.
            std::vector<res_id> want{{0, 0}};
            for (const auto& [id, data] : model) want.push_back(id);
            EXPECT_EQ(want, ring());
            EXPECT_EQ(std::vector<res_id>(want.begin() + 1, want.end()), user_ids());
            for (const auto& [id, data] : model) ASSERT_EQ(data, get(id.type, id.number));
            if (k.kind == VARIABLE) expect_chunks_accounted();
            reopen();
            EXPECT_EQ(want, ring());
        }
        if (k.kind == FIXED) {
            // Deleted resources' slots serve as records.
            const uint32_t head = fcb(F)->hdr.delete_chain_head;
            if (head) {
                EXPECT_EQ(head, NEWREC(F));
            }
        }
        ASSERT_EQ(0, DELFIL(F));
    }
}

// In write-through mode a write that fails at any point of an add, a
// growing update or a delete leaves a sound ring holding either the old or
// the new state; the call can then be repeated.
TEST_F(ResourceTest, FailedWritesLeaveSoundRings) {
    enum op_kind { ADD, GROW, DELETE };
    struct fault_case {
        const char* label;
        file_kind kind;
        op_kind op;
    };
    const fault_case cases[] = {
        {"fixed add", FIXED, ADD},       {"fixed grow", FIXED, GROW},       {"fixed delete", FIXED, DELETE},
        {"variable add", VARIABLE, ADD}, {"variable grow", VARIABLE, GROW}, {"variable delete", VARIABLE, DELETE},
        {"index add", INDEX, ADD},       {"index delete", INDEX, DELETE},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.label);
        bool done = false;
        for (uint32_t n = 1; n < 80 && !done; ++n) {
            SCOPED_TRACE(n);
            create(c.kind, FM_WRITE_THROUGH, 20);
            for (uint32_t k = 1; k <= 3; ++k) {
                // The numbers are 2, 4 and 6, so the added (2, 3) and the changed (2, 4) have
                // neighbours on both sides and the links in the middle of the ring are affected.
                std::string r = resource(2, k * 2, "r", std::string(30, char('a' + k)));
                ASSERT_EQ(0, ADDRES(F, r.data(), uint32_t(r.size())));
            }
            std::string added = resource(2, 3, "new", "x");
            // The old record needs 22 + 40 = 62 bytes and the grown one 22 + 910 = 932, so it
            // can't stay in its space.
            std::string grown = resource(2, 4, "g", std::string(900, 'g'));
            const std::string before = get(2, 4);
            auto run = [&]() {
                switch (c.op) {
                case ADD: return int(ADDRES(F, added.data(), uint32_t(added.size())));
                case GROW: return int(UPDRES(F, grown.data(), uint32_t(grown.size())));
                default: return int(DELRES(F, id_bytes(2, 4).data()));
                }
            };
            fault_fail_nth(FAULT_WRITE, n, 5);
            const int rc = run();
            fault_reset();
            done = rc == 0;
            // The ring is walked right after the failed call, before anything repeats the
            // operation; ring itself makes the checks.
            std::vector<res_id> ids = ring();
            if (!done) {
                const int again = run();
                // The failed call may already have done its work before the write that failed. A
                // repeated add then finds the resource present, and a repeated delete finds it
                // gone.
                EXPECT_TRUE(again == 0 || again == E_RESOURCE_EXISTS || again == E_RESOURCE_NOT_FOUND) << again;
                ids = ring();
            }
            // After the repeat the new state must hold. For a delete that is "", which get returns
            // for a missing resource; the check of before shows that the resource did exist
            // earlier.
            const std::string want = c.op == ADD ? added : c.op == GROW ? grown : "";
            EXPECT_EQ(want, get(2, c.op == ADD ? 3 : 4));
            EXPECT_NE("", before);
            if (c.kind == VARIABLE) expect_chunks_accounted();
            reopen();
            EXPECT_EQ(ids, ring());
            ASSERT_EQ(0, DELFIL(F));
        }
        EXPECT_TRUE(done);
    }
}

// Patches one field of a closed file and opens it again. Damage at the anchor's link or in the
// first record is noticed by the open itself, while damage further on must be reported by the
// calls that walk over it.
TEST_F(ResourceTest, DamagedRingsEndWith407) {
    struct damage_case {
        const char* label;
        int record;       // ring position of the record patched (0 = anchor)
        uint32_t offset;  // within its record
        uint32_t value;   // little-endian, 4 bytes (2 for the mark)
        int size;
        int open_error;   // the open reads the ring up to the first record
    };
    const damage_case cases[] = {
        {"next outside the file", 0, RR_NEXT, 0x7FFFFFF0, 4, E_NOT_RESOURCE},
        {"next 0", 1, RR_NEXT, 0, 4, 0},
        {"next into the middle of a record", 1, RR_NEXT, 5, 4, 0},
        {"a loop that misses the anchor", 2, RR_NEXT, 0, 4, 0},  // value: the record's own position
        {"a record without the mark", 2, RR_MARK, 0x1234, 2, 0},
        {"a length past the space", 1, RR_LENGTH, 0x10000, 4, E_NOT_RESOURCE},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.label);
        create(FIXED, 0, 20);
        std::vector<uint32_t> positions = three_resources_closed();
        uint32_t value = c.value;
        // Two rows need values that depend on the real positions. The loop row makes the record
        // lead to itself, and the row with 5 makes the link point 5 bytes into record 2.
        if (std::string(c.label).find("loop") != std::string::npos) value = positions[c.record];
        if (c.offset == RR_NEXT && c.value == 5) value = positions[2] + 5;
        uint8_t b[4];
        put_u32(b, value);
        // The value is little-endian, so writing only the first 2 bytes is enough for the mark:
        // 0x1234 goes out as 34 12.
        patch(name_, positions[c.record] + c.offset, b, size_t(c.size));
        ASSERT_EQ(c.open_error, OPNFIL(F, name_.c_str(), 0));
        if (c.open_error) {
            // A failed open must release the control block. DELFIL needs an open file, so the file
            // is removed by name here.
            EXPECT_EQ(FCB_FREE, fcb(F)->status);
            std::filesystem::remove(name_);
            continue;
        }
        std::string buffer(100, 0);
        // Resource (2, 3) is the last in the ring and (2, 9) would follow it, so the search, the
        // add and the delete each have to pass the damaged place.
        const std::string last = id_bytes(2, 3);
        EXPECT_EQ(0u, GETRES(F, last.data(), buffer.data(), 100, RES_BY_ID));
        EXPECT_EQ(E_NOT_RESOURCE, state_current()->error_code);
        std::string r = resource(2, 9, "r", "");
        EXPECT_EQ(E_NOT_RESOURCE, ADDRES(F, r.data(), uint32_t(r.size())));
        EXPECT_EQ(E_NOT_RESOURCE, DELRES(F, last.data()));
        ASSERT_EQ(0, DELFIL(F));
    }
}

// The bound of records that fit into the file comes from the header's end;
// with that end damaged far past the real file, a loop among the records
// is still found at once, not after millions of steps. An index file reads
// every record from the disk, so the reads count the steps; from the 1000th
// on they fail.
TEST_F(ResourceTest, LoopWithAFarEndInTheHeaderEndsWith407) {
    create(INDEX);
    std::vector<uint32_t> positions = three_resources_closed();
    uint8_t b[4];
    put_u32(b, positions[1]);
    patch(name_, positions[2] + RR_NEXT, b, 4);  // the third record leads back to the second
    put_u32(b, 0x7FFFFFF0);
    patch(name_, 0, b, 4);  // physical end
    patch(name_, 8, b, 4);  // logical end
    ASSERT_EQ(0, OPNFIL(F, name_.c_str(), 0));
    // The counting starts after the open, so the limit of 100 reads below covers just the search
    // and the add.
    fault_reset();
    fault_fail_from(FAULT_READ, 1000, EIO);
    std::string buffer(100, 0);
    // An id that is absent and higher than the others can't end the search early, so the walk
    // enters the loop between the second and third record.
    const std::string missing = id_bytes(2, 9);
    EXPECT_EQ(0u, GETRES(F, missing.data(), buffer.data(), 100, RES_BY_ID));
    EXPECT_EQ(E_NOT_RESOURCE, state_current()->error_code);
    std::string r = resource(2, 9, "r", "");
    EXPECT_EQ(E_NOT_RESOURCE, ADDRES(F, r.data(), uint32_t(r.size())));
    EXPECT_LT(fault_count(FAULT_READ), 100u);
    fault_reset();
    EXPECT_EQ(0, CLSFIL(F, 0));
}

// The fixed clock gives the time field known bytes. The block is stored through defblock_store,
// and the whole directory record is then compared with one built by hand, unused bytes included.
TEST_F(ResourceTest, DefinitionDirectoryBytesOnDisk) {
    kernel_set_time(1700000000);
    create(FIXED, 0, 100);  // anchor at 200 in one slot, the directory at 300
    const std::string block = "0123456789abcdef";
    const defblk_store_request r{block.data(), 16, 0, DEF_BLOCK_SCHEMA, DEF_CLASS_DATA};
    ASSERT_EQ(0, defblock_store(F, &r));
    kernel_set_time(0);
    ASSERT_EQ(16, fcb(F)->schema_length);
    EXPECT_EQ(block, std::string(reinterpret_cast<char*>(fcb(F)->schema_block), 16));
    ASSERT_EQ(0, CLSFIL(F, 0));

    const std::string b = disk(name_);
    // 22 + 2026 = 2048 bytes need 21 slots of 100, so the space is 2100 and the last byte is 300 +
    // 2100 - 1 = 2399.
    const uint32_t at = 300, length = DD_NEW_SIZE, space = 2100;  // 21 slots for 22 + 2026 bytes
    std::string want(RR_HEADER_SIZE + length, 0);
    ASSERT_GE(b.size(), at + want.size());
    uint8_t* w = reinterpret_cast<uint8_t*>(want.data());
    put_u16(w + RR_MARK, VMARK_RESOURCE);
    put_u32(w + RR_SPACE, space);
    put_u32(w + RR_LENGTH, length);
    put_u32(w + RR_NEXT, 200);
    put_u32(w + RR_PREVIOUS, 200);
    uint8_t* d = w + RR_DATA;
    // The type stays 0, which makes the directory a system resource, and its number is the
    // definition class.
    put_u32(d + DD_NUMBER, DEF_CLASS_DATA);
    std::memcpy(d + DD_NAME, "VL!DEF", 6);
    // The first stored block takes offset 280, and the used size becomes 280 + 16 = 296.
    put_u32(d + DD_USED, 296);
    put_u32(d + DD_TIME, 1700000000);
    // The block's number selects the entry, here entry 1, but the offset follows the order of
    // storing. The first block therefore gets 280 even though entry 0 is empty.
    put_u32(d + DD_ENTRIES + DD_ENTRY_SIZE * 1 + DE_OFFSET, 280);
    put_u16(d + DD_ENTRIES + DD_ENTRY_SIZE * 1 + DE_ALLOCATED, 16);
    put_u16(d + DD_ENTRIES + DD_ENTRY_SIZE * 1 + DE_LENGTH, 16);
    std::memcpy(d + DD_AREAS, block.data(), 16);
    EXPECT_EQ(want, b.substr(at, want.size()));
    EXPECT_EQ(at + space - 1, disk_header(name_).logical_end);

    // Read back at open into the control block.
    ASSERT_EQ(0, OPNFIL(F, name_.c_str(), 0));
    ASSERT_EQ(16, fcb(F)->schema_length);
    EXPECT_EQ(block, std::string(reinterpret_cast<char*>(fcb(F)->schema_block), 16));
}

// Storing block 1 does two things the other blocks don't: it has the key segments examined again,
// and it is kept in the control block as the schema.
TEST_F(ResourceTest, DefinitionBlocksPlacementAndErrors) {
    create(VARIABLE);
    char buffer[600];
    defblk_request get{buffer, sizeof buffer, 0, DEF_CLASS_DATA, 0};
    // No directory exists yet, so the resource itself is missing. Once there is one, an entry
    // without data gives E_DEF_EMPTY instead.
    EXPECT_EQ(E_RESOURCE_NOT_FOUND, GETDEFBLK(F, &get));
    get.number = 32;
    EXPECT_EQ(E_BAD_DEF_NUMBER, GETDEFBLK(F, &get));
    get.number = 0;
    get.buffer = nullptr;
    EXPECT_EQ(E_DEF_NULL, GETDEFBLK(F, &get));
    get.buffer = buffer;

    // Static, because the hook is a plain function pointer and its lambda can't capture a local
    // variable. It is set to 0 separately since a static keeps its value if the test runs again in
    // the same process.
    static int reexamined;
    reexamined = 0;
    state_current()->ops.reexamine_key_segments = [](global_state*, int datno) {
        EXPECT_EQ(F, datno);
        ++reexamined;
        return 0;
    };
    auto store = [](int16_t number, const std::string& data, uint32_t reserve = 0, int16_t c = DEF_CLASS_DATA) {
        defblk_store_request r{data.data(), uint32_t(data.size()), reserve, number, c};
        return defblock_store(F, &r);
    };
    // Returns the block's data, or the error code as text, so one comparison can check either
    // outcome.
    auto read = [&](int16_t number) {
        defblk_request r{buffer, sizeof buffer, number, DEF_CLASS_DATA, 0};
        int rc = GETDEFBLK(F, &r);
        return rc ? std::to_string(rc) : std::string(buffer, r.length);
    };
    auto entry_offset = [&](int k) {
        uint8_t head[DD_AREAS];
        const std::string id = id_bytes(0, DEF_CLASS_DATA);
        // The buffer takes only the part before the block areas. A short buffer still receives
        // what fits, which is enough to read the entries.
        EXPECT_NE(0u, GETRES(F, id.data(), head, DD_AREAS, RES_BY_ID));
        return get_u32(head + DD_ENTRIES + DD_ENTRY_SIZE * k + DE_OFFSET);
    };
    EXPECT_EQ(E_WRONG_FILE_TYPE, store(0, "x", 0, DEF_CLASS_INDEX));
    EXPECT_EQ(E_WRONG_FILE_TYPE, store(0, "x", 0, 2));
    EXPECT_EQ(E_BAD_DEF_NUMBER, store(-1, "x"));
    // An entry keeps its allocated size in 16 bits, and 65536 is one more than that can hold.
    EXPECT_EQ(E_DEF_TOO_LONG, store(0, "x", 65536));
    ASSERT_EQ(0, store(0, std::string(100, 'a'), 120));
    EXPECT_EQ(std::to_string(E_DEF_EMPTY), read(2));
    EXPECT_EQ(0, reexamined);
    ASSERT_EQ(0, store(1, "layout"));
    EXPECT_EQ(1, reexamined);
    // Within its allocation a block stays where it is; past it, it moves to
    // the end of the used area.
    ASSERT_EQ(0, store(0, std::string(120, 'b')));
    EXPECT_EQ(280u, entry_offset(0));
    ASSERT_EQ(0, store(0, std::string(121, 'c')));
    EXPECT_EQ(280u + 120 + 8, entry_offset(0));
    EXPECT_EQ(std::string(121, 'c'), read(0));
    EXPECT_EQ("layout", read(1));
    // The block now has 121 bytes, one more than the caller's size allows.
    get.size = 120;
    get.number = 0;
    EXPECT_EQ(E_DEF_TOO_LONG, GETDEFBLK(F, &get));
    // Blocks past the first 2026 bytes grow the directory, which moves.
    const uint32_t before = GETRES(F, id_bytes(0, DEF_CLASS_DATA).data(), buffer, 1, RES_BY_ID);
    // Seven blocks of 500 bytes are 3500, more than the 2026 bytes of a new directory, so it must
    // grow.
    for (int16_t k = 3; k < 10; ++k) ASSERT_EQ(0, store(k, std::string(500, char('0' + k))));
    EXPECT_NE(before, GETRES(F, id_bytes(0, DEF_CLASS_DATA).data(), buffer, 1, RES_BY_ID));
    EXPECT_EQ(E_OUTPUT_BUFFER_SMALL, state_current()->error_code);
    expect_chunks_accounted();
    ASSERT_EQ(0, store(2, ""));
    EXPECT_EQ(std::to_string(E_DEF_EMPTY), read(2));
    reopen();
    EXPECT_EQ(std::string(121, 'c'), read(0));
    EXPECT_EQ("layout", read(1));
    for (int16_t k = 3; k < 10; ++k) EXPECT_EQ(std::string(500, char('0' + k)), read(k));
    ASSERT_EQ(6, fcb(F)->schema_length);
    EXPECT_EQ(0, std::memcmp("layout", fcb(F)->schema_block, 6));
    EXPECT_EQ((std::vector<res_id>{}), user_ids());
    // However many blocks are stored, they share one resource, (0, 1), behind the anchor.
    ASSERT_EQ((std::vector<res_id>{{0, 0}, {0, 1}}), ring());
}

// File 3 is a member of index file 2, and both keep their sequences in the same file on disk. Each
// must get its own table back after a store, a clear and a reopen.
TEST_F(ResourceTest, AlternateSequences) {
    const std::string ix = path("a.idx");
    ASSERT_EQ(0, CREIDX(2, ix.c_str(), 8, 0, 0, 1, 0, 0));
    ASSERT_EQ(0, CREMEM(2, 10, 0, 0, 1));
    uint8_t t0[ALT_TABLE_SIZE], t1[ALT_TABLE_SIZE], out[ALT_TABLE_SIZE];
    for (uint32_t i = 0; i < ALT_TABLE_SIZE; ++i) {
        // One table runs backwards and the other in steps of three, so a mix-up of the two members
        // would show.
        t0[i] = uint8_t(255 - i);
        t1[i] = uint8_t(i * 3);
    }
    EXPECT_EQ(E_RESOURCE_NOT_FOUND, GETALTSEQ(2, out));
    ASSERT_EQ(0, SETALTSEQ(3, t1));
    ASSERT_NE(nullptr, fcb(3)->alt_table);
    EXPECT_EQ(0, std::memcmp(t1, fcb(3)->alt_table, ALT_TABLE_SIZE));
    EXPECT_EQ(nullptr, fcb(2)->alt_table);
    // The store for member 3 created the shared directory. Asking for file 2 therefore no longer
    // reports a missing resource but an empty entry.
    EXPECT_EQ(E_DEF_EMPTY, GETALTSEQ(2, out));
    ASSERT_EQ(0, SETALTSEQ(2, t0));
    ASSERT_EQ(0, GETALTSEQ(3, out));
    EXPECT_EQ(0, std::memcmp(t1, out, ALT_TABLE_SIZE));
    EXPECT_EQ(E_DEF_NULL, GETALTSEQ(3, nullptr));

    ASSERT_EQ(0, CLSFIL(2, 0));
    // Opening file 2 also brings back member 3, so both tables must be loaded from the disk by
    // this one call.
    ASSERT_EQ(0, OPNFIL(2, ix.c_str(), 0));
    ASSERT_NE(nullptr, fcb(2)->alt_table);
    ASSERT_NE(nullptr, fcb(3)->alt_table);
    EXPECT_EQ(0, std::memcmp(t0, fcb(2)->alt_table, ALT_TABLE_SIZE));
    EXPECT_EQ(0, std::memcmp(t1, fcb(3)->alt_table, ALT_TABLE_SIZE));
    // A null table clears the sequence of this member only. The checks after the next reopen show
    // that the clearing was saved and that file 2 still has its table.
    ASSERT_EQ(0, SETALTSEQ(3, nullptr));
    EXPECT_EQ(nullptr, fcb(3)->alt_table);
    EXPECT_EQ(E_DEF_EMPTY, GETALTSEQ(3, out));
    ASSERT_EQ(0, CLSFIL(2, 0));
    ASSERT_EQ(0, OPNFIL(2, ix.c_str(), 0));
    EXPECT_EQ(nullptr, fcb(3)->alt_table);
    ASSERT_EQ(0, GETALTSEQ(2, out));
    EXPECT_EQ(0, std::memcmp(t0, out, ALT_TABLE_SIZE));

    create(FIXED);
    EXPECT_EQ(E_WRONG_FILE_TYPE, SETALTSEQ(F, t0));
    EXPECT_EQ(E_WRONG_FILE_TYPE, GETALTSEQ(F, out));
    // Number 5 keeps clear of the files still open at 1, 2 and 3. The index is created without
    // resources, so there is nowhere to store a sequence.
    ASSERT_EQ(0, CREIDX(5, path("n.idx").c_str(), 8, 0, 0, 0, 0, FM_NO_RESOURCES));
    EXPECT_EQ(E_RESOURCES_NOT_ENABLED, SETALTSEQ(5, t0));
}

}  // namespace
