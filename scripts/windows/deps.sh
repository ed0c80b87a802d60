# The Windows build's dependencies, cross-built from Debian's source packages into prefixes kept outside the
# clone. Sourced by scripts/windows.sh. Each prefix is named by a hash of its recipe (the build_* function
# below), of the recipes it builds on, of the toolchain file and of the compiler's version, so a changed recipe
# builds anew and an unchanged one is reused. A folder of prebuilt prefixes ($TARNQUILL_WINDOWS_ARCHIVES, one
# NAME-KEY.tar.xz per prefix, as pack_dependencies makes them) stands in for a build whose key it holds.

windows_cache="${TARNQUILL_WINDOWS_CACHE:-/var/cache/tarnquill/windows}"
dependency_archives="${TARNQUILL_WINDOWS_ARCHIVES:-}"
sources="$windows_cache/sources"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs="$(nproc)"

# One entry per dependency: the Debian source package and the dependencies it builds on.
# shapelib's own source package can't be had from the archive these machines reach; GDAL's source package
# carries shapelib's library files (shpopen.c, dbfopen.c, ...), and those are built.
declare -A source_package=(
  [sqlite]=sqlite3 [sqlite_rtree]=sqlite3 [proj]=proj [geos]=geos [expat]=expat [shapelib]=gdal [googletest]=googletest
  [qtbase]=qt6-base
  [zlib]=zlib [libzip]=libzip [rapidjson]=rapidjson
)
declare -A builds_on=([proj]="sqlite" [libzip]="zlib")
# Files of this repository a recipe builds, hashed into its key with it.
declare -A recipe_files=([shapelib]=scripts/windows/shapelib_hooks.c)
declare -A prefix_of=()

recipe_key() {
  local name=$1 dependency file
  {
    declare -f cmake_cross "build_$name"
    for file in ${recipe_files[$name]:-}; do sha256sum "$root/$file" | cut -d' ' -f1; done
    sha256sum "$toolchain" | cut -d' ' -f1
    x86_64-w64-mingw32-g++-posix --version | head -n1
    for dependency in ${builds_on[$name]:-}; do recipe_key "$dependency"; done
  } | sha256sum | cut -c1-16
}

# Unpacks a Debian source package (downloaded once into the cache) and prints the folder it unpacked into. The
# newest version the archive lists comes first; where the archive lacks its files (it has happened to security
# updates), the next older one.
unpack_source() {
  local package=$1 work=$2 version dsc=""
  mkdir -p "$sources"
  dsc=$(ls "$sources/${package}"_*.dsc 2>/dev/null | sort -V | tail -n1)
  if [ -z "$dsc" ]; then
    for version in $(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -rV | uniq); do
      if (cd "$sources" && apt-get source -q --download-only "$package=$version" >/dev/null 2>&1); then
        dsc=$sources/${package}_${version#*:}.dsc
        break
      fi
      rm -f "$sources/${package}_${version#*:}.dsc"
    done
  fi
  [ -n "$dsc" ] && [ -f "$dsc" ] || { echo "no source of $package could be fetched" >&2; return 1; }
  rm -rf "$work"
  dpkg-source --no-check -x "$dsc" "$work" >/dev/null
  echo "$work"
}

cmake_cross() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release "$@"
}

mingw_cc=x86_64-w64-mingw32-gcc-posix

build_geos() {
  local source=$1 prefix=$2
  cmake_cross -S "$source" -B "$source/build" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_TESTING=OFF \
    -DBUILD_BENCHMARKS=OFF -DBUILD_GEOSOP=OFF
  cmake --build "$source/build" -j "$jobs"
  cmake --install "$source/build"
}

# PROJ needs SQLite's library; its amalgamation is made on this machine (tclsh) and compiled for Windows.
build_sqlite() {
  local source=$1 prefix=$2
  (cd "$source" && ./configure --disable-tcl >/dev/null && make sqlite3.c)
  mkdir -p "$prefix/include" "$prefix/lib"
  "$mingw_cc" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c "$source/sqlite3.c" -o "$source/sqlite3.o"
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" "$source/sqlite3.o"
  cp "$source/sqlite3.h" "$source/sqlite3ext.h" "$prefix/include/"
}

