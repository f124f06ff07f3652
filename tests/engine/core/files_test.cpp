// Tests of file creation, opening, closing and deletion: headers read back
// from disk, the first-change marker against a killed process, the header
// checks, and randomly damaged headers.
#include "engine/core/errors.h"
#include "tests/engine/core/file_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int16_t NO_RES = FM_NO_RESOURCES;

std::string record(size_t n, char c) { return std::string(n, c); }

bool all_blocks_free() {
    for (file_control_block* b = state_current()->fcb_list; b; b = b->next)
        if (b->status != FCB_FREE) return false;
    return true;
}
bool no_block_open() {
    for (file_control_block* b = state_current()->fcb_list; b; b = b->next)
        if (b->status == FCB_OPEN || b->status == FCB_VIRTUAL) return false;
    return true;
}

// ---- headers on disk ------------------------------------------------------------------------

TEST_F(FileTest, FixedFileHeaderAtCreationAfterAChangeAndAfterClose) {
    init(8);  // 1024-byte pages
    const std::string p = path("fixed.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 100, 4096, NO_RES));
    std::string b = disk(p);
    EXPECT_EQ(200u, b.size());
    expect_header(b, 0,
                  {{"physical_end", 199}, {"logical_end", 199}, {"version", 0x81}, {"record_length", 100},
                   {"extension_size", 4096}, {"file_mode", 0x0800}, {"duplicates", 1}, {"max_name_length", 255},
                   {"def_format", 7}});
    EXPECT_TRUE(all_ff(b, 128, 200));

    const uint32_t r = NEWREC(1);
    ASSERT_EQ(200u, r);
    const std::string rec = record(100, 'a');
    ASSERT_EQ(0, WRTREC(1, r, rec.data()));
    // The marker is on disk with the allocation it followed; the record is
    // not yet (it waits in the cache), and the growth step is filled.
    b = disk(p);
    EXPECT_EQ(4096u, b.size());
    expect_header(b, 0,
                  {{"physical_end", 4095}, {"logical_end", 299}, {"serial_number", 1}, {"entry_count", 1},
                   {"version", 0x81}, {"record_length", 100}, {"extension_size", 4096}, {"file_mode", 0x0800},
                   {"update_flag", 0xFF}, {"duplicates", 1}, {"max_name_length", 255}, {"def_format", 7}});
    EXPECT_TRUE(all_ff(b, 128, 4096));

    ASSERT_EQ(0, CLSFIL(1, 0));
    b = disk(p);
    expect_header(b, 0,
                  {{"physical_end", 4095}, {"logical_end", 299}, {"serial_number", 1}, {"entry_count", 1},
                   {"version", 0x81}, {"record_length", 100}, {"extension_size", 4096}, {"file_mode", 0x0800},
                   {"duplicates", 1}, {"max_name_length", 255}, {"def_format", 7}});
    EXPECT_EQ(rec, b.substr(200, 100));
    EXPECT_TRUE(all_ff(b, 128, 200));
    EXPECT_TRUE(all_ff(b, 300, 4096));
}

TEST_F(FileTest, IndexAndVariableFileHeaders) {
    init(16);  // 2048-byte nodes
    const std::string ix = path("one.idx");
    ASSERT_EQ(0, CREIDX(2, ix.c_str(), 10, 0x1C, 0, 0, 0, NO_RES));
    ASSERT_EQ(0, CLSFIL(2, 0));
    std::string b = disk(ix);
    EXPECT_EQ(2048u, b.size());  // exactly one node
    expect_header(b, 0,
                  {{"physical_end", 2047}, {"logical_end", 2047}, {"version", 0x81}, {"node_size", 2048},
                   {"file_mode", 0x0800}, {"leaf_highkey_offset", 2004}, {"node_area_size", 2030},
                   {"key_type", 0x0C}, {"node_reuse_off", 1}, {"pad_byte", 0x20}, {"file_type", 1},
                   {"key_length", 10}, {"leaf_key_limit", 512}, {"max_name_length", 255}});
    EXPECT_TRUE(all_ff(b, 128, 2048));

    // 31 additional members need 32 headers: two nodes. 32 are refused.
    const std::string wide = path("wide.idx");
    ASSERT_EQ(0, CREIDX(3, wide.c_str(), 8, 0, 1, 31, 0, NO_RES));
    EXPECT_EQ(4095u, fcb(3)->hdr.logical_end);
    EXPECT_EQ(FCB_RESERVED, fcb(34)->status);
    ASSERT_EQ(0, CLSFIL(3, 0));
    b = disk(wide);
    EXPECT_EQ(4096u, b.size());
    EXPECT_TRUE(all_ff(b, 128, 4096));  // the member slots wait for their definition
    EXPECT_EQ(E_BAD_MEMBER_INFO, CREIDX(3, path("too.idx").c_str(), 8, 0, 1, 32, 0, NO_RES));

    const std::string var = path("var.dat");
    ASSERT_EQ(0, CREDAT(1, var.c_str(), 20, 0, FM_VARIABLE | NO_RES));
    ASSERT_EQ(0, CLSFIL(1, 0));
    b = disk(var);
    EXPECT_EQ(512u, b.size());  // variable-length nodes have at most 4 sectors
    expect_header(b, 0,
                  {{"physical_end", 511}, {"logical_end", 511}, {"version", 0x81}, {"node_size", 512},
                   {"record_length", 20}, {"file_mode", 0x0804}, {"permanent_mode", 0x0004},
                   {"leaf_highkey_offset", 480}, {"node_area_size", 494}, {"duplicates", 1},
                   {"node_reuse_off", 2}, {"file_type", 2}, {"key_length", 12}, {"leaf_key_limit", 128},
                   {"max_name_length", 255}, {"def_format", 7}});
}

TEST_F(FileTest, UnchangedFileKeepsItsHeaderBytesAndTheKeptValue) {
    init();
    const std::string p = path("kept.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 32, 0, NO_RES));
    ASSERT_EQ(0, CLSFIL(1, 0));
    patch_field(p, "kept_value", 0x11223344);
    const std::string before = disk(p);

    ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
    ASSERT_EQ(0, CLSFIL(1, 0));
    EXPECT_EQ(before, disk(p));

    // While the file is being changed its header carries 0; the close puts
    // the value back.
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
    uint32_t r = NEWREC(1);
    ASSERT_NE(0u, r);
    ASSERT_EQ(0, WRTREC(1, r, record(32, 'k').data()));
    EXPECT_EQ(0u, disk_header(p).kept_value);
    EXPECT_EQ(0xFF, disk_header(p).update_flag);
    ASSERT_EQ(0, CLSFIL(1, 0));
    EXPECT_EQ(0x11223344u, disk_header(p).kept_value);
    EXPECT_EQ(0, disk_header(p).update_flag);
}

// A write-through file writes its header at every change, with 0 as the
// kept value, and never sets the update flag: its close must still put the
// value back. Read-only, it writes nothing.
TEST_F(FileTest, WriteThroughFileGetsItsKeptValueBackAtClose) {
    init();
    const std::string p = path("wtkept.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 32, 0, FM_WRITE_THROUGH | NO_RES));
    ASSERT_EQ(0, CLSFIL(1, 0));
    patch_field(p, "kept_value", 0x55667788);
    const std::string before = disk(p);
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), FM_READ_ONLY));
    ASSERT_EQ(0, CLSFIL(1, 0));
    EXPECT_EQ(before, disk(p));
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
    ASSERT_EQ(0, CLSFIL(1, 0));
    EXPECT_EQ(before, disk(p));

    ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
    ASSERT_EQ(128u, NEWREC(1));
    EXPECT_EQ(0u, disk_header(p).kept_value);
    ASSERT_EQ(0, CLSFIL(1, 0));
    const file_header h = disk_header(p);
    EXPECT_EQ(0x55667788u, h.kept_value);
    EXPECT_EQ(1u, h.entry_count);
    EXPECT_EQ(0, h.update_flag);
}

