#!/usr/bin/python3
"""How the window's run scales with the cores: Tarnquill's headless driver on 1, 2, 4, 8 and all cores.

usage: /usr/bin/python3 bench/scaling.py DATA_DIR [--set NAME] [--format xml|kml|shp] [--distance 5]
           [--cores 1,2,4,8,all] [--threads N] [--runs 1] [--driver PATH] [--versus PATH]

Runs the driver with --timings on DATA_DIR/NAME.EXT, written to the same format, under `taskset -c 0-(N-1)`
for each core count N, so that it sees N processors and picks N worker threads; `all` is every processor the
script may use. --threads N adds a run on all cores with TARNQUILL_THREADS=N, as many threads as a machine of N
cores would run (how memory grows with the thread count). Each row gives the whole run's wall seconds, the
first stage's ("read, project, simplify") seconds and the cores busy during it on average, the buffer stage's
seconds and the peak resident memory (from wait4). With several runs, a row gives the medians and the largest
peak.

--versus PATH runs a second build of the driver right after each run of ours, with the same arguments and cores,
and the table sets the two side by side with the ratios versus/ours of whole seconds and peak memory. Only
ratios from one run on a quiet machine mean anything.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

from compare import LABELS, REPO, RunFailed, run_child

FIRST_STAGE = 'read, project, simplify'


def usable_cores():
    return len(os.sched_getaffinity(0))


def stage_timings(stderr):
    """{stage: (seconds, cores busy)} from the driver's --timings lines."""
    stages = {}
    for line in stderr.splitlines():
        fields = line.split('\t')
        if len(fields) == 4 and fields[1].endswith(' s') and fields[2].endswith(' cores busy'):
            stages[fields[0]] = (float(fields[1][:-2]), float(fields[2][:-len(' cores busy')]))
    return stages


def run_once(driver, source, ext, distance, cores, threads, work):
    """One timed run: gives {'s': whole seconds, 'mb': peak MB, 'first': (s, busy), 'buffer': (s, busy)}."""
    command = ['taskset', '-c', f'0-{cores - 1}', str(driver), '--input', str(source), '--format', LABELS[ext],
               '--distance', distance, '--save-simplified', str(work / f'simplified.{ext}'),
               '--save-buffered', str(work / f'buffered.{ext}'), '--timings']
    env = dict(os.environ)
    env.pop('TARNQUILL_THREADS', None)
    if threads is not None:
        env['TARNQUILL_THREADS'] = str(threads)
    seconds, mb, stdout = run_child(command, work, keep=True, env=env)
    stderr = (work / 'stderr.txt').read_text(errors='replace')
    shutil.rmtree(work)
    stages = stage_timings(stderr)
    if 'Optimization Complete' not in stdout or FIRST_STAGE not in stages or 'buffer' not in stages:
        raise RunFailed(f'{" ".join(command)} did not complete:\n{stdout}\n{stderr}')
    return {'s': seconds, 'mb': mb, 'first': stages[FIRST_STAGE], 'buffer': stages['buffer']}


def summary(runs):
    """The medians of the runs, with the largest peak."""
    return {'s': statistics.median(r['s'] for r in runs), 'mb': max(r['mb'] for r in runs),
            'first': tuple(statistics.median(r['first'][k] for r in runs) for k in (0, 1)),
            'buffer': tuple(statistics.median(r['buffer'][k] for r in runs) for k in (0, 1))}


def cells(row):
    return (f'{row["s"]:7.2f} {row["first"][0]:7.2f} {row["first"][1]:6.2f} {row["buffer"][0]:7.2f} '
            f'{row["mb"]:7.0f}')


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('data', type=Path, help='folder with the data sets')
    parser.add_argument('--set', default='nordic_shore', help='name of the data set')
    parser.add_argument('--format', choices=tuple(LABELS), default='xml')
    parser.add_argument('--distance', default='5')
    parser.add_argument('--cores', default='1,2,4,8,all', help='comma-separated core counts, "all" for every one')
    parser.add_argument('--threads', type=int, help='also run on all cores with this many worker threads')
    parser.add_argument('--runs', type=int, default=1)
    parser.add_argument('--driver', type=Path,
                        default=Path(os.environ.get('TARNQUILL_DRIVER', REPO / 'build' / 'release' / 'run_pipeline')))
    parser.add_argument('--versus', type=Path, help='a second build of the driver, run right after each run of ours')
    args = parser.parse_args()
    available = usable_cores()
    try:
        core_counts = [available if text == 'all' else int(text) for text in args.cores.split(',')]
    except ValueError:
        parser.error('--cores takes a comma-separated list of numbers and "all"')
    if args.runs < 1 or any(n < 1 or n > available for n in core_counts):
        parser.error(f'RUNS must be at least 1, and core counts between 1 and {available}')
    source = args.data / f'{args.set}.{args.format}'
    drivers = [('ours', args.driver)] + ([('versus', args.versus)] if args.versus is not None else [])
    missing = [str(p) for p in [source] + [d for _, d in drivers] if not p.is_file()]
    if shutil.which('taskset') is None:
        missing.append('taskset on PATH')
    if missing:
        sys.exit('missing: ' + ', '.join(missing))

    configurations = [(n, None) for n in core_counts]
    if args.threads is not None:
        configurations.append((available, args.threads))
    results = {}
    with tempfile.TemporaryDirectory(prefix='tarnquill-scaling-') as scratch:
        folder = 0
        try:
            for _ in range(args.runs):
                for cores, threads in configurations:
                    for name, driver in drivers:
                        folder += 1
                        run = run_once(driver.resolve(), source.resolve(), args.format, args.distance, cores,
                                       threads, Path(scratch) / str(folder))
                        results.setdefault((cores, threads, name), []).append(run)
        except RunFailed as failure:
            sys.exit(str(failure))

    print(f'{source.name} to {args.format}, distance {args.distance} m; {args.runs} run(s) each, medians; '
          f'cores by taskset, of {available}')
    columns = f'{"whole s":>7} {"first s":>7} {"busy":>6} {"buffer":>7} {"peak MB":>7}'
    header = f'{"cores":>5} {"threads":>7}  {columns}'
    if args.versus is not None:
        header += f'  | versus: {columns}  {"s v/o":>6} {"MB v/o":>6}'
    print(header)
    print('-' * len(header))
    for cores, threads in configurations:
        ours = summary(results[cores, threads, 'ours'])
        line = f'{cores:5d} {threads if threads is not None else cores:7d}  {cells(ours)}'
        if args.versus is not None:
            versus = summary(results[cores, threads, 'versus'])
            line += f'  |         {cells(versus)}  {versus["s"] / ours["s"]:6.2f} {versus["mb"] / ours["mb"]:6.2f}'
        print(line)
    print(f'first: the stage "{FIRST_STAGE}", busy: the cores busy during it on average; buffer: the buffer stage')
    print(f'ours: {args.driver}' + (f'; versus: {args.versus}' if args.versus is not None else ''))


if __name__ == '__main__':
    main()
