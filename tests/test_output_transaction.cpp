// The output transaction: the names of its files, files committed together, and what the next write into a
// folder does with what a killed or failed write left there.

#include "base/error.h"
#include "base/output_transaction.h"
#include "base/platform_processes.h"
#include "base/progress.h"
#include "base/temporary_names.h"
#include "formats/kml.h"
#include "formats/output_file.h"
#include "formats/shp.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// No system hands out so large a process id (Linux stops at 2^22; Windows' ids are multiples of four).
const std::string gone = "99999999";

std::string own() { return std::to_string(platform::process_id()); }

PolygonList one_square() {
    PolygonList polygons;
    polygons.push_back(testing::from_wkt("POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0))"));
    return polygons;
}

TEST(TemporaryNames, SayTheTargetTheTransactionAndTheRole) {
    const fs::path target = fs::path("out") / "lake.buffered.kml";
    const std::string group = new_temporary_group();
    EXPECT_TRUE(group.starts_with(own() + "-")) << group;
    EXPECT_NE(new_temporary_group(), group);
    const struct {
        TemporaryRole role;
        std::string name;
    } roles[] = {
        {TemporaryRole::written, ".lake.buffered.tarnquill-12-3.kml"},
        {TemporaryRole::aside, ".lake.buffered.tarnquill-12-3-old.kml"},
        {TemporaryRole::ready, ".lake.buffered.tarnquill-12-3-ready.kml"},
    };
    for (const auto& r : roles) {
        const fs::path name = temporary_name(target, "12-3", r.role);
        EXPECT_EQ(name, fs::path("out") / r.name);
        const std::optional<TemporaryName> read = read_temporary_name(name);
        ASSERT_TRUE(read) << r.name;
        EXPECT_EQ(read->target, target);
        EXPECT_EQ(read->group, "12-3");
        EXPECT_EQ(read->process, 12u);
        EXPECT_EQ(read->role, r.role);
    }
    EXPECT_EQ(read_temporary_name(".lake.tarnquill-7-1")->target, fs::path("lake"));
    for (const char* other : {"lake.kml", ".lake.tarnquill-x-1.kml", ".lake.tarnquill-7-.kml", "lake.kml.tmp-12345",
                              ".lake.tarnquill-7-2.kml.part", ".tarnquill-7-2.kml", ".lake.tarnquill-7-2-new.kml"}) {
        EXPECT_FALSE(read_temporary_name(other)) << other;
    }
}

// Only the program's own files of processes that are gone are stale, whatever target in the folder they are for.
TEST(OutputTransaction, TheNextWriteIntoAFolderRemovesTheStaleFilesOfEndedProcesses) {
    const TempDir dir;
    const std::set<std::string> kept = {
        "lake.kml",
        ".lake.tarnquill-" + own() + "-999.kml",  // this process may still be writing it
        ".lake.tarnquill-x-1.kml",                // not a name the program gives
        "lake.kml.tmp-12345",
        ".lake.tarnquill-" + gone + "-2.kml.part",
    };
    const std::set<std::string> stale = {".lake.tarnquill-" + gone + "-1.kml", ".sea.tarnquill-" + gone + "-1.xml",
                                         ".lake.tarnquill-" + gone + "-3.shx"};
    for (const std::string& name : kept) testing::write_file(dir.file(name), "x");
    for (const std::string& name : stale) testing::write_file(dir.file(name), "x");
    write_kml(one_square(), dir.file("out.kml"), {});
    std::set<std::string> expected = kept;
    expected.insert("out.kml");
    EXPECT_EQ(testing::files_in(dir.path()), expected);
}

