// The simplification against GEOS's own: for every valid polygon built from the input, the result of the
// shortcut or the simplification done here has to be GEOS's result at the same tolerance, byte for byte. The
// small whole-number coordinates put positions exactly on lines and at exactly the tolerance, where the
// simplification done here must leave the decision to GEOS.

#include "base/geometry.h"
#include "fuzz_polygons.h"
#include "fuzz_support.h"
#include "processing/simplify.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

namespace {

using namespace tarnquill;

using fuzzing::wkb_of;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::use_one_thread();
    fuzzing::ByteReader in(std::span<const std::uint8_t>(data, size));
    const double tolerance = 0.25 * (1 + in.u8() % 8);
    for (const Geometry& g : fuzzing::polygons_from(in)) {
        const Geometry expected = adopt(GEOSTopologyPreserveSimplify_r(geos().handle(), g.get(), tolerance), "GEOS");
        const Geometry simplified = simplify_keeping_topology(g.get(), tolerance);
        if (wkb_of(simplified.get()) != wkb_of(expected.get())) std::abort();
        if (const Geometry here = simplified_without_geos(g.get(), tolerance)) {
            if (wkb_of(here.get()) != wkb_of(expected.get())) std::abort();
        }
    }
    return 0;
}
