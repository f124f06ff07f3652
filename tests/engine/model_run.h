// model_run.h: how long the randomized model tests run, and from which
// seed. Without the environment variables each test runs its own fixed
// phases from its own seed, as CI runs it. For a long run (scripts/soak):
//   LX_MODEL_OPS=N          about N operations per test, in phases of
//   LX_MODEL_CHECK_EVERY=K  K operations (default 10,000), each phase
//                           ended by the test's full check against its model
//   LX_MODEL_SEED=S         S mixed into every test's seed (0: unchanged)
// A test that holds a phase pattern keeps cycling it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace model_run {

inline uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    return end && *end == 0 ? uint64_t(n) : fallback;
}

// True when LX_MODEL_OPS asks for a long run.
inline bool long_run() { return env_number("LX_MODEL_OPS", 0) > 0; }

// Operations per phase: the test's own count, or LX_MODEL_CHECK_EVERY in a long run.
inline int phase_steps(int own) {
    if (!long_run()) return own;
    uint64_t k = env_number("LX_MODEL_CHECK_EVERY", 10000);
    return int(k < 1 ? 1 : k > 1000000 ? 1000000 : k);
}

// Phases: the test's own count, or enough phases of phase_steps for LX_MODEL_OPS.
inline int phases(int own, int own_steps) {
    if (!long_run()) return own;
    uint64_t ops = env_number("LX_MODEL_OPS", 0), k = uint64_t(phase_steps(own_steps));
    uint64_t n = (ops + k - 1) / k;
    return int(n < 1 ? 1 : n > 100000000 ? 100000000 : n);
}

// The test's seed with LX_MODEL_SEED mixed in.
inline uint32_t seed(uint32_t own) {
    uint64_t s = env_number("LX_MODEL_SEED", 0);
    return s == 0 ? own : own ^ uint32_t(s * 0x9E3779B97F4A7C15ull >> 32);
}

// Reports a long run's count on standard error, for the soak's log.
inline void report(const char* test, uint64_t operations, uint32_t seed_used) {
    if (long_run())
        std::fprintf(stderr, "model_run: %s: %llu operations, seed %u\n", test, (unsigned long long)operations,
                     seed_used);
}

}  // namespace model_run
