#pragma once

#include "formats/written_system.h"
#include "processing/projection.h"

namespace tarnquill {

// The description a writer gives of coordinates in the system: Web Mercator as EPSG:3857, longitude and
// latitude as EPSG:4326, a projected input's own system as PROJ reads its definition, with the EPSG code of the
// system in the register that it is equivalent to, when there is one (an ESRI .prj text names none). Fails
// when PROJ can't read or write the definition.
WrittenSystem describe_system(const CoordinateSystem& system);

}  // namespace tarnquill
