// The progress a run reports, and a run stopped on request.

#include "base/progress.h"

#include "fake_port.h"
#include "processing/run.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tarnquill {
namespace {

using testing::FakePort;
using testing::TempDir;

struct Recorder final : ProgressWatcher {
    struct Stage {
        std::string name;
        std::uint64_t total;
        std::vector<std::uint64_t> done;
    };
    std::mutex mutex;
    std::vector<Stage> stages;

    void stage_started(std::string_view stage, std::uint64_t total) override {
        const std::lock_guard<std::mutex> lock(mutex);
        stages.push_back({std::string(stage), total, {}});
    }
    void advanced(std::uint64_t done, std::uint64_t total) override {
        const std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(total, stages.back().total);
        stages.back().done.push_back(done);
    }
};

// Every stage of a run reports, in order, rising to its whole total: bytes read, then polygons.
TEST(Progress, EveryStageOfARunRisesToItsTotal) {
    for (const char* format : {"Shapefile (.shp)", "KML (.kml)", "XML (.xml)"}) {
        for (unsigned workers : {1u, 2u}) {
            SCOPED_TRACE(std::string(format) + ", " + std::to_string(workers) + " workers");
            const testing::Workers forced(workers);
            const TempDir dir;
            const std::string input = std::string(TARNQUILL_EXAMPLES) + "/lakes.kml";
            FakePort port;
            port.path = input;
            port.format = format;
            port.save_answers = {dir.file("s.out"), dir.file("b.out")};
            Recorder recorder;
            RunResult result;
            {
                const WatchingProgress watching(recorder);
                result = run_simplification(port, port.request());
            }
            ASSERT_EQ(result.outcome, RunResult::Outcome::saved);
            ASSERT_EQ(recorder.stages.size(), 4u);
            const char* names[] = {"Reading", "Writing simplified", "Buffering", "Writing buffered"};
            for (std::size_t k = 0; k < 4; ++k) {
                const Recorder::Stage& stage = recorder.stages[k];
                EXPECT_EQ(stage.name, names[k]);
                ASSERT_FALSE(stage.done.empty()) << stage.name;
                EXPECT_EQ(stage.done.back(), stage.total) << stage.name;
                for (std::size_t i = 1; i < stage.done.size(); ++i) EXPECT_LT(stage.done[i - 1], stage.done[i]);
                EXPECT_LE(stage.done.size(), 100u) << "told once per percent at most";
            }
            EXPECT_EQ(recorder.stages[0].total, std::filesystem::file_size(input));
            EXPECT_EQ(recorder.stages[1].total, 36u);  // the sample's lakes
        }
    }
}

// Asked to stop, a run fails at its next piece of work and writes nothing; withdrawn, runs go on as before.
TEST(Progress, AStopRequestEndsTheRunWithNothingWritten) {
    const TempDir dir;
    FakePort port;
    port.path = std::string(TARNQUILL_EXAMPLES) + "/lakes.xml";
    port.format = "KML (.kml)";
    port.save_answers = {dir.file("s.kml"), dir.file("b.kml")};
    request_stop();
    run_simplification(port, port.request());
    withdraw_stop_request();
    EXPECT_EQ(port.last(),
              (FakePort::Call{"show_error", {"Execution Error", "An error occurred:\nStopped on request."}}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    FakePort again;
    again.path = port.path;
    again.format = port.format;
    again.save_answers = {dir.file("s.kml"), dir.file("b.kml")};
    run_simplification(again, again.request());
    EXPECT_EQ(again.last().operation, "show_info");
}

}  // namespace
}  // namespace tarnquill
