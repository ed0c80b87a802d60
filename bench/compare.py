#!/usr/bin/python3
"""Times Tarnquill's headless driver against the shapely and ogr2ogr pipelines, side by side.

usage: /usr/bin/python3 bench/compare.py DATA_DIR [RUNS=5] [DISTANCE=5]
           [--peers DIR] [--driver PATH] [--large NAME] [--mid NAME] [--versus PATH] [--replace]
           [--cli PATH [--twice NAME]] [--goals default|world] [--formats shp,kml,xml]

For each input format of the large set (shp, kml, xml), written to the same format, every round starts our
driver, the shapely peer, the ogr2ogr peer (shp and kml only) and our driver on the mid-size set, one after
the other, so all tools share the machine's load. Each child is timed as a whole process; its peak resident
memory (the largest of the process and the children it waited for) comes from wait4. Outputs go to a
temporary folder, removed at the end.

--versus PATH times a second build of our driver: right after each run of ours (large and mid-size set) it runs
on the same input with the same arguments, and the table gives its times and memory against ours'. With
--replace, ours and the versus driver write over existing outputs: before each of their runs, and before its
timing starts, the run's folder gets copies of the outputs of an untimed warm-up run of ours (one per format
and set, at the start). The peers always write fresh outputs.

--cli PATH times the command line tarnquill-cli on the large set, right after ours (and the versus driver), into
a fresh folder; its peak memory has a goal of its own. --twice NAME adds a run of the cli on the set NAME (the
large set twice over, in the formats it exists in), whose peak memory is set against the cli's on the large set.
--goals world holds ours to the goals for the world set; --formats runs only the formats named.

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
TOOL_NAMES = {'ours': 'ours', 'versus': 'versus', 'cli': 'cli', 'twice': 'cli twice', 'shapely': 'shapely',
              'ogr2ogr': 'ogr2ogr', 'geos': 'GEOS-only', 'mid': 'ours mid', 'versus mid': 'versus mid'}
# The run of ours each versus row is measured against.
VERSUS_OF = {'versus': 'ours', 'versus mid': 'mid'}
OUTPUT_STEMS = ('simplified', 'buffered')
RELATIONS = {'<': operator.lt, '<=': operator.le, '>=': operator.ge}
ORIGINAL_VERTICES = re.compile(r'Original Vertices: ([\d,]+)')


class RunFailed(Exception):
    pass


def put_existing(files, work):
    """Copies files into work, on the disk: writing them back must not fall into the timed run."""
    for source in files:
        with open(source, 'rb') as original, open(work / source.name, 'wb') as copy:
            shutil.copyfileobj(original, copy, 1 << 20)
            copy.flush()
            os.fsync(copy.fileno())
    folder = os.open(work, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def run_child(command, work, existing=(), keep=False, env=None):
    """Runs one process with its outputs in the folder work; gives (seconds, peak RSS in MB, stdout).

    The files existing are copied into work first, untimed; keep leaves work in place afterwards; env replaces
    the environment.
    """
    work.mkdir(parents=True)
    put_existing(existing, work)
    stdout_path, stderr_path = work / 'stdout.txt', work / 'stderr.txt'
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
    actions = [(os.POSIX_SPAWN_OPEN, 1, str(stdout_path), flags, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, str(stderr_path), flags, 0o644)]
    start = time.perf_counter()
    pid = os.posix_spawnp(command[0], command, os.environ if env is None else env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - start
    stdout = stdout_path.read_text(errors='replace')
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise RunFailed(f'{" ".join(command)} exited with {code}:\n{stderr_path.read_text(errors="replace")}')
    if not keep:
        shutil.rmtree(work)
    return seconds, usage.ru_maxrss / 1024, stdout


def vertices_in(command, stdout, complete):
    """The input's vertex count that a run of ours printed; complete tells whether it said it had finished."""
    found = ORIGINAL_VERTICES.search(stdout)
    if not complete or found is None:
        raise RunFailed(f'{" ".join(command)} did not complete:\n{stdout}')
    return int(found.group(1).replace(',', ''))


def run_ours(driver, source, ext, distance, work, existing=(), keep=False):
    command = [str(driver), '--input', str(source), '--format', LABELS[ext], '--distance', distance,
               '--save-simplified', str(work / f'{OUTPUT_STEMS[0]}.{ext}'),
               '--save-buffered', str(work / f'{OUTPUT_STEMS[1]}.{ext}')]
    seconds, mb, stdout = run_child(command, work, existing, keep)
    return seconds, mb, vertices_in(command, stdout, 'Optimization Complete' in stdout)


def run_cli(cli, source, ext, distance, work):
    command = [str(cli), '--format', ext, '--distance', distance, '--output-dir', str(work), str(source)]
    seconds, mb, stdout = run_child(command, work)
    return seconds, mb, vertices_in(command, stdout, 'Successfully generated' in stdout)


