#include "processing/pipeline.h"

#include "formats/shp.h"
#include "processing/geometry_rules.h"
#include "processing/projection.h"
#include "test_support.h"

#include <geodesic.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>

namespace tarnquill {
namespace {

using testing::TempDir;

// The read step alone, failing as a run would.
DataSet load_data_set(const std::string& path, double tolerance, DistanceUnit unit = DistanceUnit::coordinate_units) {
    StepFailures failures;
    DataSet data = read_step(path, {tolerance, unit, false, {}}, failures);
    failures.rethrow();
    return data;
}

// The buffer step on a copy of the set, held as geometries (for a Shapefile).
DataSet buffer_data_set(const DataSet& data, double distance, int arc_segments = default_arc_segments,
                        DistanceUnit unit = DistanceUnit::coordinate_units) {
    PolygonList copies;
    for (const Geometry& g : data.polygons)
        copies.push_back(adopt(GEOSGeom_clone_r(geos().handle(), g.get()), "Copying"));
    RunOptions options;
    options.arc_segments = arc_segments;
    options.ground_metres = unit == DistanceUnit::ground_metres;
    BufferedSet buffered = buffer_step(copies, data.coordinates, distance, options, *format_of_name("shp"));
    DataSet grown;
    grown.coordinates = data.coordinates;
    grown.polygons = std::move(buffered.geometries);
    grown.vertices = buffered.vertices;
    return grown;
}

// Metres along the WGS 84 ellipsoid between two positions in longitude and latitude.
double geodesic_metres(double lon1, double lat1, double lon2, double lat2) {
    geod_geodesic ellipsoid{};
    geod_init(&ellipsoid, 6378137.0, 1 / 298.257223563);
    double metres = 0.0;
    geod_inverse(&ellipsoid, lat1, lon1, lat2, lon2, &metres, nullptr, nullptr);
    return metres;
}

Coords to_lon_lat_pairs(Coords xy) {
    project_ring(xy, Direction::web_mercator_to_lon_lat, 0);
    return xy;
}

// An FSData file holding one square lake of `side` degrees with its south-west corner at the position.
std::string square_lake(TempDir& dir, double lon, double lat, double side) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "<FSData version=\"9.0\"><Polygon><Vertex lat=\"%.9f\" lon=\"%.9f\"/><Vertex lat=\"%.9f\" "
                  "lon=\"%.9f\"/><Vertex lat=\"%.9f\" lon=\"%.9f\"/><Vertex lat=\"%.9f\" lon=\"%.9f\"/></Polygon>"
                  "</FSData>\n",
                  lat, lon, lat, lon + side, lat + side, lon + side, lat + side, lon);
    const std::string path = dir.file("square.xml");
    testing::write_file(path, text);
    return path;
}

// How far the buffer reaches beyond the lake's east and north sides, in metres on the ellipsoid, measured along
// the parallel and the meridian through the lake's centre.
struct Reach {
    double east;
    double north;
};

Reach reach_on_the_ellipsoid(const DataSet& lake, const DataSet& grown) {
    const Bounds inner = bounds_of(lake.polygons.front().get());
    const Bounds outer = bounds_of(grown.polygons.front().get());
    const double mid_x = (inner.minx + inner.maxx) / 2, mid_y = (inner.miny + inner.maxy) / 2;
    const Coords east = to_lon_lat_pairs({inner.maxx, mid_y, outer.maxx, mid_y});
    const Coords north = to_lon_lat_pairs({mid_x, inner.maxy, mid_x, outer.maxy});
    return {geodesic_metres(east[0], east[1], east[2], east[3]),
            geodesic_metres(north[0], north[1], north[2], north[3])};
}

struct LatitudeCase {
    double latitude;
    // The east-west and north-south reach of a 10 m buffer on the ellipsoid, in ground metres and in Web
    // Mercator metres.
    double ground_east, ground_north;
    double plain_east, plain_north;
};

class GroundMetresAtLatitude : public ::testing::TestWithParam<LatitudeCase> {};

// Web Mercator's scale factor 1/cos φ is the sphere's, and its north-south scale on the ellipsoid differs from
// its east-west one: a ground metre comes out between 0.993 m and 1.003 m along the two, a Web Mercator metre
// shrinks with cos φ.
TEST_P(GroundMetresAtLatitude, ABufferDistanceIsMetresOnTheEllipsoid) {
    const LatitudeCase c = GetParam();
    TempDir dir;
    const std::string path = square_lake(dir, 10.0, c.latitude, 0.002);

    const DataSet ground = load_data_set(path, 1.0, DistanceUnit::ground_metres);
    const Reach on_ground = reach_on_the_ellipsoid(
        ground, buffer_data_set(ground, 10.0, default_arc_segments, DistanceUnit::ground_metres));
    EXPECT_NEAR(on_ground.east, c.ground_east, 0.002);
    EXPECT_NEAR(on_ground.north, c.ground_north, 0.002);

    const DataSet plain = load_data_set(path, 1.0);
    const Reach in_web_mercator = reach_on_the_ellipsoid(plain, buffer_data_set(plain, 10.0));
    EXPECT_NEAR(in_web_mercator.east, c.plain_east, 0.002);
    EXPECT_NEAR(in_web_mercator.north, c.plain_north, 0.002);
}

