# The Windows packages: a portable zip and an NSIS installer of the same folder (the programs, their DLLs and
# data, the licences of everything bundled, a README). Sourced by scripts/windows.sh, after deps.sh.

# The licence texts, from the Debian packaging of each bundled library and of the compiler's runtime (shapelib's
# from GDAL's, whose copy of it is bundled).
copy_licences() {
  local destination=$1 entry name package
  mkdir -p "$destination"
  for entry in qtbase:qt6-base geos:geos proj:proj sqlite:sqlite3 expat:expat shapelib:gdal libzip:libzip zlib:zlib \
    rapidjson:rapidjson; do
    name=${entry%%:*} package=${entry#*:}
    tar -xOf "$(ls "$sources/${package}"_*.debian.tar.xz | sort -V | tail -n1)" debian/copyright \
      >"$destination/$name.txt"
  done
  cp /usr/share/doc/gcc-mingw-w64-base/copyright "$destination/gcc-runtime.txt"
  cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$destination/mingw-w64-winpthreads.txt"
  # Debian's copyright files name the GNU licences without their text (Qt and GEOS are under the LGPL).
  local licence
  for licence in LGPL-2.1 LGPL-3 GPL-2 GPL-3; do cp "/usr/share/common-licenses/$licence" "$destination/$licence.txt"; done
}

write_readme() {
  local version=$1
  sed 's/$/\r/' >"$2" <<TEXT
Tarnquill $version for 64-bit Windows

Tarnquill simplifies lake, river and coastal water outlines (ESRI Shapefile, KML or KMZ, FSData XML, GeoJSON,
GeoPackage) at one metre, keeping their topology, and saves them together with a copy grown by a buffer
distance of 1 to 200 m.

Start tarnquill.exe. This folder can live anywhere: the program needs nothing outside it.

tarnquill-cli.exe is the same run for batches of files, from a console window:
  tarnquill-cli --format xml --distance 10 --output-dir scenery tiles\*.kml
tarnquill-cli --help lists its options. run_pipeline.exe is the headless driver the tests use.

The folder licenses holds the licences of the libraries that come with the program: Qt, GEOS, PROJ, SQLite,
expat, shapelib, libzip, zlib, RapidJSON, and the runtime of the GNU compiler with MinGW-w64's threads.
TEXT
}

# Lists the uninstaller's Delete and RMDir lines for every file and folder below a folder, deepest first.
uninstall_list() {
  local content=$1 path
  (cd "$content" && find . -type f | sort) | while read -r path; do
    path=${path#./}
    echo "Delete \"\$INSTDIR\\${path//\//\\}\""
  done
  (cd "$content" && find . -mindepth 1 -type d | sort -r) | while read -r path; do
    path=${path#./}
    echo "RMDir \"\$INSTDIR\\${path//\//\\}\""
  done
}

make_packages() {
  local bin=$1 out=$2 icon=$3 version
  version=$(sed -n 's/^project(tarnquill VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  local staging="$out/package" folder="Tarnquill-$version"
  local content="$staging/$folder"
  rm -rf "$staging"
  mkdir -p "$content"
  cp -a "$bin/." "$content/"
  copy_licences "$content/licenses"
  write_readme "$version" "$content/README.txt"

  windows_zip="$out/Tarnquill-$version-win64.zip"
  rm -f "$windows_zip"
  (cd "$staging" && zip -qr "$windows_zip" "$folder")

  uninstall_list "$content" >"$staging/uninstall_files.nsh"
  windows_installer="$out/Tarnquill-$version-win64-setup.exe"
  makensis -V2 -DVERSION="$version" -DCONTENT="$content" -DFILES="$staging/uninstall_files.nsh" \
    -DICON="$icon" -DOUTFILE="$windows_installer" "$root/packaging/windows/tarnquill.nsi"
  chmod +x "$windows_installer"
  echo "made $windows_zip and $windows_installer"
}
