#pragma once

#include "base/geometry.h"
#include "base/parallel.h"
#include "formats/outlines.h"
#include "formats/xml_reader.h"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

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

}  // namespace tarnquill
