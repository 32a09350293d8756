// The named tours in the state file: kept across a reopen, brought into a
// file of an earlier layout, and a row no client could have given left out.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gateway/site/StateStore.h"
#include "gateway/tests/support/EarlierLayouts.h"

namespace {

using gateway::KeptTours;
using gateway::StateStore;
using gateway::TourStep;

// Gives a test its own folder with one database file, reached through StateStore or, around it,
// through plain SQL. Exec and Reopened open the file anew, so a test lets its own store go out of
// scope before calling them.
class TourFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart and the test name keeps tests apart. A whole
        // folder lets TearDown remove SQLite's side files along with the database.
        folder_ = std::filesystem::temp_directory_path() /
                  ("ptzd-tours-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string Path() const { return (folder_ / "ptzd.db").string(); }

    // A failed ASSERT leaves only this function; the calling test records the failure and goes on.
    void Exec(const std::string& script) const {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
        // EXPECT and not ASSERT, so that the connection is closed after a failed script too.
        EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // Loads through a fresh store, so the result comes from the file. ASSERT needs a void
    // function, hence the EXPECT and the guard; a failed open gives back empty tours.
    KeptTours Reopened(const std::string& camera) const {
        std::string error;
        auto store = StateStore::Open(Path(), error);
        EXPECT_TRUE(store) << error;
        gateway::KeptCamera kept;
        if (store) {
            EXPECT_TRUE(store->Load(camera, kept));
        }
        return kept.tours;
    }

    std::filesystem::path folder_;
};

// The steps reach the accepted ends: 1 and 255 in the first value, 0 and 255 in the middle two, 1
// in the last.
const std::vector<TourStep> kFour = {
    {1, 10, 20, 2}, {2, 30, 40, 3}, {7, 0, 255, 1}, {255, 78, 78, 9}};

TEST_F(TourFile, KeepsToursByNameAcrossAReopen) {
    {
        std::string error;
        auto store = StateStore::Open(Path(), error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->SaveTour("gate", "night round", kFour));
        ASSERT_TRUE(store->SaveTour("gate", "short", kFour));
        // In place of the longer one: no step of it stays behind.
        ASSERT_TRUE(store->SaveTour("gate", "short", {{5, 1, 2, 3}}));
        ASSERT_TRUE(store->SaveTour("gate", "gone", {{5, 1, 2, 3}}));
        ASSERT_TRUE(store->ForgetTour("gate", "gone"));
        // Forgetting a tour that was not saved counts as success.
        ASSERT_TRUE(store->ForgetTour("gate", "never there"));
        ASSERT_TRUE(store->SaveTour("yard", "only a tour", {{3, 4, 5, 6}}));
        // A camera with nothing but a tour is listed, and gate appears once despite its two tours.
        EXPECT_EQ(store->Cameras(), (std::vector<std::string>{"gate", "yard"}));
    }
    EXPECT_EQ(Reopened("gate"), (KeptTours{{"night round", kFour}, {"short", {{5, 1, 2, 3}}}}));
    EXPECT_EQ(Reopened("yard"), (KeptTours{{"only a tour", {{3, 4, 5, 6}}}}));
}

using testing_layouts::kLayoutOne;
using testing_layouts::kLayoutTwo;

TEST_F(TourFile, AFileOfAnEarlierLayoutKeepsWhatItHadAndGainsTours) {
    for (const int version : {1, 2}) {
        // The second pass needs an empty folder, or the layout script would run on the database
        // the first pass left.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        // A version 2 file is the first layout's script followed by the second's. user_version is
        // an integer in the database header that SQLite leaves to the application.
        Exec(std::string(kLayoutOne) + (version == 2 ? kLayoutTwo : "") +
             "PRAGMA user_version = " + std::to_string(version) + ";");
        {
            std::string error;
            auto store = StateStore::Open(Path(), error);
            ASSERT_TRUE(store) << error;
            gateway::KeptCamera kept;
            ASSERT_TRUE(store->Load("gate", kept));
            EXPECT_TRUE(kept.tours.empty());
            ASSERT_TRUE(store->SaveTour("gate", "round", kFour)) << store->error();
        }
        std::string error;
        // The second open shows that the converted file opens again with its old rows and the new
        // tour.
        auto store = StateStore::Open(Path(), error);
        ASSERT_TRUE(store) << error;
        gateway::KeptCamera kept;
        ASSERT_TRUE(store->Load("gate", kept));
        EXPECT_EQ(kept.presets, (std::map<int, std::string>{{3, "yard"}})) << version;
        EXPECT_EQ(kept.aux.at(14), true) << version;
        // Only the second layout brings a stored position, so version 1 gives 0 and version 2
        // gives 1.
        EXPECT_EQ(kept.presetPositions.size(), version == 2 ? 1U : 0U);
        EXPECT_EQ(kept.tours, (KeptTours{{"round", kFour}})) << version;
    }
}

TEST_F(TourFile, ATourNoClientCouldHaveGivenIsLeftOutAndTheRestKept) {
    {
        std::string error;
        auto store = StateStore::Open(Path(), error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->SaveTour("gate", "good", kFour));
    }
    // After camera and name come the step's place, counted from 0, and its four values. 'gap' has
    // places 0 and 2 but no 1, and the whole tour is dropped, not just the later step. In 'fast',
    // 256 is one past the accepted 255. hex(zeroblob(33)) makes a name of 66 characters.
    Exec(
        "INSERT INTO tour VALUES ('gate', 'gap', 0, 1, 1, 1, 1), ('gate', 'gap', 2, 1, 1, 1, 1);"
        "INSERT INTO tour VALUES ('gate', 'late start', 1, 1, 1, 1, 1);"
        "INSERT INTO tour VALUES ('gate', 'preset 0', 0, 0, 1, 1, 1);"
        "INSERT INTO tour VALUES ('gate', 'dwell 0', 0, 1, 1, 1, 0);"
        "INSERT INTO tour VALUES ('gate', 'fast', 0, 1, 256, 1, 1);"
        "INSERT INTO tour VALUES ('gate', 'bell' || char(7), 0, 1, 1, 1, 1);"
        "INSERT INTO tour VALUES ('gate', '', 0, 1, 1, 1, 1);"
        "INSERT INTO tour VALUES ('gate', hex(zeroblob(33)), 0, 1, 1, 1, 1);");
    EXPECT_EQ(Reopened("gate"), (KeptTours{{"good", kFour}}));
}

}  // namespace
