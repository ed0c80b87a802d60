// The parallel maps: every item once, results in item order whatever the thread count, and the earliest
// failure reported.

#include "base/parallel.h"

#include "processing/run.h"

#include "fake_port.h"
#include "test_support.h"
#include "time_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnquill {
namespace {

using testing::FakePort;
using testing::TempDir;
using testing::Workers;

// Weights with a few heavy items among many light ones, like a shoreline's islands and lakes.
std::vector<std::size_t> mixed_weights(std::size_t count) {
    std::mt19937 random(7);
    std::vector<std::size_t> weights(count);
    for (std::size_t i = 0; i < count; ++i) weights[i] = i % 97 == 0 ? 5000 + random() % 5000 : 1 + random() % 40;
    return weights;
}

TEST(ParallelFor, EveryItemOnceWithAnyWorkerCount) {
    const std::vector<std::size_t> weights = mixed_weights(3000);
    for (unsigned workers : {1u, 2u, 5u}) {
        const Workers forced(workers);
        std::vector<std::atomic<int>> calls(weights.size());
        parallel_for(weights, [&](std::size_t i) { calls[i].fetch_add(1); });
        for (std::size_t i = 0; i < calls.size(); ++i)
            ASSERT_EQ(calls[i].load(), 1) << workers << " workers, item " << i;
    }
}

TEST(ParallelFor, OneWorkerTakesTheHeaviestFirstAndKeepsListOrderAmongEquals) {
    const Workers forced(1);
    const std::vector<std::size_t> weights{3, 9, 1, 9, 3};
    std::vector<std::size_t> order;
    parallel_for(weights, [&](std::size_t i) { order.push_back(i); });
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 0, 4, 2}));
}

TEST(ParallelFor, TheLowestNumberedFailureIsRethrownAndTheRestSkipped) {
    for (unsigned workers : {1u, 2u}) {
        const Workers forced(workers);
        const std::vector<std::size_t> weights(1000, 1);
        std::atomic<int> done{0};
        try {
            parallel_for(weights, [&](std::size_t i) {
                if (i == 10 || i == 20) throw std::runtime_error("item " + std::to_string(i));
                done.fetch_add(1);
            });
            FAIL() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "item 10") << workers << " workers";
        }
        EXPECT_LT(done.load(), 998) << workers << " workers";
    }
}

// The heavy item runs first and fails at once; the light one numbered before it must still run and win.
TEST(ParallelFor, AnEarlierLighterFailureWinsOverAHeavierLaterOne) {
    const std::vector<std::size_t> weights{1, 1, 1, 4000, 1, 1};
    for (unsigned workers : {1u, 2u, 3u}) {
        const Workers forced(workers);
        for (int repetition = 0; repetition < 200; ++repetition) {
            std::vector<std::atomic<int>> calls(weights.size());
            try {
                parallel_for(weights, [&](std::size_t i) {
                    calls[i].fetch_add(1);
                    if (i == 2 || i == 3) throw std::runtime_error("item " + std::to_string(i));
                });
                FAIL() << "no failure";
            } catch (const std::runtime_error& e) {
                ASSERT_STREQ(e.what(), "item 2") << workers << " workers, repetition " << repetition;
            }
            for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(calls[i].load(), 1) << "item " << i;
            // With helpers, items after it may have started before the failure was known.
            if (workers == 1) {
                ASSERT_EQ(calls[4].load() + calls[5].load(), 0) << "items after the failure ran";
            }
        }
    }
}

// A map called from inside a work item, or from two threads at once, runs to completion as well.
TEST(ParallelFor, NestedAndConcurrentCallsComplete) {
    const Workers forced(2);
    const std::vector<std::size_t> outer(8, 1);
    const std::vector<std::size_t> inner(50, 1);
    std::atomic<int> total{0};
    const auto nested = [&] {
        parallel_for(outer, [&](std::size_t) { parallel_for(inner, [&](std::size_t) { total.fetch_add(1); }); });
    };
    std::thread other(nested);
    nested();
    other.join();
    EXPECT_EQ(total.load(), 2 * 8 * 50);
}

// Heavy items hold the other threads to the light ones: the first heavy item to start waits for every light
// item to be done, which only the other thread can do, one after the other. A second heavy item that starts
// beside it before then breaks the rule (and would wait for lights that nobody runs, until the bound). With two
// threads the light items are all done, not just handed out, once the other thread asks for more.
TEST(ParallelFor, HeavyItemsRunOneAtATimeWhileLighterOnesAreLeft) {
    const Workers forced(2);
    const std::vector<std::size_t> weights{100, 1, 100, 1, 1, 100, 1, 1, 1};
    const int lights = 6;
    std::mutex mutex;
    std::condition_variable changed;
    int lights_done = 0;
    int heavies_running = 0;
    std::vector<int> lights_done_at_side_by_side_starts;
    parallel_for(
        weights,
        [&](std::size_t i) {
            std::unique_lock<std::mutex> lock(mutex);
            if (weights[i] < 100) {
                ++lights_done;
                changed.notify_all();
                return;
            }
            if (heavies_running > 0) lights_done_at_side_by_side_starts.push_back(lights_done);
            ++heavies_running;
            changed.wait_for(lock, std::chrono::duration<double>(testing::hang_seconds),
                             [&] { return lights_done == lights; });
            --heavies_running;
        },
        100);
    EXPECT_EQ(lights_done, lights);
    for (int done : lights_done_at_side_by_side_starts) EXPECT_EQ(done, lights);
}

