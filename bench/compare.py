#!/usr/bin/python3
"""Times Tarnquill's headless driver against the shapely and ogr2ogr pipelines, side by side.

usage: /usr/bin/python3 bench/compare.py DATA_DIR [RUNS=5] [DISTANCE=5]
           [--peers DIR] [--driver PATH] [--large NAME] [--mid NAME]

For each input format of the large set (shp, kml, xml), written to the same format, every round starts our
driver, the shapely peer, the ogr2ogr peer (shp and kml only) and our driver on the mid-size set, one after
the other, so all tools share the machine's load. Each child is timed as a whole process; its peak resident
memory (the largest of the process and the children it waited for) comes from wait4. Outputs go to a
temporary folder, removed at the end.

The peers' folder is --peers, else $TARNQUILL_PEERS, else ../shared/bench beside the repository; the driver
is --driver, else $TARNQUILL_DRIVER, else build/release/run_pipeline in the repository.
"""
import argparse
import itertools
import json
import operator
import os
import re
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
FORMATS = ('shp', 'kml', 'xml')
LABELS = {'shp': 'Shapefile (.shp)', 'kml': 'KML (.kml)', 'xml': 'XML (.xml)'}
OGR_FORMATS = ('shp', 'kml')
PEER_PYTHON = '/usr/bin/python3'
TOOL_NAMES = {'ours': 'ours', 'shapely': 'shapely', 'ogr2ogr': 'ogr2ogr', 'geos': 'GEOS-only', 'mid': 'ours mid'}
RELATIONS = {'<': operator.lt, '<=': operator.le, '>=': operator.ge}
ORIGINAL_VERTICES = re.compile(r'Original Vertices: ([\d,]+)')


class RunFailed(Exception):
    pass


