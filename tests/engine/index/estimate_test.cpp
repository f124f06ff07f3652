// IDXENT, FRCKEY and ESTKEY: the edges and errors, guard bytes behind every
// buffer, nodes with more than 10,000 keys, entry counts past what 32-bit
// products hold, and the accuracy on evenly filled and on skewed indexes
// against exact counts (LX_ESTIMATE_REPORT=1 prints the figures).
#include "engine/index/node.h"
#include "engine/index/node_pool.h"
#include "tests/engine/index/index_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

std::string key(int i, int length = 12) {
    char b[32];
    std::snprintf(b, sizeof b, "k%09d", i);
    std::string k = b;
    k.resize(size_t(length), ' ');
    return k;
}

// A key buffer with guard bytes behind it.
struct guarded {
    static constexpr int GUARD = 16;
    std::vector<uint8_t> bytes;
    int length;
    explicit guarded(int n) : bytes(size_t(n + GUARD), 0xA5), length(n) {}
    void* data() { return bytes.data(); }
    std::string key() const { return std::string(reinterpret_cast<const char*>(bytes.data()), size_t(length)); }
    bool guard_intact() const {
        return std::all_of(bytes.begin() + length, bytes.end(), [](uint8_t b) { return b == 0xA5; });
    }
};

class EstimateTest : public IndexTest {
protected:
    // Loads keys(i) for i in `values` (ascending) into `keyno`.
    static void load_all(int keyno, const std::vector<int>& values) {
        for (size_t j = 0; j < values.size(); ++j)
            ASSERT_EQ(0, LOADKEY(int16_t(keyno), key(values[j]).data(), uint32_t(values[j] + 1), j ? 1 : 0));
        ASSERT_EQ(0, LOADKEY(int16_t(keyno), nullptr, 0, 2));
    }
};

TEST_F(EstimateTest, EdgesAndErrorsNeverWritePastTheKey) {
    init(20, 4);
    create(1, "e.idx", 12, 0x0C, 0);
    guarded out(12);
    // Empty: nothing, no error.
    EXPECT_EQ(0u, FRCKEY(1, out.data(), 50));
    EXPECT_EQ(0, gs()->error_code);
    EXPECT_EQ(0u, IDXENT(1));
    EXPECT_EQ(0, ESTKEY(1, key(1).data(), key(2).data()));
    std::vector<int> values;
    for (int i = 0; i < 2000; ++i) values.push_back(i * 3);
    load_all(1, values);
    EXPECT_EQ(2000u, IDXENT(1));
    EXPECT_EQ(1u, FRCKEY(1, out.data(), 0));
    EXPECT_EQ(key(0), out.key());
    EXPECT_EQ(uint32_t(values.back() + 1), FRCKEY(1, out.data(), 100));
    EXPECT_EQ(key(values.back()), out.key());
    for (int bad : {-1, 101, -32768, 32767}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(0u, FRCKEY(1, out.data(), int16_t(bad)));
        EXPECT_EQ(E_PERCENT_RANGE, gs()->error_code);
    }
    EXPECT_EQ(0u, FRCKEY(1, nullptr, 10));
    EXPECT_EQ(E_NULL_TARGET, gs()->error_code);
    EXPECT_EQ(0, ESTKEY(1, nullptr, key(3).data()));
    EXPECT_EQ(E_NULL_TARGET, gs()->error_code);
    EXPECT_TRUE(out.guard_intact());
    // The traversal position stays where it was.
    char cur[12];
    ASSERT_EQ(91u, GTEKEY(1, key(90).data(), cur));
    FRCKEY(1, out.data(), 70);
    ESTKEY(1, key(0).data(), key(3000).data());
    ASSERT_EQ(94u, NXTKEY(1, cur));
    // Equal keys, either order.
    EXPECT_EQ(0, ESTKEY(1, key(300).data(), key(300).data()));
    EXPECT_EQ(ESTKEY(1, key(300).data(), key(4500).data()), ESTKEY(1, key(4500).data(), key(300).data()));
    EXPECT_GT(ESTKEY(1, key(300).data(), key(4500).data()), 0);
    // Files that are not indexes.
    ASSERT_EQ(0, CREDAT(2, path("d.dat").c_str(), 32, 0, FM_NO_RESOURCES));
    EXPECT_EQ(0u, IDXENT(2));
    EXPECT_EQ(E_WRONG_FILE_TYPE, gs()->error_code);
    EXPECT_EQ(0, ESTKEY(2, key(1).data(), key(2).data()));
    EXPECT_EQ(E_WRONG_FILE_TYPE, gs()->error_code);
    EXPECT_EQ(0u, IDXENT(7));
    EXPECT_EQ(E_FILE_NOT_ACTIVE, gs()->error_code);
    EXPECT_EQ(0u, FRCKEY(7, out.data(), 5));
    EXPECT_EQ(E_FILE_NOT_ACTIVE, gs()->error_code);
}