// ---- the first-change marker against a process that dies ------------------------------------

TEST_F(FileTest, FileChangedByAKilledProcessIsRefusedUntilOpenedDirty) {
    const std::string p = path("crash.dat");
    const std::string rec = record(40, 'c');
    int status = in_child([&] {
        if (INTREEX(8, 10, 8, 10, 0, 0, 0, 0, 0, 0, 0) || CREDAT(1, p.c_str(), 40, 0, NO_RES) || CLSFIL(1, 0) ||
            OPNFIL(1, p.c_str(), NO_RES))
            _exit(1);
        uint32_t r = NEWREC(1);
        if (!r || WRTREC(1, r, rec.data())) _exit(2);
        raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status));

    init();
    const std::string before = disk(p);
    EXPECT_EQ(E_CORRUPT_AT_OPEN, OPNFIL(1, p.c_str(), NO_RES));
    EXPECT_TRUE(all_blocks_free());
    EXPECT_EQ(before, disk(p)) << "a refused open wrote to the file";

    ASSERT_EQ(0, OPNFIL(1, p.c_str(), FM_OPEN_DIRTY | NO_RES));
    EXPECT_EQ(1u, DATENT(1));  // the header the marker wrote
    uint32_t r = NEWREC(1);
    ASSERT_NE(0u, r);
    ASSERT_EQ(0, WRTREC(1, r, rec.data()));
    ASSERT_EQ(0, CLSFIL(1, 0));
    EXPECT_EQ(UPDATE_REOPENED, disk_header(p).update_flag);
    EXPECT_EQ(E_CORRUPT_AT_OPEN, OPNFIL(1, p.c_str(), NO_RES));
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), FM_OPEN_DIRTY | NO_RES));
    ASSERT_EQ(0, CLSFIL(1, 0));
    EXPECT_EQ(UPDATE_REOPENED, disk_header(p).update_flag);
}

