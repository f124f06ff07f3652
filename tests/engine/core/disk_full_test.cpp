// A full disk as the engine meets it: every call whose write finds no space
// fails with 37 (E_WRITE) and the system's ENOSPC (28) in system_io_code,
// the number a program needs to say that the disk is full; once there is
// space again the file closes and holds every record a call acknowledged.
// The disk is made full by the platform's fault interface (every write from
// the n-th on fails) and, for real, as a small tmpfs.
#include "tests/engine/core/file_fixture.h"
#include "tests/platform/kernel/small_fs.h"

#include <cerrno>
#include <map>
#include <string>

namespace {

constexpr uint32_t RL = 32;
constexpr int NO_RES = FM_NO_RESOURCES;

class DiskFull : public FileTest {};

TEST_F(DiskFull, InjectedNoSpaceReachesTheCallerAsItself) {
    init(1, 2);  // two 128-byte pages: writes flush pages as they go
    const std::string p = path("full.dat");
    for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        std::filesystem::remove(p);
        ASSERT_EQ(0, CREDAT(1, p.c_str(), RL, 512, NO_RES));
        std::map<uint32_t, std::string> acknowledged;
        fault_reset();
        fault_fail_from(FAULT_WRITE, n, ENOSPC);
        int failures = 0;
        for (int i = 0; i < 20; ++i) {
            const std::string rec(RL, char('a' + i));
            uint32_t r = NEWREC(1);
            int rc = r ? WRTREC(1, r, rec.data()) : gs()->error_code;
            if (rc == 0) {
                acknowledged[r] = rec;
                continue;
            }
            ++failures;
            EXPECT_EQ(E_WRITE, rc) << i;
            EXPECT_EQ(ENOSPC, gs()->system_io_code) << i;
        }
        int rc = CLSFIL(1, 0);
        if (rc) {
            ++failures;
            EXPECT_EQ(E_WRITE, rc);
            EXPECT_EQ(ENOSPC, gs()->system_io_code);
        }
        const bool fired = fault_count(FAULT_WRITE) >= n;
        fault_reset();  // space again
        if (rc) {
            ASSERT_EQ(0, CLSFIL(1, 0));
        }
        EXPECT_EQ(fired, failures > 0);
        ASSERT_EQ(0, OPNFIL(1, p.c_str(), NO_RES));
        char back[RL];
        for (const auto& [pos, r] : acknowledged) {
            ASSERT_EQ(0, REDREC(1, pos, back)) << pos;
            EXPECT_EQ(r, std::string(back, RL)) << pos;
        }
        ASSERT_EQ(0, CLSFIL(1, 0));
        if (!fired) break;
        ASSERT_LT(n, 500u);
    }
}

// The tmpfs holds a few pages; a ballast file keeps some of them, and goes
// when the test gives the space back.
TEST_F(DiskFull, FullTmpfsReachesTheCallerAsNoSpace) {
    const std::string folder = path("small");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    lxtest::small_fs_run run = lxtest::on_small_tmpfs(folder, 64 * 1024, [](const std::string& d) -> std::string {
        const std::string p = d + "/full.dat", ballast = d + "/ballast";
        {
            std::ofstream b(ballast, std::ios::binary);
            b << std::string(16 * 1024, 'x');
        }
        SMALL_FS_CHECK(INTREEX(8, 4, 1, 2, 0, 0, 0, 0, 0, 0, 0) == 0);
        SMALL_FS_CHECK(CREDAT(1, p.c_str(), RL, 512, NO_RES) == 0);
        std::map<uint32_t, std::string> acknowledged;
        int failures = 0;
        for (int i = 0; i < 4000 && failures < 5; ++i) {
            const std::string rec(RL, char('a' + i % 26));
            uint32_t r = NEWREC(1);
            int rc = r ? WRTREC(1, r, rec.data()) : state_current()->error_code;
            if (rc == 0) {
                if (failures) return "a write after the disk was full succeeded";
                acknowledged[r] = rec;
                continue;
            }
            ++failures;
            SMALL_FS_CHECK(rc == E_WRITE);
            SMALL_FS_CHECK(state_current()->system_io_code == ENOSPC);
        }
        SMALL_FS_CHECK(failures == 5);
        SMALL_FS_CHECK(!acknowledged.empty());
        std::filesystem::remove(ballast);
        SMALL_FS_CHECK(CLSFIL(1, 0) == 0);
        SMALL_FS_CHECK(OPNFIL(1, p.c_str(), NO_RES) == 0);
        char back[RL];
        for (const auto& [pos, r] : acknowledged) {
            SMALL_FS_CHECK(REDREC(1, pos, back) == 0);
            SMALL_FS_CHECK(r == std::string(back, RL));
        }
        SMALL_FS_CHECK(CLSFIL(1, 0) == 0);
        STPUSR();
        return "";
    });
    if (run.skipped) GTEST_SKIP() << run.message;
    EXPECT_EQ("", run.message);
}

}  // namespace