def run_shapely(peers, source, distance, work):
    command = [PEER_PYTHON, str(peers / 'peer_shapely.py'), str(source), str(work / 'out'), distance]
    seconds, mb, stdout = run_child(command, work)
    steps = json.loads(stdout.strip().splitlines()[-1])['seconds']
    return seconds, mb, steps['simplify'] + steps['buffer']


def run_ogr2ogr(peers, source, distance, work):
    seconds, mb, _ = run_child(['bash', str(peers / 'peer_ogr2ogr.sh'), str(source), str(work / 'out'), distance],
                               work)
    return seconds, mb


def warm_up_outputs(args, driver, scratch):
    """Runs ours once, untimed, per format and set; gives {(ext, 'large' | 'mid'): [its output files]}."""
    outputs = {}
    for ext in args.formats:
        for kind, name in (('large', args.large), ('mid', args.mid)):
            work = scratch / f'existing-{kind}-{ext}'
            run_ours(driver, args.data / f'{name}.{ext}', ext, args.distance, work, keep=True)
            outputs[ext, kind] = sorted(p for stem in OUTPUT_STEMS for p in work.glob(f'{stem}.*'))
    return outputs


def measure(args, peers, driver, scratch):
    """Runs every tool args.runs times, interleaved.

    Gives {(ext, tool): {'s': [seconds...], 'mb': [peak MB...]}} and {(ext, 'large' | 'mid' | 'twice'): vertices in}.
    """
    results = {}
    vertices = {}
    folders = itertools.count(1)
    existing = warm_up_outputs(args, driver, scratch) if args.replace else {}

    def work():
        return scratch / str(next(folders))

    def record(ext, tool, seconds, mb=None):
        entry = results.setdefault((ext, tool), {'s': [], 'mb': []})
        entry['s'].append(seconds)
        if mb is not None:
            entry['mb'].append(mb)

    def run_drivers(ext, kind, source):
        """Ours, then the versus driver, on source; gives the vertices in."""
        before = existing.get((ext, kind), ())
        seconds, mb, count = run_ours(driver, source, ext, args.distance, work(), before)
        record(ext, 'ours' if kind == 'large' else 'mid', seconds, mb)
        if args.versus is not None:
            seconds, mb, _ = run_ours(args.versus, source, ext, args.distance, work(), before)
            record(ext, 'versus' if kind == 'large' else 'versus mid', seconds, mb)
        return count

    for round_number in range(1, args.runs + 1):
        for ext in args.formats:
            large = args.data / f'{args.large}.{ext}'
            mid = args.data / f'{args.mid}.{ext}'
            twice = args.data / f'{args.twice}.{ext}' if args.twice is not None else None
            vertices[ext, 'large'] = run_drivers(ext, 'large', large)
            if args.cli is not None:
                seconds, mb, _ = run_cli(args.cli, large, ext, args.distance, work())
                record(ext, 'cli', seconds, mb)
            if twice is not None and twice.is_file():
                seconds, mb, vertices[ext, 'twice'] = run_cli(args.cli, twice, ext, args.distance, work())
                record(ext, 'twice', seconds, mb)
            seconds, mb, geos = run_shapely(peers, large, args.distance, work())
            record(ext, 'shapely', seconds, mb)
            record(ext, 'geos', geos)
            if ext in OGR_FORMATS:
                record(ext, 'ogr2ogr', *run_ogr2ogr(peers, large, args.distance, work()))
            vertices[ext, 'mid'] = run_drivers(ext, 'mid', mid)
        print(f'round {round_number}/{args.runs} done', file=sys.stderr, flush=True)
    return results, vertices