// A file that was not closed cleanly can be looked at read-only: the close
// then writes nothing (the handle could not write) and succeeds.
TEST_F(FileTest, DirtyFileOpenedReadOnlyClosesWithoutWriting) {
    init();
    const std::string p = path("dirty_ro.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 40, 0, NO_RES));
    ASSERT_EQ(160u, NEWREC(1));
    ASSERT_EQ(0, WRTREC(1, 160, record(40, 'd').data()));
    ASSERT_EQ(0, CLSFIL(1, 0));
    patch_field(p, "update_flag", UPDATE_CHANGED);
    const std::string before = disk(p);
    for (int16_t mode : {int16_t(FM_READ_ONLY | FM_OPEN_DIRTY), int16_t(FM_READ_ONLY | FM_SHARED | FM_OPEN_DIRTY)}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(0, OPNFIL(1, p.c_str(), mode));
        char back[40];
        ASSERT_EQ(0, REDREC(1, 160, back));
        EXPECT_EQ(record(40, 'd'), std::string(back, 40));
        EXPECT_EQ(0, CLSFIL(1, 0));
        EXPECT_EQ(FCB_FREE, fcb(1)->status);
        EXPECT_EQ(before, disk(p));
    }
}

// The process ends right after the first write of its first change: that
// write is the marker, so the file is refused at the next open. So also in
// write-through mode, where a change is several writes as well (the record,
// then the header), and a crash between them leaves a header that does not
// count the record.
TEST_F(FileTest, MarkerIsTheFirstWriteOfAChange) {
    const std::string p = path("first.dat");
    for (int16_t mode : {int16_t(NO_RES), int16_t(NO_RES | FM_WRITE_THROUGH)}) {
        for (int change = 0; change < 2; ++change) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", change " << change);
            std::filesystem::remove(p);
            int status = in_child([&] {
                if (INTREEX(8, 10, 8, 10, 0, 0, 0, 0, 0, 0, 0) || CREDAT(1, p.c_str(), 40, 0, mode)) _exit(1);
                uint32_t r = NEWREC(1);  // the first change: marker, then commit
                if (!r || CLSFIL(1, 0) || OPNFIL(1, p.c_str(), mode)) _exit(2);
                fault_exit_after_write(1, 7);
                if (change == 0) NEWREC(1);
                else WRTREC(1, r, record(40, 'w').data());
                _exit(3);
            });
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(7, WEXITSTATUS(status));
            EXPECT_EQ(UPDATE_CHANGED, disk_header(p).update_flag);
            init();
            EXPECT_EQ(E_CORRUPT_AT_OPEN, OPNFIL(1, p.c_str(), mode));
            ASSERT_EQ(0, STPUSR());
        }
    }
}

