#include "processing/pipeline.h"

#include "base/error.h"
#include "base/parallel.h"
#include "base/platform_files.h"
#include "base/platform_memory.h"
#include "base/progress.h"
#include "processing/geometry_rules.h"
#include "processing/polygon_stream.h"
#include "processing/simplify.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace tarnquill {
namespace {

// GEOS's buffer of a polygon holds some 450 bytes per position at its height: the largest polygons (a
// continent's shore has hundreds of thousands) are buffered one at a time, so that the peak of a large file is
// not two of them at once.
constexpr std::size_t buffered_one_at_a_time_from = std::size_t{1} << 17;
// A set from which its simplified polygons are copied onto the buffering threads first (see buffer_step).
constexpr std::int64_t copied_over_from = std::int64_t{1} << 21;

std::int64_t total_vertices(const PolygonList& polygons) {
    std::int64_t total = 0;
    for (const Geometry& g : polygons) total += fn_vertex_count(g.get());
    return total;
}

// Polygons and MultiPolygons, whose positions are all ring positions.
std::int64_t total_positions(const PolygonList& polygons) {
    std::int64_t total = 0;
    for (const Geometry& g : polygons) total += std::max(GEOSGetNumCoordinates_r(geos().handle(), g.get()), 0);
    return total;
}

// A count of positions as the display's facts hold it.
std::uint32_t position_count(const GEOSGeometry* g) {
    return static_cast<std::uint32_t>(std::max(GEOSGetNumCoordinates_r(geos().handle(), g), 0));
}

// Simplifies each geometry at the tolerance, in the given unit. Each geometry is handed over: those that keep
// every vertex travel on as they are.
void simplify(PolygonList& polygons, double tolerance, DistanceUnit unit, const CoordinateSystem& coordinates) {
    std::optional<GroundScale> ground;
    if (unit == DistanceUnit::ground_metres) ground.emplace(coordinates);
    polygons = map_each(polygons, [&](std::size_t i) {
        const double scaled = ground ? tolerance * ground->units_per_metre(polygons[i].get()) : tolerance;
        return simplify_keeping_topology(std::move(polygons[i]), scaled);
    });
}

// One polygon grown outward by the distance, scaled to it when metres on the ground are asked.
Geometry grown_by(const GEOSGeometry* g, double distance, int arc_segments, const std::optional<GroundScale>& ground) {
    return buffer_outward(g, ground ? distance * ground->units_per_metre(g) : distance, arc_segments);
}

// The read step's work on each batch of valid polygons, on the stream's worker, batch after batch: the first
// polygon of the file decides whether the set is in longitude and latitude, then the batch is projected (what
// can't be is left out and noted), shown to the display, counted and simplified, each as far as no step has
// failed.
class Preparation {
public:
    Preparation(const ReadSettings& settings, StepFailures& failures, RunDisplay* display)
        : settings_(settings), failures_(failures), display_(display) {}

    // Once, with the file's first valid polygon.
    void decide(const GEOSGeometry* first) {
        projected_ = is_projected(bounds_of(first));
        decided_ = true;
    }
    bool decided() const { return decided_; }
    bool in_lon_lat() const { return !projected_; }