def print_table(args, results, vertices):
    def median(ext, tool):
        return statistics.median(results[ext, tool]['s'])

    def peak(ext, tool):
        return max(results[ext, tool]['mb'])

    mode = ''
    if args.replace:
        mode = '; ours and versus write over existing outputs' if args.versus else '; ours writes over existing outputs'
    if args.twice is not None:
        mode += f'; cli twice: set {args.twice}'
    if args.goals != 'default':
        mode += f'; goals for the {args.goals} set'
    print(f'large set {args.large}, mid set {args.mid}; distance {args.distance} m; medians of {args.runs} run(s)'
          f'{mode}')
    print('peak MB: the largest resident memory of the runs')
    header = (f'{"fmt":<4} {"tool":<11} {"median s":>9} {"min–max s":>15} {"peak MB":>8}   '
              f'{"ratio":<20} {"value":>7} {"goal":>7} {"met":>4}')
    print(header)
    print('-' * len(header))
    world = args.goals == 'world'
    for ext in args.formats:
        ours = median(ext, 'ours')
        per_vertex = (ours / vertices[ext, 'large']) / (median(ext, 'mid') / vertices[ext, 'mid'])
        ratios = {
            'ours': ('MB ours', peak(ext, 'ours'), '<=', 1000.0) if world else
                    ('MB ours/shapely', peak(ext, 'ours') / peak(ext, 'shapely'), '<', 1.0),
            'shapely': ('shapely/ours', median(ext, 'shapely') / ours, '>=', 16.0 if world else 8.0),
            'geos': ('ours/GEOS-only', ours / median(ext, 'geos'), '<=', 0.35 if world else 0.6),
            'mid': ('s/vertex large/mid', per_vertex, '<=', 1.3),
        }
        if ext in OGR_FORMATS:
            ratios['ogr2ogr'] = ('ogr2ogr/ours', median(ext, 'ogr2ogr') / ours, '>=', 2.5)
        if (ext, 'cli') in results:
            ratios['cli'] = ('MB cli', peak(ext, 'cli'), '<=', 400.0)
        if (ext, 'twice') in results:
            ratios['twice'] = ('MB twice/cli', peak(ext, 'twice') / peak(ext, 'cli'), '<=', 1.1)
        for tool, name in TOOL_NAMES.items():
            if (ext, tool) not in results:
                continue
            times = results[ext, tool]['s']
            spread = f'{min(times):.2f}–{max(times):.2f}'
            mb = f'{peak(ext, tool):8.1f}' if results[ext, tool]['mb'] else ' ' * 8
            line = f'{ext:<4} {name:<11} {median(ext, tool):9.2f} {spread:>15} {mb}   '
            if tool in VERSUS_OF:
                base = VERSUS_OF[tool]
                print(f'{line}{"s versus/ours":<20} {median(ext, tool) / median(ext, base):7.2f} {"-":>7} {"-":>4}')
                print(f'{"":<{len(line)}}{"MB versus/ours":<20} {peak(ext, tool) / peak(ext, base):7.2f} '
                      f'{"-":>7} {"-":>4}')
                continue
            label, value, relation, goal = ratios[tool]
            met = 'yes' if RELATIONS[relation](value, goal) else 'NO'
            print(f'{line}{label:<20} {value:7.2f} {relation + format(goal, "g"):>7} {met:>4}')
        twice = f', {vertices[ext, "twice"]:,} twice' if (ext, 'twice') in vertices else ''
        print(f'{"":<4} vertices in: {vertices[ext, "large"]:,} large, {vertices[ext, "mid"]:,} mid{twice}')
    print('GEOS-only: the simplify + buffer seconds inside the shapely runs (one thread).')
    if args.cli is not None:
        print(f'cli: {args.cli}')
    if args.versus is None:
        return
    print(f'versus/ours: versus {args.versus}, ours {args.driver}')
    for ext in args.formats:
        parts = [f'{kind} {median(ext, tool) / median(ext, base):.2f} s, {peak(ext, tool) / peak(ext, base):.2f} MB'
                 for kind, (tool, base) in zip(('large', 'mid'), VERSUS_OF.items())]
        print(f'{ext:<4} versus/ours: ' + '; '.join(parts))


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
    parser.add_argument('--versus', type=Path, help='a second build of our driver, run right after each run of ours')
    parser.add_argument('--replace', action='store_true',
                        help='ours and the versus driver write over existing outputs')
    parser.add_argument('--cli', type=Path, help='tarnquill-cli, run on the large set right after ours')
    parser.add_argument('--twice', help='name of the large set twice over, run with the cli')
    parser.add_argument('--goals', choices=('default', 'world'), default='default',
                        help='the goals of the default sets or of the world set')
    parser.add_argument('--formats', type=lambda text: tuple(text.split(',')), default=FORMATS,
                        help='comma-separated formats to run (default: shp,kml,xml)')
    args = parser.parse_args()
    if args.runs < 1:
        parser.error('RUNS must be at least 1')
    if args.twice is not None and args.cli is None:
        parser.error('--twice needs --cli')
    if not args.formats or not set(args.formats) <= set(FORMATS):
        parser.error('--formats takes a comma-separated list of shp, kml and xml')

    needed = [args.driver, args.peers / 'peer_shapely.py', args.peers / 'peer_ogr2ogr.sh']
    needed += [path for path in (args.versus, args.cli) if path is not None]
    needed += [args.data / f'{name}.{ext}' for name in (args.large, args.mid) for ext in args.formats]
    missing = [str(p) for p in needed if not p.is_file()]
    if args.twice is not None and not any((args.data / f'{args.twice}.{ext}').is_file() for ext in args.formats):
        missing.append(f'{args.twice} in any of the formats {",".join(args.formats)}')
    if shutil.which('ogr2ogr') is None:
        missing.append('ogr2ogr on PATH')
    if missing:
        sys.exit('missing: ' + ', '.join(missing))

    with tempfile.TemporaryDirectory(prefix='tarnquill-compare-') as scratch:
        try:
            args.data = args.data.resolve()
            if args.versus is not None:
                args.versus = args.versus.resolve()
            if args.cli is not None:
                args.cli = args.cli.resolve()
            results, vertices = measure(args, args.peers.resolve(), args.driver.resolve(), Path(scratch))
        except RunFailed as failure:
            sys.exit(str(failure))
    print_table(args, results, vertices)


if __name__ == '__main__':
    main()
