// isam_fixture.h: a fixture for tests of the ISAM layer: the file fixture
// with an engine initialised through INTISAM, and a small set description
// built in the test's own memory.
#pragma once
#include "engine/index/check.h"
#include "engine/isam/isam_stored.h"
#include "engine/isam/isam_tables.h"
#include "tests/engine/core/file_fixture.h"

#include <random>
#include <string>
#include <vector>

class IsamTest : public FileTest {
protected:
    static void init_isam(int files = 20, int sectors = 8) {
        ASSERT_EQ(0, INTISAMX(16, static_cast<int16_t>(files), static_cast<int16_t>(sectors), 16, 0, nullptr, nullptr,
                              nullptr));
    }

    // A set description that stays valid while the fixture lives.
    struct set_desc {
        std::string name;
        std::vector<IKEY> keys;
        std::vector<std::vector<KSEG>> segs;
        std::vector<std::string> index_files;  // "" = member of the previous file
        IFIL ifil{};
        IFIL* get() {
            for (size_t i = 0; i < keys.size(); ++i) {
                keys[i].segments = segs[i].data();
                keys[i].segment_count = static_cast<int16_t>(segs[i].size());
                keys[i].index_file =
                    i < index_files.size() && !index_files[i].empty() ? const_cast<char*>(index_files[i].c_str()) : nullptr;
            }
            ifil.file_name = const_cast<char*>(name.c_str());
            ifil.indexes = keys.empty() ? nullptr : keys.data();
            ifil.index_count = static_cast<int16_t>(keys.size());
            return &ifil;
        }
        void add_index(int16_t key_length, int16_t duplicates, std::vector<KSEG> s, int16_t key_type = 0,
                       int16_t null_key = 0, int16_t empty_char = 0) {
            IKEY k{};
            k.key_length = key_length;
            k.key_type = key_type;
            k.duplicates = duplicates;
            k.null_key = null_key;
            k.empty_char = empty_char;
            keys.push_back(k);
            segs.push_back(std::move(s));
        }
    };

    // Every key of index k in order with its record position, read through
    // FRSKEY/NXTKEY; checks the entry count and the tree's structure.
    using key_list = std::vector<std::pair<std::string, uint32_t>>;
    static key_list index_keys(int k) {
        key_list v;
        uint8_t key[256];
        const uint16_t kl = fcb(k)->hdr.key_length;
        for (uint32_t p = FRSKEY(int16_t(k), key); p; p = NXTKEY(int16_t(k), key))
            v.push_back({std::string(reinterpret_cast<char*>(key), kl), p});
        EXPECT_EQ(v.size(), fcb(k)->hdr.entry_count) << k;
        index_check_result res{};
        EXPECT_EQ(0, index_check(gs(), fcb(k), &res));
        EXPECT_EQ(0u, res.defects) << k << ": " << res.first_defect;
        return v;
    }

    // Index k holds exactly `want` (its keys with their record positions, in
    // order) through FRSKEY/NXTKEY; its entry count agrees; its tree is sound.
    using key_positions = std::vector<std::pair<std::vector<uint8_t>, uint32_t>>;
    static void expect_index_holds(int k, const key_positions& want) {
        key_positions got;
        uint8_t key[256];
        const uint16_t kl = fcb(k)->hdr.key_length;
        for (uint32_t p = FRSKEY(int16_t(k), key); p; p = NXTKEY(int16_t(k), key))
            got.push_back({std::vector<uint8_t>(key, key + kl), p});
        EXPECT_EQ(want, got);
        EXPECT_EQ(want.size(), fcb(k)->hdr.entry_count);
        index_check_result res{};
        ASSERT_EQ(0, index_check(gs(), fcb(k), &res));
        EXPECT_EQ(0u, res.defects) << res.first_defect;
    }

    // Runs `work` in a child process that the platform ends after its n-th
    // write (or that ends when the work is done), and waits for it.
    template <typename F>
    static void run_ended_after_write(uint32_t n, F work) {
        const int status = run_to_write(n, CRASH_AFTER_WRITE, [&] {
            work();
            return 0;
        });
        ASSERT_TRUE(status == CRASH_STOPPED || status == 0) << status;
    }

    // `clean` damaged at one to six places of up to 8 bytes each, from
    // `first` on (the header now and then), each byte `common` a third of
    // the time and random otherwise; a fifth of the time also cut short.
    static std::string garbled(const std::string& clean, size_t first, uint8_t common, std::mt19937& rng) {
        std::string bytes = clean;
        const int spots = 1 + int(rng() % 6);
        for (int i = 0; i < spots; ++i) {
            const size_t at = rng() % 8 == 0 ? rng() % FH_SIZE : first + rng() % (bytes.size() - first);
            const size_t n = std::min<size_t>(1 + rng() % 8, bytes.size() - at);
            for (size_t k = 0; k < n; ++k) bytes[at + k] = char(rng() % 3 == 0 ? common : rng());
        }
        if (rng() % 5 == 0) bytes.resize(FH_SIZE + rng() % (bytes.size() - FH_SIZE));
        return bytes;
    }

    set_desc make_set(const char* base, int16_t record_length, int16_t data_mode = 0) {
        set_desc s;
        s.name = path(base);
        s.ifil.data_file_no = -1;
        s.ifil.record_length = record_length;
        s.ifil.data_mode = data_mode;
        s.ifil.open_file_no = -1;
        return s;
    }
};

// A fixture with one set: its description `s`, its IFIL `f` and, once
// create_set has run, its data file number `d`.
class IsamSetTest : public IsamTest {
protected:
    set_desc s;
    IFIL* f = nullptr;
    int d = -1;
    void create_set() {
        f = s.get();
        ASSERT_EQ(0, CREIFIL(f));
        d = f->open_file_no;
    }
};
