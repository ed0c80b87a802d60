#!/usr/bin/python3
"""Checks that the Windows build, run under Wine, writes what the Linux build writes.

usage: same_as_linux.py --windows RUN_PIPELINE.EXE --linux RUN_PIPELINE --work DIR [--bench-data DIR]

Runs both headless drivers from every sample input (and nordic_lakes, where --bench-data holds it) to every
output format. The reports must agree (vertex totals included) once the output folders are masked, and so must
every file written, after the Windows text files' CR LF line ends become LF (the Windows files must have no
other line end), FSData UniqueGUID values and the .dbf date are masked. Where coordinates differ (a maths
library rounding a projection differently), the files must still agree in everything else and no coordinate
may be off by more than 1e-9 of its magnitude or 1e-9 absolute; their count and the largest difference are
printed. Exits with 1 on anything else.
"""
import argparse
import re
import struct
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
FORMATS = ('shp', 'kml', 'xml')
LABELS = {'shp': 'Shapefile (.shp)', 'kml': 'KML (.kml)', 'xml': 'XML (.xml)'}
UNIQUE_GUID = re.compile(rb'(name="UniqueGUID"[^>]*?value="\{)[^}]*(\})')
NUMBER = re.compile(rb'-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?')
TOLERANCE = 1e-9


def windows_path(path):
    # Wine shows this machine's root as drive Z:; worked out here rather than by winepath, which now and then
    # fails under load ("Read access denied for device Z:").
    return 'Z:' + str(Path(path).resolve()).replace('/', '\\')


def run(command, folder, shown_folder, ext, source_path, shown_source, windows):
    folder.mkdir(parents=True)
    target = (lambda name: windows_path(folder / name)) if windows else (lambda name: str(folder / name))
    arguments = command + ['--input', source_path, '--format', LABELS[ext], '--distance', '5',
                           '--save-simplified', target(f'simplified.{ext}'), '--save-buffered', target(f'buffered.{ext}')]
    done = subprocess.run(arguments, capture_output=True)
    # The driver ends with 0 or 2 and says why; status 1 with no word on either stream is Wine failing to start
    # the program, which happens now and then. Said, and tried once more.
    if windows and done.returncode == 1 and not done.stdout and not done.stderr:
        print(f'Wine did not start {command[-1]} from {source_path} to {ext} (status 1, nothing printed); '
              'once more', flush=True)
        for written in folder.iterdir():
            written.unlink()
        done = subprocess.run(arguments, capture_output=True)
    report = done.stdout.replace(b'\r\n', b'\n').decode('utf-8')
    if done.returncode != 0 or 'Optimization Complete' not in report:
        sys.exit(f'{command} from {source_path} to {ext} failed ({done.returncode}):\n{report}'
                 f'{done.stderr.decode("utf-8", "replace")}')
    # The vertex-limit warning names the input as the system writes its path.
    return report.replace(shown_folder, 'OUT').replace('OUT\\\\', 'OUT/').replace(shown_source, 'IN')


class Differences:
    def __init__(self):
        self.count = 0
        self.largest = 0.0
        self.largest_relative = 0.0
        self.problems = []

    def number(self, where, a, b):
        if a == b:
            return
        difference = abs(a - b)
        if difference > TOLERANCE * max(1.0, abs(a)):
            self.problems.append(f'{where}: {a!r} against {b!r}')
        self.count += 1
        self.largest = max(self.largest, difference)
        self.largest_relative = max(self.largest_relative, difference / max(1.0, abs(a)))


def compare_text(where, linux, windows, differences):
    lf = windows.replace(b'\r\n', b'\n')
    if b'\n' in windows.replace(b'\r\n', b''):
        differences.problems.append(f'{where}: a line end other than CR LF')
    if linux.count(b'\n') == 0 or lf.count(b'\n') != windows.count(b'\r\n'):
        differences.problems.append(f'{where}: the Windows file has no CR LF line ends')
    linux, lf = UNIQUE_GUID.sub(rb'\g<1>G\g<2>', linux), UNIQUE_GUID.sub(rb'\g<1>G\g<2>', lf)
    if linux == lf:
        return
    if NUMBER.sub(b'N', linux) != NUMBER.sub(b'N', lf):
        differences.problems.append(f'{where}: differs beyond its numbers')
        return
    for a, b in zip(NUMBER.findall(linux), NUMBER.findall(lf)):
        differences.number(where, float(a), float(b))


