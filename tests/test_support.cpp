/*
 * Gives the tests their scratch folders, whole-file reads and writes, geometries from and to WKT,
 * synthetic shapes, a peak memory gauge and one-call readers for the input formats. The KML texts
 * nest: ring_coordinates makes the text of a ring, kml_polygon wraps one or two of those in a
 * placemark, and in_kml wraps placemarks in a document. The readers at the end hand a format's
 * parser to read_valid_polygons, which supplies the sink the parser fills and returns the
 * polygons. File and WKT failures surface as exceptions or empty results rather than as test
 * assertions, so the helpers also work outside a test body.
 */
#include "test_support.h"

#include "base/error.h"
#include "formats/fsdata_xml.h"
#include "formats/geojson.h"
#include "formats/gpkg.h"
#include "formats/kml.h"
#include "formats/shp.h"
#include "processing/polygon_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace tarnquill::testing {

TempDir::TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("tarnquill-test-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // The overload taking an error code keeps remove_all from throwing out of the destructor,
    // which would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    // Binary mode keeps line endings as they are on Windows, so that comparisons see the exact
    // bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("test could not open " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("test could not write " + path);
}

std::string fixture(std::string_view relative) { return std::string(TARNQUILL_FIXTURES) + "/" + std::string(relative); }

std::string failure_of(const std::function<void()>& work) {
    // Only Error is caught: an exception of another type passes through and fails the calling test
    // instead of being taken for the expected message.
    try {
        work();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no failure)";
}

Geometry from_wkt(std::string_view wkt) {
    GEOSContextHandle_t h = geos().handle();
    std::unique_ptr<GEOSWKTReader, void (*)(GEOSWKTReader*)> reader(
        GEOSWKTReader_create_r(h), [](GEOSWKTReader* r) { GEOSWKTReader_destroy_r(geos().handle(), r); });
    // The copy into a string supplies the terminating null that GEOS needs and a string_view does
    // not promise.
    return adopt(GEOSWKTReader_read_r(h, reader.get(), std::string(wkt).c_str()), "Reading WKT");
}

std::string to_wkt(const GEOSGeometry* g, int decimals) {
    GEOSContextHandle_t h = geos().handle();
    std::unique_ptr<GEOSWKTWriter, void (*)(GEOSWKTWriter*)> writer(
        GEOSWKTWriter_create_r(h), [](GEOSWKTWriter* w) { GEOSWKTWriter_destroy_r(geos().handle(), w); });
    GEOSWKTWriter_setRoundingPrecision_r(h, writer.get(), decimals);
    // Trimming drops trailing zeros, so that 10 comes out as "10" and not "10.000000" at six
    // decimals.
    GEOSWKTWriter_setTrim_r(h, writer.get(), 1);
    char* text = GEOSWKTWriter_write_r(h, writer.get(), g);
    std::string result(text);
    // GEOS allocated the text, so GEOS must free it, and only after the copy above.
    GEOSFree_r(h, text);
    return result;
}

std::set<std::string> files_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::string comparable(const std::filesystem::path& file) {
    std::string content = read_file(file.string());
    // A dBase table begins with its version byte, then the date of its last change.
    if (file.extension() == ".dbf" && content.size() > 4 && content[0] == '\x03') content.replace(1, 3, "YMD");
    // Only FSData holds UUIDs; the expression takes long over a large file.
    return file.extension() == ".xml" ? mask_uuids(content) : content;
}

std::string in_kml(const std::string& placemarks) {
    return "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>" + placemarks + "</Document></kml>";
}

std::string ring_coordinates(double lon, double lat, double radius, int count, double notch) {
    std::string text;
    for (int i = 0; i <= count; ++i) {
        // The modulo gives the closing position the very angle of the first, where the sine of a
        // full turn would be slightly off zero. With a notch, count must be even: the closing
        // index is then even too and stays on the outer radius like position 0.
        const double a = 2 * std::numbers::pi * (i % count) / count;
        const double r = radius - (i % 2 == 1 ? notch : 0.0);
        char tuple[64];
        std::snprintf(tuple, sizeof tuple, "%s%.12f,%.12f", i == 0 ? "" : " ",
                      lon + r * std::cos(a) / std::cos(lat * std::numbers::pi / 180), lat + r * std::sin(a));
        text += tuple;
    }
    return text;
}

std::string kml_polygon(const std::string& outer, const std::string& inner) {
    std::string text = "<Placemark><Polygon><outerBoundaryIs><LinearRing><coordinates>" + outer +
                       "</coordinates></LinearRing></outerBoundaryIs>";
    if (!inner.empty()) {
        text += "<innerBoundaryIs><LinearRing><coordinates>" + inner + "</coordinates></LinearRing></innerBoundaryIs>";
    }
    return text + "</Polygon></Placemark>";
}

