#include "base/platform.h"

#include "base/error.h"
#include "base/parallel.h"
#include "fake_port.h"
#include "formats/fsdata_xml.h"
#include "formats/gpkg.h"
#include "formats/kml.h"
#include "formats/output_file.h"
#include "formats/shp.h"
#include "processing/projection.h"
#include "processing/run.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tarnquill {
namespace {

namespace fs = std::filesystem;
using testing::FakePort;
using testing::TempDir;

// Names with letters outside ASCII, in UTF-8 as the window hands them over.
const std::string lake_name = "Sj\u00f6_\u00c6r\u00f8_\u6e56";
const std::string sea_name = "V\u00e4inameri";

// A file in the folder, named in UTF-8.
std::string utf8_file(const TempDir& dir, const std::string& name) {
    return platform::path_to_utf8(dir.path() / platform::path_from_utf8(name));
}

bool exists_utf8(const std::string& path) { return fs::exists(platform::path_from_utf8(path)); }

std::string read_utf8(const std::string& path) {
    const File file = open_file(path, "rb");
    std::string text;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) text.append(chunk, got);
    return text;
}

TEST(Platform, ExecutableFolderHoldsThisTest) {
    const fs::path folder = platform::executable_folder();
    ASSERT_TRUE(folder.is_absolute()) << folder;
    EXPECT_TRUE(fs::equivalent(folder, fs::path(TARNQUILL_TEST_BINARY_DIR)));
}

TEST(Platform, Utf8PathsKeepTheirLetters) {
    const fs::path path = platform::path_from_utf8(lake_name + ".xml");
    // The installed GoogleTest can't print char8_t strings.
    EXPECT_TRUE(path.u8string() == u8"Sj\u00f6_\u00c6r\u00f8_\u6e56.xml");
    EXPECT_EQ(platform::path_to_utf8(path), lake_name + ".xml");
}

TEST(Platform, OpensFilesNamedInUtf8) {
    TempDir dir;
    const std::string path = utf8_file(dir, lake_name + ".txt");
    {
        const File file(platform::open_file_utf8(path, "wb"));
        ASSERT_NE(file, nullptr);
        std::fputs("water", file.get());
    }
    // The name on disk is the UTF-8 one, not a re-encoding of it.
    ASSERT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::directory_iterator(dir.path())->path().filename().u8string() ==
                u8"Sj\u00f6_\u00c6r\u00f8_\u6e56.txt");
    EXPECT_EQ(read_utf8(path), "water");
    EXPECT_EQ(platform::open_file_utf8(utf8_file(dir, sea_name), "rb"), nullptr);
}

struct ContextDeleter {
    void operator()(PJ_CONTEXT* c) const { proj_context_destroy(c); }
};
using Context = std::unique_ptr<PJ_CONTEXT, ContextDeleter>;

// A context that looks for PROJ's data only in an empty folder, as on a machine without PROJ's data files.
Context context_without_data(const TempDir& dir) {
    Context context(proj_context_create());
    proj_log_level(context.get(), PJ_LOG_NONE);
    fs::create_directory(dir.path() / "empty");
    const std::string empty = (dir.path() / "empty").string();
    const char* const paths[] = {empty.c_str()};
    proj_context_set_search_paths(context.get(), 1, paths);
    return context;
}

TEST(ProjDatabase, MissingEverywhereNamesTheFileAndTheFolders) {
    TempDir dir;
    const Context context = context_without_data(dir);
    const fs::path beside = dir.path() / "share" / "proj";
    try {
        find_proj_database(context.get(), beside);
        FAIL() << "no error";
    } catch (const Error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("proj.db"), std::string::npos) << message;
        EXPECT_NE(message.find(beside.string()), std::string::npos) << message;
    }
    EXPECT_THROW(find_proj_database(context.get(), fs::path()), Error);
}