def shp_doubles(data, index):
    """The offsets of a .shp or .shx file's doubles: the header's bounds, and in a .shp each polygon record's
    bounds and points."""
    offsets = list(range(36, 100, 8))
    if index:
        return offsets
    at = 100
    while at + 8 <= len(data):
        length = struct.unpack('>i', data[at + 4:at + 8])[0] * 2
        record = at + 8
        if struct.unpack('<i', data[record:record + 4])[0] == 5:
            parts, points = struct.unpack('<ii', data[record + 36:record + 44])
            offsets += range(record + 4, record + 36, 8)
            first_point = record + 44 + 4 * parts
            offsets += range(first_point, first_point + 16 * points, 8)
        at = record + length
    return offsets


def compare_binary(where, path, linux, windows, differences):
    if path.suffix == '.dbf':
        linux, windows = linux[:1] + linux[4:], windows[:1] + windows[4:]
    if linux == windows:
        return
    if path.suffix not in ('.shp', '.shx') or len(linux) != len(windows):
        differences.problems.append(f'{where}: differs')
        return
    offsets = shp_doubles(linux, path.suffix == '.shx')
    masked = bytearray(linux), bytearray(windows)
    for offset in offsets:
        a, b = (struct.unpack('<d', m[offset:offset + 8])[0] for m in masked)
        differences.number(where, a, b)
        for m in masked:
            m[offset:offset + 8] = bytes(8)
    if masked[0] != masked[1]:
        differences.problems.append(f'{where}: differs beyond its coordinates')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--windows', required=True)
    parser.add_argument('--linux', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('--bench-data')
    args = parser.parse_args()
    work = Path(args.work)
    examples = REPO / 'examples'
    inputs = [examples / name for name in ('lakes.kml', 'lakes.xml', 'lakes.shp', 'lakes_metres.shp')]
    if args.bench_data:
        inputs += [Path(args.bench_data) / f'nordic_lakes.{ext}' for ext in FORMATS]
    differences = Differences()
    for source in inputs:
        for ext in FORMATS:
            case = f'{source.name} to {ext}'
            linux_folder = work / 'linux' / source.name / ext
            windows_folder = work / 'windows' / source.name / ext
            linux_report = run([args.linux], linux_folder, str(linux_folder), ext, str(source), str(source), False)
            # The driver's report doubles backslashes.
            shown = windows_path(windows_folder).replace('\\', '\\\\')
            shown_source = windows_path(source).replace('\\', '\\\\')
            windows_report = run(['wine', args.windows], windows_folder, shown, ext, windows_path(source), shown_source,
                                 True)
            if linux_report != windows_report:
                differences.problems.append(f'{case}: the reports differ:\n{linux_report}\n{windows_report}')
            for linux_file in sorted(linux_folder.iterdir()):
                windows_file = windows_folder / linux_file.name
                where = f'{case}, {linux_file.name}'
                if not windows_file.exists():
                    differences.problems.append(f'{where}: not written on Windows')
                elif linux_file.suffix in ('.kml', '.xml'):
                    compare_text(where, linux_file.read_bytes(), windows_file.read_bytes(), differences)
                else:
                    compare_binary(where, linux_file, linux_file.read_bytes(), windows_file.read_bytes(),
                                   differences)
            print(f'compared {case}', flush=True)
    print(f'{len(inputs) * len(FORMATS)} runs compared; coordinates that differ: {differences.count}, the largest '
          f'difference: {differences.largest:.3g} (relative to the value: {differences.largest_relative:.3g})')
    for problem in differences.problems[:20]:
        print(problem, file=sys.stderr)
    return 1 if differences.problems else 0


if __name__ == '__main__':
    sys.exit(main())