def run_child(command, work):
    """Runs one process with its outputs in the folder work; gives (seconds, peak RSS in MB, stdout)."""
    work.mkdir(parents=True)
    stdout_path, stderr_path = work / 'stdout.txt', work / 'stderr.txt'
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
    actions = [(os.POSIX_SPAWN_OPEN, 1, str(stdout_path), flags, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, str(stderr_path), flags, 0o644)]
    start = time.perf_counter()
    pid = os.posix_spawnp(command[0], command, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - start
    stdout = stdout_path.read_text(errors='replace')
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RunFailed(f'{" ".join(command)} exited with {code}:\n{stderr_path.read_text(errors="replace")}')
    shutil.rmtree(work)
    return seconds, usage.ru_maxrss / 1024, stdout


def run_ours(driver, source, ext, distance, work):
    command = [str(driver), '--input', str(source), '--format', LABELS[ext], '--distance', distance,
               '--save-simplified', str(work / f'simplified.{ext}'),
               '--save-buffered', str(work / f'buffered.{ext}')]
    seconds, mb, stdout = run_child(command, work)
    found = ORIGINAL_VERTICES.search(stdout)
    if 'Optimization Complete' not in stdout or found is None:
        raise RunFailed(f'{" ".join(command)} did not complete:\n{stdout}')
    return seconds, mb, int(found.group(1).replace(',', ''))


def run_shapely(peers, source, distance, work):
    command = [PEER_PYTHON, str(peers / 'peer_shapely.py'), str(source), str(work / 'out'), distance]
    seconds, mb, stdout = run_child(command, work)
    steps = json.loads(stdout.strip().splitlines()[-1])['seconds']
    return seconds, mb, steps['simplify'] + steps['buffer']


def run_ogr2ogr(peers, source, distance, work):
    seconds, mb, _ = run_child(['bash', str(peers / 'peer_ogr2ogr.sh'), str(source), str(work / 'out'), distance],
                               work)
    return seconds, mb


def measure(args, peers, driver, scratch):
    """Runs every tool args.runs times, interleaved.

    Gives {(ext, tool): {'s': [seconds...], 'mb': [peak MB...]}} and {(ext, 'large' | 'mid'): vertices in}.
    """
    results = {}
    vertices = {}
    folders = itertools.count(1)

    def work():
        return scratch / str(next(folders))

    def record(ext, tool, seconds, mb=None):
        entry = results.setdefault((ext, tool), {'s': [], 'mb': []})
        entry['s'].append(seconds)
        if mb is not None:
            entry['mb'].append(mb)

    for round_number in range(1, args.runs + 1):
        for ext in FORMATS:
            large = args.data / f'{args.large}.{ext}'
            mid = args.data / f'{args.mid}.{ext}'
            seconds, mb, vertices[ext, 'large'] = run_ours(driver, large, ext, args.distance, work())
            record(ext, 'ours', seconds, mb)
            seconds, mb, geos = run_shapely(peers, large, args.distance, work())
            record(ext, 'shapely', seconds, mb)
            record(ext, 'geos', geos)
            if ext in OGR_FORMATS:
                record(ext, 'ogr2ogr', *run_ogr2ogr(peers, large, args.distance, work()))
            seconds, mb, vertices[ext, 'mid'] = run_ours(driver, mid, ext, args.distance, work())
            record(ext, 'mid', seconds, mb)
        print(f'round {round_number}/{args.runs} done', file=sys.stderr, flush=True)
    return results, vertices


def print_table(args, results, vertices):
    def median(ext, tool):
        return statistics.median(results[ext, tool]['s'])

    def peak(ext, tool):
        return max(results[ext, tool]['mb'])

    print(f'large set {args.large}, mid set {args.mid}; distance {args.distance} m; medians of {args.runs} run(s)')
    print('peak MB: the largest resident memory of the runs')
    header = (f'{"fmt":<4} {"tool":<11} {"median s":>9} {"min–max s":>15} {"peak MB":>8}   '
              f'{"ratio":<20} {"value":>7} {"goal":>7} {"met":>4}')
    print(header)
    print('-' * len(header))
    for ext in FORMATS:
        ours = median(ext, 'ours')
        per_vertex = (ours / vertices[ext, 'large']) / (median(ext, 'mid') / vertices[ext, 'mid'])
        ratios = {
            'ours': ('MB ours/shapely', peak(ext, 'ours') / peak(ext, 'shapely'), '<', 1.0),
            'shapely': ('shapely/ours', median(ext, 'shapely') / ours, '>=', 8.0),
            'geos': ('ours/GEOS-only', ours / median(ext, 'geos'), '<=', 0.6),
            'mid': ('s/vertex large/mid', per_vertex, '<=', 1.3),
        }
        if ext in OGR_FORMATS:
            ratios['ogr2ogr'] = ('ogr2ogr/ours', median(ext, 'ogr2ogr') / ours, '>=', 2.5)
        for tool, name in TOOL_NAMES.items():
            if (ext, tool) not in results:
                continue
            times = results[ext, tool]['s']
            spread = f'{min(times):.2f}–{max(times):.2f}'
            mb = f'{peak(ext, tool):8.1f}' if results[ext, tool]['mb'] else ' ' * 8
            line = f'{ext:<4} {name:<11} {median(ext, tool):9.2f} {spread:>15} {mb}   '
            label, value, relation, goal = ratios[tool]
            met = 'yes' if RELATIONS[relation](value, goal) else 'NO'
            print(f'{line}{label:<20} {value:7.2f} {relation + format(goal, "g"):>7} {met:>4}')
        print(f'{"":<4} vertices in: {vertices[ext, "large"]:,} large, {vertices[ext, "mid"]:,} mid')
    print('GEOS-only: the simplify + buffer seconds inside the shapely runs (one thread).')


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('data', type=Path, help='folder with the data sets')
    parser.add_argument('runs', type=int, nargs='?', default=5)
    parser.add_argument('distance', nargs='?', default='5')
    parser.add_argument('--peers', type=Path,
                        default=Path(os.environ.get('TARNQUILL_PEERS', REPO.parent / 'shared' / 'bench')))
    parser.add_argument('--driver', type=Path,
                        default=Path(os.environ.get('TARNQUILL_DRIVER', REPO / 'build' / 'release' / 'run_pipeline')))
    parser.add_argument('--large', default='nordic_shore', help='name of the large set')
    parser.add_argument('--mid', default='nordic_lakes', help='name of the mid-size set')
    args = parser.parse_args()
    if args.runs < 1:
        parser.error('RUNS must be at least 1')

    needed = [args.driver, args.peers / 'peer_shapely.py', args.peers / 'peer_ogr2ogr.sh']
    needed += [args.data / f'{name}.{ext}' for name in (args.large, args.mid) for ext in FORMATS]
    missing = [str(p) for p in needed if not p.is_file()]
    if shutil.which('ogr2ogr') is None:
        missing.append('ogr2ogr on PATH')
    if missing:
        sys.exit('missing: ' + ', '.join(missing))

    with tempfile.TemporaryDirectory(prefix='tarnquill-compare-') as scratch:
        try:
            args.data = args.data.resolve()
            results, vertices = measure(args, args.peers.resolve(), args.driver.resolve(), Path(scratch))
        except RunFailed as failure:
            sys.exit(str(failure))
    print_table(args, results, vertices)


if __name__ == '__main__':
    main()