    void step(PolygonList& batch, std::vector<std::uint64_t>& numbers, FeatureLosses& losses) {
        if (!projected_) {
            failures_.attempt(Step::project, [&] {
                PolygonList projected = project_where_possible(batch, Direction::lon_lat_to_web_mercator);
                std::size_t kept = 0;
                for (std::size_t i = 0; i < projected.size(); ++i) {
                    if (!projected[i]) {
                        losses.note(Loss::unprojectable, numbers[i]);
                        continue;
                    }
                    projected[kept] = std::move(projected[i]);
                    numbers[kept++] = numbers[i];
                }
                projected.resize(kept);
                numbers.resize(kept);
                batch = std::move(projected);
            });
        }
        // The input as the display shows it, taken before simplification replaces it.
        std::vector<CompactPolygon> shown;
        if (display_ != nullptr && !failures_.skips(Step::project)) {
            failures_.attempt(Step::read, [&] {
                shown.resize(batch.size());
                std::vector<std::size_t> weights(batch.size());
                for (std::size_t i = 0; i < batch.size(); ++i) weights[i] = work_weight(batch[i].get());
                parallel_for(weights, [&](std::size_t i) { compact_into(batch[i].get(), shown[i]); });
            });
        }
        failures_.attempt(Step::count, [&] { input_vertices_ += total_vertices(batch); });
        bool simplified = false;
        if (settings_.simplify_tolerance && !defers_simplification()) {
            failures_.attempt(Step::simplify, [&] {
                simplify(batch, *settings_.simplify_tolerance, settings_.unit, CoordinateSystem{});
                vertices_ += total_vertices(batch);
                simplified = true;
            });
        }
        if (!shown.empty()) show(shown, numbers, simplified ? &batch : nullptr);
    }

    bool defers_simplification() const { return projected_ && settings_.unit == DistanceUnit::ground_metres; }

    void simplify_deferred(PolygonList& polygons, const CoordinateSystem& coordinates) {
        failures_.attempt(Step::simplify, [&] {
            simplify(polygons, *settings_.simplify_tolerance, settings_.unit, coordinates);
            vertices_ = total_vertices(polygons);
        });
    }

    // The working coordinates, once the first polygon has decided, given what the file declared.
    CoordinateSystem coordinates(const std::string& declared) const {
        return projected_ ? system_of_projected_input(declared) : CoordinateSystem{};
    }

    bool has_tolerance() const { return settings_.simplify_tolerance.has_value(); }
    std::int64_t input_vertices() const { return input_vertices_; }
    std::int64_t vertices() const { return settings_.simplify_tolerance ? vertices_ : input_vertices_; }

private:
    // The batch as read to the display, with the positions simplification left where it is done.
    void show(std::span<const CompactPolygon> shown, std::span<const std::uint64_t> numbers,
              const PolygonList* simplified) {
        std::vector<PolygonFacts> facts(shown.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            facts[i].number = numbers[i];
            facts[i].vertices_before = static_cast<std::uint32_t>(shown[i].xy.size() / 2);
            if (simplified != nullptr) facts[i].vertices_after = position_count((*simplified)[i].get());
        }
        failures_.attempt(Step::read, [&] { display_->add(DisplayedSet::input, shown, facts); });
    }

    const ReadSettings& settings_;
    StepFailures& failures_;
    RunDisplay* display_;
    bool decided_ = false;
    bool projected_ = false;
    std::int64_t input_vertices_ = 0;
    std::int64_t vertices_ = 0;
};

// The features left out as invalid that have a polygon, shown to the display as skipped: brought into the
// working coordinates as the run's are, where they can be.
void show_left_out(std::vector<LeftOutFeature>& features, bool in_lon_lat, RunDisplay& display) {
    PolygonList polygons;
    std::vector<PolygonFacts> facts;
    for (LeftOutFeature& feature : features) {
        if (!feature.geometry) continue;
        PolygonFacts& f = facts.emplace_back();
        f.number = feature.number;
        f.vertices_before = position_count(feature.geometry.get());
        f.status = PolygonStatus::skipped;
        f.reason = std::move(feature.reason);
        polygons.push_back(std::move(feature.geometry));
    }
    if (in_lon_lat) {
        polygons = project_where_possible(polygons, Direction::lon_lat_to_web_mercator);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < polygons.size(); ++i) {
            if (!polygons[i]) continue;
            if (kept != i) {
                polygons[kept] = std::move(polygons[i]);
                facts[kept] = std::move(facts[i]);
            }
            ++kept;
        }
        polygons.resize(kept);
        facts.resize(kept);
    }
    if (!polygons.empty()) display.add(DisplayedSet::input, std::span<const Geometry>(polygons), facts);
}

}  // namespace

bool StepFailures::skips(Step step) const {
    const std::lock_guard lock(mutex_);
    for (std::size_t s = 0; s <= static_cast<std::size_t>(step); ++s) {
        if (failures_[s]) return true;
    }
    return false;
}

