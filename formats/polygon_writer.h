#pragma once

#include "base/compact_polygon.h"
#include "base/geometry.h"
#include "formats/outlines.h"
#include "formats/written_system.h"

#include <memory>
#include <span>
#include <string>

namespace tarnquill {

// What a writer is told of the output beyond its path.
struct WriterSettings {
    // Every ring and every member of each polygon, where the format writes the outline ring alone otherwise
    // (formats that hold one ring per polygon are handed pieces without holes instead).
    bool every_ring = false;
};

// One output (a text file, or a Shapefile's three) written a list of polygons at a time, in order. For a
// JointCommit to take its files, it is made on the thread that commits it, the JointCommit's; write and finish
// may run on another thread, the same one for both. Destroyed without commit, it leaves the target as it was.
class PolygonWriter {
public:
    virtual ~PolygonWriter() = default;
    // The coordinate system of the coordinates it is handed, told once before the first polygon, for formats that
    // name it (a Shapefile's .prj, a GeoPackage's spatial reference); others need not know it.
    virtual void describe(const WrittenSystem&) {}
    // Appends the polygons, numbered on from those written before. Outlines written in longitude and latitude
    // go through convert first when one is given; a Shapefile keeps the coordinates as they are.
    virtual void write(const PolygonList& polygons, const RingConversion& convert) = 0;
    // The same for compact polygons: by default they go back to geometries first, position for position.
    virtual void write(std::span<const CompactPolygon> polygons, const RingConversion& convert);
    // Ends the file once every polygon is written.
    virtual void finish() = 0;
    // Puts the finished file in the target's place (see OutputTransaction::commit).
    virtual void commit() = 0;
};

// Writes the whole list through the writer, finishes and commits it.
void write_whole(PolygonWriter& writer, const PolygonList& polygons, const RingConversion& convert);

}  // namespace tarnquill
