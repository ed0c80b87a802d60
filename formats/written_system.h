#pragma once

#include <optional>
#include <string>

namespace tarnquill {

// The coordinate system of the coordinates a writer writes, as the files that name one describe it.
struct WrittenSystem {
    // Its code in the EPSG register, when it has one (3857 for Web Mercator).
    std::optional<int> epsg;
    // Its name ("WGS 84 / Pseudo-Mercator").
    std::string name;
    // OGC WKT (version 1, as GDAL writes it), for a GeoPackage's gpkg_spatial_ref_sys; empty when unknown.
    std::string ogc_wkt;
    // ESRI's WKT, for a Shapefile's .prj; empty when unknown.
    std::string esri_wkt;
};

}  // namespace tarnquill