# The program's own SQLite, for the GeoPackage format, whose spatial index needs the R-tree module. PROJ's DLL
# holds a copy of the one above, built without it; kept apart, PROJ's recipe is unchanged and its prebuilt
# prefix serves, where rebuilding PROJ would take most of the Windows build's time on a fresh machine.
build_sqlite_rtree() {
  local source=$1 prefix=$2
  (cd "$source" && ./configure --disable-tcl >/dev/null && make sqlite3.c)
  mkdir -p "$prefix/include" "$prefix/lib"
  "$mingw_cc" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_ENABLE_RTREE \
    -c "$source/sqlite3.c" -o "$source/sqlite3.o"
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" "$source/sqlite3.o"
  cp "$source/sqlite3.h" "$source/sqlite3ext.h" "$prefix/include/"
}

# proj.db is built by this machine's sqlite3 program.
build_proj() {
  local source=$1 prefix=$2 sqlite=${prefix_of[sqlite]}
  cmake_cross -S "$source" -B "$source/build" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_TESTING=OFF \
    -DBUILD_APPS=OFF -DENABLE_TIFF=OFF -DENABLE_CURL=OFF -DEXE_SQLITE3=/usr/bin/sqlite3 \
    -DSQLITE3_INCLUDE_DIR="$sqlite/include" -DSQLITE3_LIBRARY="$sqlite/lib/libsqlite3.a"
  cmake --build "$source/build" -j "$jobs"
  cmake --install "$source/build"
}

build_expat() {
  local source=$1 prefix=$2
  cmake_cross -S "$source/expat" -B "$source/build" -DCMAKE_INSTALL_PREFIX="$prefix" -DEXPAT_SHARED_LIBS=ON \
    -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF \
    -DEXPAT_BUILD_PKGCONFIG=ON
  # Debian's security patches test "XML_DTD == 1", as autotools define it; CMake's header defines it empty.
  sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$source/build/expat_config.h"
  cmake --build "$source/build" -j "$jobs"
  cmake --install "$source/build"
}

