#include "formats/kml.h"

#include "processing/error.h"

namespace tarnquill {

PolygonList parse_kml(const std::string&) { throw Error("Reading KML files is not available yet."); }

void write_kml(const PolygonList&, const std::string&) { throw Error("Writing KML files is not available yet."); }

}  // namespace tarnquill
