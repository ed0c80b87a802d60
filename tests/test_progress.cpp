// The progress a run reports, and a run stopped on request.

#include "base/progress.h"

#include "base/geometry.h"
#include "fake_port.h"
#include "processing/geometry_rules.h"
#include "processing/run.h"
#include "test_support.h"
#include "time_bound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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

// Asks for the stop when a run's stage has first come forward.
struct StopAt final : ProgressWatcher {
    explicit StopAt(std::string stage) : wanted(std::move(stage)) {}
    std::string wanted;
    std::string current;
    void stage_started(std::string_view stage, std::uint64_t) override { current = stage; }
    void advanced(std::uint64_t, std::uint64_t) override {
        if (current == wanted) request_stop();
    }
};

// Asked to stop, before it starts or at a stage, a run ends cancelled, which no step takes for a failure of its
// own (the Shapefile writer's "Cannot write the Shapefile ..."): the status line says so in gray, no box
// follows, and nothing is written; withdrawn, runs go on as before.
TEST(Progress, AStopRequestEndsTheRunWithNothingWritten) {
    for (const char* format : {"KML (.kml)", "Shapefile (.shp)"}) {
        for (const char* stage : {"", "Reading", "Writing simplified"}) {
            SCOPED_TRACE(std::string(format) + ", at " + (*stage != '\0' ? stage : "the start"));
            const TempDir dir;
            FakePort port;
            port.path = std::string(TARNQUILL_EXAMPLES) + "/lakes.xml";
            port.format = format;
            port.save_answers = {dir.file("s.out"), dir.file("b.out")};
            StopAt stop_at(stage);
            if (*stage == '\0') request_stop();
            {
                const WatchingProgress watching(stop_at);
                run_simplification(port, port.request());
            }
            withdraw_stop_request();
            EXPECT_EQ(port.last(), (FakePort::Call{"set_status", {"Cancelled.", "gray"}}));
            for (const FakePort::Call& call : port.calls)
                EXPECT_EQ(call.operation.rfind("show_", 0), std::string::npos);
            EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

            FakePort again;
            again.path = port.path;
            again.format = port.format;
            again.save_answers = {dir.file("s.out"), dir.file("b.out")};
            const RunResult result = run_simplification(again, again.request());
            EXPECT_EQ(result.outcome, RunResult::Outcome::saved);
        }
    }
}

// GEOS looks for its interrupt inside its long loops and calls the program's look first. This one, put before
// the program's own, holds each of `threads` threads at its first look until all have come, then asks for the
// stop: a stop requested while a GEOS call runs on each of them.
class StopWhileInGeos {
public:
    explicit StopWhileInGeos(std::size_t threads) : threads_(threads) {
        geos();  // the program's look is in place once there is a context
        current_ = this;
        programs_look_ = GEOS_interruptRegisterCallback(&look);
    }
    ~StopWhileInGeos() {
        GEOS_interruptRegisterCallback(programs_look_);
        current_ = nullptr;
        withdraw_stop_request();
    }
    StopWhileInGeos(const StopWhileInGeos&) = delete;
    StopWhileInGeos& operator=(const StopWhileInGeos&) = delete;

private:
    static void look() {
        StopWhileInGeos& self = *current_;
        {
            std::unique_lock<std::mutex> lock(self.mutex_);
            if (self.inside_.insert(std::this_thread::get_id()).second) {
                self.all_inside_.notify_all();
                if (!self.all_inside_.wait_for(lock, std::chrono::duration<double>(testing::hang_seconds),
                                               [&] { return self.inside_.size() == self.threads_; })) {
                    ADD_FAILURE() << "not every thread came to a look for GEOS's interrupt";
                }
                request_stop();
            }
        }
        if (self.programs_look_ != nullptr) self.programs_look_();
    }

    static inline StopWhileInGeos* current_ = nullptr;
    GEOSInterruptCallback* programs_look_ = nullptr;
    const std::size_t threads_;
    std::mutex mutex_;
    std::condition_variable all_inside_;
    std::set<std::thread::id> inside_;
};

std::string outcome_of(const std::function<void()>& work) {
    try {
        work();
        return "finished";
    } catch (const Stopped&) {
        return "Stopped";
    } catch (const std::exception& e) {
        return e.what();
    }
}

Geometry polygon_of(const Coords& ring) { return make_polygon(std::span<const Coords>(&ring, 1)); }

// A stop ends GEOS calls under way on every thread, each with Stopped. GEOS 3.11 has one interrupt flag for all
// threads, cleared by the first call that sees it, and its overlay tries other ways after a first one failed:
// a single request of GEOS's interrupt would end one call, or one way of one call, and leave the rest to run
// their course. The inputs are small: the stop comes while the calls have all their work before them.
TEST(Progress, AStopEndsGeosCallsUnderWayOnEveryThread) {
    struct Case {
        const char* what;
        std::function<void()> work;
    };
    const Case cases[] = {
        {"the validity test of a star of needles",
         [] { EXPECT_TRUE(is_valid(polygon_of(testing::needle_star(500, 500)).get())); }},
        {"the buffer of a star of needles",
         [] { buffer_outward(polygon_of(testing::needle_star(500, 500)).get(), 5, 16); }},
        {"the overlay that cuts a polygon",
         [] {
             const Geometry lake = polygon_of({0, 0, 1000, 0, 1000, 800, 0, 800, 0, 0});
             const Geometry half = polygon_of({-1, -1, 500, -1, 500, 801, -1, 801, -1, -1});
             adopt(GEOSIntersection_r(geos().handle(), lake.get(), half.get()), "Cutting a polygon");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string outcomes[2];
        {
            const StopWhileInGeos stop(2);
            std::jthread first([&] { outcomes[0] = outcome_of(c.work); });
            std::jthread second([&] { outcomes[1] = outcome_of(c.work); });
        }
        EXPECT_EQ(outcomes[0], "Stopped");
        EXPECT_EQ(outcomes[1], "Stopped");
    }
}

// GEOS's interrupt flag may be left set by a look on one thread as calls end on others: once the stop is
// withdrawn, it must not end the next run's first GEOS call.
TEST(Progress, AWithdrawnStopLeavesGeosNoInterrupt) {
    const Geometry star = polygon_of(testing::needle_star(500, 500));
    request_stop();
    GEOS_interruptRequest();
    withdraw_stop_request();
    EXPECT_EQ(outcome_of([&] { EXPECT_TRUE(is_valid(star.get())); }), "finished");
}

}  // namespace
}  // namespace tarnquill