TEST_F(EstimateTest, IdxentOfAVariableLengthFileCountsItsFreeChunks) {
    init(20, 4);
    ASSERT_EQ(0, CREDAT(1, path("v.dat").c_str(), 10, 0, FM_VARIABLE | FM_NO_RESOURCES));
    std::vector<uint32_t> records;
    for (int i = 0; i < 30; ++i) records.push_back(NEWVREC(1, uint32_t(40 + 17 * i)));
    for (int i = 0; i < 30; i += 3) ASSERT_EQ(0, RETVREC(1, records[size_t(i)]));
    EXPECT_GT(IDXENT(1), 0u);
    EXPECT_EQ(fcb(1)->hdr.entry_count, IDXENT(1));
    EXPECT_EQ(0, gs()->error_code);
}

// Deletion keeps the leftmost and the rightmost leaf even when empty: a
// percentage that lands in empty leaves at either end gives the nearest key.
TEST_F(EstimateTest, EmptyLeavesAtEitherEndGiveTheNearestKey) {
    init(20, 1);
    create(1, "ends.idx", 12, 0, 0);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, ADDKEY(1, key(i).data(), uint32_t(i + 1), 1));
    for (int i = 0; i < 1000; ++i) {
        if (i < 150 || i >= 800) {
            ASSERT_EQ(0, DELCHK(1, key(i).data(), uint32_t(i + 1)));
        }
    }
    index_check_result r = expect_sound(1);
    ASSERT_GT(r.empty_leaves, 1u);
    guarded out(12);
    EXPECT_EQ(151u, FRCKEY(1, out.data(), 0));
    EXPECT_EQ(key(150), out.key());
    EXPECT_EQ(800u, FRCKEY(1, out.data(), 100));
    EXPECT_EQ(key(799), out.key());
    EXPECT_EQ(0, gs()->error_code);
    EXPECT_GT(ESTKEY(1, key(150).data(), key(799).data()), 300);
    EXPECT_TRUE(out.guard_intact());
}

// Leaves of a duplicate index of 4-byte keys in 65,280-byte nodes hold
// more than 10,000 keys: each element's share of the percentage is below
// one ten-thousandth.
TEST_F(EstimateTest, NodesOfMoreThanTenThousandKeysAreSharedOut) {
    init(8, 510);
    create(1, "big.idx", 4, 0, 1);
    const int n = 40000;
    for (int i = 0; i < n; ++i) ASSERT_EQ(0, LOADKEY(1, "\0\0\0\0", uint32_t(i + 1), i ? 1 : 0));
    ASSERT_EQ(0, LOADKEY(1, nullptr, 0, 2));
    EXPECT_GT(node_get(gs(), NODE_FOR_DESCENT, fcb(1)->hdr.first_leaf, fcb(1))->key_count, 10000);
    guarded out(4);
    for (int p = 0; p <= 100; p += 5) {
        SCOPED_TRACE(p);
        uint32_t pos = FRCKEY(1, out.data(), int16_t(p));
        ASSERT_NE(0u, pos);
        EXPECT_EQ(pos, get_be32(out.bytes.data()));
        EXPECT_NEAR(double(p) / 100, double(pos) / n, 0.25);  // the last leaf is partly filled
    }
    EXPECT_TRUE(out.guard_intact());
    EXPECT_GT(ESTKEY(1, "\0\0\0\x01", "\0\0\x9c\x40"), 30000);
}

// E x distance passes 2^31 from about 22.8 million keys on.
TEST_F(EstimateTest, LargeEntryCountsGiveTheEstimateNotAnOverflow) {
    init(20, 4);
    create(1, "e.idx", 12, 0, 0);
    std::vector<int> values;
    for (int i = 0; i < 5000; ++i) values.push_back(i);
    load_all(1, values);
    const int32_t small = ESTKEY(1, key(0).data(), key(4999).data());
    const double share = double(small) / 5000;  // the distance the probes give, as a fraction
    EXPECT_GT(share, 0.9);
    fcb(1)->hdr.entry_count = 30000000;
    int32_t e = ESTKEY(1, key(0).data(), key(4999).data());
    EXPECT_GT(e, 0);
    EXPECT_NEAR(share, double(e) / 30000000, 0.001);
    fcb(1)->hdr.entry_count = 4000000000u;
    EXPECT_EQ(INT32_MAX, ESTKEY(1, key(0).data(), key(4999).data()));
    fcb(1)->hdr.entry_count = 5000;
}

using EstimateDeathTest = EstimateTest;

// A key count above what the node may hold (more than 10,000 keys in a
// node of 128 bytes) is damage: the documented stop, before any share is
// computed, for a leaf root and for an interior root alike.
TEST_F(EstimateDeathTest, AKeyCountPastTheNodesLimitStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int keys : {3, 200}) {
        SCOPED_TRACE(keys);
        init(10, 1);
        create(1, "bad.idx", 12, 0, 0);
        for (int i = 0; i < keys; ++i) ASSERT_EQ(0, ADDKEY(1, key(i).data(), uint32_t(i + 1), 0));
        const uint32_t root = fcb(1)->hdr.root_node;
        ASSERT_EQ(0, CLSFIL(1, 0));
        const uint8_t count[2] = {0x11, 0x27};  // 10,001
        patch(path("bad.idx"), root + NH_KEY_COUNT, count, 2);
        ASSERT_EQ(0, OPNFIL(1, path("bad.idx").c_str(), 0));
        guarded out(12);
        EXPECT_DEATH(FRCKEY(1, out.data(), 50), "error #9601");
        EXPECT_DEATH(ESTKEY(1, key(1).data(), key(2).data()), "error #9601");
        EXPECT_DEATH(LOADKEY(1, key(900).data(), 901, 0), "error #9601");
        ASSERT_EQ(0, CLSFIL(1, 0));
        STPUSR();
        std::filesystem::remove(path("bad.idx"));
    }
}