// A group of files (here a Shapefile's three) interrupted at each step of being put in place, as a killed
// process or one whose undoing failed leaves it: the old files (or some) at the targets or moved aside, the new
// ones under their temporary names or at the targets, and the mark that all new files were complete, or not.
// The next write into the folder finishes a group with the mark, undoes any other, and never leaves old and new
// files together.
TEST(OutputTransaction, AnInterruptedGroupIsFinishedOrUndone) {
    const char* extensions[] = {".shp", ".shx", ".dbf"};
    const std::string group = gone + "-4";
    // Where each of the three files is: 'T' at the target's name, 'A' aside, 'N' under the temporary name,
    // '-' nowhere. Old files first, then new ones, each in the order .shp, .shx, .dbf.
    const struct {
        const char* old_files;
        const char* new_files;
        bool ready;  // the new set goes to the targets; else the old one stays or comes back
    } states[] = {
        {"TTT", "---", false},                         // writing, with unnamed files
        {"TTT", "NN-", false},                         // writing under temporary names, or naming unnamed files
        {"TTT", "NNN", false},                         // named, not yet ready
        {"TTT", "NNN", true},                          // ready, nothing moved yet
        {"ATT", "NNN", true},                          // the main file aside
        {"AAA", "NNN", true},                          // every old file aside
        {"AAA", "NNT", true},                          // the new attribute table in place
        {"AAA", "TTT", true},                          // the new set in place, the old one not yet removed
        {"-AA", "TTT", true},                          // the old files being removed
        {"---", "TTT", true},                          // only the mark left
        {"---", "NTT", true},                          // a fresh set's files taking their names
        {"AAA", "NNN", false},                         // an undoing after the mark was removed
        {"AAA", "NNT", false}, {"TAA", "NNN", false},  // an undoing that put one old file back
        {"AAA", "---", false},  // an earlier version's undoing that removed the new files and failed
        {"---", "NNN", false},  // a fresh set named, not yet ready
    };
    for (const auto& state : states) {
        SCOPED_TRACE(std::string(state.old_files) + " " + state.new_files + (state.ready ? " ready" : ""));
        const TempDir dir;
        std::set<std::string> targets;
        for (int k = 0; k < 3; ++k) {
            const std::string target = dir.file(std::string("out") + extensions[k]);
            const std::string written = dir.file(".out.tarnquill-" + group + extensions[k]);
            const std::string aside = dir.file(".out.tarnquill-" + group + "-old" + extensions[k]);
            if (state.old_files[k] == 'T') testing::write_file(target, std::string("old") + extensions[k]);
            if (state.old_files[k] == 'A') testing::write_file(aside, std::string("old") + extensions[k]);
            if (state.new_files[k] == 'T') testing::write_file(target, std::string("new") + extensions[k]);
            if (state.new_files[k] == 'N') testing::write_file(written, std::string("new") + extensions[k]);
            if (state.ready || state.old_files[k] != '-') targets.insert(std::string("out") + extensions[k]);
        }
        if (state.ready) testing::write_file(dir.file(".out.tarnquill-" + group + "-ready.shp"), "");
        recover_folder(dir.path());
        EXPECT_EQ(testing::files_in(dir.path()), targets);
        for (const std::string& target : targets) {
            EXPECT_EQ(testing::read_file(dir.file(target)),
                      std::string(state.ready ? "new" : "old") + fs::path(target).extension().string());
        }
        // And the write that follows makes a whole Shapefile of its own.
        write_shp(one_square(), dir.file("out.shp"));
        EXPECT_EQ(testing::files_in(dir.path()), (std::set<std::string>{"out.dbf", "out.shp", "out.shx"}));
        EXPECT_EQ(read_shp(dir.file("out.shp")).size(), 1u);
    }
}

