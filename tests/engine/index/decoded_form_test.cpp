// The decoded forms of compressed nodes against the bytes: one fixed run of
// key calls made twice, with the forms and with them turned off, must leave
// byte-identical files and give the same answer to every call, for each
// compression setting, unique and duplicate keys, nodes of 1, 2, 8 and 16
// sectors, pools that churn (buffers taken for other nodes and for forms
// all the time) and pools that hold the tree, write-through, node reuse off
// and an index member of a superfile. The run adds keys at random and in
// ascending and descending runs, removes them, searches every way and steps
// from remembered positions across the changes, and closes and reopens the
// index; the buffers that held forms are back in the pool once it closes.
#include "engine/index/index_state.h"
#include "engine/index/node.h"
#include "engine/index/node_pool.h"
#include "tests/engine/index/index_fixture.h"

#include <iterator>
#include <map>
#include <random>

namespace {

// A case: label, duplicates, key type, sectors, node buffers, file mode,
// whether the index is a member of a superfile.
struct form_case {
    const char* label;
    int duplicates, key_type, sectors, buffers, filmod;
    bool superfile;
};

const form_case form_cases[] = {
    {"unique_lead_1s_churn", 0, 0x04, 1, 36, 0, false},
    {"unique_trail_1s_churn", 0, 0x08, 1, 36, 0, false},
    {"unique_both_1s_churn", 0, 0x0C, 1, 36, 0, false},
    {"dup_lead_1s_churn", 1, 0x04, 1, 40, 0, false},
    {"dup_both_1s_churn", 1, 0x0C, 1, 40, 0, false},
    {"unique_both_2s_holds", 0, 0x0C, 2, 600, 0, false},
    {"dup_trail_2s_holds", 1, 0x08, 2, 600, 0, false},
    {"unique_lead_16s_churn", 0, 0x04, 16, 32, 0, false},
    {"dup_both_16s_holds", 1, 0x0C, 16, 200, 0, false},
    {"unique_both_1s_write_through", 0, 0x0C, 1, 48, FM_WRITE_THROUGH, false},
    {"dup_both_2s_no_reuse", 1, 0x1C, 2, 40, 0, false},
    {"unique_both_8s_superfile_member", 0, 0x0C, 8, 40, 0, true},
};

// One run's outcome: the file as it is on disk after the last close, every
// call's answer, and the most forms and form buffers seen at once.
struct run_outcome {
    std::string file;
    std::vector<std::string> answers;
    uint32_t most_forms = 0;
    uint32_t most_form_buffers = 0;
};

class DecodedForm : public IndexTest, public ::testing::WithParamInterface<form_case> {
protected:
    static constexpr int keyno = 3;
    static constexpr int host_f = 10;
    int k = 0;
    int c = 0;
    std::mt19937 rng;
    std::map<std::string, uint32_t> keys;  // what the run has added and not removed
    run_outcome out;

    // A value rich in pad bytes and long shared prefixes (as the model test
    // makes them), so that every element layout and sharing case occurs.
    std::string value() {
        static const char alphabet[] = {' ', ' ', ' ', '\x01', '\x1f', '!', 'a', 'b', 'z', '\xfe'};
        std::string v(size_t(c), ' ');
        int used = int(rng() % (c + 1));
        int prefix = int(rng() % 3);
        for (int i = 0; i < used; ++i) v[size_t(i)] = (i < prefix * 3) ? 'm' : alphabet[rng() % sizeof alphabet];
        return v;
    }
    std::string tree_key(const std::string& v, uint32_t pos) const { return GetParam().duplicates ? dup_key(v, pos) : v; }

    void note(const char* call, uint32_t got, const std::string& key) {
        out.answers.push_back(std::string(call) + " " + std::to_string(got) + " " +
                              std::to_string(state_current()->error_code) + " " + key);
    }
    static node_forms_usage forms_now() {
        node_forms_usage u{};
        node_forms_measure(state_current(), &u);
        return u;
    }
    void watch() {
        const node_forms_usage u = forms_now();
        out.most_forms = std::max(out.most_forms, u.forms);
        out.most_form_buffers = std::max(out.most_form_buffers, u.buffers);
    }