# A static library of shapelib's files with file hooks of ours (GDAL's copy leaves them to GDAL), found through
# pkg-config as the system's libshp is.
build_shapelib() {
  local source=$1 prefix=$2 shape=$1/ogr/ogrsf_frmts/shape file
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$source/objects"
  for file in shpopen dbfopen shptree sbnsearch; do
    "$mingw_cc" -O2 -c "$shape/$file.c" -I"$shape" -o "$source/objects/$file.o"
  done
  "$mingw_cc" -O2 -Wall -Wextra -Werror -c "$root/scripts/windows/shapelib_hooks.c" -I"$shape" \
    -o "$source/objects/shapelib_hooks.o"
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libshp.a" "$source/objects"/*.o
  cp "$shape/shapefil.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/shapelib.pc" <<'PC'
prefix=${pcfiledir}/../..
Name: shapelib
Description: Shapefile C library (GDAL 3.6.2's copy)
Version: 1.5.0
Cflags: -I${prefix}/include
Libs: -L${prefix}/lib -lshp
PC
}

# A static zlib for libzip, which takes it into its DLL (Qt builds a copy of its own into itself). Debian's source
# leaves out zlib's win32 folder, whose resource script zlib's own CMake build of the DLL needs, so its library
# files are compiled here, as zlib's makefiles list them.
build_zlib() {
  local source=$1 prefix=$2 file
  mkdir -p "$prefix/include" "$prefix/lib" "$source/objects"
  for file in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees \
    uncompr zutil; do
    "$mingw_cc" -O2 -c "$source/$file.c" -o "$source/objects/$file.o"
  done
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libz.a" "$source/objects"/*.o
  cp "$source/zlib.h" "$source/zconf.h" "$prefix/include/"
}

# libzip reads the KMZ archives: deflated and stored entries are all a KMZ holds, so every optional compression
# and encryption library is left out, and with them its tools, tests and manual pages. MinGW's off_t has 32 bits
# unless asked for 64, and libzip would seek no further than 2 GB into an archive.
build_libzip() {
  local source=$1 prefix=$2 zlib=${prefix_of[zlib]}
  cmake_cross -S "$source" -B "$source/build" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_C_FLAGS=-D_FILE_OFFSET_BITS=64 \
    -DZLIB_INCLUDE_DIR="$zlib/include" -DZLIB_LIBRARY="$zlib/lib/libz.a" \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  cmake --build "$source/build" -j "$jobs"
  cmake --install "$source/build"
}

# Header-only: the headers as Debian's rapidjson-dev installs them, with Debian's patches (dpkg-source applies
# them as it unpacks), found by their path as on Linux.
build_rapidjson() {
  local source=$1 prefix=$2
  mkdir -p "$prefix/include"
  cp -r "$source/include/rapidjson" "$prefix/include/"
}

build_googletest() {
  local source=$1 prefix=$2
  cmake_cross -S "$source" -B "$source/build" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON
  cmake --build "$source/build" -j "$jobs"
  cmake --install "$source/build"
}

build_qtbase() {
  local source=$1 prefix=$2
  cmake_cross -S "$source" -B "$source/build" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF -DFEATURE_dynamicgl=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DINPUT_openssl=no \
    -DFEATURE_system_zlib=OFF -DFEATURE_tabletevent=OFF -DFEATURE_vulkan=OFF
  cmake --build "$source/build" -j "$jobs"
  cmake --install "$source/build"
}

# Builds a dependency unless its prefix is complete already; sets prefix_of[name].
ensure_dependency() {
  local name=$1 dependency
  for dependency in ${builds_on[$name]:-}; do ensure_dependency "$dependency"; done
  local prefix
  prefix="$windows_cache/$name-$(recipe_key "$name")"
  prefix_of[$name]=$prefix
  [ -f "$prefix/.complete" ] && return 0
  unpack_dependency "$name" "$prefix" && return 0
  echo "building $name for Windows into $prefix"
  rm -rf "$prefix"
  local work="$windows_cache/work/$name"
  mkdir -p "$windows_cache/work"
  local source
  source=$(unpack_source "${source_package[$name]}" "$work") || return 1
  local started=$SECONDS
  # In a subshell of its own, so that the recipe stops at its first failing command.
  local status=0
  set +e
  (set -e; "build_$name" "$source" "$prefix") >"$windows_cache/work/$name.log" 2>&1
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$windows_cache/work/$name.log" >&2
    echo "building $name failed; the whole log: $windows_cache/work/$name.log" >&2
    return 1
  fi
  rm -rf "$work"
  touch "$prefix/.complete"
  echo "built $name in $((SECONDS - started)) s"
}

# Unpacks the prebuilt prefix of a dependency, when the archive folder holds one with this recipe's key, and
# moves the absolute paths of the folder it was built in (pkg-config files, CMake and qmake files, geos-config)
# to where it is now. Fails, leaving nothing, when there is no such archive.
unpack_dependency() {
  local name=$1 prefix=$2 folder
  folder=$(basename "$prefix")
  local archive="$dependency_archives/$folder.tar.xz"
  [ -n "$dependency_archives" ] && [ -f "$archive" ] || return 1
  local unpacked="$windows_cache/work/unpack-$folder"
  rm -rf "$unpacked" "$prefix"
  mkdir -p "$unpacked"
  tar -xJf "$archive" -C "$unpacked" || { rm -rf "$unpacked"; return 1; }
  [ -f "$unpacked/$folder/.complete" ] || { echo "$archive holds no complete $folder/" >&2; rm -rf "$unpacked"; return 1; }
  local built_in
  for built_in in $(grep -rhoI "/[^\"' :;=]*/$folder" "$unpacked/$folder" | sort -u); do
    [ "$built_in" = "$prefix" ] || grep -rlIF "$built_in" "$unpacked/$folder" | xargs -r sed -i "s|$built_in|$prefix|g"
  done
  mv "$unpacked/$folder" "$prefix"
  rm -rf "$unpacked"
  mkdir -p "$sources"
  cp -n "$dependency_archives"/sources/*.debian.tar.xz "$sources/" 2>/dev/null || true
  echo "unpacked $name for Windows from the prebuilt $folder.tar.xz into $prefix"
}

# Packs every complete prefix of the current recipes into DIR as NAME-KEY.tar.xz, with the Debian packaging
# tarballs the packages take the licences from in DIR/sources.
pack_dependencies() {
  local destination=$1 name
  mkdir -p "$destination/sources"
  for name in "${!prefix_of[@]}"; do
    local prefix=${prefix_of[$name]}
    [ -f "$prefix/.complete" ] || { echo "$prefix is not complete" >&2; return 1; }
    tar -C "$(dirname "$prefix")" -cJf "$destination/$(basename "$prefix").tar.xz" "$(basename "$prefix")"
    echo "packed $destination/$(basename "$prefix").tar.xz"
  done
  local package
  for package in "${source_package[@]}"; do
    cp "$(ls "$sources/${package}"_*.debian.tar.xz | sort -V | tail -n1)" "$destination/sources/"
  done
}
