// Runs killed (SIGKILL) while they write, or whose renames fail: each target keeps its old content or has its new
// one complete, the folder holds nothing else, and a Shapefile's files never mix old and new.

#include "base/error.h"
#include "formats/shp.h"
#include "test_support.h"

#include <gtest/gtest.h>

#if !defined(_WIN32) && defined(TARNQUILL_RUN_PIPELINE)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct OutputFormat {
    const char* label;
    const char* cli_name;
    std::vector<std::string> extensions;  // of the files one output consists of
};
const OutputFormat output_formats[] = {
    {"Shapefile (.shp)", "shp", {".shp", ".shx", ".dbf", ".prj"}},
    {"KML (.kml)", "kml", {".kml"}},
    {"XML (.xml)", "xml", {".xml"}},
};

// Runs a program to its end, its output going nowhere; its wait status.
int run(std::vector<std::string> arguments, const std::vector<std::string>& more_environment) {
    std::vector<std::string> environment(more_environment);
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    const auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (std::string& t : texts) result.push_back(t.data());
        result.push_back(nullptr);
        return result;
    };
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int status = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) waitpid(pid, &status, 0);
    return status;
}

// The two outputs of a run in a folder, "s" and "b", each a set of files.
struct Outputs {
    fs::path folder;
    const OutputFormat& format;

    std::vector<fs::path> files(const char* name) const {
        std::vector<fs::path> result;
        for (const std::string& ext : format.extensions) result.push_back(folder / (name + ext));
        return result;
    }
    std::set<std::string> names() const {
        std::set<std::string> result;
        for (const char* name : {"s", "b"}) {
            for (const fs::path& f : files(name)) result.insert(f.filename().string());
        }
        return result;
    }
    void write_old() const {
        for (const char* name : {"s", "b"}) {
            for (const fs::path& f : files(name)) testing::write_file(f.string(), "old " + f.filename().string());
        }
    }
    // Each file's comparable content by its name.
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> result;
        for (const auto& entry : fs::directory_iterator(folder)) {
            result[entry.path().filename().string()] = testing::comparable(entry.path());
        }
        return result;
    }
};

std::vector<std::string> pipeline_arguments(const std::string& input, const Outputs& out) {
    const std::string ext = out.format.extensions[0];
    return {TARNQUILL_RUN_PIPELINE,
            "--input",
            input,
            "--format",
            out.format.label,
            "--distance",
            "5",
            "--save-simplified",
            (out.folder / ("s" + ext)).string(),
            "--save-buffered",
            (out.folder / ("b" + ext)).string()};
}

std::vector<std::string> cli_arguments(const std::string& input, const Outputs& out) {
    const std::string ext = out.format.extensions[0];
    return {TARNQUILL_CLI,
            "--format",
            out.format.cli_name,
            "--overwrite",
            "--simplified",
            (out.folder / ("s" + ext)).string(),
            "--buffered",
            (out.folder / ("b" + ext)).string(),
            input};
}

// Checks that the files of each output that are there all hold their old content, or all their new one.
void expect_old_or_new(const Outputs& out, const std::map<std::string, std::string>& fresh) {
    const std::map<std::string, std::string> now = out.contents();
    for (const char* name : {"s", "b"}) {
        std::size_t there = 0, old_files = 0, new_files = 0;
        for (const fs::path& f : out.files(name)) {
            const std::string file = f.filename().string();
            const auto found = now.find(file);
            if (found == now.end()) continue;
            ++there;
            old_files += found->second == "old " + file;
            new_files += found->second == fresh.at(file);
        }
        EXPECT_TRUE(old_files == there || new_files == there)
            << name << ": " << there << " there, " << old_files << " old, " << new_files << " new";
    }
}

// Checks that an output's main file is there only with the rest of its set.
void expect_whole_sets(const Outputs& out) {
    for (const char* name : {"s", "b"}) {
        if (fs::exists(out.files(name)[0])) {
            for (const fs::path& f : out.files(name)) EXPECT_TRUE(fs::exists(f)) << f;
        }
    }
}

