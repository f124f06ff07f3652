// index_fixture.h: a fixture for tests of the index layer: the core fixture
// plus a fresh folder per test, an engine initialised with the node buffers
// and node size a test asks for, index files created through the exported
// calls, and the structural check as an assertion.
#pragma once
#include "engine/core/le.h"
#include "engine/core/state.h"
#include "engine/index/check.h"
#include "tests/engine/core/core_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

class IndexTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        char name[4096];
        ASSERT_EQ(0, kernel_temp_name(name, sizeof name));
        dir_ = name;
        ASSERT_TRUE(std::filesystem::create_directory(dir_));
    }
    void TearDown() override {
        CoreTest::TearDown();
        std::filesystem::remove_all(dir_);
    }

    // INTREEX with `buffers` node buffers of `sectors` x 128 bytes.
    static void init(int buffers, int sectors, int files = 20) {
        ASSERT_EQ(0, INTREEX(int16_t(buffers), int16_t(files), int16_t(sectors), 4, 0, 0, 0, 0, 0, 0, 0));
    }

    std::string path(const char* name) const { return dir_ + "/" + name; }

    // Creates index file `keyno` named `name` (without resources).
    void create(int keyno, const char* name, int key_length, int key_type, int duplicates, int members = 0,
                int filmod = 0) {
        ASSERT_EQ(0, CREIDX(int16_t(keyno), path(name).c_str(), int16_t(key_length), int16_t(key_type),
                            int16_t(duplicates), int16_t(members), 0, int16_t(filmod | FM_NO_RESOURCES)));
    }

    static file_control_block* fcb(int file_number) { return state_current()->fcb_table[file_number]; }

    // The structural check finds nothing; returns its counts.
    static index_check_result expect_sound(int keyno) {
        index_check_result r{};
        EXPECT_EQ(0, index_check(state_current(), fcb(keyno), &r));
        EXPECT_EQ(0u, r.defects) << "node " << std::hex << r.defect_node << ": " << r.first_defect;
        return r;
    }

    // The file's bytes as they are on disk.
    static std::string disk(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Overwrites `n` bytes at `at` of a closed file.
    static void patch(const std::string& p, size_t at, const void* bytes, size_t n) {
        std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
    }

    // A key of a duplicate index: the value's first length - 4 bytes, then
    // the record position high byte first.
    static std::string dup_key(const std::string& value, uint32_t position) {
        uint8_t s[4];
        put_be32(s, position);
        return value + std::string(reinterpret_cast<char*>(s), 4);
    }

    std::string dir_;
};
