# Checks of the Windows program folder and of the installer, under Wine. Sourced by wine_tests.sh, which sets
# bin, scratch, examples and the Wine prefix.
examples=$(cd "$here/../../examples" && pwd)

# Runs a run_pipeline.exe from the sample KML to FSData XML in a fresh folder; prints its report.
sample_run() {
  local driver=$1 folder
  folder=$(mktemp -d "$scratch/run.XXXXXX")
  wine "$driver" --input "$(winepath -w "$examples/lakes.kml")" --format "XML (.xml)" --distance 5 \
    --save-simplified "$(winepath -w "$folder/simplified.xml")" \
    --save-buffered "$(winepath -w "$folder/buffered.xml")" | tr -d '\r'
}

# PROJ_DATA naming an empty folder keeps PROJ from finding its data where it looks by itself, as on a machine
# without PROJ; the program must then use the proj.db in its own share\proj.
proj_db_beside_the_program() {
  local empty="$scratch/no-proj-data"
  mkdir -p "$empty"
  PROJ_DATA=$(winepath -w "$empty") sample_run "$bin/run_pipeline.exe" | grep -q "Optimization Complete"
}

proj_db_missing_is_reported() {
  local empty="$scratch/no-proj-data" copy="$scratch/without-proj-db" report
  mkdir -p "$empty"
  rm -rf "$copy"
  cp -a "$bin" "$copy"
  rm -rf "$copy/share"
  report=$(PROJ_DATA=$(winepath -w "$empty") sample_run "$copy/run_pipeline.exe")
  grep -q "^show_error.*proj.db is missing" <<<"$report" || { echo "$report" >&2; return 1; }
}

# Waits for a window of that exact name and prints its id; the five minutes are crossed only by a window that
# never shows, not by a first start of Wine's services on a busy machine.
wait_for_window() {
  local name=$1 id
  for _ in $(seq 600); do
    if id=$(xdotool search --onlyvisible --name "^$name\$" 2>/dev/null | head -n1) && [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.5
  done
  return 1
}

# Installs silently, starts the installed program until its window shows (and photographs it), runs the
# installed driver on a sample, uninstalls silently and checks that nothing is left.
try_installer() {
  local packages=$1 installer folder shortcut key id program
  installer=$(ls "$packages"/Tarnquill-*-win64-setup.exe)
  wine "$installer" /S
  wineserver -w
  folder=$(winepath -u 'C:\Program Files\Tarnquill')
  shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarnquill.lnk"
  key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnquill'
  for file in tarnquill.exe tarnquill-cli.exe run_pipeline.exe uninstall.exe platforms/qwindows.dll share/proj/proj.db; do
    [ -f "$folder/$file" ] || { echo "the installer did not install $file" >&2; return 1; }
  done
  [ -f "$shortcut" ] || { echo "no Start-menu shortcut" >&2; return 1; }
  wine reg query "$key" /v UninstallString >/dev/null || { echo "not in the apps list" >&2; return 1; }

  wine "$folder/tarnquill.exe" &
  program=$!
  if ! id=$(wait_for_window Tarnquill); then
    kill "$program" 2>/dev/null || true
    echo "no window titled Tarnquill appeared" >&2
    return 1
  fi
  sleep 2
  import -window "$id" "$packages/window-windows.png"
  kill "$program" 2>/dev/null || true
  wineserver -k
  wineserver -w

  sample_run "$folder/run_pipeline.exe" | grep -q "Optimization Complete" ||
    { echo "the installed run_pipeline.exe failed its sample run" >&2; return 1; }

  wine "$folder/uninstall.exe" /S
  wineserver -w
  [ ! -e "$folder" ] || { echo "the uninstaller left $(find "$folder" | head -n5)" >&2; return 1; }
  [ ! -e "$shortcut" ] || { echo "the uninstaller left the shortcut" >&2; return 1; }
  if wine reg query "$key" >/dev/null 2>&1; then echo "the uninstaller left the apps list entry" >&2; return 1; fi
}

# tarnquill-cli.exe, a console program: a batch of two inputs named by a wildcard into a folder, the same batch
# refused because the outputs exist, and a usage error, each with its exit status.
command_line_batch() {
  local folder status output
  folder=$(mktemp -d "$scratch/cli.XXXXXX")
  mkdir "$folder/out"
  cp "$examples/lakes.kml" "$folder/"
  cp "$examples/lakes.xml" "$folder/pond.xml"
  # The program expands the wildcard itself: lakes.kml, then pond.xml, and not the folder out.
  batch() {
    wine "$bin/tarnquill-cli.exe" --format xml --output-dir "$(winepath -w "$folder/out")" \
      "$(winepath -w "$folder")\\*"
  }
  output=$(batch 2>&1) && status=0 || status=$?
  [ "$status" -eq 0 ] && [ "$(grep -c "Successfully generated 2 files" <<<"$output")" -eq 2 ] ||
    { echo "the batch ended with $status: $output" >&2; return 1; }
  [ "$(ls "$folder/out" | tr '\n' ' ')" = "lakes_1m_simplified.xml lakes_buffered_5m.xml pond_1m_simplified.xml pond_buffered_5m.xml " ] ||
    { echo "the batch wrote: $(ls -a "$folder/out")" >&2; return 1; }
  output=$(batch 2>&1) && status=0 || status=$?
  [ "$status" -eq 1 ] && grep -q "exists already; give --overwrite to replace it." <<<"$output" ||
    { echo "the refused batch ended with $status: $output" >&2; return 1; }
  output=$(wine "$bin/tarnquill-cli.exe" --distance 500 x 2>&1) && status=0 || status=$?
  [ "$status" -eq 2 ] && grep -q "Buffer distance must be between 1 and 200 meters." <<<"$output" ||
    { echo "the usage error ended with $status: $output" >&2; return 1; }
}