std::string many_lakes_kml(int lakes, bool jagged) {
    std::string text = "<kml><Document>";
    char tuple[64];
    for (int lake = 0; lake < lakes; ++lake) {
        text += "<Placemark><Polygon><outerBoundaryIs><LinearRing><coordinates>";
        // Lake 250 falls in column 50 of row 2, at longitude 6.0 and latitude 45.04. Centres 0.02
        // degrees apart with a radius of 0.005 keep neighbours from touching.
        const double lon = 5.0 + 0.02 * (lake % 100), lat = 45.0 + 0.02 * (lake / 100);
        for (int i = 0; i <= 300; ++i) {
            const double a = 2 * std::numbers::pi * (i % 300) / 300;
            const double r = jagged && i % 2 == 1 ? 0.00498 : 0.005;
            std::snprintf(tuple, sizeof tuple, "%.9f,%.9f ", lon + r * std::cos(a), lat + r * std::sin(a));
            text += tuple;
        }
        text += "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>";
    }
    return text + "</Document></kml>";
}


namespace {

// The field is matched as a whole word, colon included: "VmHWM:   2048 kB" gives 2048. A file that
// cannot be opened or a field that is absent gives 0.
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == field) {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

}  // namespace

PeakMemory::PeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 resets the peak to the current resident size. This has to precede the reading of
    // the start value, so that both count from the same moment.
    clear << "5";
    // Without the flush the text would still sit in the stream's buffer, and a refusal by the
    // kernel would not show in available_.
    clear.flush();
    available_ = static_cast<bool>(clear);
    start_kib_ = status_kib("VmRSS:");
}

// Reads the peak anew at each call and rounds towards zero: 1,535 KiB of growth give 1.
long PeakMemory::growth_mib() const { return (status_kib("VmHWM:") - start_kib_) / 1024; }

std::string mask_uuids(std::string text) {
    // Static, so that the expression is compiled once. It takes only lower-case version 4 UUIDs in
    // braces; any other value stays and shows up as a difference.
    static const std::regex uuid(R"(value="\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\}")");
    return std::regex_replace(text, uuid, "value=\"{UUID}\"");
}

Needle needle(int k, int count, double bump) {
    const double a = 2 * std::numbers::pi * k / count;
    // The tip lies half a step past its core position, so angles increase from core to tip to the
    // next core and the needles do not cross. With a count of 4, needle 0 has its core at 0
    // degrees and its tip at 45.
    const double b = a + std::numbers::pi / count;
    return {3.0e6 + std::cos(a),        8.0e6 + std::sin(a),        3.0e6 + 1000 * std::cos(b),
            8.0e6 + 1000 * std::sin(b), 3.0e6 + bump * std::cos(b), 8.0e6 + bump * std::sin(b)};
}

Coords needle_star(int count, int bumps_every, double bump) {
    Coords xy;
    for (int k = 0; k < count; ++k) {
        const Needle n = needle(k, count, bump);
        xy.insert(xy.end(), {n.core_x, n.core_y, n.tip_x, n.tip_y});
        // Needle 0 has a bump whatever the interval, so an interval of at least count gives
        // exactly one. Six needles with an interval of 4 have bumps at 0 and 4: 12 + 2 positions,
        // and 15 with the closing one.
        if (k % bumps_every == 0) xy.insert(xy.end(), {n.bump_x, n.bump_y});
    }
    // Repeats the first position exactly to close the ring, which needs a count of at least 1.
    xy.insert(xy.end(), {xy[0], xy[1]});
    return xy;
}

}  // namespace tarnquill::testing

namespace tarnquill {

PolygonList read_xml(const std::string& path) {
    return read_valid_polygons([&](FeatureSink& sink) { parse_xml(path, sink); });
}

PolygonList read_xml_text(std::string_view document) {
    return read_valid_polygons([&](FeatureSink& sink) { parse_xml_text(document, sink); });
}

PolygonList read_kml(const std::string& path) {
    return read_valid_polygons([&](FeatureSink& sink) { parse_kml(path, sink); });
}

PolygonList read_kml_text(std::string_view document) {
    return read_valid_polygons([&](FeatureSink& sink) { parse_kml_text(document, sink); });
}

PolygonList read_shp(const std::string& path) {
    return read_valid_polygons([&](FeatureSink& sink) { parse_shp(path, sink); });
}

PolygonList read_geojson(const std::string& path) {
    return read_valid_polygons([&](FeatureSink& sink) { parse_geojson(path, sink); });
}

PolygonList read_geojson_text(std::string_view text) {
    return read_valid_polygons([&](FeatureSink& sink) { parse_geojson_text(text, sink); });
}

PolygonList read_gpkg(const std::string& path, const std::vector<std::string>& layers) {
    return read_valid_polygons([&](FeatureSink& sink) { parse_gpkg(path, sink, layers); });
}

}  // namespace tarnquill
