#!/usr/bin/python3
"""Builds two benchmark sets of what outlines lose, from the shared bench folder's nordic_lakes_islands (lakes of
northern Europe with their islands as holes) and nordic_shore (its islands and shores):

  shores_touching  the lakes with islands, each island touching its lake's shore at one point and folded into the
                   shore's ring there, as lakes taken from OpenStreetMap land polygons come: one ring that touches
                   itself, which GEOS finds invalid ("Ring Self-intersection"); the other lakes as they are.
  gulf_sea         the sea of the Gulf of Finland's eastern end and of the Archipelago Sea (two boxes less the
                   land of nordic_shore): one multi-polygon of several parts with their islands as holes.

usage: bench/make_loss_sets.py DATA_DIR   (writes both as .shp, .kml and .geojson into DATA_DIR; needs shapely,
pyshp and GDAL's ogr2ogr, which the shared bench folder's make_bench_data.sh installs)
"""
import os
import subprocess
import sys

import shapefile
from shapely.geometry import Polygon, box, mapping, shape
from shapely.ops import unary_union


def read(path):
    reader = shapefile.Reader(path)
    return [shape(s.__geo_interface__) for s in reader.shapes()]


def write(polygons, base):
    writer = shapefile.Writer(base, shapeType=shapefile.POLYGON)
    writer.field("ID", "N", 10)
    for k, polygon in enumerate(polygons):
        writer.shape(mapping(polygon))
        writer.record(k + 1)
    writer.close()
    with open(base + ".prj", "w") as prj:
        prj.write('GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,298.257223563]],'
                  'PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]]')
    for driver, ext in (("KML", ".kml"), ("GeoJSON", ".geojson")):
        if os.path.exists(base + ext):
            os.remove(base + ext)
        subprocess.run(["ogr2ogr", "-f", driver, base + ext, base + ".shp"], check=True)


def touching(lake):
    """The lake's shell ring with each island spliced in where it comes closest, that vertex moved onto the shore."""
    shell = list(lake.exterior.coords)[:-1]
    for island in lake.interiors:
        ring = list(island.coords)[:-1]
        best = min(((i, j) for i in range(len(shell)) for j in range(len(ring))),
                   key=lambda ij: (shell[ij[0]][0] - ring[ij[1]][0]) ** 2 + (shell[ij[0]][1] - ring[ij[1]][1]) ** 2)
        i, j = best
        loop = ring[j + 1:] + ring[:j]
        shell = shell[:i + 1] + loop + shell[i:]
    return Polygon(shell)


def main():
    data = sys.argv[1]
    lakes = read(os.path.join(data, "nordic_lakes_islands.shp"))
    folded = [touching(lake) if lake.interiors else lake for lake in lakes]
    invalid = sum(1 for p in folded if not p.is_valid)
    write(folded, os.path.join(data, "shores_touching"))
    print(f"shores_touching: {len(folded)} lakes, {invalid} touching themselves")

    gulf = box(26.0, 59.6, 30.3, 60.8).union(box(19.5, 59.8, 22.0, 60.4))
    land = [p for p in read(os.path.join(data, "nordic_shore.shp")) if p.intersects(gulf)]
    sea = gulf.difference(unary_union(land))
    parts = list(sea.geoms) if sea.geom_type == "MultiPolygon" else [sea]
    holes = sum(len(p.interiors) for p in parts)
    write([sea], os.path.join(data, "gulf_sea"))
    print(f"gulf_sea: 1 multi-polygon of {len(parts)} parts, {holes} islands, valid {sea.is_valid}")


if __name__ == "__main__":
    main()
