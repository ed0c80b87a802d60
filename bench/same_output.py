#!/usr/bin/python3
"""Checks that the parallel run writes exactly what the one-thread run writes.

usage: /usr/bin/python3 bench/same_output.py DATA_DIR [--set NAME ...] [--distance D] [--driver PATH]

For every set in DATA_DIR (NAME.shp, NAME.kml and NAME.xml all present; or the sets named with --set), runs
our driver from each input format to each output format twice: with the default worker count and with
TARNQUILL_THREADS=1. Every file the two runs write must be byte-identical, and so must the driver's report
of the port calls (output folders aside). Masked before comparing: FSData UniqueGUID values (random by
design) and the last-update date in a .dbf header (bytes 1-3). The driver is --driver, else
$TARNQUILL_DRIVER, else build/release/run_pipeline in the repository. Exits with 1 on any difference.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
FORMATS = ('shp', 'kml', 'xml')
LABELS = {'shp': 'Shapefile (.shp)', 'kml': 'KML (.kml)', 'xml': 'XML (.xml)'}
UNIQUE_GUID = re.compile(rb'(name="UniqueGUID"[^>]*?value="\{)[^}]*(\})')


def masked(path):
    data = path.read_bytes()
    if path.suffix == '.xml':
        return UNIQUE_GUID.sub(rb'\g<1>GUID\g<2>', data)
    if path.suffix == '.dbf' and len(data) >= 4:
        return data[:1] + b'\0\0\0' + data[4:]
    return data


def run_driver(driver, source, ext, distance, folder, threads):
    folder.mkdir(parents=True)
    env = dict(os.environ)
    env.pop('TARNQUILL_THREADS', None)
    if threads is not None:
        env['TARNQUILL_THREADS'] = threads
    command = [str(driver), '--input', str(source), '--format', LABELS[ext], '--distance', distance,
               '--save-simplified', str(folder / f'simplified.{ext}'),
               '--save-buffered', str(folder / f'buffered.{ext}')]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode != 0 or 'Optimization Complete' not in done.stdout:
        sys.exit(f'{" ".join(command)} failed ({done.returncode}):\n{done.stdout}{done.stderr}')
    return done.stdout.replace(str(folder), 'OUT')


def first_difference(a, b):
    for offset, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return offset
    return min(len(a), len(b))


def compare(normal, single, report_normal, report_single):
    """Gives a list of differences between the two runs' folders and reports."""
    problems = []
    if report_normal != report_single:
        problems.append('driver reports differ')
    names_normal = sorted(p.name for p in normal.iterdir())
    names_single = sorted(p.name for p in single.iterdir())
    if names_normal != names_single:
        problems.append(f'files differ: {names_normal} vs {names_single}')
    for name in sorted(set(names_normal) & set(names_single)):
        a, b = masked(normal / name), masked(single / name)
        if a != b:
            problems.append(f'{name}: sizes {len(a)} vs {len(b)}, first difference at byte {first_difference(a, b)}')
    return problems, len(names_normal)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('data', type=Path, help='folder with the data sets')
    parser.add_argument('--set', dest='sets', action='append', help='set name (repeatable); default: all')
    parser.add_argument('--distance', default='5')
    parser.add_argument('--driver', type=Path,
                        default=Path(os.environ.get('TARNQUILL_DRIVER', REPO / 'build' / 'release' / 'run_pipeline')))
    args = parser.parse_args()
    data = args.data.resolve()
    driver = args.driver.resolve()
    if not driver.is_file():
        sys.exit(f'missing driver: {driver}')
    sets = args.sets or sorted(p.stem for p in data.glob('*.shp')
                               if all(p.with_suffix(f'.{ext}').is_file() for ext in FORMATS))
    missing = [f'{name}.{ext}' for name in sets for ext in FORMATS if not (data / f'{name}.{ext}').is_file()]
    if not sets or missing:
        sys.exit(f'no complete data set in {data}' if not sets else 'missing: ' + ', '.join(missing))

    failures = 0
    with tempfile.TemporaryDirectory(prefix='tarnquill-same-') as scratch:
        for name in sets:
            for source_ext in FORMATS:
                for target_ext in FORMATS:
                    case = Path(scratch) / f'{name}.{source_ext}-{target_ext}'
                    source = data / f'{name}.{source_ext}'
                    normal, single = case / 'normal', case / 'single'
                    report_normal = run_driver(driver, source, target_ext, args.distance, normal, None)
                    report_single = run_driver(driver, source, target_ext, args.distance, single, '1')
                    problems, files = compare(normal, single, report_normal, report_single)
                    shutil.rmtree(case)
                    label = f'{name}.{source_ext} -> {target_ext}'
                    print(f'{label:<28} {"same" if not problems else "DIFFERENT"} ({files} files)', flush=True)
                    for problem in problems:
                        print(f'    {problem}')
                    failures += bool(problems)
    print(f'{failures} of {len(sets) * len(FORMATS) ** 2} combinations differ')
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