TEST(ProjDatabase, FoundBesideTheProgramWhenProjHasNone) {
    const Context installed(proj_context_create());
    const char* database = proj_context_get_database_path(installed.get());
    ASSERT_NE(database, nullptr) << "PROJ's own data is needed for this test";

    TempDir dir;
    const Context context = context_without_data(dir);
    const fs::path beside = dir.path() / "bin" / ".." / "share" / "proj";
    fs::create_directories(beside);
    fs::copy_file(database, beside / "proj.db");

    ASSERT_NO_THROW(find_proj_database(context.get(), beside));
    std::unique_ptr<PJ, ProjDeleter> transformation(
        proj_create_crs_to_crs(context.get(), "EPSG:4326", "EPSG:3857", nullptr));
    EXPECT_NE(transformation, nullptr);
}

// Every line break a writer emits is the platform's line end (KML has one only, after its declaration).
TEST(LineEnd, WritersBreakLinesWithThePlatformLineEnd) {
    TempDir dir;
    PolygonList polygons;
    polygons.push_back(testing::from_wkt("POLYGON((8 47.5, 8.002 47.5, 8.002 47.5015, 8 47.5015, 8 47.5))"));
    polygons.push_back(testing::from_wkt("POLYGON((9 47.5, 9.002 47.5, 9.002 47.5015, 9 47.5))"));
    const struct {
        const char* name;
        void (*write)(const PolygonList&, const std::string&, const RingConversion&);
        std::size_t min_lines;
    } writers[] = {{"out.xml", &write_xml, 10}, {"out.kml", &write_kml, 1}};
    for (const auto& writer : writers) {
        const std::string path = dir.file(writer.name);
        writer.write(polygons, path, {});
        std::string text = read_utf8(path);
        std::size_t lines = 0;
        for (std::size_t at; (at = text.find(platform::line_end)) != std::string::npos; ++lines)
            text.erase(at, platform::line_end.size());
        EXPECT_GE(lines, writer.min_lines) << writer.name;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << writer.name;
    }
}

// Non-ASCII names through each reader and writer and through whole runs from one format to another.
TEST(Utf8Names, RoundTripThroughTheFormats) {
    TempDir dir;
    // Clockwise, as a Shapefile stores outer rings, so that all three formats give it back unchanged.
    PolygonList polygons;
    polygons.push_back(testing::from_wkt("POLYGON((8 47.5, 8 47.5015, 8.002 47.5015, 8.002 47.5, 8 47.5))"));
    const std::string expected = testing::to_wkt(polygons[0].get());

    const std::string xml = utf8_file(dir, lake_name + ".xml");
    write_xml(polygons, xml);
    ASSERT_EQ(read_xml(xml).size(), 1u);
    EXPECT_EQ(testing::to_wkt(read_xml(xml)[0].get()), expected);

    const std::string kml = utf8_file(dir, lake_name + ".kml");
    write_kml(polygons, kml);
    ASSERT_EQ(read_kml(kml).size(), 1u);
    EXPECT_EQ(testing::to_wkt(read_kml(kml)[0].get()), expected);

    const std::string shp = utf8_file(dir, sea_name + ".shp");
    write_shp(polygons, shp);
    for (const char* companion : {".shx", ".dbf"}) EXPECT_TRUE(exists_utf8(utf8_file(dir, sea_name + companion)));
    ASSERT_EQ(read_shp(shp).size(), 1u);
    EXPECT_EQ(testing::to_wkt(read_shp(shp)[0].get()), expected);

    // SQLite opens a GeoPackage by a URI of its name, in which % and # would mean more.
    const std::string gpkg = utf8_file(dir, lake_name + " 100% #1.gpkg");
    write_gpkg(polygons, gpkg, {});
    ASSERT_EQ(read_gpkg(gpkg).size(), 1u);
    EXPECT_EQ(testing::to_wkt(read_gpkg(gpkg)[0].get()),
              "MULTIPOLYGON (((8 47.5, 8 47.5015, 8.002 47.5015, 8.002 47.5, 8 47.5)))");
}