// Beside a heavy item the light ones go heaviest first too: the larger ones run while little is finished.
TEST(ParallelFor, LightItemsGoHeaviestFirstBesideAHeavyOne) {
    const Workers forced(2);
    const std::vector<std::size_t> weights{1, 100, 3, 50, 1, 7};
    const std::size_t lights = 5;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> light_order;
    parallel_for(
        weights,
        [&](std::size_t i) {
            std::unique_lock<std::mutex> lock(mutex);
            if (weights[i] < 100) {
                light_order.push_back(i);
                changed.notify_all();
                return;
            }
            changed.wait_for(lock, std::chrono::duration<double>(testing::hang_seconds),
                             [&] { return light_order.size() == lights; });
        },
        100);
    EXPECT_EQ(light_order, (std::vector<std::size_t>{3, 5, 2, 0, 4}));
}

// Once only heavy items are left, they don't wait for each other: each here waits for both to have started.
TEST(ParallelFor, HeavyItemsRunSideBySideOnceOnlyTheyAreLeft) {
    const Workers forced(2);
    const std::vector<std::size_t> weights{100, 100};
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    std::vector<bool> met(2, false);
    parallel_for(
        weights,
        [&](std::size_t i) {
            std::unique_lock<std::mutex> lock(mutex);
            ++started;
            changed.notify_all();
            met[i] = changed.wait_for(lock, std::chrono::duration<double>(testing::hang_seconds),
                                      [&] { return started == 2; });
        },
        100);
    EXPECT_TRUE(met[0]);
    EXPECT_TRUE(met[1]);
}

// ...but no more of them at once than weigh eight heavy items' threshold together: here eight run side by
// side, and the last two start only once the first have finished.
TEST(ParallelFor, HeavyItemsSideBySideStayWithinEightTimesTheirThreshold) {
    const Workers forced(10);
    const std::vector<std::size_t> weights(10, 100);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0, started = 0, most = 0;
    parallel_for(
        weights,
        [&](std::size_t) {
            std::unique_lock<std::mutex> lock(mutex);
            most = std::max(most, ++running);
            ++started;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::duration<double>(testing::hang_seconds),
                             [&] { return running == 8 || started == 10; });
            --running;
        },
        100);
    EXPECT_EQ(most, 8u);
}

// The text format_in_order writes, for items whose text is "<i:weight>".
std::string formatted(const std::vector<std::size_t>& weights, std::size_t batch_weight) {
    std::string out;
    format_in_order(
        weights, batch_weight,
        [&](std::size_t i, std::string& text) {
            // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "<" + std::to_string(i) here.
            text += '<';
            text += std::to_string(i);
            text += ':';
            text += std::to_string(weights[i]);
            text += '>';
        },
        [&](std::string_view text) { out += text; });
    return out;
}

TEST(FormatInOrder, TextComesInItemOrderForAnyBatchAndWorkerCount) {
    const std::vector<std::size_t> weights = mixed_weights(2000);
    std::string expected;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        expected += "<" + std::to_string(i) + ":" + std::to_string(weights[i]) + ">";
    }
    // Batches smaller than one heavy item, about a hundred items, and the whole list at once.
    for (std::size_t batch_weight : {std::size_t{1}, std::size_t{100}, std::size_t{3000}, std::size_t{1} << 30}) {
        for (unsigned workers : {1u, 2u, 4u}) {
            const Workers forced(workers);
            EXPECT_EQ(formatted(weights, batch_weight), expected) << batch_weight << " per batch, " << workers;
        }
    }
    EXPECT_EQ(formatted({}, 100), "");
}

TEST(FormatInOrder, AFailedWriteStopsTheRunAndIsRethrown) {
    const Workers forced(2);
    const std::vector<std::size_t> weights(500, 10);
    int writes = 0;
    EXPECT_THROW(format_in_order(
                     weights, 100, [](std::size_t, std::string& text) { text += "x"; },
                     [&](std::string_view) {
                         if (++writes == 3) throw std::runtime_error("disk full");
                     }),
                 std::runtime_error);
    EXPECT_EQ(writes, 3);
}

// Text before the failing item is written in full, nothing at or after it.
TEST(FormatInOrder, AFailedItemIsRethrownAfterEverythingBeforeItWasWritten) {
    for (unsigned workers : {1u, 2u}) {
        const Workers forced(workers);
        const std::vector<std::size_t> weights(600, 10);
        std::string out;
        try {
            format_in_order(
                weights, 500,
                [](std::size_t i, std::string& text) {
                    if (i == 250 || i == 400) throw std::runtime_error("item " + std::to_string(i));
                    text += std::to_string(i) + ",";
                },
                [&](std::string_view text) { out += text; });
            FAIL() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "item 250");
        }
        std::string before;
        for (int i = 0; i < 250; ++i) before += std::to_string(i) + ",";
        EXPECT_EQ(out.substr(0, std::min(out.size(), before.size())),
                  before.substr(0, std::min(out.size(), before.size())));
        EXPECT_LE(out.size(), before.size()) << workers << " workers";
    }
}

