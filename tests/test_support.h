#pragma once

#include "base/geometry.h"
#include "base/parallel.h"
#include "formats/outlines.h"
#include "formats/xml_reader.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::testing {

// A fresh folder for one test, removed when the test ends.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of a file in the folder, as text.
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content);

// The folder of the checked-in fixtures, and the path of one of them.
std::string fixture(std::string_view relative);

// The message of the Error that work() fails with, or "(no failure)".
std::string failure_of(const std::function<void()>& work);

// A geometry from WKT ("POLYGON((0 0, 1 0, 1 1, 0 0))").
Geometry from_wkt(std::string_view wkt);
// WKT of a geometry with the given number of decimals, for comparisons.
std::string to_wkt(const GEOSGeometry* g, int decimals = 6);

// The FSData writer's random UUID values (value="{...}") replaced by value="{UUID}", for comparing texts.
std::string mask_uuids(std::string text);

// The text append(text, positions, part) gives for a ring handed over in parts, as the writers hand over a
// long one: cut before each position numbered in cuts (in increasing order, each inside the ring).
template <class Append>
std::string appended_in_parts(const Coords& ring, const std::vector<std::size_t>& cuts, Append append) {
    std::string text;
    std::size_t begin = 0;
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
        const std::size_t end = k < cuts.size() ? cuts[k] : ring.size() / 2;
        const Coords positions(ring.begin() + static_cast<std::ptrdiff_t>(2 * begin),
                               ring.begin() + static_cast<std::ptrdiff_t>(2 * end));
        append(text, positions, RingPart{begin, k == 0, k == cuts.size()});
        begin = end;
    }
    return text;
}

// The names of the entries of a folder.
std::set<std::string> files_in(const std::filesystem::path& folder);

// An output file's content with what differs from run to run masked: FSData's random UUIDs and a .dbf's date.
std::string comparable(const std::filesystem::path& file);

// A KML document of the placemarks given, and the placemark of a polygon of one outer ring and at most one hole
// (rings as coordinates texts, "0,0 4,0 4,4 0,0").
std::string in_kml(const std::string& placemarks);
// The KML coordinates text of a closed ring of `count` positions round a centre, `radius` degrees of latitude
// across (longitudes stretched to make it round on the ground), every other position `notch` degrees further in.
std::string ring_coordinates(double lon, double lat, double radius, int count, double notch = 0);
std::string kml_polygon(const std::string& outer, const std::string& inner = "");

// A KML of round lakes of 300 positions in rows of 100, large enough with a few thousand that a run takes a
// while. Simplification leaves a round lake a fifth of its positions; a jagged one, whose every other
// position lies 2 m further in, keeps them all.
std::string many_lakes_kml(int lakes, bool jagged = false);

// Forces the least size of the XML readers' pieces for as long as it lives.
struct XmlPieces {
    explicit XmlPieces(std::size_t bytes) { force_xml_piece_bytes(bytes); }
    ~XmlPieces() { force_xml_piece_bytes(0); }
    XmlPieces(const XmlPieces&) = delete;
    XmlPieces& operator=(const XmlPieces&) = delete;
};

// The process's peak resident size from construction on; Linux lets a process reset its peak.
class PeakMemory {
public:
    PeakMemory();
    bool available() const { return available_; }
    long growth_mib() const;

private:
    bool available_ = false;
    long start_kib_ = 0;
};

// Needles a kilometre long round a metre-wide core in Web Mercator metres: the core position and tip of needle
// k of `count`, and a position `bump` metres from the centre just beyond its tip.
struct Needle {
    double core_x, core_y, tip_x, tip_y, bump_x, bump_y;
};
Needle needle(int k, int count, double bump = 1000.3);

// The closed ring of a star of `count` needles (two positions each), every `bumps_every`-th needle with its
// bump, 0.3 m beyond the tip by default, which the simplification can drop. GEOS's validity test of one takes
// time growing with the square of its positions: at 250,002 (125,000 needles, one bump) many minutes.
Coords needle_star(int count, int bumps_every, double bump = 1000.3);

// Forces the worker count for as long as it lives.
struct Workers {
    explicit Workers(unsigned count) { force_worker_count(count); }
    ~Workers() { force_worker_count(0); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
};

}  // namespace tarnquill::testing

namespace tarnquill {

// The valid polygons a reader gives, as the run's stream builds and tests them.
PolygonList read_xml(const std::string& path);
PolygonList read_xml_text(std::string_view document);
PolygonList read_kml(const std::string& path);
PolygonList read_kml_text(std::string_view document);
PolygonList read_shp(const std::string& path);
PolygonList read_geojson(const std::string& path);
PolygonList read_geojson_text(std::string_view text);
PolygonList read_gpkg(const std::string& path, const std::vector<std::string>& layers = {});

}  // namespace tarnquill
