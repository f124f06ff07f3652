// count.cpp: `lxq count SET --index NAME [--from/--to/--prefix V...] [--exact]`:
// how many keys of an index lie in a range. Without --exact the answer
// reads no record: the whole index's count is its header's entry count
// (IDXENT), a range's is estimated from the tree's shape by a few probes
// down one path of nodes each (ESTKEY). With --exact the keys are
// counted one by one through the index (GTEKEY, NXTKEY).
#include "tools/lxq/commands.h"

#include "tools/lxq/common.h"
#include "tools/lxq/set.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The range's bounds in key form: low (fill 0x00), high (fill 0xFF) and the
// leading bytes of high that bound it (0: none).
struct bounds {
    std::vector<uint8_t> low, high;
    int low_bytes = 0, high_bytes = 0;
};

std::string make_bounds(const open_set& s, const index_info& x, const count_options& o, bounds* b) {
    std::string why;
    if (o.has_prefix) {
        why = build_target(s, x, o.prefix, true, 0x00, &b->low, &b->low_bytes);
        if (why.empty()) why = build_target(s, x, o.prefix, true, 0xFF, &b->high, &b->high_bytes);
        return why;
    }
    if (o.has_from) why = build_target(s, x, o.from, false, 0x00, &b->low, &b->low_bytes);
    if (why.empty() && o.has_to) why = build_target(s, x, o.to, false, 0xFF, &b->high, &b->high_bytes);
    if (!o.has_from) b->low.assign(size_t(x.key_length), 0x00);
    if (!o.has_to) b->high.assign(size_t(x.key_length), 0xFF);
    return why;
}

// The keys from b.low on, while they do not pass b.high, counted through
// the index. false with the engine's error left when a step fails.
bool count_exactly(const index_info& x, const bounds& b, uint64_t* n) {
    std::vector<uint8_t> key(size_t(x.key_length) + 8);
    *n = 0;
    for (uint32_t p = GTEKEY(x.keyno, b.low.data(), key.data()); p != 0; p = NXTKEY(x.keyno, key.data())) {
        if (b.high_bytes && std::memcmp(key.data(), b.high.data(), size_t(b.high_bytes)) > 0) break;
        ++*n;
    }
    return engine_last_error() == 0;
}

}  // namespace

int cmd_count(const count_options& o) {
    open_set s;
    if (int st = open_set_named(o.set, true, &s, o.params)) return st;
    int i = s.layout.index(o.index);
    if (i < 0) {
        std::string names;
        for (const index_info& x : s.layout.indexes) names += (names.empty() ? "" : ", ") + x.name;
        say_error(s.path + ": no index \"" + o.index + "\" (" + (names.empty() ? "the set has none" : names) + ")");
        close_set(&s);
        return EXIT_FAILED;
    }
    const index_info& x = s.layout.indexes[size_t(i)];
    bounds b;
    std::string why = make_bounds(s, x, o, &b);
    if (!why.empty()) {
        say_error(why);
        close_set(&s);
        return EXIT_FAILED;
    }
    const bool ranged = o.has_prefix || o.has_from || o.has_to;
    uint64_t n = 0;
    bool ok = true;
    if (o.exact) {
        ok = count_exactly(x, b, &n);
    } else {
        const uint32_t entries = IDXENT(x.keyno);
        ok = engine_last_error() == 0;
        if (ok && !ranged) {
            n = entries;
        } else if (ok && std::memcmp(b.low.data(), b.high.data(), size_t(x.key_length)) <= 0) {
            int32_t e = ESTKEY(x.keyno, b.low.data(), b.high.data());
            ok = engine_last_error() == 0;
            n = e < 0 ? 0 : uint64_t(e);
            if (n > entries) n = entries;
        }
    }
    if (!ok) {
        say_error(s.path + ": " + engine_error_words(s));
        close_set(&s);
        return EXIT_FAILED;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(n));
    close_set(&s);
    return EXIT_OK;
}