void StepFailures::keep(Step step, std::exception_ptr failure) {
    const std::lock_guard lock(mutex_);
    std::exception_ptr& kept = failures_[static_cast<std::size_t>(step)];
    if (!kept) kept = std::move(failure);
}

void StepFailures::rethrow() const {
    std::exception_ptr earliest;
    {
        const std::lock_guard lock(mutex_);
        for (const std::exception_ptr& failure : failures_) {
            if (failure) {
                earliest = failure;
                break;
            }
        }
    }
    if (earliest) std::rethrow_exception(earliest);
}

DistanceUnit unit_of(const RunOptions& options) {
    return options.ground_metres ? DistanceUnit::ground_metres : DistanceUnit::coordinate_units;
}

ReadSettings read_settings(const RunOptions& options) {
    return {simplify_tolerance_metres, unit_of(options), options.repair, {options.layers}};
}

DataSet read_step(const std::string& input, const ReadSettings& settings, StepFailures& failures, const TakeBatch& take,
                  RunDisplay* display) {
    std::error_code unknown_size;
    const std::uintmax_t input_size = std::filesystem::file_size(platform::path_from_utf8(input), unknown_size);
    progress_stage("Reading", unknown_size ? 0 : input_size);

    Preparation preparation(settings, failures, display);
    std::size_t valid_polygons = 0;
    std::size_t projected_polygons = 0;
    PolygonStream* source = nullptr;
    std::optional<CoordinateSystem> coordinates;
    // The file declares its system before any batch; the first valid polygon decides the rest.
    const auto decide = [&](const GEOSGeometry* first) {
        preparation.decide(first);
        const std::string& declared = source->declared_coordinate_system();
        coordinates = preparation.coordinates(declared);
        if (coordinates->kind == CoordinateSystem::Kind::projected && declares_in_prj(input_row(input)))
            coordinates->prj = declared;
        if (display == nullptr) return;
        const bool known = preparation.in_lon_lat() || coordinates->kind == CoordinateSystem::Kind::projected ||
                           declares_web_mercator(declared);
        failures.attempt(Step::read, [&] { display->coordinates({*coordinates, preparation.in_lon_lat(), known}); });
    };
    LeftOutStep left_out;
    if (display != nullptr) {
        left_out = [&](std::vector<LeftOutFeature>& features) {
            // Shown only where the run's coordinates are known, and never after a failure.
            if (!preparation.decided() || failures.any()) return;
            failures.attempt(Step::read, [&] { show_left_out(features, preparation.in_lon_lat(), *display); });
        };
    }
    PolygonStream stream(
        [&](PolygonList& batch, std::vector<std::uint64_t>& numbers) {
            valid_polygons += batch.size();
            if (!preparation.decided()) decide(batch.front().get());
            preparation.step(batch, numbers, source->losses_for_step());
            projected_polygons += batch.size();
            // What comes after a failure is never written: it goes at once.
            if (failures.any()) {
                batch.clear();
                numbers.clear();
                return;
            }
            if (take && !preparation.defers_simplification()) take(batch, numbers, *coordinates);
        },
        settings.repair, std::move(left_out));
    source = &stream;

    DataSet data;
    failures.attempt(Step::read, [&] {
        const FormatRow& reader = input_row(input);
        data.polygons = stream.read([&](FeatureSink& sink) { reader.read(input, sink, settings.reader); });
    });
    if (valid_polygons == 0) failures.keep(Step::find_polygons, std::make_exception_ptr(Error(no_valid_polygons)));
    if (projected_polygons == 0) {
        failures.keep(Step::project,
                      std::make_exception_ptr(Error("None of the polygons of this file can be projected between "
                                                    "longitude/latitude and Web Mercator (latitudes of 90 degrees or "
                                                    "more, or metres taken for degrees).")));
    }
    if (failures.any()) {
        data.polygons.clear();
        return data;
    }
    data.numbers = stream.numbers();
    data.losses = stream.losses();
    data.coordinates = *coordinates;
    if (preparation.has_tolerance() && preparation.defers_simplification())
        preparation.simplify_deferred(data.polygons, data.coordinates);
    data.input_vertices = preparation.input_vertices();
    data.vertices = preparation.vertices();
    return data;
}