// The marker is committed before any other byte of the change is written; a
// commit that fails is 49, nothing of the change is done, and the next change
// writes and commits the marker again. At close the data is committed before
// the clean header: a failed commit there leaves the file open and marked.
TEST_F(FileTest, SaveFailuresReport49AndLoseNothing) {
    init();
    const std::string p = path("save.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 40, 0, NO_RES));
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
    const std::string clean = disk(p);

    fault_reset();
    fault_fail_nth(FAULT_COMMIT, 1, 5);
    EXPECT_EQ(0u, NEWREC(1));
    EXPECT_EQ(E_SAVE, gs()->error_code);
    EXPECT_EQ(5, gs()->system_io_code);
    EXPECT_EQ(1u, fault_count(FAULT_WRITE)) << "only the marker may be written before its commit";
    EXPECT_EQ(0u, DATENT(1));
    EXPECT_EQ(clean.size(), disk(p).size());

    const uint32_t r = NEWREC(1);
    ASSERT_EQ(160u, r);
    EXPECT_EQ(2u, fault_count(FAULT_COMMIT));  // the marker again, committed
    const std::string rec = record(40, 's');
    ASSERT_EQ(0, WRTREC(1, r, rec.data()));
    EXPECT_EQ(2u, fault_count(FAULT_COMMIT));  // later changes do not commit

    fault_fail_nth(FAULT_COMMIT, 1, 5);
    EXPECT_EQ(E_SAVE, CLSFIL(1, 0));
    EXPECT_EQ(FCB_OPEN, fcb(1)->status);
    EXPECT_EQ(UPDATE_CHANGED, disk_header(p).update_flag);
    ASSERT_EQ(0, CLSFIL(1, 0));
    EXPECT_EQ(UPDATE_CLEAN, disk_header(p).update_flag);
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
    char back[40];
    ASSERT_EQ(0, REDREC(1, r, back));
    EXPECT_EQ(rec, std::string(back, 40));
    EXPECT_EQ(1u, DATENT(1));
    ASSERT_EQ(0, CLSFIL(1, 0));
}

// ---- the header checks -------------------------------------------------------------------------

struct damage_case {
    const char* label;
    bool index;
    const char* field;
    uint32_t value;
    const char* field2;
    uint32_t value2;
    int16_t mode;
    int error;
};
const damage_case damage_cases[] = {
    {"file type 3", false, "file_type", 3, nullptr, 0, NO_RES, E_UNKNOWN_FILE_TYPE},
    {"superfile kind 7", false, "superfile_kind", 7, nullptr, 0, NO_RES, E_UNKNOWN_FILE_TYPE},
    {"members on a data file", false, "member_count", 1, nullptr, 0, NO_RES, E_UNKNOWN_FILE_TYPE},
    {"node larger than the engine's", true, "node_size", 2048, nullptr, 0, NO_RES, E_NODE_SIZE_TOO_LARGE},
    {"variable mode on a fixed file", false, nullptr, 0, nullptr, 0, FM_VARIABLE | NO_RES, E_WRONG_FILE_TYPE},
    {"host with another page size", false, "superfile_kind", 1, nullptr, 0, NO_RES, E_PAGE_SIZE},
    {"version 0x80", false, "version", 0x80, nullptr, 0, NO_RES, E_VERSION},
    {"key length 256", true, "key_length", 256, nullptr, 0, NO_RES, E_KEY_TOO_LONG},
    {"compacted", false, "update_flag", UPDATE_COMPACTED, nullptr, 0, FM_OPEN_DIRTY, E_COMPACTED},
    {"32 members", true, "member_count", 32, nullptr, 0, NO_RES, E_BAD_MEMBER_INFO},
    {"member number 1", false, "member_number", 1, nullptr, 0, NO_RES, E_BAD_MEMBER_INFO},
    {"transaction mode", false, "permanent_mode", FM_TRAN, nullptr, 0, NO_RES, E_MODE_CONFLICT},
    {"transaction mode, read-only", false, "permanent_mode", FM_TRAN, nullptr, 0, FM_READ_ONLY, 0},
    {"variable key type", true, "key_type", 0x01, nullptr, 0, NO_RES, E_BAD_KEY_TYPE},
    {"not closed cleanly", false, "update_flag", 0xFF, nullptr, 0, NO_RES, E_CORRUPT_AT_OPEN},
    {"opened dirty", false, "update_flag", 0xFF, nullptr, 0, FM_OPEN_DIRTY, 0},
    {"a member's header by a plain name", false, "superfile_kind", 2, nullptr, 0, NO_RES, E_UNKNOWN_FILE_TYPE},
    // The data file holds the header area only (32-byte records: 128 bytes).
    {"record length 0", false, "record_length", 0, nullptr, 0, NO_RES, E_RECORD_TOO_SHORT},
    {"record length 4", false, "record_length", 4, nullptr, 0, NO_RES, E_RECORD_TOO_SHORT},
    {"record length 48: the first slot lies past the end", false, "record_length", 48, nullptr, 0, NO_RES,
     E_UNKNOWN_FILE_TYPE},
    {"record length 0x1000", false, "record_length", 0x1000, nullptr, 0, NO_RES, E_UNKNOWN_FILE_TYPE},
    {"record length 0x7FFF", false, "record_length", 0x7FFF, nullptr, 0, NO_RES, E_UNKNOWN_FILE_TYPE},
    {"record length 0x8000", false, "record_length", 0x8000, nullptr, 0, NO_RES, E_UNKNOWN_FILE_TYPE},
    {"record length 0xFFFF", false, "record_length", 0xFFFF, nullptr, 0, NO_RES, E_UNKNOWN_FILE_TYPE},
    {"record length 16: whole slots still", false, "record_length", 16, nullptr, 0, NO_RES, 0},
    {"logical end inside a slot", false, "logical_end", 140, nullptr, 0, NO_RES, E_UNKNOWN_FILE_TYPE},
    {"logical end inside the header area", false, "logical_end", 100, nullptr, 0, NO_RES, E_UNKNOWN_FILE_TYPE},
    {"logical end at the last position", false, "logical_end", 0xFFFFFFFF, nullptr, 0, NO_RES, E_UNKNOWN_FILE_TYPE},
    {"two more slots", false, "logical_end", 191, "physical_end", 191, NO_RES, 0},
};

TEST_F(FileTest, HeaderChecksAtOpen) {
    init(8);  // 1024-byte nodes, names up to 255
    const std::string dat = path("d.dat"), idx = path("i.idx");
    ASSERT_EQ(0, CREDAT(1, dat.c_str(), 32, 0, NO_RES));
    ASSERT_EQ(0, CREIDX(2, idx.c_str(), 8, 0, 0, 0, 0, NO_RES));
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, CLSFIL(2, 0));
    const std::string pristine_dat = disk(dat), pristine_idx = disk(idx);
    const int handles = kernel_open_files();
    for (const damage_case& c : damage_cases) {
        SCOPED_TRACE(c.label);
        const std::string& p = c.index ? idx : dat;
        std::ofstream(p, std::ios::binary) << (c.index ? pristine_idx : pristine_dat);
        if (c.field) patch_field(p, c.field, c.value);
        if (c.field2) patch_field(p, c.field2, c.value2);
        EXPECT_EQ(c.error, OPNFIL(3, p.c_str(), c.mode));
        EXPECT_EQ(c.error, gs()->error_code);
        if (c.error == 0) {
            EXPECT_EQ(0, CLSFIL(3, 0));
        }
        EXPECT_TRUE(all_blocks_free());
        EXPECT_EQ(handles, kernel_open_files());
    }
    // Names longer than the engine's limit inside a host.
    std::ofstream(dat, std::ios::binary) << pristine_dat;
    patch_field(dat, "superfile_kind", 1);
    patch_field(dat, "node_size", 1024);
    patch_field(dat, "max_name_length", 256);
    EXPECT_EQ(E_MAX_NAME, OPNFIL(3, dat.c_str(), NO_RES));

    // A host whose member directory cannot be opened is refused without a
    // byte written, also when it was not closed cleanly.
    patch_field(dat, "max_name_length", 255);
    patch_field(dat, "update_flag", 0xFF);
    const std::string host = disk(dat);
    EXPECT_NE(0, OPNFIL(3, dat.c_str(), FM_OPEN_DIRTY | NO_RES));
    EXPECT_EQ(host, disk(dat));
    EXPECT_TRUE(all_blocks_free());
    EXPECT_EQ(handles, kernel_open_files());
}