TEST(Utf8Names, WholeRunsReadAndWriteThem) {
    TempDir dir;
    const std::string xml = utf8_file(dir, lake_name + ".xml");
    PolygonList polygons;
    polygons.push_back(testing::from_wkt("POLYGON((8 47.5, 8.002 47.5, 8.002 47.5015, 8 47.5015, 8 47.5))"));
    write_xml(polygons, xml);

    const struct {
        std::string input;
        std::string format;
        std::string simplified;
        std::string buffered;
    } runs[] = {
        {xml, "Shapefile (.shp)", utf8_file(dir, sea_name + ".shp"), utf8_file(dir, sea_name + "_5m.shp")},
        {utf8_file(dir, sea_name + ".shp"), "KML (.kml)", utf8_file(dir, lake_name + ".kml"),
         utf8_file(dir, lake_name + "_5m.kml")},
    };
    for (const auto& run : runs) {
        FakePort ui;
        ui.path = run.input;
        ui.format = run.format;
        ui.save_answers = {run.simplified, run.buffered};
        run_simplification(ui, ui.request());
        ASSERT_EQ(ui.last().operation, "show_info") << run.format << ": " << ::testing::PrintToString(ui.last());
        EXPECT_NE(ui.last().arguments.at(1).find(run.buffered), std::string::npos);
        EXPECT_TRUE(exists_utf8(run.simplified));
        EXPECT_TRUE(exists_utf8(run.buffered));
    }
    EXPECT_EQ(read_kml(runs[1].simplified).size(), 1u);
}

// A recursion as deep as one over a million positions, with a frame that can't be folded away.
std::size_t nest(std::size_t depth) {
    volatile char frame[64] = {};
    frame[depth % sizeof(frame)] = static_cast<char>(depth);
    return depth == 0 ? 0 : 1 + nest(depth - 1) + static_cast<std::size_t>(frame[depth % sizeof(frame)] & 0);
}

TEST(Platform, RunsWorkOnAStackOfTheSizeAsked) {
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer keeps a stack of the calls of its own, 64 Ki deep.
    constexpr std::size_t depth = 50000;
#else
    constexpr std::size_t depth = 1000000;
#endif
    std::size_t reached = 0;
    platform::run_with_stack(std::size_t{512} << 20, [&] { reached = nest(depth); });
    EXPECT_EQ(reached, depth);
    EXPECT_THROW(platform::run_with_stack(1 << 20, [] { throw Error("from the thread"); }), Error);
    // No system gives a thread half the address space.
    EXPECT_THROW(platform::run_with_stack(std::numeric_limits<std::size_t>::max() / 2, [] {}), std::bad_alloc);
}