PolygonList buffer_polygons(const PolygonList& polygons, double distance, int arc_segments,
                            const std::optional<GroundScale>& ground) {
    return map_each(
        polygons,
        [&](std::size_t i) {
            Geometry buffer = grown_by(polygons[i].get(), distance, arc_segments, ground);
            progress_advance(1);
            return buffer;
        },
        buffered_one_at_a_time_from);
}

BufferedSet buffer_step(PolygonList& simplified, const CoordinateSystem& coordinates, double distance,
                        const RunOptions& options, const FormatRow& format) {
    std::optional<GroundScale> ground;
    if (options.ground_metres) ground.emplace(coordinates);
    BufferedSet buffered;
    // Only outline writers write compact polygons in place: a Shapefile's writer reads each geometry's rings, as
    // do writers of every ring, and the cut works on geometries, which would have to be made again.
    if (format.written_part == WrittenPart::whole || options.every_ring || options.max_vertices) {
        buffered.geometries = buffer_polygons(simplified, distance, options.arc_segments, ground);
        simplified.clear();
        buffered.vertices = total_positions(buffered.geometries);
        return buffered;
    }
    buffered.compact.resize(simplified.size());
    std::vector<std::size_t> weights(simplified.size());
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = work_weight(simplified[i].get());
    // The simplified polygons were made on the reading threads, in heaps that the buffering threads don't draw
    // from. Copied on the buffering threads, what each frees as it goes is what its buffers then reuse; the
    // originals' memory goes back to the system at once. Not worth its pages for a small set.
    if (total_positions(simplified) >= copied_over_from) {
        parallel_for(weights, [&](std::size_t i) {
            simplified[i] = adopt(GEOSGeom_clone_r(geos().handle(), simplified[i].get()), "Copying a polygon");
        });
        platform::release_kept_memory();
    }
    parallel_for(
        weights,
        [&](std::size_t i) {
            Geometry polygon = std::move(simplified[i]);
            const Geometry buffer = grown_by(polygon.get(), distance, options.arc_segments, ground);
            polygon.reset();
            buffered.compact[i] = compact_of(buffer.get());
            progress_advance(1);
        },
        buffered_one_at_a_time_from);
    simplified.clear();
    for (const CompactPolygon& p : buffered.compact) buffered.vertices += static_cast<std::int64_t>(p.xy.size() / 2);
    return buffered;
}

void write_step(OutputStream& output, PolygonList& polygons, std::span<const std::uint64_t> numbers, bool keep_polygons,
                const CoordinateSystem& coordinates) {
    output.write(polygons, numbers, keep_polygons, coordinates);
}

void write_step(OutputStream& output, BufferedSet& buffered, std::span<const std::uint64_t> numbers,
                const CoordinateSystem& coordinates) {
    if (!buffered.geometries.empty()) {
        output.write(buffered.geometries, numbers, false, coordinates);
        buffered.geometries.clear();
        return;
    }
    std::vector<CompactPolygon>& polygons = buffered.compact;
    // A stretch of the set at a time, freed once written.
    constexpr std::size_t stretch_positions = std::size_t{1} << 20;
    for (std::size_t begin = 0; begin < polygons.size();) {
        std::size_t end = begin;
        for (std::size_t positions = 0; end < polygons.size() && (end == begin || positions < stretch_positions);
             ++end) {
            positions += polygons[end].xy.size() / 2 + 1;
        }
        output.write(std::span<const CompactPolygon>(polygons.data() + begin, end - begin),
                     numbers.empty() ? numbers : numbers.subspan(begin, end - begin), coordinates);
        for (std::size_t k = begin; k < end; ++k) polygons[k] = CompactPolygon();
        begin = end;
    }
    polygons.clear();
}

}  // namespace tarnquill
