#!/usr/bin/env bash
# Rebuilds the sample files in this folder from Debian's packages: the lakes of central Sweden around
# Mälaren and Hjälmaren, with their islands as holes, from the full-resolution GSHHG shorelines.
#   usage: examples/make_examples.sh      (as root it installs what is missing: gmt, gmt-gshhg-full,
#                                          gdal-bin, python3)
# Writes lakes.shp (+ .shx .dbf .prj), lakes.kml and lakes.xml (FSData, outer rings only) in degrees, and
# lakes_metres.shp (+ .shx .dbf .prj) in Web Mercator metres (EPSG:3857).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

need=()
for package in gmt gmt-gshhg-full gdal-bin python3; do
  dpkg -s "$package" >/dev/null 2>&1 || need+=("$package")
done
if ((${#need[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${need[*]}; run as root or install them first" >&2
    exit 1
  fi
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

# GMT keeps its session files in the working folder, so it runs in a scratch folder.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Lakes are GSHHG level 2, islands in lakes level 3; -Df: full resolution; -A0: no area limit.
region=14/18.6/58.2/60.6
gmt coast -R"$region" -Df -A0/2/3 -W -M | python3 "$here/gshhg_lakes.py" lakes.geojson lakes.xml

rm -f "$here"/lakes.{shp,shx,dbf,prj,kml,xml} "$here"/lakes_metres.{shp,shx,dbf,prj}
ogr2ogr -f "ESRI Shapefile" "$here/lakes.shp" lakes.geojson -nlt POLYGON -nln lakes
ogr2ogr -f "ESRI Shapefile" "$here/lakes_metres.shp" lakes.geojson -nlt POLYGON -nln lakes_metres \
  -t_srs EPSG:3857
ogr2ogr -f KML "$here/lakes.kml" lakes.geojson -nln lakes
cp lakes.xml "$here/lakes.xml"
ls -l "$here"/lakes*
