// import_bench: lxq's import of the 100,000-row sample against the same
// records added by a C++ loop over ADDREC. Both add to a freshly created
// set of three indexes and close it; lxq's time is the whole process (start,
// reading and converting the CSV, adding, closing), the loop's starts at
// INTISAM with the records already in memory and ends after CLISAM. Best
// of three runs each; the target is a ratio of at most 2.
#include "engine/core/entry.h"
#include "engine/core/le.h"
#include "engine/core/lxdsqarn.h"
#include "engine/core/records.h"
#include "engine/core/resources.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string dir;

int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    std::string prog = LXQ_PROGRAM;
    argv.push_back(prog.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void create_set() {
    std::remove((dir + "/people.dat").c_str());
    std::remove((dir + "/people.idx").c_str());
    if (run({"create", "people", "--field", "id:u32", "--field", "name:itext:24", "--field", "city:text:16", "--field",
             "age:i16", "--field", "balance:f64", "--index", "id:id", "--index", "name:name:dup:compress", "--index",
             "city:city+age:dup:compress"}) != 0) {
        std::fprintf(stderr, "import_bench: lxq create failed\n");
        std::exit(1);
    }
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/import_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
    if (run({"sample", "sample.csv", "--rows", "100000"}) != 0) return 1;

    double best_tool = 1e9;
    for (int i = 0; i < 3; ++i) {
        create_set();
        auto t = std::chrono::steady_clock::now();
        if (run({"import", "people", "sample.csv", "--quiet"}) != 0) return 1;
        best_tool = std::min(best_tool, seconds_since(t));
    }

    // The records exactly as lxq stored them: every slot of the data file
    // that starts with the mark byte 0; resource records (their mark, then
    // their space) are stepped over whole.
    std::ifstream in(dir + "/people.dat", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    const size_t rl = 55;
    std::vector<std::string> records;
    for (size_t p = records_first_slot(rl); p + rl <= bytes.size();) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data() + p);
        if (get_u16(b + RR_MARK) == VMARK_RESOURCE) {
            uint32_t space = get_u32(b + RR_SPACE);
            p += (space + rl - 1) / rl * rl;
            continue;
        }
        if (b[0] == 0) records.push_back(bytes.substr(p, rl));
        p += rl;
    }
    if (records.size() != 100000) {
        std::fprintf(stderr, "import_bench: %zu records read back\n", records.size());
        return 1;
    }

    engine_load();
    double best_loop = 1e9;
    std::string dat = dir + "/people.dat";
    for (int i = 0; i < 3; ++i) {
        create_set();
        auto t = std::chrono::steady_clock::now();
        if (INTISAMX(2048, 47, 16, 512, 33, nullptr, nullptr, nullptr) != 0) return 1;
        int16_t d = OPNRFIL(-1, dat.c_str(), 0);
        if (d < 0) return 1;
        for (std::string& r : records)
            if (ADDREC(d, r.data()) != 0) return 1;
        if (CLRFIL(d) != 0 || CLISAM() != 0) return 1;
        best_loop = std::min(best_loop, seconds_since(t));
    }
    std::printf("import of 100,000 rows, 3 indexes (best of 3)\n");
    std::printf("  lxq import (whole process)  %8.3f s  %9.0f rows/s\n", best_tool, 100000 / best_tool);
    std::printf("  C++ loop over ADDREC        %8.3f s  %9.0f rows/s\n", best_loop, 100000 / best_loop);
    std::printf("  ratio lxq / loop            %8.2f    (target <= 2)\n", best_tool / best_loop);
    std::string cmd = "rm -rf '" + dir + "'";
    return std::system(cmd.c_str()) == 0 && best_tool / best_loop <= 2.0 ? 0 : 1;
}