TEST_F(FileTest, OpenRefusals) {
    init(8, 10, 5);
    const std::string p = path("r.dat");
    EXPECT_EQ(E_NULL_FILE_NAME, OPNFIL(999, "", 0));
    EXPECT_EQ(E_NULL_FILE_NAME, OPNFIL(1, nullptr, 0));
    EXPECT_EQ(E_OPEN_FAILED, OPNFIL(1, p.c_str(), 0));
    EXPECT_EQ(2, gs()->system_io_code);
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 32, 0, NO_RES));
    EXPECT_EQ(E_FILE_NUMBER_IN_USE, OPNFIL(1, p.c_str(), 0));
    EXPECT_EQ(E_FILE_NUMBER_RANGE, OPNFIL(5, p.c_str(), 0));
    EXPECT_EQ(E_FILE_NUMBER_RANGE, OPNFIL(-1, p.c_str(), 0));
    // Exclusive: a second open of the same file is refused by the system.
    EXPECT_EQ(E_OPEN_FAILED, OPNFIL(2, p.c_str(), 0));
    EXPECT_EQ(13, gs()->system_io_code);
    ASSERT_EQ(0, CLSFIL(1, 0));

    // A file shorter than its header.
    const std::string shorter = path("short.dat");
    std::ofstream(shorter, std::ios::binary) << disk(p).substr(0, 50);
    EXPECT_EQ(E_READ, OPNFIL(1, shorter.c_str(), 0));
    EXPECT_TRUE(all_blocks_free());

    // Members that were never defined hold 0xFF bytes.
    const std::string idx = path("m.idx");
    ASSERT_EQ(0, CREIDX(1, idx.c_str(), 8, 0, 0, 2, 0, NO_RES));
    ASSERT_EQ(0, CLSFIL(1, 0));
    EXPECT_EQ(E_BAD_KEY_TYPE, OPNFIL(0, idx.c_str(), NO_RES));
    EXPECT_EQ(FCB_FREE, fcb(0)->status);
}