    void add(const std::string& key, uint32_t pos, int rule) {
        int16_t rc = ADDKEY(keyno, key.data(), pos, int16_t(rule));
        note("ADDKEY", uint32_t(rc), key);
        if (rc == 0) keys[key] = pos;
    }
    void add_run() {
        const bool up = rng() % 2;
        const std::string base = value();
        for (int i = 0; i < 40; ++i) {
            std::string v = base;
            const int n = up ? i : 40 - i;
            v[size_t(c - 2)] = char('A' + n / 26);
            v[size_t(c - 1)] = char('a' + n % 26);
            add(tree_key(v, uint32_t(1000 + n)), uint32_t(1000 + n), up ? 1 : 2);
        }
    }
    void remove() {
        if (keys.empty()) return;
        auto it = std::next(keys.begin(), long(rng() % keys.size()));
        const std::string key = it->first;
        const uint32_t pos = it->second;
        if (!GetParam().duplicates && rng() % 4 == 0) {
            note("DELBLD", DELBLD(keyno, key.data()), key);
        } else {
            note("DELCHK", uint32_t(DELCHK(keyno, key.data(), pos)), key);
        }
        if (state_current()->error_code == 0) keys.erase(key);
    }
    void search() {
        uint32_t pos = rng() % 5000 + 1;
        const std::string target = keys.empty() || rng() % 3 == 0
                                       ? tree_key(value(), pos)
                                       : std::next(keys.begin(), long(rng() % keys.size()))->first;
        std::string found(size_t(k), '\0');
        switch (rng() % 9) {
        case 0: note("EQLKEY", EQLKEY(keyno, target.data()), target); break;
        case 1: note("GTEKEY", GTEKEY(keyno, target.data(), found.data()), found); break;
        case 2: note("GTKEY", GTKEY(keyno, target.data(), found.data()), found); break;
        case 3: note("LTKEY", LTKEY(keyno, target.data(), found.data()), found); break;
        case 4: note("LTEKEY", LTEKEY(keyno, target.data(), found.data()), found); break;
        case 5: note("FRSKEY", FRSKEY(keyno, found.data()), found); break;
        case 6: note("LSTKEY", LSTKEY(keyno, found.data()), found); break;
        default:
            // Steps from the remembered position, over several keys.
            for (int i = int(rng() % 12); i >= 0; --i) {
                bool forward = rng() % 2;
                note(forward ? "NXTKEY" : "PRVKEY", forward ? NXTKEY(keyno, found.data()) : PRVKEY(keyno, found.data()),
                     found);
            }
            break;
        }
    }

    // The additional member takes 80 keys or gives all of its keys back in
    // turn, so that the two members hand released nodes to each other.
    int member_count = 0;
    void member_keys() {
        std::string v(size_t(c), 'q');
        for (int i = 0; i < 80; ++i) {
            v[0] = char('a' + i / 10);
            v[1] = char('a' + i % 10);
            const std::string key = tree_key(v, uint32_t(7000 + i));
            if (member_count == 0) {
                note("ADDKEY 1", uint32_t(ADDKEY(keyno + 1, key.data(), uint32_t(7000 + i), 0)), key);
            } else {
                note("DELCHK 1", uint32_t(DELCHK(keyno + 1, key.data(), uint32_t(7000 + i))), key);
            }
        }
        member_count = member_count == 0 ? 80 : 0;
    }