// The environment that loads file_system_shim.cpp into a program, with its settings. ASan wants its runtime first
// among the libraries; the shim has nothing for it to watch.
std::vector<std::string> with_shim(std::vector<std::string> settings) {
    settings.push_back(std::string("LD_PRELOAD=") + TARNQUILL_FILE_SYSTEM_SHIM);
    settings.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return settings;
}

// Killed just before calls that write, flush or name its files, a run leaves each target as it was or complete,
// and nothing else but, should the kill come while files are renamed into place, their temporary names, which
// the next run clears.
TEST(KilledWrites, EachTargetIsOldOrNewAndNothingElseIsLeft) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Over a hundred runs take the sanitized builds many minutes; the release suite runs this, and the
    // sanitized suites the kills below.
    GTEST_SKIP() << "too slow with a sanitizer";
#endif
    const TempDir dir;
    // Enough lakes that each output takes several writes, and a Shapefile's over a hundred.
    const std::string input = dir.file("lakes.kml");
    testing::write_file(input, testing::many_lakes_kml(30));
    std::mt19937 random(20261216);
    for (const OutputFormat& format : output_formats) {
        SCOPED_TRACE(format.label);
        const fs::path folder = dir.path() / format.cli_name;
        fs::create_directory(folder);
        const Outputs out{folder, format};
        // A run to its end gives the new contents, and the calls with which it writes, flushes and names files,
        // a letter each.
        out.write_old();
        const std::string calls_file = dir.file(std::string("calls-") + format.cli_name);
        ASSERT_EQ(run(pipeline_arguments(input, out), with_shim({"TARNQUILL_CALLS_TO=" + calls_file})), 0);
        ASSERT_EQ(testing::files_in(folder), out.names());
        const std::map<std::string, std::string> fresh = out.contents();
        const std::string calls = testing::read_file(calls_file);
        // Kills before each call from an output's first flush to the disk or naming on, as its files are put in
        // place, and of the calls before, which write its files a piece at a time, before one at random out of
        // each twentieth.
        std::set<std::size_t> kill_points;
        std::vector<std::size_t> writing;
        bool placing = false;
        for (std::size_t at = 0; at < calls.size(); ++at) {
            if (calls[at] == 'w' || calls[at] == 'd' || calls[at] == 'n') placing = calls[at] != 'w';
            if (placing) {
                kill_points.insert(at);
            } else {
                writing.push_back(at);
            }
        }
        ASSERT_FALSE(writing.empty()) << calls;
        const std::size_t parts = std::min<std::size_t>(20, writing.size());
        for (std::size_t part = 0; part < parts; ++part) {
            std::uniform_int_distribution<std::size_t> pick(part * writing.size() / parts,
                                                            (part + 1) * writing.size() / parts - 1);
            kill_points.insert(writing[pick(random)]);
        }

        int mid_replacement = 0;
        for (const std::size_t at : kill_points) {
            SCOPED_TRACE("killed before call " + std::to_string(at + 1) + ", a " + calls[at]);
            out.write_old();
            const int status =
                run(pipeline_arguments(input, out), with_shim({"TARNQUILL_KILL_AT_CALL=" + std::to_string(at + 1)}));
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            expect_old_or_new(out, fresh);
            // An output's files take their names after its last write: a file that replaces another gets a
            // temporary name and is renamed over the target by the next call, a Shapefile's files one by one, the
            // old ones aside first. A kill in between leaves the temporary names, which the next write clears up.
            const std::size_t last = at == 0 ? std::string::npos : calls.find_last_of("wn", at - 1);
            const bool renaming = last != std::string::npos && calls[last] == 'n';
            std::set<std::string> left = testing::files_in(folder);
            for (const std::string& target : out.names()) {
                if (left.erase(target) == 0) {
                    EXPECT_TRUE(renaming && format.extensions.size() > 1) << target << " is not there";
                }
            }
            expect_whole_sets(out);
            if (left.empty()) continue;
            EXPECT_TRUE(renaming) << "left by a kill among the writes";
            for (const std::string& name : left) {
                EXPECT_TRUE(name.starts_with(".s.tarnquill-") || name.starts_with(".b.tarnquill-")) << name;
            }
            ++mid_replacement;
            ASSERT_EQ(run(pipeline_arguments(input, out), {}), 0);
            EXPECT_EQ(testing::files_in(folder), out.names());
            EXPECT_EQ(out.contents(), fresh);
        }
        EXPECT_GT(mid_replacement, 0) << "no kill came between a temporary name and the target's";
    }
}

