#include "formats/polygon_writer.h"

namespace tarnquill {

void write_whole(PolygonWriter& writer, const PolygonList& polygons, const RingConversion& convert) {
    writer.write(polygons, convert);
    writer.finish();
    writer.commit();
}

}  // namespace tarnquill