// An index member defined on disk opens with its host; it cannot be closed
// alone, and closing the host closes it.
TEST_F(FileTest, IndexMembersOpenAndCloseWithTheirHost) {
    init(8);
    const std::string idx = path("two.idx");
    ASSERT_EQ(0, CREIDX(4, idx.c_str(), 8, 0, 0, 1, 0, NO_RES));
    ASSERT_EQ(0, CLSFIL(4, 0));
    // Define member 1 the way its definition does: the host's header with
    // its own key and number, no members of its own.
    file_header m = disk_header(idx);
    m.member_count = 0;
    m.member_number = 1;
    m.header_position = 128;
    m.key_length = 6;
    uint8_t bytes[FH_SIZE];
    header_encode(&m, bytes);
    patch(idx, 128 + FH_ALLOCATION_SIZE, bytes + FH_ALLOCATION_SIZE, FH_TAIL_SIZE);
    const std::string before = disk(idx);

    ASSERT_EQ(0, OPNFIL(4, idx.c_str(), NO_RES));
    EXPECT_EQ(FCB_OPEN, fcb(5)->status);
    EXPECT_EQ(6, fcb(5)->hdr.key_length);
    EXPECT_EQ(fcb(5)->traversal_key + 6, fcb(5)->current_key);
    EXPECT_EQ(E_BAD_MEMBER_INFO, CLSFIL(5, 0));
    EXPECT_EQ(FCB_OPEN, fcb(5)->status);
    ASSERT_EQ(0, CLSFIL(4, 0));
    EXPECT_EQ(FCB_FREE, fcb(5)->status);
    EXPECT_EQ(before, disk(idx));

    // The member's block must be free: the open changes nothing otherwise.
    ASSERT_EQ(0, CREDAT(5, path("x.dat").c_str(), 16, 0, NO_RES));
    EXPECT_EQ(E_FILE_NUMBER_IN_USE, OPNFIL(4, idx.c_str(), NO_RES));
    EXPECT_EQ(16, fcb(5)->hdr.record_length);
    EXPECT_EQ(FCB_FREE, fcb(4)->status);
    // And it must exist.
    ASSERT_EQ(0, CLSFIL(5, 0));
    EXPECT_EQ(E_NO_FCB, OPNFIL(39, idx.c_str(), NO_RES));
}

// ---- creation, close and delete -------------------------------------------------------------------

TEST_F(FileTest, CreateRefusals) {
    init(1, 10, 5);  // 128-byte nodes
    const std::string p = path("c.dat");
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 32, 0, NO_RES));
    ASSERT_EQ(0, CLSFIL(1, 0));
    const std::string before = disk(p);
    EXPECT_EQ(E_DATA_EXISTS, CREDAT(1, p.c_str(), 64, 0, NO_RES));
    EXPECT_EQ(17, gs()->system_io_code);
    EXPECT_EQ(before, disk(p));
    EXPECT_EQ(FCB_FREE, fcb(1)->status);
    EXPECT_EQ(E_INDEX_EXISTS, CREIDX(1, p.c_str(), 8, 0, 0, 0, 0, NO_RES));
    EXPECT_EQ(E_RECORD_TOO_SHORT, CREDAT(1, path("4.dat").c_str(), 4, 0, NO_RES));
    // A negative length is short for every kind of data file.
    EXPECT_EQ(E_RECORD_TOO_SHORT, CREDAT(1, path("4.dat").c_str(), -1, 0, NO_RES));
    EXPECT_EQ(E_RECORD_TOO_SHORT, CREDATX(1, path("4.dat").c_str(), -1, 0, NO_RES, 0, 0, 0));
    EXPECT_EQ(E_RECORD_TOO_SHORT, CREDAT(1, path("4.dat").c_str(), -100, 0, FM_VARIABLE | NO_RES));
    EXPECT_EQ(E_CREATE_DATA_FAILED, CREDAT(1, path("no/such/dir.dat").c_str(), 32, 0, NO_RES));
    EXPECT_EQ(E_FILE_NUMBER_RANGE, CREDAT(5, path("5.dat").c_str(), 32, 0, NO_RES));
    EXPECT_EQ(E_FILE_NUMBER_RANGE, CREIDX(3, path("3.idx").c_str(), 8, 0, 0, 2, 0, NO_RES));
    EXPECT_EQ(E_KEY_TOO_LONG_FOR_NODE, CREIDX(1, path("k.idx").c_str(), 40, 0, 0, 0, 0, NO_RES));
    EXPECT_EQ(E_BAD_KEY_TYPE, CREIDX(1, path("k.idx").c_str(), 8, 2, 0, 0, 0, NO_RES));
    EXPECT_EQ(E_KEY_TOO_LONG, CREIDX(1, path("k.idx").c_str(), 3, 0, 1, 0, 0, NO_RES));
    EXPECT_FALSE(std::filesystem::exists(path("k.idx")));
    EXPECT_EQ(E_MODE_CONFLICT, CREIDX(1, path("k.idx").c_str(), 8, 0, 0, 0, 0, FM_TRAN));
    EXPECT_EQ(E_HOST_NOT_OPEN, CREDAT(1, path("host!member").c_str(), 32, 0, NO_RES));
    EXPECT_TRUE(all_blocks_free());
    EXPECT_FALSE(std::filesystem::exists(path("4.dat")));
}

