#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnquill {

// What a run says of a polygon as it passes, besides its shape: for whoever shows a run's sets.
enum class PolygonStatus : std::uint8_t {
    plain,
    skipped,     // left out of the run, invalid
    cut,         // one of the pieces a polygon over the vertex limit was cut into
    over_limit,  // more vertices than the simulator shows
};

struct PolygonFacts {
    std::uint64_t number = 0;  // in the input file, counted from 1; the pieces of a cut polygon share it
    std::optional<std::uint32_t> vertices_before;  // before simplification, where known
    std::optional<std::uint32_t> vertices_after;   // after it, where known
    PolygonStatus status = PolygonStatus::plain;
    std::uint32_t pieces = 0;  // of a cut polygon: into how many pieces
    std::string reason;        // of a skipped polygon: why, in a few words ("invalid: Ring Self-intersection")
};

}  // namespace tarnquill
