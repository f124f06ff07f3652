// file_fixture.h: a fixture for tests of files, I/O and records: the core
// fixture plus a fresh folder per test, an engine initialised on demand, and
// helpers that look at files on disk past the engine.
#pragma once
#include "engine/core/files.h"
#include "engine/core/header.h"
#include "engine/core/page_cache.h"
#include "tests/engine/core/core_fixture.h"
#include "tests/engine/crash_child.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

class FileTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        kernel_set_file_limit(0);
        char name[4096];
        ASSERT_EQ(0, kernel_temp_name(name, sizeof name));
        dir_ = name;
        ASSERT_TRUE(std::filesystem::create_directory(dir_));
        open_before_ = kernel_open_files();
    }
    void TearDown() override {
        CoreTest::TearDown();
        kernel_set_file_limit(0);
        EXPECT_EQ(open_before_, kernel_open_files()) << "a file handle was left open";
        std::filesystem::remove_all(dir_);
    }

    // INTREEX with `sectors` x 128-byte nodes and `pages` data pages.
    static void init(int sectors = 8, int pages = 10, int files = 40) {
        ASSERT_EQ(0, INTREEX(8, static_cast<int16_t>(files), static_cast<int16_t>(sectors), static_cast<int16_t>(pages), 0,
                             0, 0, 0, 0, 0, 0));
    }

    std::string path(const char* name) const { return dir_ + "/" + name; }

    static file_control_block* fcb(int file_number) { return state_current()->fcb_table[file_number]; }

    // The file's bytes as they are on disk.
    static std::string disk(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static file_header disk_header(const std::string& p, size_t at = 0) {
        std::string bytes = disk(p);
        file_header h{};
        EXPECT_GE(bytes.size(), at + FH_SIZE);
        if (bytes.size() >= at + FH_SIZE) header_decode(reinterpret_cast<const uint8_t*>(bytes.data() + at), &h);
        return h;
    }
    // Overwrites `n` bytes at `at` of a closed file.
    static void patch(const std::string& p, size_t at, const void* bytes, size_t n) {
        std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
    }
    // Sets one header field of a closed file to `value` (little-endian).
    static void patch_field(const std::string& p, const char* field, uint32_t value, size_t header_at = 0) {
        const header_field* f = header_find_field(field);
        ASSERT_NE(nullptr, f) << field;
        uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        patch(p, header_at + f->offset, bytes, f->size);
    }

    // The named fields of header `bytes` have the values given; every other
    // field (reserved runs included) is zero, except the platform bytes 2, 1.
    struct field_value {
        const char* name;
        uint32_t value;
    };
    static void expect_header(const std::string& bytes, size_t at, std::initializer_list<field_value> fields) {
        ASSERT_GE(bytes.size(), at + FH_SIZE);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
        for (const field_value& v : fields) EXPECT_NE(nullptr, header_find_field(v.name)) << v.name;
        for (size_t i = 0; i < header_field_count; ++i) {
            const header_field& f = header_fields[i];
            SCOPED_TRACE(f.name);
            if (f.offset == FH_PLATFORM_BYTES) {
                EXPECT_EQ(2, b[f.offset]);
                EXPECT_EQ(1, b[f.offset + 1]);
                continue;
            }
            uint32_t want = 0;
            for (const field_value& v : fields)
                if (std::strcmp(v.name, f.name) == 0) want = v.value;
            if (f.kind == HF_BYTES) {
                for (int k = 0; k < f.size; ++k) EXPECT_EQ(0, b[f.offset + k]);
                continue;
            }
            uint32_t got = 0;
            for (int k = f.size - 1; k >= 0; --k) got = got << 8 | b[f.offset + k];
            EXPECT_EQ(want, got);
        }
    }
    static bool all_ff(const std::string& bytes, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (static_cast<uint8_t>(bytes[i]) != 0xFF) return false;
        return true;
    }

    std::string dir_;
    int open_before_ = 0;
};
