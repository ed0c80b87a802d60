#pragma once

#include "formats/feature_sink.h"

#include <cstdint>
#include <string>

namespace tarnquill {

// Real KML compresses 10 to 50 times, so a bound on the ratio would refuse real files: the bound is on the bytes
// an entry inflates to, far above any KML document one would zip.
inline constexpr std::uint64_t max_kmz_inflated_bytes = std::uint64_t{4} << 30;

// Every Polygon of the KML document a KMZ archive carries, as parse_kml reads a file: its entry doc.kml, else its
// first entry whose name ends in .kml and names no folder, in the order of the archive's central directory (names
// compared without regard to case). The entry is inflated a chunk at a time as the parser takes it, never whole;
// its compressed bytes make the progress. Network links and the archive's other entries (images, other KML
// documents) are not followed. An archive that can't be read, holds no such entry, or whose entry is encrypted,
// damaged or inflates past max_kmz_inflated_bytes fails with an Error naming the file.
void parse_kmz(const std::string& path, FeatureSink& sink);

// The same with a bound of one's own on the inflated bytes.
void parse_kmz_within(const std::string& path, FeatureSink& sink, std::uint64_t max_inflated_bytes);

}  // namespace tarnquill