// A file with companions (a GeoPackage's journal) interrupted as it replaces its target: the companion was moved
// aside before the mark that the new file is complete, so the next write into the folder puts it back with the
// old file, or removes it as the new file takes the target's name.
TEST(OutputTransaction, AnInterruptedReplacementKeepsOrDropsTheOldFilesCompanions) {
    for (const bool ready : {false, true}) {
        SCOPED_TRACE(ready ? "ready" : "not ready");
        const TempDir dir;
        const std::string group = gone + "-5";
        testing::write_file(dir.file("out.gpkg"), "old");
        testing::write_file(dir.file(".out.tarnquill-" + group + "-old.gpkg-journal"), "old journal");
        testing::write_file(dir.file(".out.tarnquill-" + group + ".gpkg"), "new");
        if (ready) testing::write_file(dir.file(".out.tarnquill-" + group + "-ready.gpkg"), "");
        recover_folder(dir.path());
        if (ready) {
            EXPECT_EQ(testing::files_in(dir.path()), (std::set<std::string>{"out.gpkg"}));
            EXPECT_EQ(testing::read_file(dir.file("out.gpkg")), "new");
        } else {
            EXPECT_EQ(testing::files_in(dir.path()), (std::set<std::string>{"out.gpkg", "out.gpkg-journal"}));
            EXPECT_EQ(testing::read_file(dir.file("out.gpkg")), "old");
            EXPECT_EQ(testing::read_file(dir.file("out.gpkg-journal")), "old journal");
        }
    }
}

// Files committed on a thread inside a joint commit take their names only with it, all together; when one of
// them fails, or a stop comes first, none does.
TEST(OutputTransaction, AJointCommitPutsEveryFileInPlaceOrNone) {
    const TempDir dir;
    testing::write_file(dir.file("first.kml"), "old first");
    const auto write = [](const std::string& path, const char* text) {
        OutputFile out(path);
        out.write(text);
        out.commit();
    };
    {
        JointCommit joint;
        write(dir.file("first.kml"), "new first");
        EXPECT_EQ(testing::read_file(dir.file("first.kml")), "old first");
        EXPECT_THROW(write(dir.file("missing/second.kml"), "new second"), Error);
    }
    EXPECT_EQ(testing::files_in(dir.path()), (std::set<std::string>{"first.kml"}));
    EXPECT_EQ(testing::read_file(dir.file("first.kml")), "old first");
    {
        JointCommit joint;
        write(dir.file("first.kml"), "new first");
        write(dir.file("second.kml"), "new second");
        request_stop();
        EXPECT_FALSE(joint.commit());
        withdraw_stop_request();
    }
    EXPECT_EQ(testing::files_in(dir.path()), (std::set<std::string>{"first.kml"}));
    EXPECT_EQ(testing::read_file(dir.file("first.kml")), "old first");
    {
        JointCommit joint;
        write(dir.file("first.kml"), "new first");
        write(dir.file("second.kml"), "new second");
        EXPECT_EQ(testing::read_file(dir.file("first.kml")), "old first");
        EXPECT_FALSE(fs::exists(dir.path() / "second.kml"));
        EXPECT_TRUE(joint.commit());
    }
    EXPECT_EQ(testing::files_in(dir.path()), (std::set<std::string>{"first.kml", "second.kml"}));
    EXPECT_EQ(testing::read_file(dir.file("first.kml")), "new first");
    EXPECT_EQ(testing::read_file(dir.file("second.kml")), "new second");
}

// While a OnceAFolder lives, the folder is looked at by the first write into it only; after it, by each write.
TEST(OutputTransaction, AFolderIsLookedAtOnceWhileOnceAFolderLives) {
    const TempDir dir;
    const std::string stale = ".lake.tarnquill-" + gone + "-1.kml";
    {
        const OnceAFolder once;
        write_kml(one_square(), dir.file("a.kml"), {});
        testing::write_file(dir.file(stale), "left by a killed run");
        write_kml(one_square(), dir.file("b.kml"), {});
        EXPECT_TRUE(fs::exists(dir.path() / stale));
    }
    write_kml(one_square(), dir.file("b.kml"), {});
    EXPECT_FALSE(fs::exists(dir.path() / stale));
}

}  // namespace
}  // namespace tarnquill