    void open_index(bool create) {
        const form_case& fc = GetParam();
        std::string name = fc.superfile ? path("host.sup") + "!keys" : path("keys.idx");
        int filmod = fc.filmod | FM_NO_RESOURCES;
        if (create) {
            if (fc.superfile) {
                ASSERT_EQ(0, CREDAT(host_f, path("host.sup").c_str(), 0, 0, FM_SUPERFILE));
            }
            ASSERT_EQ(0, CREIDX(keyno, name.c_str(), int16_t(k), int16_t(fc.key_type), int16_t(fc.duplicates), 1, 0,
                                int16_t(filmod)));
            ASSERT_EQ(0, CREMEM(keyno, int16_t(k), int16_t(fc.key_type), int16_t(fc.duplicates), 1));
        } else {
            if (fc.superfile) {
                ASSERT_EQ(0, OPNFIL(host_f, path("host.sup").c_str(), 0));
            }
            ASSERT_EQ(0, OPNFIL(keyno, name.c_str(), int16_t(fc.filmod)));
        }
    }
    void close_index() {
        ASSERT_EQ(0, CLSFIL(keyno, 0));
        if (GetParam().superfile) {
            ASSERT_EQ(0, CLSFIL(host_f, 0));
        }
    }

    // The whole run, with the forms on or off; its outcome in `out`.
    void run(bool forms) {
        const form_case& fc = GetParam();
        out = run_outcome{};
        keys.clear();
        member_count = 0;
        rng.seed(uint32_t(0xF0 + fc.duplicates * 31 + fc.key_type * 7 + fc.sectors));
        init(fc.buffers, fc.sectors);
        node_forms_enable(state_current(), forms);
        k = fc.sectors == 1 ? (fc.duplicates ? 14 : 10) : (fc.duplicates ? 24 : 20);
        c = fc.duplicates ? k - 4 : k;
        open_index(true);
        if (HasFatalFailure()) return;
        const int steps = fc.sectors == 16 ? 16000 : 7000;
        for (int s = 0; s < steps; ++s) {
            // Grow, churn, then drain, twice.
            const int phase = s * 6 / steps % 3;
            const int r = int(rng() % 100);
            const int add_share = phase == 0 ? 55 : phase == 1 ? 35 : 10;
            const int remove_share = phase == 2 ? 60 : 25;
            if (r < add_share) {
                if (rng() % 50 == 0) {
                    add_run();
                } else {
                    uint32_t pos = rng() % 5000 + 1;
                    add(tree_key(value(), pos), pos, int(rng() % 3));
                }
            } else if (r < add_share + remove_share) {
                remove();
            } else {
                search();
            }
            if (s % 97 == 0) watch();
            if (s % 700 == 350) member_keys();
            if (s % 2500 == 2499) {
                close_index();
                if (HasFatalFailure()) return;
                EXPECT_EQ(0u, forms_now().buffers) << "buffers still hold forms after the close";
                open_index(false);
                if (HasFatalFailure()) return;
            }
        }
        close_index();
        if (HasFatalFailure()) return;
        out.file = disk(fc.superfile ? path("host.sup") : path("keys.idx"));
        STPUSR();
        std::filesystem::remove(path("keys.idx"));
        std::filesystem::remove(path("host.sup"));
    }
};

TEST_P(DecodedForm, FilesAndAnswersAreTheSameWithoutIt) {
    run(true);
    if (HasFatalFailure()) return;
    const run_outcome with = out;
    EXPECT_GT(with.most_forms, 0u) << "no node had a form";
    EXPECT_LE(with.most_form_buffers, uint32_t(GetParam().buffers / 4)) << "forms took more than a quarter of the buffers";
    run(false);
    if (HasFatalFailure()) return;
    const run_outcome& without = out;
    EXPECT_EQ(0u, without.most_forms);
    ASSERT_EQ(without.answers.size(), with.answers.size());
    for (size_t i = 0; i < with.answers.size(); ++i) {
        ASSERT_EQ(without.answers[i], with.answers[i]) << "call " << i;
    }
    ASSERT_EQ(without.file.size(), with.file.size());
    EXPECT_TRUE(without.file == with.file) << "the files differ";
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodedForm, ::testing::ValuesIn(form_cases),
                         [](const ::testing::TestParamInfo<form_case>& info) { return std::string(info.param.label); });

}  // namespace
