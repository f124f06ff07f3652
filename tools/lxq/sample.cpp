// sample.cpp: `lxq sample FILE`: writes a CSV of made-up people to try the
// tool on (the README's demo and the import benchmark use it). The rows
// are the same for the same count: id is a permutation of 1..N, names,
// cities, ages and balances come from a fixed pseudo-random sequence.
#include "tools/lxq/commands.h"

#include "tools/lxq/common.h"
#include "tools/lxq/csv.h"

#include <cstdio>
#include <numeric>

namespace {

const char* const first_names[] = {"Ada", "Ben", "Cleo", "Dan", "Eva", "Finn", "Gia", "Hugo", "Ines", "Jon",
                                   "Kai", "Lena", "Milo", "Nora", "Otto", "Pia", "Quinn", "Rosa", "Sam", "Tess",
                                   "Ugo", "Vera", "Wim", "Xena", "Yann", "Zoe"};
const char* const last_names[] = {"Adler", "Brandt", "Costa", "Dubois", "Eriksen", "Fischer", "Garcia", "Horvat",
                                  "Ivanova", "Jensen", "Kowalski", "Larsen", "Moreau", "Novak", "Olsen", "Petrov",
                                  "Quist", "Rossi", "Schmidt", "Tanaka", "Ueda", "Varga", "Weber", "Young", "Zima"};
const char* const cities[] = {"Amsterdam", "Berlin", "Coimbra", "Dublin", "Edinburgh", "Florence", "Gdansk",
                              "Helsinki", "Innsbruck", "Krakow", "Lyon", "Malmo", "Nantes", "Oslo", "Porto",
                              "Riga", "Seville", "Tallinn", "Utrecht", "Vienna"};

uint64_t next(uint64_t* s) {
    *s = *s * 6364136223846793005ULL + 1442695040888963407ULL;
    return *s >> 33;
}

}  // namespace

int cmd_sample(const std::string& file, int64_t rows) {
    if (rows < 0 || rows > 10000000) {
        say_error("sample: --rows must lie in 0..10000000");
        return EXIT_FAILED;
    }
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) {
        say_error(file + ": cannot be written");
        return EXIT_FAILED;
    }
    uint64_t n = uint64_t(rows);
    // i -> (i * step) mod n + 1 is a permutation when step and n share no factor.
    uint64_t step = 7919;
    while (n > 1 && std::gcd(step, n) != 1) step += 2;
    uint64_t seed = 42;
    std::string buf = "id,name,city,age,balance\r\n";
    char line[160];
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t id = n > 1 ? (i * step) % n + 1 : i + 1;
        const char* first = first_names[next(&seed) % (sizeof first_names / sizeof *first_names)];
        const char* last = last_names[next(&seed) % (sizeof last_names / sizeof *last_names)];
        const char* city = cities[next(&seed) % (sizeof cities / sizeof *cities)];
        int age = 18 + int(next(&seed) % 70);
        long cents = long(next(&seed) % 2000000) - 500000;
        std::snprintf(line, sizeof line, "%llu,%s %s,%s,%d,%s%ld.%02ld\r\n", static_cast<unsigned long long>(id), first,
                      last, city, age, cents < 0 ? "-" : "", (cents < 0 ? -cents : cents) / 100,
                      (cents < 0 ? -cents : cents) % 100);
        buf += line;
        if (buf.size() > (1u << 16)) {
            std::fwrite(buf.data(), 1, buf.size(), out);
            buf.clear();
        }
    }
    std::fwrite(buf.data(), 1, buf.size(), out);
    if (std::fclose(out) != 0) {
        say_error(file + ": write failed");
        return EXIT_FAILED;
    }
    std::printf("wrote %s rows to %s\n", grouped(n).c_str(), file.c_str());
    return EXIT_OK;
}