// On the ellipsoid a Web Mercator metre is cos φ / √(1 − e² sin² φ) east-west and
// (1 − e²) cos φ / (1 − e² sin² φ)^1.5 north-south.
INSTANTIATE_TEST_SUITE_P(Latitudes, GroundMetresAtLatitude,
                         ::testing::Values(LatitudeCase{0.0, 10.0, 9.9331, 10.0, 9.9331},
                                           LatitudeCase{47.0, 10.0180, 9.9866, 6.8322, 6.8109},
                                           LatitudeCase{60.0, 10.0252, 10.0083, 5.0126, 5.0042},
                                           LatitudeCase{70.0, 10.0297, 10.0218, 3.4304, 3.4277}),
                         [](const auto& info) { return "At" + std::to_string(static_cast<int>(info.param.latitude)); });

// A square lake whose south shore bends out 1.5 Web Mercator metres at its middle, at 60° N where that is
// 0.75 m on the ground.
TEST(GroundMetres, TheToleranceIsMetresOnTheGroundToo) {
    TempDir dir;
    const double x = 1113194.9,
                 y = std::log(std::tan(std::numbers::pi / 4 + 60.0 * std::numbers::pi / 360)) * 6378137.0;
    const Coords lon_lat = to_lon_lat_pairs({x, y, x + 100, y - 1.5, x + 200, y, x + 200, y + 100, x, y + 100});
    std::string text = "<FSData version=\"9.0\"><Polygon>";
    for (std::size_t i = 0; i < lon_lat.size(); i += 2) {
        char vertex[128];
        std::snprintf(vertex, sizeof vertex, "<Vertex lat=\"%.12f\" lon=\"%.12f\"/>", lon_lat[i + 1], lon_lat[i]);
        text += vertex;
    }
    const std::string path = dir.file("bend.xml");
    testing::write_file(path, text + "</Polygon></FSData>\n");

    const DataSet plain = load_data_set(path, 1.0);
    const DataSet ground = load_data_set(path, 1.0, DistanceUnit::ground_metres);
    EXPECT_EQ(plain.input_vertices, 6);
    EXPECT_EQ(plain.vertices, 6);
    EXPECT_EQ(ground.vertices, 5);
}

// NAD83 / Massachusetts Mainland (ftUS), EPSG:2249, as an ESRI .prj gives it.
constexpr const char* massachusetts_feet =
    "PROJCS[\"NAD_1983_StatePlane_Massachusetts_Mainland_FIPS_2001_Feet\",GEOGCS[\"GCS_North_American_1983\","
    "DATUM[\"D_North_American_1983\",SPHEROID[\"GRS_1980\",6378137.0,298.257222101]],PRIMEM[\"Greenwich\",0.0],"
    "UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Lambert_Conformal_Conic\"],"
    "PARAMETER[\"False_Easting\",656166.667],PARAMETER[\"False_Northing\",2460625.0],"
    "PARAMETER[\"Central_Meridian\",-71.5],PARAMETER[\"Standard_Parallel_1\",42.6833333333333],"
    "PARAMETER[\"Standard_Parallel_2\",41.7166666666667],PARAMETER[\"Latitude_Of_Origin\",41.0],"
    "UNIT[\"US survey foot\",0.304800609601219]]";

// A Shapefile in a state plane in US survey feet: a ground metre is 3.28083 of its units wherever it lies, with
// no latitude scaling, and the tolerance is a metre in feet too.
TEST(GroundMetres, AProjectedSystemsOwnUnitIsConvertedNotScaled) {
    TempDir dir;
    const std::string path = dir.file("boston.shp");
    const double x = 775000.0, y = 2950000.0;
    PolygonList square;
    square.push_back(testing::from_wkt("POLYGON((" + std::to_string(x) + " " + std::to_string(y) + ", " +
                                       std::to_string(x) + " " + std::to_string(y + 1000) + ", " +
                                       std::to_string(x + 1000) + " " + std::to_string(y + 1000) + ", " +
                                       std::to_string(x + 1000) + " " + std::to_string(y) + ", " + std::to_string(x) +
                                       " " + std::to_string(y) + "))"));
    write_shp(square, path);
    testing::write_file(dir.file("boston.prj"), massachusetts_feet);

    const DataSet ground = load_data_set(path, 1.0, DistanceUnit::ground_metres);
    ASSERT_EQ(ground.coordinates.kind, CoordinateSystem::Kind::projected);
    const DataSet grown = buffer_data_set(ground, 10.0, default_arc_segments, DistanceUnit::ground_metres);
    const Bounds outer = bounds_of(grown.polygons.front().get());
    EXPECT_NEAR(outer.maxx - (x + 1000), 10.0 / 0.3048006096, 1e-6);
    EXPECT_NEAR(y - outer.miny, 10.0 / 0.3048006096, 1e-6);
}

// Round corners are GEOS's own buffer with the quadrant segments asked for.
TEST(BufferArcs, ArcSegmentsAreGeosQuadrantSegments) {
    TempDir dir;
    const DataSet lake = load_data_set(square_lake(dir, 10.0, 47.0, 0.002), 1.0);
    int previous_vertices = 0;
    for (const int segments : {1, 3, 8, 16, 40}) {
        SCOPED_TRACE(segments);
        const DataSet grown = buffer_data_set(lake, 5.0, segments);
        const Geometry expected(GEOSBufferWithStyle_r(geos().handle(), lake.polygons.front().get(), 5.0, segments,
                                                      GEOSBUF_CAP_ROUND, GEOSBUF_JOIN_ROUND, 5.0));
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(GEOSEqualsExact_r(geos().handle(), grown.polygons.front().get(), expected.get(), 0.0), 1);
        // Four corners, each a quarter circle of that many segments, and the closing position.
        EXPECT_EQ(grown.vertices, 4 * (segments + 1) + 1);
        EXPECT_GT(grown.vertices, previous_vertices);
        previous_vertices = static_cast<int>(grown.vertices);
    }
}

}  // namespace
}  // namespace tarnquill
