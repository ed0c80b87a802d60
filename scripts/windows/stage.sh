# Fills the Windows program's folder. Sourced by scripts/windows.sh, after scripts/windows/deps.sh.

# Where the DLLs the programs load come from: the dependencies' prefixes and the compiler's runtime.
find_dll_folders() {
  local name
  dll_folders=()
  for name in qtbase geos proj expat libzip; do dll_folders+=("${prefix_of[$name]}/bin"); done
  for name in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    dll_folders+=("$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name="$name")")")
  done
}

# Copies the DLLs a program or DLL names, and theirs in turn, into a folder. A name found in none of the
# folders is one of Windows' own.
copy_dlls_of() {
  local binary=$1 destination=$2 name folder
  for name in $(x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^\s*DLL Name: //p'); do
    [ -f "$destination/$name" ] && continue
    for folder in "${dll_folders[@]}"; do
      if [ -f "$folder/$name" ]; then
        cp "$folder/$name" "$destination/"
        copy_dlls_of "$destination/$name" "$destination"
        break
      fi
    done
  done
}

# The programs, their DLLs, Qt's plugins (window system, offscreen drawing for the tests, the native style) and
# PROJ's database in share/proj beside the programs, where they look for it.
stage_program() {
  local build=$1 bin=$2 qt=${prefix_of[qtbase]} plugin
  rm -rf "$bin"
  mkdir -p "$bin/platforms" "$bin/styles" "$bin/share/proj"
  cp "$build/tarnquill.exe" "$build/tarnquill-cli.exe" "$build/run_pipeline.exe" "$bin/"
  for plugin in platforms/qwindows.dll platforms/qoffscreen.dll styles/qwindowsvistastyle.dll; do
    cp "$qt/plugins/$plugin" "$bin/$plugin"
  done
  local binary
  find_dll_folders
  for binary in "$bin"/*.exe "$bin"/platforms/*.dll "$bin"/styles/*.dll; do copy_dlls_of "$binary" "$bin"; done
  # A program imports a DLL only where it calls into it; the tests read KMZ archives (libzip) whether or not a
  # program does, and they run with the program folder's DLLs.
  [ -f "$bin/libzip.dll" ] || cp "${prefix_of[libzip]}/bin/libzip.dll" "$bin/"
  cp "${prefix_of[proj]}/share/proj/proj.db" "$bin/share/proj/"
  x86_64-w64-mingw32-strip "$bin"/*.exe "$bin"/*.dll "$bin"/platforms/*.dll "$bin"/styles/*.dll
}
