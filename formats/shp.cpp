#include "formats/shp.h"

#include "processing/error.h"

namespace tarnquill {

PolygonList parse_shp(const std::string&) { throw Error("Reading Shapefile files is not available yet."); }

void write_shp(const PolygonList&, const std::string&) { throw Error("Writing Shapefile files is not available yet."); }

}  // namespace tarnquill