// ---- accuracy ------------------------------------------------------------------------------------

struct accuracy {
    double frckey_worst = 0;    // largest |rank / n - percent / 100|
    double frckey_mean = 0;
    double estkey_worst = 0;    // largest |estimate - exact| / n over random ranges
    double estkey_mean = 0;
    double estkey_rel_median = 0;  // median |estimate - exact| / exact, ranges of at least n / 20 keys
};

// Measures FRCKEY and ESTKEY on index `keyno` whose keys are key(v) for the
// sorted `values`.
accuracy measure(int keyno, const std::vector<int>& values, std::mt19937* rng) {
    accuracy a;
    const double n = double(values.size());
    guarded out(12);
    for (int p = 0; p <= 100; ++p) {
        FRCKEY(int16_t(keyno), out.data(), int16_t(p));
        int v = std::atoi(out.key().c_str() + 1);
        double rank = double(std::lower_bound(values.begin(), values.end(), v) - values.begin());
        double e = std::fabs(rank / (n - 1) - p / 100.0);
        a.frckey_worst = std::max(a.frckey_worst, e);
        a.frckey_mean += e / 101;
    }
    std::vector<double> relative;
    const int ranges = 300;
    for (int r = 0; r < ranges; ++r) {
        int lo = values[(*rng)() % values.size()];
        int hi = values[(*rng)() % values.size()];
        if (lo > hi) std::swap(lo, hi);
        double exact = double(std::upper_bound(values.begin(), values.end(), hi) -
                              std::lower_bound(values.begin(), values.end(), lo));
        double est = ESTKEY(int16_t(keyno), key(lo).data(), key(hi).data());
        double e = std::fabs(est - exact) / n;
        a.estkey_worst = std::max(a.estkey_worst, e);
        a.estkey_mean += e / ranges;
        if (exact >= n / 20) relative.push_back(std::fabs(est - exact) / exact);
    }
    std::sort(relative.begin(), relative.end());
    if (!relative.empty()) a.estkey_rel_median = relative[relative.size() / 2];
    return a;
}

void report(const char* what, const accuracy& a) {
    if (!std::getenv("LX_ESTIMATE_REPORT")) return;
    std::printf("%-34s FRCKEY worst %.4f mean %.4f | ESTKEY worst %.4f mean %.4f (of n), median %.3f of exact\n", what,
                a.frckey_worst, a.frckey_mean, a.estkey_worst, a.estkey_mean, a.estkey_rel_median);
}

TEST_F(EstimateTest, AccuracyOnEvenAndOnSkewedIndexes) {
    init(200, 16);
    const int n = 60000;
    std::mt19937 rng(11);
    std::vector<int> all;
    for (int i = 0; i < n; ++i) all.push_back(i * 2);

    // Loaded: every node full but the last of each level.
    create(1, "loaded.idx", 12, 0, 0);
    load_all(1, all);
    accuracy loaded = measure(1, all, &rng);
    report("loaded (full nodes)", loaded);
    EXPECT_LT(loaded.frckey_worst, 0.1);
    EXPECT_LT(loaded.estkey_worst, 0.1);

    // Random insertion order: nodes between half and fully filled, alike
    // everywhere.
    create(2, "random.idx", 12, 0x0C, 0);
    std::vector<int> order = all;
    std::shuffle(order.begin(), order.end(), rng);
    for (int v : order) ASSERT_EQ(0, ADDKEY(2, key(v).data(), uint32_t(v + 1), 0));
    accuracy random = measure(2, all, &rng);
    report("random insertion", random);
    EXPECT_LT(random.frckey_worst, 0.1);
    EXPECT_LT(random.estkey_worst, 0.12);

    // Skewed: loaded full, then nine keys in ten deleted from the first
    // half, whose leaves stay sparse.
    create(3, "skewed.idx", 12, 0, 0);
    load_all(3, all);
    std::vector<int> kept;
    for (int i = 0; i < n; ++i) {
        int v = all[size_t(i)];
        if (i < n / 2 && i % 10 != 0) {
            ASSERT_EQ(0, DELCHK(3, key(v).data(), uint32_t(v + 1)));
        } else {
            kept.push_back(v);
        }
    }
    expect_sound(3);
    accuracy skewed = measure(3, kept, &rng);
    report("skewed (sparse first half)", skewed);
    EXPECT_LT(skewed.frckey_worst, 0.6);
    EXPECT_LT(skewed.estkey_worst, 1.0);
}

}  // namespace
