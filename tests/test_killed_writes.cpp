// Runs killed (SIGKILL) while they write: each target keeps its old content or has its new one complete, the
// folder holds nothing else, and a Shapefile's files never mix old and new.

#include "test_support.h"

#include <gtest/gtest.h>

#if !defined(_WIN32) && defined(TARNQUILL_RUN_PIPELINE)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

struct OutputFormat {
    const char* label;
    const char* cli_name;
    std::vector<std::string> extensions;  // of the files one output consists of
};
const OutputFormat output_formats[] = {
    {"Shapefile (.shp)", "shp", {".shp", ".shx", ".dbf"}},
    {"KML (.kml)", "kml", {".kml"}},
    {"XML (.xml)", "xml", {".xml"}},
};

// A running program; its output goes nowhere.
class Child {
public:
    Child(std::vector<std::string> arguments, const std::vector<std::string>& more_environment) {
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
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Whether the program has a file open in the folder (an unnamed one too): it is writing there.
    bool writing_in(const fs::path& folder) const {
        std::error_code ec;
        const std::string prefix = fs::canonical(folder).string() + "/";
        for (fs::directory_iterator fd("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && fd != end;
             fd.increment(ec)) {
            std::error_code ignored;
            if (fs::read_symlink(fd->path(), ignored).string().starts_with(prefix)) return true;
        }
        return false;
    }
    bool running() {
        if (status_ >= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        status_ = status;
        return false;
    }
    // Kills the program if it still runs; its wait status.
    int kill_and_wait() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
        return status_;
    }
    int wait() {
        if (status_ < 0) waitpid(pid_, &status_, 0);
        return status_;
    }

private:
    pid_t pid_ = 0;
    int status_ = -1;
};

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

// Killed at random moments of its writes, a run leaves each target as it was or complete, and nothing else but,
// should the kill come while files are renamed into place, their temporary names, which the next run clears.
TEST(KilledWrites, EachTargetIsOldOrNewAndNothingElseIsLeft) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sixty-three runs of a large set take the sanitized builds many minutes; the release suite runs this, and
    // the sanitized suites the kills below.
    GTEST_SKIP() << "too slow with a sanitizer";
#endif
    const TempDir dir;
    const std::string input = dir.file("large.kml");
    testing::write_file(input, testing::many_lakes_kml(1000));
    std::mt19937 random(20261216);
    for (const OutputFormat& format : output_formats) {
        SCOPED_TRACE(format.label);
        const fs::path folder = dir.path() / format.cli_name;
        fs::create_directory(folder);
        const Outputs out{folder, format};
        // A run to its end gives the new contents, and the stretches of time, counted from its first write,
        // in which it has a file open in the folder.
        out.write_old();
        Child complete(pipeline_arguments(input, out), {});
        const auto wait_for_writing = [&](Child& child) {
            while (child.running() && !child.writing_in(folder))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            return Clock::now();
        };
        const Clock::time_point first_write = wait_for_writing(complete);
        std::vector<std::pair<double, double>> writes;
        for (bool was_writing = false; complete.running();) {
            const bool writing = complete.writing_in(folder);
            const double at = std::chrono::duration<double>(Clock::now() - first_write).count();
            if (writing && !was_writing) writes.emplace_back(at, at);
            if (writing) writes.back().second = at;
            was_writing = writing;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_EQ(complete.wait(), 0);
        ASSERT_EQ(testing::files_in(folder), out.names());
        const std::map<std::string, std::string> fresh = out.contents();
        double writing = 0;
        for (const auto& [from, to] : writes) writing += to - from;
        // A moment picked at random in the time spent writing, as an offset from the first write.
        const auto moment_of_writing = [&] {
            double left = std::uniform_real_distribution<double>(0, writing)(random);
            for (const auto& [from, to] : writes) {
                if (left <= to - from) return from + left;
                left -= to - from;
            }
            return writes.empty() ? 0.0 : writes.back().second;
        };

        int mid_write = 0;
        int mid_replacement = 0;
        for (int kill = 0; kill < 20; ++kill) {
            out.write_old();
            Child child(pipeline_arguments(input, out), {});
            std::this_thread::sleep_until(
                wait_for_writing(child) +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(moment_of_writing())));
            mid_write += child.writing_in(folder);
            child.kill_and_wait();
            expect_old_or_new(out, fresh);
            std::set<std::string> left = testing::files_in(folder);
            for (const std::string& target : out.names())
                EXPECT_EQ(left.erase(target), 1u) << target << ", kill " << kill;
            if (left.empty()) continue;
            // A file that replaces another gets a temporary name and is renamed over the target by the next
            // call; a Shapefile's files are renamed one by one, in a few milliseconds. A kill in between
            // leaves the temporary names, which the next write clears up.
            for (const std::string& name : left) {
                EXPECT_TRUE(name.starts_with(".s.tarnquill-") || name.starts_with(".b.tarnquill-")) << name;
            }
            ++mid_replacement;
            ASSERT_EQ(Child(pipeline_arguments(input, out), {}).wait(), 0);
            EXPECT_EQ(testing::files_in(folder), out.names());
            EXPECT_EQ(out.contents(), fresh);
        }
        std::printf("%s: %d of 20 kills while a file was open for writing, %d while files were renamed\n", format.label,
                    mid_write, mid_replacement);
    }
}

// Killed just before each rename or link of a Shapefile replacement, by the window's run and by the command
// line: the targets never hold old and new files together, and the next run leaves a consistent set and
// nothing else.
TEST(KilledWrites, AShapefileKilledBetweenItsFilesIsMadeWholeByTheNextRun) {
    const std::string input = std::string(TARNQUILL_EXAMPLES) + "/lakes.kml";
    const std::vector<std::string> shim{std::string("LD_PRELOAD=") + TARNQUILL_FILE_SYSTEM_SHIM,
                                        "ASAN_OPTIONS=verify_asan_link_order=0"};
    for (const bool command_line : {false, true}) {
        SCOPED_TRACE(command_line ? "tarnquill-cli" : "run_pipeline");
        const TempDir dir;
        const Outputs out{dir.path(), output_formats[0]};
        const auto arguments = [&] {
            return command_line ? cli_arguments(input, out) : pipeline_arguments(input, out);
        };
        ASSERT_EQ(Child(arguments(), {}).wait(), 0);
        const std::map<std::string, std::string> fresh = out.contents();
        int kills = 0;
        for (int at = 1;; ++at) {
            SCOPED_TRACE("killed before naming " + std::to_string(at));
            out.write_old();
            std::vector<std::string> environment = shim;
            environment.push_back("TARNQUILL_KILL_AT_NAMING=" + std::to_string(at));
            const int status = Child(arguments(), environment).wait();
            if (WIFEXITED(status)) {
                EXPECT_EQ(WEXITSTATUS(status), 0);
                break;
            }
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            ++kills;
            expect_old_or_new(out, fresh);
            for (const char* name : {"s", "b"}) {
                // A main file is there only with the rest of its set.
                if (fs::exists(out.files(name)[0])) {
                    for (const fs::path& f : out.files(name)) EXPECT_TRUE(fs::exists(f)) << f;
                }
            }
            ASSERT_EQ(Child(arguments(), {}).wait(), 0);
            EXPECT_EQ(out.contents(), fresh);
        }
        // Each output's three files take their names one by one, and a replaced set's go aside first.
        EXPECT_GE(kills, 12);
    }
}

// Where folders have no unnamed files, a run killed while it writes leaves a temporary file under a name that
// says whose it is (the command line's, a temporary of its own temporary); the next run to the same target
// removes it.
TEST(KilledWrites, WithoutUnnamedFilesTheNextRunRemovesWhatAKilledOneLeft) {
    const TempDir dir;
    const std::string input = dir.file("large.kml");
    testing::write_file(input, testing::many_lakes_kml(1000));
    const std::vector<std::string> shim{std::string("LD_PRELOAD=") + TARNQUILL_FILE_SYSTEM_SHIM,
                                        "ASAN_OPTIONS=verify_asan_link_order=0", "TARNQUILL_NO_UNNAMED_FILES=1"};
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
            Child child(arguments(), shim);
            bool left = false;
            while (child.running() && !left) {
                for (const std::string& name : testing::files_in(folder)) {
                    left = left || name.find("s.tarnquill-") != std::string::npos;
                }
            }
            child.kill_and_wait();
            ASSERT_TRUE(left) << "no temporary file seen";
            EXPECT_GT(testing::files_in(folder).size(), out.names().size());
            for (const std::string& name : out.names())
                EXPECT_EQ(testing::read_file((folder / name).string()), "old " + name);
            ASSERT_EQ(Child(arguments(), shim).wait(), 0);
            EXPECT_EQ(testing::files_in(folder), out.names());
        }
    }
}

}  // namespace
}  // namespace tarnquill
#endif