TEST(InOrderedBatches, ResultsAreUsedInItemOrderForAnyBatchAndWorkerCount) {
    const std::vector<std::size_t> weights = mixed_weights(1500);
    for (std::size_t batch_weight : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 30}) {
        for (unsigned workers : {1u, 2u, 4u}) {
            const Workers forced(workers);
            std::vector<std::size_t> used;
            in_ordered_batches<std::size_t>(
                weights, batch_weight, [](std::size_t i, std::size_t& result) { result = 3 * i; },
                [&](std::size_t i, std::size_t& result) {
                    ASSERT_EQ(result, 3 * i);
                    used.push_back(i);
                });
            std::vector<std::size_t> expected(weights.size());
            std::iota(expected.begin(), expected.end(), std::size_t{0});
            EXPECT_EQ(used, expected) << batch_weight << " per batch, " << workers << " workers";
        }
    }
}

// Whatever a thread sets up for itself (its GEOS and PROJ contexts) is set up once, not once per batch nor once
// per call: the batches of every call from one thread are made by the same threads throughout.
TEST(InOrderedBatches, TheSameThreadsMakeEveryBatch) {
    const std::vector<std::size_t> weights(2000, 1);
    for (unsigned workers : {1u, 2u, 4u}) {
        const Workers forced(workers);
        std::atomic<std::size_t> setups{0};
        for (int call = 0; call < 10; ++call) {
            std::size_t uses = 0;
            in_ordered_batches<int>(
                weights, 10,
                [&](std::size_t, int&) {
                    thread_local bool set_up = false;
                    if (!set_up) {
                        set_up = true;
                        ++setups;
                    }
                },
                [&](std::size_t, int&) { ++uses; });
            EXPECT_EQ(uses, weights.size());
        }
        EXPECT_LE(setups.load(), workers) << workers << " workers";
    }
}

TEST(InOrderedBatches, TheEarliestFailureIsRethrownAndNothingAfterItUsed) {
    for (unsigned workers : {1u, 2u}) {
        const Workers forced(workers);
        const std::vector<std::size_t> weights(600, 10);
        std::size_t last_used = 0;
        // Making item 450 fails, and so does using item 300, which comes first.
        try {
            in_ordered_batches<int>(
                weights, 500,
                [](std::size_t i, int&) {
                    if (i == 450) throw std::runtime_error("make 450");
                },
                [&](std::size_t i, int&) {
                    if (i == 300) throw std::runtime_error("use 300");
                    last_used = i;
                });
            FAIL() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "use 300") << workers << " workers";
        }
        EXPECT_EQ(last_used, 299u);
        try {
            in_ordered_batches<int>(
                weights, 500,
                [](std::size_t i, int&) {
                    if (i == 450) throw std::runtime_error("make 450");
                },
                [&](std::size_t i, int&) { last_used = i; });
            FAIL() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "make 450") << workers << " workers";
        }
        EXPECT_LT(last_used, 450u);
    }
}

// Every written file of a whole run, with the random GUIDs masked.
std::vector<std::string> run_outputs(const std::string& input, const std::string& format,
                                     const std::string& extension) {
    const TempDir dir;
    FakePort ui;
    ui.path = input;
    ui.format = format;
    ui.buffer_text = "5";
    ui.save_answers = {dir.file("simplified" + extension), dir.file("buffered" + extension)};
    run_simplification(ui, ui.request());
    std::vector<std::string> contents;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::string content = testing::read_file(file.string());
        // The .dbf header carries the date of writing.
        if (file.extension() == ".dbf") content.replace(1, 3, "YMD");
        contents.push_back(file.filename().string() + "\n" + testing::mask_uuids(content));
    }
    return contents;
}

TEST(ParallelRun, OutputsAreByteIdenticalToTheOneThreadRun) {
    const std::string examples = TARNQUILL_EXAMPLES;
    const struct {
        std::string input, format, extension;
    } runs[] = {
        {examples + "/lakes.shp", "Shapefile (.shp)", ".shp"},
        {examples + "/lakes.kml", "KML (.kml)", ".kml"},
        {examples + "/lakes.xml", "XML (.xml)", ".xml"},
    };
    for (const auto& run : runs) {
        std::vector<std::string> one_thread, two_threads;
        {
            const Workers forced(1);
            one_thread = run_outputs(run.input, run.format, run.extension);
        }
        {
            const Workers forced(2);
            two_threads = run_outputs(run.input, run.format, run.extension);
        }
        EXPECT_FALSE(one_thread.empty()) << run.input;
        EXPECT_TRUE(one_thread == two_threads) << run.input;
    }
}

}  // namespace
}  // namespace tarnquill
