// Writes that fail, through whole runs and for every output format: each ends in the error box, the files that
// were at the targets stay byte for byte, and no temporary file is left. Tests run as root, so permission bits
// can't make a write fail; folders in the way, a missing folder, a file size limit and immutable files do, and
// on Windows a file another program holds open.

#include "fake_port.h"
#include "processing/run.h"
#include "test_support.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

namespace fs = std::filesystem;
using testing::FakePort;
using testing::TempDir;

struct Format {
    const char* label;
    const char* ext;
};
const Format formats[] = {{"XML (.xml)", ".xml"}, {"KML (.kml)", ".kml"}, {"Shapefile (.shp)", ".shp"}};

// A star of 2,000 points near 47.5 N, 8 E, whose corners all survive simplification: every output is far larger
// than the 4 KiB size limit below.
std::string star_input() {
    std::string text = "<FSData><Polygon>";
    constexpr int count = 2000;
    for (int i = 0; i < count; ++i) {
        const double a = 2 * std::numbers::pi * i / count;
        const double r = i % 2 == 0 ? 0.05 : 0.045;
        text += "<Vertex lon=\"" + std::to_string(8 + r * std::cos(a)) + "\" lat=\"" +
                std::to_string(47.5 + r * std::sin(a)) + "\"/>";
    }
    return text + "</Polygon></FSData>";
}

// Every file and folder below the folder with the content of each file.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        contents[name] = entry.is_directory() ? "(folder)" : testing::read_file(entry.path().string());
    }
    return contents;
}

// The files a target names: the one file, or the three of a Shapefile.
std::vector<std::string> target_files(const std::string& target, const Format& format) {
    if (std::string(format.ext) != ".shp") return {target};
    const std::string base = target.substr(0, target.size() - 4);
    return {base + ".shp", base + ".shx", base + ".dbf", base + ".prj"};
}

// Runs with both save prompts answered; the message of the error box when the run ended there, through the
// general failure path with a failed write.
std::optional<std::string> write_error(const std::string& input, const Format& format, const std::string& first,
                                       const std::string& second) {
    FakePort ui;
    ui.path = input;
    ui.format = format.label;
    ui.save_answers = {first, second};
    run_simplification(ui, ui.request());
    const FakePort::Call& last = ui.calls.back();
    if (last.operation == "show_error" && last.arguments[0] == "Execution Error" &&
        last.arguments[1].rfind("An error occurred:\nCannot write", 0) == 0 &&
        ui.calls[ui.calls.size() - 2] == FakePort::Call{"set_status", {"Error occurred.", "red"}}) {
        return last.arguments[1];
    }
    return std::nullopt;
}

bool run_fails(const std::string& input, const Format& format, const std::string& first, const std::string& second) {
    return write_error(input, format, first, second).has_value();
}

TEST(FailingWrites, FolderInTheWayOrMissingFolderEndsInTheErrorBox) {
    for (const Format& format : formats) {
        struct Case {
            const char* name;
            std::string first, second;
            // The outputs that exist after the run, beside what was there before.
            std::vector<std::string> written;
        };
        const TempDir dir;
        const std::string input = dir.file("lake.xml");
        testing::write_file(input, star_input());
        const std::string folder = dir.file(std::string("folder") + format.ext);
        fs::create_directory(folder);
        testing::write_file(folder + "/inside.txt", "kept");
        const std::string simplified = dir.file(std::string("simplified") + format.ext);
        const Case cases[] = {
            {"target is a folder", folder, folder, {}},
            {"parent folder missing", dir.file(std::string("missing/out") + format.ext), "", {}},
            {"parent is a file", input + "/out" + format.ext, "", {}},
            // Nothing is rolled back: the simplified output stays.
            {"second target is a folder", simplified, folder, target_files(simplified, format)},
        };
        for (const Case& c : cases) {
            const auto before = contents_of(dir.path());
            EXPECT_TRUE(run_fails(input, format, c.first, c.second)) << format.label << ", " << c.name;
            auto after = contents_of(dir.path());
            for (const std::string& file : c.written) {
                EXPECT_EQ(after.erase(fs::relative(file, dir.path()).string()), 1u) << format.label << ", " << c.name;
                fs::remove(file);
            }
            EXPECT_EQ(after, before) << format.label << ", " << c.name;
        }
    }
}

#ifndef _WIN32
// A file size limit stands in for a full disk. Run in a child process so the limit ends with it (Windows has
// neither such a limit nor fork).
TEST(FailingWritesDeathTest, FullDiskLeavesTheOldFilesAsTheyWere) {
    for (const Format& format : formats) {
        const TempDir dir;
        const std::string input = dir.file("lake.xml");
        testing::write_file(input, star_input());
        const std::string target = dir.file(std::string("out") + format.ext);
        for (const std::string& file : target_files(target, format)) testing::write_file(file, "old " + file);
        const auto before = contents_of(dir.path());

        const auto write_under_limit = [&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            const bool failed = run_fails(input, format, target, target);
            // _Exit: the forked child must not run the parent's exit-time cleanup, which joins threads it doesn't have.
            std::_Exit(failed && contents_of(dir.path()) == before ? 0 : 1);
        };
        EXPECT_EXIT(write_under_limit(), ::testing::ExitedWithCode(0), "") << format.label;
    }
}

#endif

#ifdef _WIN32
// Holds a file open without letting anyone share it, as a program that has it open may do; Windows then
// refuses to replace or move it. Closed again on destruction.
class Unreplaceable {
public:
    explicit Unreplaceable(const std::string& path)
        : handle_(CreateFileW(fs::path(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~Unreplaceable() {
        if (set()) CloseHandle(handle_);
    }
    Unreplaceable(const Unreplaceable&) = delete;
    Unreplaceable& operator=(const Unreplaceable&) = delete;
    bool set() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};
#else
// Marks a file immutable, which stops even root from replacing or moving it; cleared again on destruction.
class Unreplaceable {
public:
    explicit Unreplaceable(const std::string& path) : path_(path) { set_ = change(true); }
    ~Unreplaceable() {
        if (set_) change(false);
    }
    Unreplaceable(const Unreplaceable&) = delete;
    Unreplaceable& operator=(const Unreplaceable&) = delete;
    bool set() const { return set_; }

private:
    bool change(bool on) const {
        const int fd = open(path_.c_str(), O_RDONLY);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        return done;
    }
    std::string path_;
    bool set_ = false;
};
#endif

// The last file of a target can't be replaced: for a Shapefile that is its .prj, after the main file, the index
// and the table were already moved aside, and they must come back. The message names that file.
TEST(FailingWrites, TargetThatCantBeReplacedLeavesEveryFileAsItWas) {
    for (const Format& format : formats) {
        const TempDir dir;
        const std::string input = dir.file("lake.xml");
        testing::write_file(input, star_input());
        const std::string target = dir.file(std::string("out") + format.ext);
        const std::vector<std::string> files = target_files(target, format);
        for (const std::string& file : files) testing::write_file(file, "old " + file);
        const auto before = contents_of(dir.path());
        std::optional<std::string> message;
        {
            const Unreplaceable locked(files.back());
            if (!locked.set()) GTEST_SKIP() << "this file system or user can't keep files from being replaced";
            message = write_error(input, format, target, target);
        }
        ASSERT_TRUE(message) << format.label;
        EXPECT_NE(message->find("\"" + files.back() + "\""), std::string::npos) << *message;
        EXPECT_EQ(contents_of(dir.path()), before) << format.label;
    }
}

}  // namespace
}  // namespace tarnquill
