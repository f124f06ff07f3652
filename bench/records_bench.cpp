// records_bench: fixed-length records against a plain pwrite/pread loop.
//
// N records of 128 bytes (default 1,000,000; first argument) in a data file
// of the record manager: sequential allocation and write (NEWREC + WRTREC),
// sequential read, random write and random read (REDREC/WRTREC of existing
// records in one fixed random order). The floor is the same transfers as
// single pwrite/pread calls of 128 bytes at the same positions, on a file of
// the same layout in the same folder: the least a store that moves records
// one by one through the system can do. Both sides end a write phase with a
// flush to disk (the engine's close, fdatasync for the floor), so they leave
// the data equally durable.
//
// Two cache set-ups: the engine's usual one (1024-byte pages, 100 of them,
// so nearly every random access misses and moves a whole page), and a cache
// that holds the whole file (4096-byte pages, 32000 of them). Each workload
// runs three times, engine and floor in turn; the best time of each counts.
//
// Targets: within 1.5x of the floor for sequential writes and for random
// reads through the cache. Second argument: the folder (default /tmp).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/core/entry.h"
#include "engine/core/lxdsqarn.h"

namespace {

constexpr uint32_t RECORD = 128;
constexpr uint32_t FIRST = 128;  // the first slot behind the header
constexpr int ROUNDS = 3;

enum workload { SEQ_WRITE, SEQ_READ, RANDOM_WRITE, RANDOM_READ, WORKLOADS };
const char* const workload_names[WORKLOADS] = {"sequential allocate+write", "sequential read", "random write",
                                               "random read"};

[[noreturn]] void fail(const char* what, long code) {
    std::fprintf(stderr, "records_bench: %s failed (%ld)\n", what, code);
    std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct setup {
    const char* name;
    int16_t sectors;
    int16_t pages;
};

struct bench {
    uint32_t n;
    std::string data, plain;
    std::vector<uint32_t> order;
    std::vector<uint8_t> rec = std::vector<uint8_t>(RECORD);
    uint64_t checksum = 0;

    uint32_t slot(uint32_t i) const { return FIRST + i * RECORD; }

    // One workload through the engine; the file exists except for SEQ_WRITE.
    double engine(workload w) {
        int rc;
        if (w == SEQ_WRITE) {
            std::remove(data.c_str());
            if ((rc = CREDAT(1, data.c_str(), RECORD, 0, FM_NO_RESOURCES))) fail("CREDAT", rc);
        } else if ((rc = OPNFIL(1, data.c_str(), FM_NO_RESOURCES))) {
            fail("OPNFIL", rc);
        }
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < n; ++i) {
            switch (w) {
            case SEQ_WRITE:
                if (NEWREC(1) != slot(i)) fail("NEWREC", i);
                rec[0] = uint8_t(i);
                if ((rc = WRTREC(1, slot(i), rec.data()))) fail("WRTREC", rc);
                break;
            case SEQ_READ:
                if ((rc = REDREC(1, slot(i), rec.data()))) fail("REDREC", rc);
                checksum += rec[0];
                break;
            case RANDOM_WRITE:
                rec[0] = uint8_t(order[i]);
                if ((rc = WRTREC(1, slot(order[i]), rec.data()))) fail("WRTREC", rc);
                break;
            default:
                if ((rc = REDREC(1, slot(order[i]), rec.data()))) fail("REDREC", rc);
                checksum += rec[0];
                break;
            }
        }
        if (w == SEQ_WRITE || w == RANDOM_WRITE) {
            if ((rc = CLSFIL(1, 0))) fail("CLSFIL", rc);
            return seconds_since(t0);
        }
        double t = seconds_since(t0);
        if ((rc = CLSFIL(1, 0))) fail("CLSFIL", rc);
        return t;
    }

    // The same transfers as single system calls.
    double floor(workload w) {
        int fd = open(plain.c_str(), O_RDWR | O_CREAT | (w == SEQ_WRITE ? O_TRUNC : 0), 0644);
        if (fd < 0) fail("open", errno);
        if (w == SEQ_WRITE) {
            std::vector<uint8_t> header(FIRST, 0);
            if (pwrite(fd, header.data(), FIRST, 0) != ssize_t(FIRST)) fail("pwrite", errno);
        }
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t k = (w == SEQ_WRITE || w == SEQ_READ) ? i : order[i];
            const off_t at = off_t(slot(k));
            if (w == SEQ_WRITE || w == RANDOM_WRITE) {
                rec[0] = uint8_t(k);
                if (pwrite(fd, rec.data(), RECORD, at) != ssize_t(RECORD)) fail("pwrite", errno);
            } else {
                if (pread(fd, rec.data(), RECORD, at) != ssize_t(RECORD)) fail("pread", errno);
                checksum += rec[0];
            }
        }
        if ((w == SEQ_WRITE || w == RANDOM_WRITE) && fdatasync(fd)) fail("fdatasync", errno);
        double t = seconds_since(t0);
        close(fd);
        return t;
    }
};

}  // namespace

int main(int argc, char** argv) {
    bench b;
    b.n = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 1000000;
    const std::string folder = argc > 2 ? argv[2] : "/tmp";
    b.data = folder + "/records_bench.dat";
    b.plain = folder + "/records_bench.raw";
    b.order.resize(b.n);
    for (uint32_t i = 0; i < b.n; ++i) b.order[i] = i;
    std::mt19937 rng(42);
    for (uint32_t i = b.n - 1; i > 0; --i) std::swap(b.order[i], b.order[rng() % (i + 1)]);
    for (uint32_t k = 0; k < RECORD; ++k) b.rec[k] = uint8_t('a' + k % 26);
    if (!engine_load()) fail("engine_load", 0);

    const setup setups[] = {{"1024-byte pages x 100", 8, 100}, {"4096-byte pages x 32000 (whole file)", 32, 32000}};
    std::printf("records_bench: %u records of %u bytes in %s; best of %d runs\n", b.n, RECORD, folder.c_str(), ROUNDS);
    for (const setup& s : setups) {
        int rc = INTREEX(8, 4, s.sectors, s.pages, 0, 0, 0, 0, 0, 0, 0);
        if (rc) fail("INTREEX", rc);
        double best_engine[WORKLOADS], best_floor[WORKLOADS];
        std::fill(best_engine, best_engine + WORKLOADS, 1e30);
        std::fill(best_floor, best_floor + WORKLOADS, 1e30);
        for (int round = 0; round < ROUNDS; ++round) {
            for (int w = 0; w < WORKLOADS; ++w) {
                best_engine[w] = std::min(best_engine[w], b.engine(workload(w)));
                best_floor[w] = std::min(best_floor[w], b.floor(workload(w)));
            }
        }
        STPUSR();
        std::printf("\n%s\n%-28s %10s %14s %7s\n", s.name, "workload", "engine s", "pwrite/pread s", "ratio");
        for (int w = 0; w < WORKLOADS; ++w)
            std::printf("%-28s %10.3f %14.3f %7.2f\n", workload_names[w], best_engine[w], best_floor[w],
                        best_engine[w] / best_floor[w]);
    }
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(b.checksum));
    std::remove(b.data.c_str());
    std::remove(b.plain.c_str());
    return 0;
}
