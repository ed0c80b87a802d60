// The temporary names outputs are written under, and what the next write does with those a killed run left.

#include "base/platform.h"
#include "base/temporary_files.h"
#include "formats/kml.h"
#include "formats/shp.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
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

TEST(TemporaryFiles, NamesSayTheTargetAndTheProcess) {
    const fs::path target = fs::path("out") / "lake.buffered.kml";
    const fs::path first = temporary_beside(target);
    const fs::path second = temporary_beside(target);
    EXPECT_EQ(first.parent_path(), target.parent_path());
    const std::string name = first.filename().string();
    EXPECT_TRUE(name.starts_with(".lake.buffered.tarnquill-" + own() + "-")) << name;
    EXPECT_TRUE(name.ends_with(".kml")) << name;
    EXPECT_NE(first, second);
    EXPECT_EQ(aside_name_of(first).filename().string(), name.substr(0, name.size() - 4) + "-old.kml");
    EXPECT_EQ(temporary_of_group(target, "12-3").filename().string(), ".lake.buffered.tarnquill-12-3.kml");
}

// Only the program's own files for this target, of processes that are gone, are stale.
TEST(TemporaryFiles, OnlyTheTargetsFilesOfEndedProcessesAreStale) {
    const TempDir dir;
    const std::set<std::string> kept = {
        "lake.kml",
        ".lake.tarnquill-" + own() + "-1.kml",  // this process may still be writing it
        ".lake.tarnquill-" + gone + "-1.xml",   // another target's
        ".lakes.tarnquill-" + gone + "-1.kml",  // another target's
        ".lake.tarnquill-x-1.kml",              // not a name the program gives
        ".lake.tarnquill-" + gone + "-.kml",
        "lake.kml.tmp-12345",
        ".lake.tarnquill-" + gone + "-2.kml.part",
        // the command line's temporary, written under a temporary of its own by a process that still runs
        "..lake.tarnquill-" + gone + "-3.tarnquill-" + own() + "-4.kml",
        "..lake.tarnquill-" + gone + "-3.kml",
    };
    const std::set<std::string> stale = {".lake.tarnquill-" + gone + "-1.kml",
                                         ".lake.tarnquill-" + gone + "-7-old.kml"};
    for (const std::string& name : kept) testing::write_file(dir.file(name), "x");
    for (const std::string& name : stale) testing::write_file(dir.file(name), "x");

    std::set<std::string> found;
    for (const StaleTemporary& file : stale_temporaries(dir.path() / "lake.kml")) {
        found.insert(file.path.filename().string());
        EXPECT_EQ(file.extension, ".kml");
        EXPECT_EQ(file.aside, file.group == gone + "-7");
        if (file.path.filename().string().starts_with("..")) {
            EXPECT_EQ(file.group, gone + "-3.tarnquill-" + gone + "-4");
        }
    }
    EXPECT_EQ(found, stale);
    remove_stale_temporaries(dir.path() / "lake.kml");
    EXPECT_EQ(testing::files_in(dir.path()), kept);
}

TEST(TemporaryFiles, TheNextWriteToATargetRemovesItsStaleTemporaries) {
    const TempDir dir;
    const std::string dead = ".out.tarnquill-" + gone + "-1.kml";
    const std::string running = ".out.tarnquill-" + own() + "-999.kml";
    testing::write_file(dir.file(dead), "left by a killed run");
    testing::write_file(dir.file(running), "being written");
    write_kml(one_square(), dir.file("out.kml"), {});
    EXPECT_EQ(testing::files_in(dir.path()), (std::set<std::string>{"out.kml", running}));
}

// A Shapefile's replacement interrupted at each of its steps, as a killed process leaves it: the old files
// (or some of them) still at the targets or moved aside, the new ones under their temporary names or at the
// targets. The next write's recovery finishes a replacement that had begun moving files, removes anything
// else, and never leaves old and new files together.
TEST(TemporaryFiles, AnInterruptedShapefileReplacementIsFinishedOrUndone) {
    const char* extensions[] = {".shp", ".shx", ".dbf"};
    const std::string group = gone + "-4";
    // Where each of the three files is: 'T' at the target's name, 'A' aside, 'N' under the temporary name,
    // '-' nowhere. Old files first, then new ones, each in the order .shp, .shx, .dbf.
    const struct {
        const char* old_files;
        const char* new_files;
        bool finished;  // the new set at the targets afterwards; else the old one
    } states[] = {
        {"TTT", "---", false},                        // writing, with unnamed files
        {"TTT", "NN-", false},                        // writing under temporary names
        {"TTT", "NNN", false},                        // written, nothing moved yet
        {"ATT", "NNN", true},                         // the main file aside
        {"AAT", "NNN", true},  {"AAA", "NNN", true},  // every old file aside
        {"AAA", "NNT", true},                         // the new attribute table in place
        {"AAA", "NTT", true},  {"AAA", "TTT", true},  // the new set in place, the old one not yet removed
        {"-AA", "TTT", true},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(std::string(state.old_files) + " " + state.new_files);
        const TempDir dir;
        for (int k = 0; k < 3; ++k) {
            const std::string target = dir.file(std::string("out") + extensions[k]);
            const std::string written = dir.file(".out.tarnquill-" + group + extensions[k]);
            const std::string aside = dir.file(".out.tarnquill-" + group + "-old" + extensions[k]);
            if (state.old_files[k] == 'T') testing::write_file(target, std::string("old") + extensions[k]);
            if (state.old_files[k] == 'A') testing::write_file(aside, std::string("old") + extensions[k]);
            if (state.new_files[k] == 'T') testing::write_file(target, std::string("new") + extensions[k]);
            if (state.new_files[k] == 'N') testing::write_file(written, std::string("new") + extensions[k]);
        }
        recover_shapefile(dir.file("out.shp"));
        EXPECT_EQ(testing::files_in(dir.path()), (std::set<std::string>{"out.dbf", "out.shp", "out.shx"}));
        for (const char* ext : extensions) {
            EXPECT_EQ(testing::read_file(dir.file(std::string("out") + ext)),
                      std::string(state.finished ? "new" : "old") + ext);
        }
        // And the write that follows makes a whole Shapefile of its own.
        write_shp(one_square(), dir.file("out.shp"));
        EXPECT_EQ(testing::files_in(dir.path()), (std::set<std::string>{"out.dbf", "out.shp", "out.shx"}));
        EXPECT_EQ(read_shp(dir.file("out.shp")).size(), 1u);
    }
}

}  // namespace
}  // namespace tarnquill