// Killed just before each rename or link of a Shapefile replacement, by the window's run and by the command
// line: the targets never hold old and new files together, and the next run leaves a consistent set and
// nothing else.
TEST(KilledWrites, AShapefileKilledBetweenItsFilesIsMadeWholeByTheNextRun) {
    const std::string input = std::string(TARNQUILL_EXAMPLES) + "/lakes.kml";
    for (const bool command_line : {false, true}) {
        SCOPED_TRACE(command_line ? "tarnquill-cli" : "run_pipeline");
        const TempDir dir;
        const Outputs out{dir.path(), output_formats[0]};
        const auto arguments = [&] {
            return command_line ? cli_arguments(input, out) : pipeline_arguments(input, out);
        };
        ASSERT_EQ(run(arguments(), {}), 0);
        const std::map<std::string, std::string> fresh = out.contents();
        int kills = 0;
        for (int at = 1;; ++at) {
            SCOPED_TRACE("killed before naming " + std::to_string(at));
            out.write_old();
            const int status = run(arguments(), with_shim({"TARNQUILL_KILL_AT_NAMING=" + std::to_string(at)}));
            if (WIFEXITED(status)) {
                EXPECT_EQ(WEXITSTATUS(status), 0);
                break;
            }
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            ++kills;
            expect_old_or_new(out, fresh);
            expect_whole_sets(out);
            ASSERT_EQ(run(arguments(), {}), 0);
            EXPECT_EQ(out.contents(), fresh);
        }
        // Each output's three files take their names one by one, and a replaced set's go aside first.
        EXPECT_GE(kills, 12);
    }
}

// The command line killed just before each rename or link as it puts an input's two outputs in place, over old
// outputs and where there were none: once the next write into the folder (one that fails itself here) has
// finished or undone what the kill left, both outputs are new, or both are as they were.
TEST(KilledWrites, ACommandLineInputsOutputsAreBothNewOrBothAsTheyWere) {
    const std::string input = std::string(TARNQUILL_EXAMPLES) + "/lakes.kml";
    PolygonList unwritable;
    unwritable.push_back(testing::from_wkt("POINT (1 2)"));
    for (const OutputFormat& format : {output_formats[0], output_formats[1]}) {
        for (const bool old_outputs : {true, false}) {
            SCOPED_TRACE(std::string(format.label) + (old_outputs ? ", over old outputs" : ", fresh"));
            const TempDir dir;
            const Outputs out{dir.path(), format};
            ASSERT_EQ(run(cli_arguments(input, out), {}), 0);
            const std::map<std::string, std::string> fresh = out.contents();
            std::map<std::string, std::string> before;
            if (old_outputs) {
                out.write_old();
                before = out.contents();
            }
            int kills = 0;
            for (int at = 1;; ++at) {
                SCOPED_TRACE("killed before naming " + std::to_string(at));
                for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
                if (old_outputs) out.write_old();
                const int status =
                    run(cli_arguments(input, out), with_shim({"TARNQUILL_KILL_AT_NAMING=" + std::to_string(at)}));
                if (WIFEXITED(status)) {
                    EXPECT_EQ(WEXITSTATUS(status), 0);
                    break;
                }
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
                ++kills;
                EXPECT_THROW(write_shp(unwritable, (dir.path() / "other.shp").string()), Error);
                const std::map<std::string, std::string> after = out.contents();
                EXPECT_TRUE(after == fresh || after == before) << after.size() << " files";
            }
            EXPECT_GE(kills, 2 * static_cast<int>(format.extensions.size()));
        }
    }
}

