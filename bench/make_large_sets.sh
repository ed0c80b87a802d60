#!/usr/bin/env bash
# Builds the large benchmark sets from GSHHG's full-resolution shorelines with GMT.
#   usage: bench/make_large_sets.sh DIR
# Needs GMT, the full GSHHG data, GDAL and shapely: the shared bench folder's make_bench_data.sh installs them.
# Writes, in DIR, in degrees, each as .shp (+.shx .dbf .prj), .kml and .xml (FSData):
#   world         the world's shorelines, levels 1 to 4 (~188 k polygons, ~9.0 M vertices)
#   canada_shore  levels 1 to 4 in a box over Canada (~43 k polygons, ~1.65 M vertices)
# and world_twice, the world's polygons twice over in one file, as .xml and .shp only.
# Rings that the region's border cuts stay open and are left out, at the world's border too (180° E/W): the
# world set has neither Eurasia nor Antarctica. Invalid rings are left out too: GSHHG has one that crosses
# itself, an island off Maine, in both sets. Takes a few minutes and about 3 GB of disk.
# The shared bench folder is $TARNQUILL_PEERS, else ../shared/bench beside the repository.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
shared=${TARNQUILL_PEERS:-$repo/../shared/bench}
out=${1:?usage: bench/make_large_sets.sh DIR}
for tool in gmt ogr2ogr; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run $shared/make_bench_data.sh first" >&2; exit 1; }
done
mkdir -p "$out"

# Polygons and vertices (the closing vertex not counted) of a GeoJSON file of simple polygons.
count() {
  /usr/bin/python3 -c '
import json, sys
rings = [f["geometry"]["coordinates"][0] for f in json.load(open(sys.argv[1]))["features"]]
print(f"{sys.argv[2]}: {len(rings):,} polygons, {sum(len(r) - 1 for r in rings):,} vertices")' "$1" "$2"
}

write_set() { # name formats...
  local name=$1 gj=$out/$1.geojson
  shift
  rm -f "$out/$name".{shp,shx,dbf,prj,cpg,kml,xml}
  for format in "$@"; do
    case $format in
      shp) ogr2ogr -f "ESRI Shapefile" "$out/$name.shp" "$gj" -nlt POLYGON -nln "$name" ;;
      kml) ogr2ogr -f KML "$out/$name.kml" "$gj" -nln "$name" ;;
      xml) /usr/bin/python3 "$shared/fsdata_from_geojson.py" "$gj" "$out/$name.xml" ;;
    esac
  done
  count "$gj" "$name"
}

make_set() { # name region
  echo "$1: gmt coast -R$2 -Df -A0/1/4 -W -M"
  gmt coast -R"$2" -Df -A0/1/4 -W -M | /usr/bin/python3 "$shared/gshhg_polys.py" "$out/$1.geojson"
  /usr/bin/python3 -c '
import json, sys
from shapely.geometry import shape
data = json.load(open(sys.argv[1]))
features = data["features"]
data["features"] = [f for f in features if shape(f["geometry"]).is_valid]
left_out = len(features) - len(data["features"])
print(f"{sys.argv[2]}: {left_out} invalid polygon(s) left out")
json.dump(data, open(sys.argv[1], "w"))' "$out/$1.geojson" "$1"
  write_set "$1" shp kml xml
}

make_set canada_shore -141/-52/41/84
rm -f "$out/canada_shore.geojson"
make_set world d

# The second copy's features are the first's, numbered on.
/usr/bin/python3 -c '
import json, sys
world = json.load(open(sys.argv[1]))
features = world["features"]
second = [dict(f, properties=dict(f["properties"], id=f["properties"]["id"] + len(features))) for f in features]
world["features"] = features + second
json.dump(world, open(sys.argv[2], "w"))' "$out/world.geojson" "$out/world_twice.geojson"
rm -f "$out/world.geojson"
write_set world_twice shp xml
rm -f "$out/world_twice.geojson"
# The world once more in the formats read through other libraries, converted from its Shapefile.
rm -f "$out/world.geojson" "$out/world.gpkg"
ogr2ogr -f GeoJSON -lco RFC7946=YES "$out/world.geojson" "$out/world.shp"
ogr2ogr -f GPKG "$out/world.gpkg" "$out/world.shp"
ls -la "$out"