// Names are used up to 254 characters: a longer one names the file its first
// 254 characters name, for every call. A null name creates nothing.
TEST_F(FileTest, LongNamesAreCutAndNullNamesRefused) {
    init();
    const std::string long_name = dir_ + "/" + std::string(300, 'n');
    const std::string cut = long_name.substr(0, 254);
    ASSERT_EQ(0, CREDAT(1, long_name.c_str(), 32, 0, NO_RES));
    EXPECT_EQ(cut, fcb(1)->name);
    EXPECT_TRUE(std::filesystem::exists(cut));
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, OPNFIL(1, long_name.c_str(), NO_RES));
    ASSERT_EQ(0, DELFIL(1));
    EXPECT_FALSE(std::filesystem::exists(cut));
    ASSERT_EQ(0, CREIDX(2, long_name.c_str(), 8, 0, 0, 0, 0, NO_RES));
    ASSERT_EQ(0, CLSFIL(2, 0));
    EXPECT_EQ(E_INDEX_EXISTS, CREIDX(2, cut.c_str(), 8, 0, 0, 0, 0, NO_RES));

    EXPECT_EQ(E_CREATE_DATA_FAILED, CREDAT(1, nullptr, 32, 0, NO_RES));
    EXPECT_EQ(E_CREATE_INDEX_FAILED, CREIDX(1, nullptr, 8, 0, 0, 0, 0, NO_RES));
    EXPECT_EQ(E_NULL_FILE_NAME, OPNFIL(1, nullptr, NO_RES));
    EXPECT_TRUE(all_blocks_free());
}

// An index whose pre-fill or header write failed stays open under its
// number, and its members' numbers stay reserved for it: another file can
// not take them and then be torn down by the index's close.
TEST_F(FileTest, FailedIndexCreationKeepsItsMemberNumbers) {
    init();
    const std::string other = path("other.dat");
    ASSERT_EQ(0, CREDAT(2, other.c_str(), 32, 0, NO_RES));
    ASSERT_EQ(0, CLSFIL(2, 0));
    for (int n = 1; n <= 2; ++n) {  // the pre-fill, the allocation fields
        SCOPED_TRACE(n);
        const int16_t f = static_cast<int16_t>(10 * n);
        const std::string idx = path(("m" + std::to_string(n) + ".idx").c_str());
        fault_fail_nth(FAULT_WRITE, uint32_t(n), 5);
        EXPECT_EQ(E_WRITE, CREIDX(f, idx.c_str(), 8, 0, 0, 2, 0, NO_RES));
        fault_reset();
        EXPECT_EQ(FCB_OPEN, fcb(f)->status);
        EXPECT_EQ(E_FILE_NUMBER_IN_USE, OPNFIL(int16_t(f + 1), other.c_str(), NO_RES));
        ASSERT_EQ(0, DELFIL(f));
        EXPECT_FALSE(std::filesystem::exists(idx));
        ASSERT_EQ(0, OPNFIL(3, other.c_str(), NO_RES));  // no handle of it was left behind
        EXPECT_EQ(0u, DATENT(3));
        ASSERT_EQ(0, CLSFIL(3, 0));
    }
}

TEST_F(FileTest, CloseAndDelete) {
    init();
    const std::string p = path("del.dat");
    EXPECT_EQ(E_FILE_NOT_ACTIVE, CLSFIL(1, 0));
    EXPECT_EQ(E_FILE_NUMBER_RANGE, CLSFIL(40, 0));
    ASSERT_EQ(0, CREDAT(1, p.c_str(), 32, 0, NO_RES));
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), FM_SHARED | NO_RES));
    EXPECT_EQ(E_DELETE_NEEDS_EXCLUSIVE, DELFIL(1));
    EXPECT_EQ(FCB_OPEN, fcb(1)->status);
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), FM_READ_ONLY | FM_SHARED));  // read-only wins
    EXPECT_EQ(FM_READ_ONLY, fcb(1)->hdr.file_mode & (FM_READ_ONLY | FM_SHARED));
    EXPECT_EQ(0u, NEWREC(1));
    EXPECT_EQ(E_READ_ONLY, gs()->error_code);
    EXPECT_EQ(E_DELETE_NEEDS_EXCLUSIVE, DELFIL(1));
    ASSERT_EQ(0, CLSFIL(1, 0));
    ASSERT_EQ(0, OPNFIL(1, p.c_str(), 0));
    ASSERT_EQ(0, DELFIL(1));
    EXPECT_FALSE(std::filesystem::exists(p));
    EXPECT_EQ(FCB_FREE, fcb(1)->status);
}

