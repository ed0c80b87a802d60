/*
 * Supplies the compact-polygon fallback and a writer's whole run in one call.
 */
#include "formats/polygon_writer.h"

namespace tarnquill {

void PolygonWriter::write(std::span<const CompactPolygon> polygons, const RingConversion& convert) {
    write(geometries_of(polygons), convert);
}

void write_whole(PolygonWriter& writer, const PolygonList& polygons, const RingConversion& convert) {
    // An exception here or in finish skips the commit.
    writer.write(polygons, convert);
    writer.finish();
    writer.commit();
}

}  // namespace tarnquill
