#pragma once

#include "base/geometry.h"
#include "formats/feature_sink.h"
#include "formats/polygon_writer.h"
#include "formats/written_system.h"

#include <memory>
#include <string>
#include <vector>

namespace tarnquill {

// Every feature of the GeoPackage's feature tables of polygons: tables whose geometry column is declared
// POLYGON or MULTIPOLYGON, or generic (GEOMETRY, GEOMETRYCOLLECTION), in the order gpkg_contents lists them,
// features in the order of their integer primary key. `layers`, when not empty, names the tables to read
// instead, in its order; without it, tables in different coordinate systems fail. The tables' coordinate
// system is declared before any batch: "EPSG:N" for one in the EPSG register, else its WKT definition; nothing
// for longitude and latitude (EPSG:4326) and the undefined systems. Each feature is built into its Polygon or
// MultiPolygon (gpkg_blob.h), 2-D; a feature without a polygon, or whose polygons have a position that can't be
// worked with, describes none. The file is only read, never changed; one with changes pending beside it (a hot
// journal, a write-ahead log) fails, as does one that isn't a GeoPackage, is damaged or is locked.
void parse_gpkg(const std::string& path, FeatureSink& sink, const std::vector<std::string>& layers = {});

// Writes a GeoPackage 1.3 of one feature table named after the file (its base name), in the coordinate system
// given: every geometry as a MultiPolygon with every ring, coordinates as they are, with an R-tree index. The
// file is new, written in one transaction beside the target and put in its place only once complete
// (base/output_transaction.h), with the journal or write-ahead log of a file it replaces removed.
void write_gpkg(const PolygonList& polygons, const std::string& path, const WrittenSystem& system);
// The same a list at a time, the system told by describe() before the first polygon (an undefined Cartesian
// system otherwise).
std::unique_ptr<PolygonWriter> open_gpkg_writer(const std::string& path, const WriterSettings& settings = {});

// The name of the feature table written to the path: the file's base name, or "polygons" where it has none,
// with "layer_" in front of a name that SQLite or GeoPackage keeps for their own tables (sqlite_, gpkg_, rtree_).
std::string gpkg_table_name(const std::string& path);

}  // namespace tarnquill