TEST_F(FileTest, CallsBeforeInitialisation) {
    EXPECT_EQ(E_NOT_INITIALIZED, CREDAT(1, "x", 32, 0, 0));
    EXPECT_EQ(E_NOT_INITIALIZED, OPNFIL(1, "x", 0));
    EXPECT_EQ(E_NOT_INITIALIZED, CLSFIL(1, 0));
    EXPECT_EQ(0u, NEWREC(1));
}

TEST_F(FileTest, StopClosesEveryFileCleanly) {
    init();
    const std::string a = path("a.dat"), b = path("b.idx");
    ASSERT_EQ(0, CREDAT(1, a.c_str(), 32, 0, NO_RES));
    ASSERT_EQ(0, CREIDX(2, b.c_str(), 8, 0, 0, 0, 0, NO_RES));
    uint32_t r = NEWREC(1);
    ASSERT_EQ(0, WRTREC(1, r, record(32, 's').data()));
    ASSERT_EQ(0, STPUSR());
    EXPECT_EQ(0, disk_header(a).update_flag);
    EXPECT_EQ(record(32, 's'), disk(a).substr(r, 32));
}

// ---- randomly damaged headers -----------------------------------------------------------------

// An outcome of opening a damaged file, or of using and closing it: 0 or
// one of the engine's error numbers.
bool is_engine_error(int e) { return e == 0 || error_text(e) != nullptr; }

TEST_F(FileTest, RandomlyDamagedHeadersGiveOnlyErrorNumbers) {
    init(8, 4);
    const std::string sources[] = {path("f.dat"), path("v.dat"), path("i.idx")};
    ASSERT_EQ(0, CREDAT(1, sources[0].c_str(), 24, 0, NO_RES));
    ASSERT_EQ(0, CREDAT(2, sources[1].c_str(), 24, 0, FM_VARIABLE | NO_RES));
    ASSERT_EQ(0, CREIDX(3, sources[2].c_str(), 12, 0x0C, 1, 1, 0, NO_RES));
    for (int f = 1; f <= 3; ++f) ASSERT_EQ(0, CLSFIL(static_cast<int16_t>(f), 0));
    std::string pristine[3];
    for (int i = 0; i < 3; ++i) pristine[i] = disk(sources[i]);

    std::mt19937 rng(2024);
    const int16_t modes[] = {NO_RES, FM_OPEN_DIRTY, FM_READ_ONLY, FM_VARIABLE, FM_FORCE_PERMANENT, FM_SHARED};
    std::vector<uint8_t> buffer(70000);
    const std::string p = path("damaged");
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        std::string bytes = pristine[rng() % 3];
        const size_t span = std::min<size_t>(bytes.size(), 256);
        if (round % 4 == 0) {
            // A whole field to an extreme or random value.
            const header_field& f = header_fields[rng() % header_field_count];
            const uint32_t values[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, uint32_t(rng())};
            uint32_t v = values[rng() % 10];
            for (int k = 0; k < f.size && k < 4; ++k) bytes[f.offset + k] = char(v >> (8 * k));
        } else {
            for (int n = 1 + int(rng() % 6); n > 0; --n) bytes[rng() % span] = char(rng());
        }
        if (rng() % 16 == 0) bytes.resize(rng() % bytes.size());
        std::ofstream(p, std::ios::binary) << bytes;

        const int rc = OPNFIL(5, p.c_str(), modes[rng() % 6]);
        ASSERT_TRUE(is_engine_error(rc)) << rc;
        if (rc == 0) {
            for (int op = 0; op < 3; ++op) {
                uint32_t r = NEWREC(5);
                ASSERT_TRUE(is_engine_error(gs()->error_code)) << gs()->error_code;
                if (r) {
                    ASSERT_TRUE(is_engine_error(WRTREC(5, r, buffer.data())));
                    ASSERT_TRUE(is_engine_error(REDREC(5, r, buffer.data())));
                    ASSERT_TRUE(is_engine_error(RETREC(5, r)));
                }
            }
            int close = CLSFIL(5, 0);
            ASSERT_TRUE(is_engine_error(close)) << close;
            if (close) files_close(fcb(5), true);
        }
        ASSERT_TRUE(no_block_open());
    }
}

}  // namespace
