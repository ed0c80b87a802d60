// Micro benchmarks of the number texts every vertex goes through: reading KML and FSData coordinates,
// writing KML (shortest round-trip text) and FSData (14 decimals, ours and the standard library's). The plain standard
// library calls run beside them as the floor each of ours is measured against. Then the whole text of outline
// rings as each writer makes it, and the cut of one large lake
// into pieces the flight simulator shows, and of the same lake with islands into pieces with holes; the cut of a
// sea with islands into single rings.
//
//   micro_benchmarks [--benchmark_filter=REGEX] [--benchmark_repetitions=N]

#include "base/number_text.h"
#include "formats/fsdata_xml.h"
#include "formats/kml.h"
#include "formats/number_format.h"
#include "processing/cut.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t sample_size = 4096;

// Longitudes and latitudes of northern Europe with full double precision, as the writers get them back from
// the inverse projection; every other value is a longitude.
const std::vector<double>& coordinates() {
    static const std::vector<double> values = [] {
        std::mt19937_64 random(20240601);
        std::uniform_real_distribution<double> lon(-25.0, 45.0);
        std::uniform_real_distribution<double> lat(49.0, 72.0);
        std::vector<double> v;
        v.reserve(sample_size);
        for (std::size_t i = 0; i < sample_size; i += 2) {
            v.push_back(lon(random));
            v.push_back(lat(random));
        }
        return v;
    }();
    return values;
}

// The same values as input files write them: ten decimals.
const std::vector<std::string>& coordinate_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> t;
        t.reserve(sample_size);
        for (double value : coordinates()) {
            std::array<char, 64> text{};
            const auto result =
                std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 10);
            t.emplace_back(text.data(), result.ptr);
        }
        return t;
    }();
    return texts;
}

