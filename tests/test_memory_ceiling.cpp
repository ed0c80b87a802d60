// The memory ceiling: how the limit is made of the system's facts, and hostile valid inputs that need more
// memory than a run may have, each ending in the memory message rather than in the system killing the program.

#include "base/platform.h"
#include "child_process.h"
#include "formats/shp.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tarnquill {
namespace {

namespace fs = std::filesystem;
using platform::data_ceiling;
using platform::MemoryFacts;
using testing::TempDir;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

TEST(MemoryCeiling, TheSmallestLimitLessRoomForTheSystem) {
    const std::uint64_t in_use = 100 * mib;
    const struct {
        const char* name;
        MemoryFacts facts;
        std::optional<std::uint64_t> ceiling;
    } cases[] = {
        {"nothing known", {}, std::nullopt},
        {"physical memory: an eighth left", {16 * gib, {}, {}, {}, in_use}, in_use + 14 * gib},
        {"small physical memory: 512 MB left", {2 * gib, {}, {}, {}, in_use}, in_use + 1536 * mib},
        {"tiny physical memory: half left", {512 * mib, {}, {}, {}, in_use}, in_use + 256 * mib},
        {"version 2 without a limit", {16 * gib, {"max"}, {}, {}, in_use}, in_use + 14 * gib},
        {"version 1 without a limit", {16 * gib, {"9223372036854771712"}, {}, {}, in_use}, in_use + 14 * gib},
        {"a group's limit", {16 * gib, {"4294967296"}, {}, {}, in_use}, in_use + 3584 * mib},
        {"a group's limit above the physical memory", {16 * gib, {"68719476736"}, {}, {}, in_use}, in_use + 14 * gib},
        {"the smallest of nested groups", {16 * gib, {"max", "8589934592\n", "max"}, {}, {}, in_use}, in_use + 7 * gib},
        {"texts that say nothing", {16 * gib, {"", "lots", "12abc", "-5"}, {}, {}, in_use}, in_use + 14 * gib},
        {"a group's limit alone", {0, {"4294967296"}, {}, {}, in_use}, in_use + 3584 * mib},
        {"a smaller data limit of the caller's", {16 * gib, {"max"}, 3 * gib, {}, in_use}, 3 * gib},
        {"a larger data limit of the caller's", {16 * gib, {}, 64 * gib, {}, in_use}, in_use + 14 * gib},
        {"an address space limit of the caller's", {16 * gib, {}, 3 * gib, 2 * gib, in_use}, 2 * gib},
        {"the caller's limit alone", {0, {}, 3 * gib, {}, in_use}, 3 * gib},
        {"a sanitizer's shadow already mapped", {16 * gib, {}, {}, {}, 20 * 1024 * gib}, 20 * 1024 * gib + 14 * gib},
        {"mappings too large to add to", {16 * gib, {}, {}, {}, UINT64_MAX - gib}, UINT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(data_ceiling(c.facts), c.ceiling) << c.name;
}

#ifndef _WIN32

// A valid star of spikes of 1,000 m round a 1 m core, in metres, with one vertex 0.3 m off the chord near the
// first spike's tip. GEOS's 5 m buffer of it takes memory that grows with the square of its spikes: 1.7 GB for
// 1,000 of them, tens of GB for 10,000.
Coords star_ring(int spikes) {
    const int corners = 2 * spikes;
    constexpr double centre_x = 2'000'000, centre_y = 8'000'000;
    Coords xy;
    for (int k = 0; k < corners; ++k) {
        const double angle = 2 * std::numbers::pi * k / corners;
        const double radius = k % 2 == 0 ? 1.0 : 1000.0;
        xy.push_back(centre_x + radius * std::cos(angle));
        xy.push_back(centre_y + radius * std::sin(angle));
    }
    const double tip_x = xy[2], tip_y = xy[3], dx = xy[4] - tip_x, dy = xy[5] - tip_y;
    const double length = std::hypot(dx, dy);
    const double off_x = tip_x + 0.01 * dx + 0.3 * dy / length, off_y = tip_y + 0.01 * dy - 0.3 * dx / length;
    xy.insert(xy.begin() + 4, {off_x, off_y});
    close_ring(xy);
    return xy;
}

// Writes an input into the folder and gives its path.
using InputMaker = std::function<std::string(const TempDir&)>;

std::string star_shapefile(const TempDir& dir, int spikes) {
    PolygonList star;
    star.push_back(make_polygon(std::vector<Coords>{star_ring(spikes)}));
    write_shp(star, dir.file("star.shp"));
    return dir.file("star.shp");
}

std::string star_kml(const TempDir& dir, int spikes) {
    std::string text = "<kml><Placemark><Polygon><outerBoundaryIs><LinearRing><coordinates>";
    const Coords ring = star_ring(spikes);
    char tuple[64];
    for (std::size_t i = 0; i < ring.size(); i += 2) {
        std::snprintf(tuple, sizeof tuple, "%.6f,%.6f ", ring[i], ring[i + 1]);
        text += tuple;
    }
    testing::write_file(dir.file("star.kml"),
                        text + "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark></kml>");
    return dir.file("star.kml");
}

std::string many_lakes(const TempDir& dir) {
    testing::write_file(dir.file("lakes.kml"), testing::many_lakes_kml(5000));
    return dir.file("lakes.kml");
}

// One FSData outline of a million positions.
std::string huge_outline(const TempDir& dir) {
    std::string text = "<FSData><Polygon>";
    char vertex[96];
    constexpr int positions = 1'000'000;
    for (int i = 0; i < positions; ++i) {
        const double angle = 2 * std::numbers::pi * i / positions;
        std::snprintf(vertex, sizeof vertex, "<Vertex lat=\"%.9f\" lon=\"%.9f\"/>", 45 + std::sin(angle),
                      8 + std::cos(angle));
        text += vertex;
    }
    testing::write_file(dir.file("outline.xml"), text + "</Polygon></FSData>");
    return dir.file("outline.xml");
}

constexpr const char* memory_message = "Not enough memory to process this file.";

// Each ends in the memory message under the data limit, in the window's run (the driver) and on the command
// line, with no temporary file left; a run whose buffering fails keeps its simplified file, as always.
TEST(MemoryCeiling, HostileValidInputsEndInTheMemoryMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own mappings leave no data limit low enough for these";
#endif
    const struct {
        const char* name;
        InputMaker make;
        std::uint64_t data_limit;
        bool buffering_fails;
    } cases[] = {
        {"a star whose buffer outgrows the limit, as a Shapefile",
         [](const TempDir& dir) { return star_shapefile(dir, 1000); }, 128 * mib, true},
        {"the same star in a KML in metres", [](const TempDir& dir) { return star_kml(dir, 1000); }, 128 * mib, true},
        {"more lakes than the limit holds", many_lakes, 48 * mib, false},
        {"one outline of a million positions", huge_outline, 48 * mib, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const std::string input = c.make(dir);
        const std::set<std::string> inputs = testing::files_in(dir.path());
#ifdef TARNQUILL_RUN_PIPELINE
        const testing::Finished window =
            testing::Cli({"--input", input, "--format", "KML (.kml)", "--distance", "5", "--save-simplified",
                          dir.file("s.kml"), "--save-buffered", dir.file("b.kml")},
                         {}, TARNQUILL_RUN_PIPELINE, c.data_limit)
                .finish();
        EXPECT_EQ(window.status, 0) << window.err;
        EXPECT_NE(
            window.out.find(std::string("show_error\tExecution Error\tAn error occurred:\\n") + memory_message + "\n"),
            std::string::npos)
            << window.out;
        EXPECT_EQ(window.out.find("show_info"), std::string::npos) << window.out;
        std::set<std::string> left = inputs;
        if (c.buffering_fails) left.insert("s.kml");
        EXPECT_EQ(testing::files_in(dir.path()), left);
        for (const fs::path& file : {dir.path() / "s.kml", dir.path() / "b.kml"}) fs::remove(file);
#endif
        const testing::Finished command_line =
            testing::Cli({"--format", "kml", input}, {}, TARNQUILL_CLI, c.data_limit).finish();
        EXPECT_EQ(command_line.status, 1) << command_line.err;
        EXPECT_EQ(command_line.out, "");
        EXPECT_EQ(command_line.err, input + ": " + memory_message + "\n");
        EXPECT_EQ(testing::files_in(dir.path()), inputs);
    }
}

// A second interrupt ends tarnquill-cli at once inside the star's long buffer, which never looks at the stop
// the first asked for, and removes the simplified output that waits under its temporary name (in a folder
// without unnamed files). The program's progress line on a terminal says when the buffer has begun.
TEST(MemoryCeiling, ASecondInterruptEndsALongBufferAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own mappings leave no data limit low enough for this";
#endif
    const TempDir dir;
    const std::string input = star_shapefile(dir, 10000);
    const std::set<std::string> inputs = testing::files_in(dir.path());
    std::vector<std::string> arguments{TARNQUILL_CLI, "--format", "shp", input};
    std::vector<std::string> environment{std::string("LD_PRELOAD=") + TARNQUILL_FILE_SYSTEM_SHIM,
                                         "TARNQUILL_NO_UNNAMED_FILES=1"};
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char*> argv = testing::argv_of(arguments);
    std::vector<char*> envp = testing::argv_of(environment);
    // Without the second interrupt, the buffer would end in the memory message at this limit.
    const rlimit limit{3 * gib, 3 * gib};
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setrlimit(RLIMIT_DATA, &limit) == 0) execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    std::string seen;
    const auto read_some = [&] {
        char buffer[4096];
        const ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
        return got > 0;
    };
    while (seen.find("Buffering") == std::string::npos && read_some()) {
    }
    ASSERT_NE(seen.find("Buffering"), std::string::npos) << seen;
    std::size_t waiting = 0;
    for (const std::string& name : testing::files_in(dir.path()))
        waiting += name.starts_with(".star_1m_simplified.tarnquill-");
    EXPECT_EQ(waiting, 3u) << "the simplified output is not waiting under its temporary names";
    // Two signals of different kinds, which the system never merges into one.
    kill(pid, SIGINT);
    kill(pid, SIGTERM);
    const std::size_t before_signals = seen.size();
    while (read_some()) {
    }
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(testing::exit_status(status), 130);
    // Nothing said: the stop that reports the input never came.
    EXPECT_EQ(seen.find("stopped", before_signals), std::string::npos) << seen.substr(before_signals);
    EXPECT_EQ(testing::files_in(dir.path()), inputs);
}

#endif

}  // namespace
}  // namespace tarnquill