// Where folders have no unnamed files, a run killed while it writes leaves a temporary file under a name that
// says whose it is; the next run to the same target removes it.
TEST(KilledWrites, WithoutUnnamedFilesTheNextRunRemovesWhatAKilledOneLeft) {
    const TempDir dir;
    const std::string input = dir.file("large.kml");
    testing::write_file(input, testing::many_lakes_kml(300));
    const std::vector<std::string> no_unnamed_files = with_shim({"TARNQUILL_NO_UNNAMED_FILES=1"});
    // Killed at its second write or flush, the run has the simplified output's file open and partly written.
    std::vector<std::string> killed = no_unnamed_files;
    killed.push_back("TARNQUILL_KILL_AT_CALL=2");
    for (const bool command_line : {false, true}) {
        for (const OutputFormat& format : {output_formats[0], output_formats[1]}) {
            SCOPED_TRACE(std::string(format.label) + (command_line ? ", tarnquill-cli" : ", run_pipeline"));
            const fs::path folder = dir.path() / (format.cli_name + std::string(command_line ? "-cli" : ""));
            fs::create_directory(folder);
            const Outputs out{folder, format};
            const auto arguments = [&] {
                return command_line ? cli_arguments(input, out) : pipeline_arguments(input, out);
            };
            out.write_old();
            const int status = run(arguments(), killed);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            const std::set<std::string> left = testing::files_in(folder);
            EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& name) {
                return name.find("s.tarnquill-") != std::string::npos;
            })) << "no temporary file left";
            EXPECT_GT(left.size(), out.names().size());
            for (const std::string& name : out.names())
                EXPECT_EQ(testing::read_file((folder / name).string()), "old " + name);
            ASSERT_EQ(run(arguments(), no_unnamed_files), 0);
            EXPECT_EQ(testing::files_in(folder), out.names());
        }
    }
}

// Renames that fail from some point of a Shapefile's replacement on, so that putting the old files back fails
// too: the old files that are left aside are the only copy of the old set, and the next write, even one that
// fails itself, puts them back instead of taking them for the remains of a finished replacement.
TEST(FailingRollback, TheNextWriteKeepsTheOldFilesARollbackLeftAside) {
    const std::string input = std::string(TARNQUILL_EXAMPLES) + "/lakes.kml";
    const TempDir dir;
    const Outputs out{dir.path(), output_formats[0]};
    ASSERT_EQ(run(pipeline_arguments(input, out), {}), 0);
    const std::map<std::string, std::string> fresh = out.contents();
    PolygonList unwritable;
    unwritable.push_back(testing::from_wkt("POINT (1 2)"));
    int failed_runs = 0;
    for (int at = 1;; ++at) {
        SCOPED_TRACE("renames and links fail from number " + std::to_string(at) + " on");
        out.write_old();
        ASSERT_EQ(run(pipeline_arguments(input, out), with_shim({"TARNQUILL_FAIL_AT_NAMING=" + std::to_string(at)})),
                  0);
        if (out.contents() == fresh) break;
        ++failed_runs;
        for (const char* name : {"s.shp", "b.shp"}) {
            EXPECT_THROW(write_shp(unwritable, (dir.path() / name).string()), Error) << name;
        }
        EXPECT_EQ(testing::files_in(dir.path()), out.names());
        expect_old_or_new(out, fresh);
        expect_whole_sets(out);
        // The buffered output is written last: its replacement is the one that failed, or never began.
        for (const fs::path& f : out.files("b")) {
            EXPECT_EQ(testing::read_file(f.string()), "old " + f.filename().string()) << f;
        }
    }
    EXPECT_GE(failed_runs, 6);
}

}  // namespace
}  // namespace tarnquill
#endif
