// The CPUs ptzd counts for its I/O threads: a cgroup's CPU quota as
// cpu.max writes it, and the tightest of a group and the groups above it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "gateway/http/UsableCpus.h"

namespace {

struct CpuMaxCase {
    const char* text = "";
    std::optional<double> cpus;
};

// The result is the quota divided by the period, so 150000 over 100000 gives 1.5. No limit, a
// missing or extra field, a zero, a sign, an exponent and an overflowing number all give nullopt.
const CpuMaxCase kCpuMaxCases[] = {
    {"max 100000\n", std::nullopt},
    {"200000 100000\n", 2.0},
    {"150000 100000\n", 1.5},
    {"50000 100000", 0.5},
    {"  400000\t50000  \n", 8.0},
    {"", std::nullopt},
    {"max", std::nullopt},
    {"100000", std::nullopt},
    {"100000 100000 7", std::nullopt},
    {"0 100000", std::nullopt},
    {"100000 0", std::nullopt},
    {"-100000 100000", std::nullopt},
    {"1e5 100000", std::nullopt},
    {"200000x 100000", std::nullopt},
    {"99999999999999999999999 100000", std::nullopt},
};

TEST(UsableCpus, ReadsAQuotaAndPassesOverNoneAndNonsense) {
    for (const CpuMaxCase& c : kCpuMaxCases) {
        EXPECT_EQ(gateway::ParseCpuMax(c.text), c.cpus) << '"' << c.text << '"';
    }
}

// Builds a small cgroup tree in a temporary folder and passes its root to CgroupCpuQuota in place
// of the system's.
class CgroupTree : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(root_); }
    void Quota(const std::string& group, const std::string& text) {
        std::filesystem::create_directories(root_ / group);
        // The unnamed stream is destroyed at the end of the statement, so the text is on file
        // before QuotaOf reads it.
        std::ofstream(root_ / group / "cpu.max") << text;
    }
    std::optional<double> QuotaOf(const std::string& group) {
        return gateway::CgroupCpuQuota(root_, group);
    }

    const std::filesystem::path root_ =
        std::filesystem::temp_directory_path() / ("cgroup-" + std::to_string(::getpid()));
};

TEST_F(CgroupTree, TheTightestQuotaOfAGroupAndItsParentsHolds) {
    Quota("site", "max 100000\n");
    Quota("site/ptzd.service", "300000 100000\n");
    Quota("site/ptzd.service/payload", "max 100000\n");
    Quota("slice", "100000 100000\n");
    Quota("slice/inner", "400000 100000\n");
    Quota("open", "max 100000\n");
    Quota("odd", "half of one\n");
    // The payload and site have no limit, so the 3.0 between them holds.
    EXPECT_EQ(QuotaOf("/site/ptzd.service/payload"), 3.0);
    // The group's own 4.0 gives way to its parent's 1.0.
    EXPECT_EQ(QuotaOf("/slice/inner"), 1.0);
    EXPECT_EQ(QuotaOf("/open"), std::nullopt);
    EXPECT_EQ(QuotaOf("/odd"), std::nullopt);
    EXPECT_EQ(QuotaOf("/never/made"), std::nullopt);
    EXPECT_EQ(QuotaOf("/"), std::nullopt);
    // Written last on purpose of order: an earlier 2.0 at the root would cap the 3.0 above and
    // replace the nullopt results.
    Quota("", "200000 100000\n");  // a container's own root
    EXPECT_EQ(QuotaOf("/"), 2.0);
    // The smallest of 4.0, 1.0 and the root's 2.0.
    EXPECT_EQ(QuotaOf("/slice/inner"), 1.0);
}

}  // namespace