void parse_number_text(benchmark::State& state) {
    const std::vector<std::string>& texts = coordinate_texts();
    for (auto _ : state) {
        for (const std::string& text : texts) benchmark::DoNotOptimize(tarnquill::parse_number_text(text));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(parse_number_text);

void std_from_chars(benchmark::State& state) {
    const std::vector<std::string>& texts = coordinate_texts();
    for (auto _ : state) {
        for (const std::string& text : texts) {
            double value = 0.0;
            const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
            benchmark::DoNotOptimize(result.ec == std::errc());
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(std_from_chars);

void format_shortest_number(benchmark::State& state) {
    const std::vector<double>& values = coordinates();
    std::array<char, tarnquill::shortest_number_capacity> text{};
    for (auto _ : state) {
        for (double value : values) {
            benchmark::DoNotOptimize(tarnquill::format_shortest_number(value, text));
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(format_shortest_number);

void std_to_chars_shortest(benchmark::State& state) {
    const std::vector<double>& values = coordinates();
    std::array<char, tarnquill::shortest_number_capacity> text{};
    for (auto _ : state) {
        for (double value : values) {
            benchmark::DoNotOptimize(std::to_chars(text.data(), text.data() + text.size(), value).ptr);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(std_to_chars_shortest);

// What the FSData writer does for each latitude and longitude.
void to_chars_fixed_14(benchmark::State& state) {
    const std::vector<double>& values = coordinates();
    std::array<char, 64> text{};
    for (auto _ : state) {
        for (double value : values) {
            benchmark::DoNotOptimize(
                std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 14).ptr);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(to_chars_fixed_14);

void format_fixed_14(benchmark::State& state) {
    const std::vector<double>& values = coordinates();
    std::array<char, tarnquill::fixed_number_capacity> text{};
    for (auto _ : state) {
        for (double value : values) {
            benchmark::DoNotOptimize(tarnquill::format_fixed(value, 14, text));
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(format_fixed_14);

// The coordinates as outline rings of 256 positions, closed.
const std::vector<tarnquill::Coords>& outline_rings() {
    static const std::vector<tarnquill::Coords> rings = [] {
        constexpr std::size_t ring_values = 2 * 255;
        std::vector<tarnquill::Coords> r;
        const std::vector<double>& values = coordinates();
        for (std::size_t i = 0; i + ring_values <= values.size(); i += ring_values) {
            tarnquill::Coords& ring = r.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(i),
                                                     values.begin() + static_cast<std::ptrdiff_t>(i + ring_values));
            tarnquill::close_ring(ring);
        }
        return r;
    }();
    return rings;
}

// The text the writers make of the rings, per position: a piece of text at a time, as they write it.
template <class Append>
void format_rings(benchmark::State& state, Append append) {
    const std::vector<tarnquill::Coords>& rings = outline_rings();
    std::string text;
    std::size_t positions = 0;
    for (auto _ : state) {
        text.clear();
        for (const tarnquill::Coords& ring : rings) append(text, ring);
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    for (const tarnquill::Coords& ring : rings) positions += ring.size() / 2;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * positions));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void fsdata_polygons(benchmark::State& state) {
    std::random_device random;
    format_rings(state, [&](std::string& text, const tarnquill::Coords& ring) {
        tarnquill::append_fsdata_polygon(text, ring, {}, random);
    });
}
BENCHMARK(fsdata_polygons);

void kml_placemarks(benchmark::State& state) {
    format_rings(state, [](std::string& text, const tarnquill::Coords& ring) {
        tarnquill::append_kml_placemark(text, ring, {});
    });
}
BENCHMARK(kml_placemarks);

// A lake of 300,000 vertices in Web Mercator metres, 40 km across, with bays and a little seeded noise; with
// `islands`, also an island of 100 vertices every 2 km within 15 km of its centre (172 of them).
tarnquill::PolygonList make_large_lake(bool islands) {
    constexpr int vertices = 300000;
    constexpr double x = 2.7e6, y = 8.4e6;
    std::mt19937_64 random(20240601);
    std::uniform_real_distribution<double> noise(-5e-6, 5e-6);
    std::vector<tarnquill::Coords> rings(1);
    for (int i = 0; i < vertices; ++i) {
        const double a = 2 * std::numbers::pi * i / vertices;
        const double r = 20000 * (1 + 0.05 * std::sin(37 * a) + 0.02 * std::sin(501 * a) + noise(random));
        rings[0].insert(rings[0].end(), {x + r * std::cos(a), y + r * std::sin(a)});
    }
    for (double dx = -15000; islands && dx <= 15000; dx += 2000) {
        for (double dy = -15000; dy <= 15000; dy += 2000) {
            if (std::hypot(dx, dy) > 15000) continue;
            tarnquill::Coords& island = rings.emplace_back();
            for (int i = 0; i < 100; ++i) {
                const double a = 2 * std::numbers::pi * i / 100;
                island.insert(island.end(), {x + dx + 400 * std::cos(a), y + dy + 400 * std::sin(a)});
            }
        }
    }
    for (tarnquill::Coords& ring : rings) tarnquill::close_ring(ring);
    tarnquill::PolygonList list;
    list.push_back(tarnquill::make_polygon(rings));
    return list;
}

const tarnquill::PolygonList& large_lake() {
    static const tarnquill::PolygonList lake = make_large_lake(false);
    return lake;
}

// Its outline cut into pieces of at most 13,107 vertices, as written to KML or FSData XML.
void cut_large_lake(benchmark::State& state) {
    const tarnquill::PolygonList& lake = large_lake();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tarnquill::cut_to_vertex_limit(lake, 13107, tarnquill::WrittenPart::outline).polygons.size());
    }
}
BENCHMARK(cut_large_lake)->Unit(benchmark::kMillisecond);

// The same lake with its islands, whole, as written to Shapefiles: pieces keep their holes.
void cut_large_lake_with_islands(benchmark::State& state) {
    static const tarnquill::PolygonList lake = make_large_lake(true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tarnquill::cut_to_vertex_limit(lake, 13107, tarnquill::WrittenPart::whole).polygons.size());
    }
}
BENCHMARK(cut_large_lake_with_islands)->Unit(benchmark::kMillisecond);

// A sea of `parts` round parts side by side in Web Mercator metres, each with a shore of 20,000 vertices, and
// `islands` islands of 24 vertices among them, 300 m across, placed at random where none comes near another.
// A part is 80 km across, or wider where its islands would cover more than a few hundredths of it.
tarnquill::PolygonList make_sea(int parts, int islands) {
    constexpr double island_radius = 150, spacing = 2.5 * island_radius;
    const double radius = std::max(40000.0, 1200 * std::sqrt(static_cast<double>(islands) / parts));
    std::mt19937_64 random(1739);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const auto round_ring = [&](double x, double y, double r, int vertices) {
        tarnquill::Coords ring;
        for (int i = 0; i < vertices; ++i) {
            const double a = 2 * std::numbers::pi * i / vertices;
            const double wobble = r * (1 + 0.04 * std::sin(29 * a) + 0.01 * unit(random));
            ring.insert(ring.end(), {x + wobble * std::cos(a), y + wobble * std::sin(a)});
        }
        tarnquill::close_ring(ring);
        return ring;
    };
    std::vector<tarnquill::Geometry> members;
    for (int part = 0; part < parts; ++part) {
        const double x = 1.9e6 + 2.2 * radius * part, y = 6e6;
        std::vector<tarnquill::Coords> rings{round_ring(x, y, radius, 20000)};
        // Islands already placed, by the cell of a grid as wide as the spacing they keep.
        std::map<std::pair<long, long>, std::vector<std::pair<double, double>>> placed;
        const int wanted = islands / parts + (part < islands % parts ? 1 : 0);
        while (static_cast<int>(rings.size()) <= wanted) {
            const double ix = x + 0.8 * radius * unit(random), iy = y + 0.8 * radius * unit(random);
            if (std::hypot(ix - x, iy - y) > 0.8 * radius) continue;
            const long cx = std::lround(ix / spacing), cy = std::lround(iy / spacing);
            bool near = false;
            for (long dx = -1; dx <= 1 && !near; ++dx) {
                for (long dy = -1; dy <= 1 && !near; ++dy) {
                    for (const auto& [ox, oy] : placed[{cx + dx, cy + dy}])
                        near |= std::hypot(ix - ox, iy - oy) < spacing;
                }
            }
            if (near) continue;
            placed[{cx, cy}].emplace_back(ix, iy);
            rings.push_back(round_ring(ix, iy, island_radius, 24));
        }
        members.push_back(tarnquill::make_polygon(rings));
    }
    tarnquill::PolygonList list;
    list.push_back(members.size() == 1 ? std::move(members.front())
                                       : tarnquill::make_collection(GEOS_MULTIPOLYGON, std::move(members)));
    return list;
}

// Cut into single rings without holes, as written to FSData XML: the sea of 7 parts with 1,739 islands, then
// also to the simulator's vertex limit, and a lake with 100,000 islands.
void cut_sea_to_single_rings(benchmark::State& state) {
    static const tarnquill::PolygonList sea = make_sea(7, 1739);
    for (auto _ : state) benchmark::DoNotOptimize(tarnquill::cut_to_single_rings(sea, std::nullopt).polygons.size());
}
BENCHMARK(cut_sea_to_single_rings)->Unit(benchmark::kMillisecond);

void cut_sea_to_single_rings_within_limit(benchmark::State& state) {
    static const tarnquill::PolygonList sea = make_sea(7, 1739);
    for (auto _ : state) benchmark::DoNotOptimize(tarnquill::cut_to_single_rings(sea, 13107).polygons.size());
}
BENCHMARK(cut_sea_to_single_rings_within_limit)->Unit(benchmark::kMillisecond);

void cut_lake_of_100000_islands_to_single_rings(benchmark::State& state) {
    static const tarnquill::PolygonList lake = make_sea(1, 100000);
    for (auto _ : state) benchmark::DoNotOptimize(tarnquill::cut_to_single_rings(lake, std::nullopt).polygons.size());
}
BENCHMARK(cut_lake_of_100000_islands_to_single_rings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
