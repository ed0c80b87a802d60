/*
 * Checks the conversion between longitude/latitude and Web Mercator, from single arrays up to
 * lists of polygons, and how the system of an input in metres is chosen. Coordinates travel as
 * flat arrays with x at even and y at odd indexes, and transform overwrites them in place, so a
 * test that needs its input again copies it first. Expected values come from known positions, from
 * converting there and back, or from running the same numbers through a second path. Positions
 * that can't be mapped must end in an error naming the polygon.
 */
#include "processing/projection.h"

#include "base/error.h"
#include "processing/geometry_rules.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace tarnquill {
namespace {

using testing::from_wkt;

TEST(Projection, LongitudeFirstBothWays) {
    const Projection forward(Direction::lon_lat_to_web_mercator);
    Coords xy{10.0, 0.0, 0.0, 45.0, -180.0, 0.0};
    forward.transform(xy);
    // One degree of longitude is 111319.49079327357 m, so 10 degrees give 1113194.9079327357.
    EXPECT_NEAR(xy[0], 1113194.9079327357, 1e-6);
    EXPECT_NEAR(xy[1], 0.0, 1e-6);
    EXPECT_NEAR(xy[2], 0.0, 1e-6);
    EXPECT_NEAR(xy[3], 5621521.486192066, 1e-6);
    EXPECT_NEAR(xy[4], -20037508.342789244, 1e-6);

    const Projection back(Direction::web_mercator_to_lon_lat);
    // The projected array itself goes back, so both directions share the tolerance: 1e-9 degrees
    // is about 0.1 mm on the equator.
    back.transform(xy);
    EXPECT_NEAR(xy[0], 10.0, 1e-9);
    EXPECT_NEAR(xy[3], 45.0, 1e-9);
    EXPECT_NEAR(xy[4], -180.0, 1e-9);
}

TEST(Projection, ProjectsEveryRingOfEveryMember) {
    const Geometry g = from_wkt(
        "MULTIPOLYGON(((10 47,11 47,11 48,10 47),(10.5 47.2,10.8 47.2,10.8 47.5,10.5 47.2)),((0 0,1 0,1 1,0 0)))");
    PolygonList list;
    list.push_back(from_wkt("POLYGON((8 47.5,9 47.5,9 48,8 47.5))"));
    // The list gets a geometry of its own by way of text, which leaves g for the comparison at the
    // end.
    list.push_back(from_wkt(testing::to_wkt(g.get(), 10)));
    const PolygonList projected = project_polygons(list, Direction::lon_lat_to_web_mercator);
    ASSERT_EQ(projected.size(), 2u);
    // Three rings of 4 positions each, closing positions included: outer ring, hole and second
    // member.
    EXPECT_EQ(fn_vertex_count(projected[1].get()), 12);
    const Bounds b = bounds_of(projected[1].get());
    // The smallest x comes from the second member and the largest from the first, 11 * 111319.49 =
    // 1224514.40, so a skipped member would show in the bounds.
    EXPECT_NEAR(b.minx, 0.0, 1e-6);
    EXPECT_NEAR(b.maxx, 1224514.3987260093, 1e-6);
    EXPECT_GT(b.maxy, 6.1e6);

    const PolygonList back = project_polygons(projected, Direction::web_mercator_to_lon_lat);
    EXPECT_EQ(testing::to_wkt(back[1].get(), 8), testing::to_wkt(g.get(), 8));
}

// The Web Mercator step run alone gives the whole transformation's results to the bit, over random positions
// of the world, positions beyond it, and values no position has, in one long ring or one position at a time.
TEST(Projection, TheMercatorStepAloneMatchesTheWholeTransformation) {
    // The fixed seed repeats the same positions, so a failure can be reproduced.
    std::mt19937_64 random(20261216);
    for (Direction direction : {Direction::lon_lat_to_web_mercator, Direction::web_mercator_to_lon_lat}) {
        const Projection projection(direction);
        // If the step didn't run alone, the comparison below could be the whole transformation
        // against itself and prove nothing.
        EXPECT_TRUE(projection.runs_mercator_step_alone());
        const bool forward = direction == Direction::lon_lat_to_web_mercator;
        std::uniform_real_distribution<double> x(forward ? -200.0 : -2.1e7, forward ? 200.0 : 2.1e7);
        std::uniform_real_distribution<double> y(forward ? -95.0 : -3e7, forward ? 95.0 : 3e7);
        Coords xy;
        for (int i = 0; i < 200000; ++i) {
            xy.push_back(x(random));
            xy.push_back(y(random));
        }
        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (double v :
             {0.0, -0.0, 90.0, -90.0, 180.0, -180.0, 1e300, -1e300, inf, -inf, nan, 5e6, 2.0037508342789244e7}) {
            // Each value stands once as x, once as y and once as both, so 13 values add 39
            // positions and a fault in one axis isn't hidden by the other.
            xy.insert(xy.end(), {v, 45.0, 10.0, v, v, v});
        }
        Coords alone = xy;
        Coords whole = xy;
        projection.transform(alone);
        projection.transform_whole(whole);
        // A long ring goes through in stretches: each position also comes out as it does on its own.
        Coords one_by_one = xy;
        for (std::size_t i = 0; i < xy.size(); i += 2) {
            Coords one{xy[i], xy[i + 1]};
            projection.transform(one);
            std::copy(one.begin(), one.end(), one_by_one.begin() + static_cast<std::ptrdiff_t>(i));
        }
        for (std::size_t i = 0; i < xy.size(); ++i) {
            for (const Coords* other : {&alone, &one_by_one}) {
                // NaN never equals itself, so for results that aren't finite it is enough that the
                // other path gives none either.
                if (!std::isfinite(whole[i])) {
                    ASSERT_FALSE(std::isfinite((*other)[i])) << xy[i - i % 2] << " " << xy[i - i % 2 + 1];
                } else {
                    // Comparing bits also tells 0.0 from -0.0, which == takes as equal.
                    ASSERT_EQ(std::bit_cast<std::uint64_t>((*other)[i]), std::bit_cast<std::uint64_t>(whole[i]))
                        << xy[i - i % 2] << " " << xy[i - i % 2 + 1];
                }
            }
        }
    }
}

TEST(Projection, UnmappablePositionsFailInsteadOfTravellingOn) {
    PolygonList list;
    list.push_back(from_wkt("POLYGON((10 47,11 47,11 48,10 47))"));
    // Metres taken for degrees: a northing far beyond 90.
    list.push_back(from_wkt("POLYGON((1000 5000000,2000 5000000,2000 5001000,1000 5000000))"));
    try {
        project_polygons(list, Direction::lon_lat_to_web_mercator);
        FAIL() << "expected a failure";
    } catch (const Error& e) {
        // Polygons are numbered from 1 in the message: the bad one has index 1.
        EXPECT_NE(std::string(e.what()).find("Polygon 2"), std::string::npos) << e.what();
    }

    // PROJ still maps a latitude of exactly 90, to a very large northing; that travels on.
    PolygonList pole;
    pole.push_back(from_wkt("POLYGON((0 80,10 80,10 90,0 80))"));
    const PolygonList projected = project_polygons(pole, Direction::lon_lat_to_web_mercator);
    // The square Web Mercator map ends near 2.0e7, so a result above 1e8 shows that the pole
    // wasn't clipped to its edge.
    EXPECT_GT(bounds_of(projected[0].get()).maxy, 1e8);
}

// What the .prj of a file found in metres decides: only a projected system other than Web Mercator counts.
TEST(Projection, AProjectedInputsSystemIsTheDeclaredOneOnlyWhenItIsAnotherProjectedSystem) {
    using Kind = CoordinateSystem::Kind;
    const std::string utm_33n =
        "PROJCS[\"WGS_1984_UTM_Zone_33N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\","
        "6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
        "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"False_Easting\",500000.0],PARAMETER[\"False_Northing\","
        "0.0],PARAMETER[\"Central_Meridian\",15.0],PARAMETER[\"Scale_Factor\",0.9996],PARAMETER["
        "\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\",1.0]]";
    const struct {
        std::string declared;
        Kind kind;
    } cases[] = {
        {"", Kind::web_mercator},
        {"no system at all", Kind::web_mercator},
        {testing::read_file(std::string(TARNQUILL_EXAMPLES) + "/lakes_metres.prj"), Kind::web_mercator},
        {"EPSG:3857", Kind::web_mercator},
        {testing::read_file(std::string(TARNQUILL_EXAMPLES) + "/lakes.prj"), Kind::web_mercator},
        {utm_33n, Kind::projected},
        {"EPSG:2263", Kind::projected},
    };
    for (const auto& c : cases) {
        const CoordinateSystem system = system_of_projected_input(c.declared);
        EXPECT_EQ(system.kind, c.kind) << c.declared;
        // The declared text is kept only for another projected system; otherwise the definition
        // stays empty, even when the input declared something readable.
        EXPECT_EQ(system.definition, c.kind == Kind::projected ? c.declared : "") << c.declared;
    }
    // Converted from that system: UTM 33N's central meridian at the equator.
    Coords xy{500000.0, 0.0};
    // The easting equals False_Easting, which puts the position on Central_Meridian 15, and
    // northing 0 is the equator because False_Northing and Latitude_Of_Origin are both 0.
    to_lon_lat(system_of_projected_input(utm_33n))(xy, 0);
    EXPECT_NEAR(xy[0], 15.0, 1e-9);
    EXPECT_NEAR(xy[1], 0.0, 1e-9);
}

}  // namespace
}  // namespace tarnquill