#ifdef __linux__
// A process narrowed to some processors (taskset, a container's CPU set) runs as many workers as it may use.
TEST(Platform, WorkersFollowTheProcessorsAllowed) {
    std::thread narrowed([] {
        cpu_set_t all;
        ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
        EXPECT_EQ(platform::usable_processors(), static_cast<unsigned>(CPU_COUNT(&all)));
        int first = 0;
        while (!CPU_ISSET(first, &all)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(platform::usable_processors(), 1u);
        EXPECT_EQ(worker_count(), 1u);
    });
    narrowed.join();
}
#endif

TEST(Platform, HugePageHeapSettingKeepsTheUsersOwn) {
    const struct {
        const char* current;
        std::optional<std::string> expected;
    } cases[] = {
        {nullptr, "glibc.malloc.hugetlb=1"},
        {"", "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.tcache_count=5", "glibc.malloc.tcache_count=5:glibc.malloc.hugetlb=1"},
        {"glibc.malloc.hugetlb=0", std::nullopt},
        {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::tunables_with_huge_page_heap(c.current), c.expected) << (c.current ? c.current : "null");
    }
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The bytes the heaps hold from the system.
std::size_t heap_bytes() { return mallinfo2().arena; }

// Fills 24 MB of the calling thread's heap in blocks below the size that gets a mapping of its own, frees them
// and gives how much of it the heap handed back.
std::size_t handed_back_after_freeing_24_mb() {
    std::vector<std::vector<char>> blocks;
    // Made first, so that it doesn't sit among the blocks and keep the heap's top from shrinking past it.
    blocks.reserve(384);
    for (int i = 0; i < 384; ++i) blocks.emplace_back(std::size_t{64} << 10, 'x');
    const std::size_t filled = heap_bytes();
    blocks.clear();
    const std::size_t freed = heap_bytes();
    return filled > freed ? filled - freed : 0;
}

// A thread of its own, as the heap a thread other than the first uses is one whose top release_kept_memory
// leaves as it is.
TEST(Platform, PromptHandBackShrinksAThreadsHeapWhileItLives) {
    platform::keep_freed_memory_for_reuse();
    std::size_t while_prompt = 0;
    std::size_t after_prompt = 0;
    std::thread([&] {
        {
            const platform::PromptHandBack prompt;
            while_prompt = handed_back_after_freeing_24_mb();
        }
        after_prompt = handed_back_after_freeing_24_mb();
    }).join();
    platform::release_kept_memory();
    EXPECT_GE(while_prompt, std::size_t{16} << 20);
    EXPECT_LT(after_prompt, std::size_t{8} << 20);
}
#endif

#ifdef __GLIBC__
// The environment variables a test changes, put back as they were when it ends.
class SavedVariables {
public:
    explicit SavedVariables(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved_.push_back({name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
        }
    }
    ~SavedVariables() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(Platform, RestartedProgramPutsTheEnvironmentBack) {
    const SavedVariables saved{"GLIBC_TUNABLES", platform::restart_marker_variable};
    const struct {
        const char* marker;
        std::optional<std::string> tunables_after;
    } cases[] = {
        {"-", std::nullopt},
        {"+", ""},
        {"+glibc.malloc.tcache_count=5", "glibc.malloc.tcache_count=5"},
    };
    for (const auto& c : cases) {
        setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
        setenv(platform::restart_marker_variable, c.marker, 1);
        platform::restart_with_huge_page_heap(nullptr);
        EXPECT_EQ(variable("GLIBC_TUNABLES"), c.tunables_after) << c.marker;
        EXPECT_EQ(variable(platform::restart_marker_variable), std::nullopt) << c.marker;
    }
}

// Run only as the restarted copy of this program that the next test starts.
TEST(Platform, RestartProbe) {
    if (!variable(platform::restart_marker_variable)) GTEST_SKIP() << "runs inside RestartsWithHugePageHeap";
    EXPECT_EQ(variable("GLIBC_TUNABLES"), "glibc.malloc.tcache_count=5:glibc.malloc.hugetlb=1");
    platform::restart_with_huge_page_heap(nullptr);
    EXPECT_EQ(variable("GLIBC_TUNABLES"), "glibc.malloc.tcache_count=5");
    EXPECT_EQ(variable(platform::restart_marker_variable), std::nullopt);
}

TEST(Platform, RestartsWithHugePageHeap) {
    if (!platform::huge_pages_on_request()) GTEST_SKIP() << "this system grants no huge pages on request";
    const auto restart = [] {
        setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=5", 1);
        unsetenv(platform::restart_marker_variable);
        std::string name = "core_tests";
        std::string filter = "--gtest_filter=Platform.RestartProbe";
        char* argv[] = {name.data(), filter.data(), nullptr};
        platform::restart_with_huge_page_heap(argv);
        // _Exit: the forked child must not run the parent's exit-time cleanup, which joins threads it doesn't have.
        std::_Exit(3);
    };
    EXPECT_EXIT(restart(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace tarnquill
