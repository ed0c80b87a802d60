#!/usr/bin/python3
"""Checks what the command line's outputs keep, against GDAL, GEOS (through shapely and ogr) and an older build.

usage: /usr/bin/python3 bench/check_outputs.py DATA_DIR [--cli PATH] [--base-cli PATH] [--only N,...]

DATA_DIR holds the bench sets (nordic_lakes_islands, nordic_shore, nordic_lakes, shores_touching, gulf_sea; see
bench/README.md). The program is --cli (default build/release/tarnquill-cli in the repository); --base-cli is a
build from before the run options and the .prj, whose outputs without options must equal ours (check 4 is
skipped without it). Prints one line per check, PASS or FAIL with its figures, and exits with 1 on any FAIL.

 1  --every-ring to FSData XML, with and without --max-vertices 13107: every written polygon valid (in
    EPSG:3857), the pieces' areas adding up to the Shapefile output's, and their union equal to its union
 2  --every-ring to KML: per feature as many parts, and per part as many holes, as in the Shapefile output
 3  --repair on shores_touching: every lake kept and valid, the repaired ones of the area GEOS's make-valid
    (structure method) gives, up to what the 1 m simplification changes in the untouched lakes
 4  without options: the outputs byte for byte the base build's (UniqueGUID values and the .dbf date masked),
    the same vertex totals, and a .prj that names Web Mercator
 5  a Shapefile output opens in GDAL as EPSG:3857 with the extent of its polygons
 6  a run never writes over its input, named as it is, by its .dbf, through a link or in another letter case
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import numpy
import shapefile
from osgeo import ogr, osr
from pyproj import Transformer
from shapely import wkb
from shapely.geometry import MultiPolygon, Polygon
from shapely.ops import unary_union
from shapely.validation import explain_validity

from same_output import masked  # the FSData UniqueGUID values and the .dbf date masked

REPO = Path(__file__).resolve().parent.parent
POLYGON = re.compile(rb'<Polygon\b.*?</Polygon>', re.S)
VERTEX = re.compile(rb'<Vertex lat="([^"]+)" lon="([^"]+)"')
SUMMARY_NUMBER = re.compile(r'^\W*([A-Z][A-Za-z ]+): ([\d,]+)\s*$', re.M)
TO_MERCATOR = Transformer.from_crs('EPSG:4326', 'EPSG:3857', always_xy=True)
RELATIVE = 1e-6
SIMULATOR_LIMIT = 13107

ogr.UseExceptions()
osr.UseExceptions()


class Checks:
    def __init__(self):
        self.failed = 0

    def report(self, number, name, passed, figures):
        self.failed += not passed
        print(f'{number} {"PASS" if passed else "FAIL"} {name}: {figures}', flush=True)


def run(cli, source, simplified, buffered, *options, check=True):
    command = [str(cli), '--overwrite', *options, '--simplified', str(simplified),
               '--buffered', str(buffered), str(source)]
    done = subprocess.run(command, capture_output=True, text=True)
    if check and done.returncode != 0:
        sys.exit(f'{" ".join(command)} failed ({done.returncode}):\n{done.stdout}{done.stderr}')
    return done


def summary_numbers(text):
    return {label.strip(): int(number.replace(',', '')) for label, number in SUMMARY_NUMBER.findall(text)}


def shapely_of(geometry):
    return wkb.loads(bytes(geometry.ExportToWkb()))


def polygons_of(geometry):
    if geometry.is_empty:
        return []
    if isinstance(geometry, Polygon):
        return [geometry]
    if isinstance(geometry, MultiPolygon):
        return list(geometry.geoms)
    raise ValueError(f'not polygonal: {geometry.geom_type}')


def read_features(path, to_mercator=False):
    """The features' geometries as shapely objects, through ogr; projected from degrees where asked."""
    source = ogr.Open(str(path))
    layer = source.GetLayer(0)
    transform = None
    if to_mercator:
        wgs84, mercator = osr.SpatialReference(), osr.SpatialReference()
        wgs84.ImportFromEPSG(4326)
        mercator.ImportFromEPSG(3857)
        for reference in (wgs84, mercator):
            reference.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        transform = osr.CoordinateTransformation(wgs84, mercator)
    geometries = []
    for feature in layer:
        geometry = feature.GetGeometryRef().Clone()
        if transform:
            geometry.Transform(transform)
        geometries.append(geometry)
    return geometries


def fsdata_polygons(path):
    """Each FSData Polygon as a shapely polygon in EPSG:3857, and its count of Vertex elements."""
    polygons, counts = [], []
    for block in POLYGON.findall(path.read_bytes()):
        pairs = numpy.array(VERTEX.findall(block), dtype=float)
        x, y = TO_MERCATOR.transform(pairs[:, 1], pairs[:, 0])
        polygons.append(Polygon(numpy.column_stack([x, y])))
        counts.append(len(pairs))
    return polygons, counts


def relative(a, b):
    return abs(a - b) / abs(b) if b else abs(a - b)


def union_difference(pieces, whole):
    """Area of the symmetric difference of the two unions over the whole's union's area."""
    a, b = unary_union(pieces), unary_union(whole)
    return a.symmetric_difference(b).area / b.area


def check_every_ring_fsdata(checks, cli, data, out):
    for name in ('nordic_lakes_islands', 'gulf_sea'):
        source = data / f'{name}.shp'
        run(cli, source, out / f'{name}_s.shp', out / f'{name}_b.shp', '--format', 'shp')
        for limit in ([], ['--max-vertices', str(SIMULATOR_LIMIT)]):
            tag = f'{name} --every-ring {" ".join(limit)}'.strip()
            run(cli, source, out / f'{name}_s.xml', out / f'{name}_b.xml', '--format', 'xml', '--every-ring', *limit)
            for kind in ('s', 'b'):
                pieces, counts = fsdata_polygons(out / f'{name}_{kind}.xml')
                whole = [p for g in read_features(out / f'{name}_{kind}.shp') for p in polygons_of(shapely_of(g))]
                invalid = sum(not p.is_valid for p in pieces)
                area_error = relative(sum(p.area for p in pieces), sum(p.area for p in whole))
                union_error = union_difference(pieces, whole)
                over = sum(c > SIMULATOR_LIMIT for c in counts)
                passed = invalid == 0 and area_error <= RELATIVE and union_error <= RELATIVE and (not limit or over == 0)
                checks.report(1, f'{tag} {"simplified" if kind == "s" else "buffered"}', passed,
                              f'{len(pieces)} polygons from {len(whole)} (shp), {invalid} invalid, area rel. error '
                              f'{area_error:.2e}, union sym. diff. {union_error:.2e}, most vertices {max(counts)}, '
                              f'{over} over {SIMULATOR_LIMIT}')


def kml_structure(path):
    """Per Placemark the hole count of each of its polygons, in order."""
    features = []
    for _, element in ElementTree.iterparse(str(path)):
        if element.tag.endswith('}Placemark') or element.tag == 'Placemark':
            features.append([sum(1 for child in polygon if child.tag.endswith('innerBoundaryIs'))
                             for polygon in element.iter() if polygon.tag.endswith('Polygon')])
            element.clear()
    return features


def shapefile_structure(path):
    return [[len(p.interiors) for p in polygons_of(shapely_of(g))] for g in read_features(path)]


def check_every_ring_kml(checks, cli, data, out):
    for name in ('nordic_lakes_islands', 'gulf_sea'):
        source = data / f'{name}.shp'
        run(cli, source, out / f'{name}_s.shp', out / f'{name}_b.shp', '--format', 'shp')
        run(cli, source, out / f'{name}_s.kml', out / f'{name}_b.kml', '--format', 'kml', '--every-ring')
        for kind in ('s', 'b'):
            kml = kml_structure(out / f'{name}_{kind}.kml')
            shp = shapefile_structure(out / f'{name}_{kind}.shp')
            differing = sum(a != b for a, b in zip(kml, shp)) + abs(len(kml) - len(shp))
            totals = [(len(f), sum(len(x) for x in f), sum(sum(x) for x in f)) for f in (kml, shp)]
            checks.report(2, f'{name} --every-ring to KML {"simplified" if kind == "s" else "buffered"}',
                          differing == 0 and totals[0] == totals[1],
                          f'features, parts, holes: KML {totals[0]}, shp {totals[1]}; {differing} features differ')


def check_repair(checks, cli, data, out):
    source = data / 'shores_touching.shp'
    done = run(cli, source, out / 'repair_s.shp', out / 'repair_b.shp', '--format', 'shp', '--repair')
    # The program judges validity as it reads, in degrees; make-valid's reference works on the projected input.
    in_degrees = [shapely_of(g) for g in read_features(source)]
    projected = read_features(source, to_mercator=True)
    inputs = [shapely_of(g) for g in projected]
    simplified = [shapely_of(g) for g in read_features(out / 'repair_s.shp')]
    buffered = [shapely_of(g) for g in read_features(out / 'repair_b.shp')]
    left_out = 'left out' in done.stdout + done.stderr
    invalid_out = [f'{kind} #{k} ({explain_validity(g)}; input valid in degrees: {in_degrees[k].is_valid}, '
                   f'projected: {inputs[k].is_valid})'
                   for kind, outputs in (('simplified', simplified), ('buffered', buffered))
                   for k, g in enumerate(outputs) if not g.is_valid]
    repaired, untouched = [], []
    for k, (before, after) in enumerate(zip(inputs, simplified)):
        if in_degrees[k].is_valid:
            untouched.append(relative(after.area, before.area))
        else:
            reference = shapely_of(projected[k].MakeValid(['METHOD=STRUCTURE']))
            repaired.append(relative(after.area, reference.area))
    # Simplification moves no vertex more than 1 m, so a repaired lake's area may differ from make-valid's by
    # as much as an untouched lake's differs from its input's.
    worst_untouched = max(untouched)
    passed = (not left_out and len(simplified) == len(inputs) and len(buffered) == len(inputs) and not invalid_out
              and max(repaired) <= worst_untouched)
    checks.report(3, 'shores_touching --repair', passed,
                  f'{len(simplified)} simplified and {len(buffered)} buffered of {len(inputs)} lakes, '
                  f'{len(invalid_out)} invalid{": " + "; ".join(invalid_out) if invalid_out else ""}; report of '
                  f'lakes left out: {"yes" if left_out else "none"}; area vs make-valid (structure) of the '
                  f'{len(repaired)} repaired: median {numpy.median(repaired):.2e}, max {max(repaired):.2e}; '
                  f'simplification\'s change in the {len(untouched)} untouched: median '
                  f'{numpy.median(untouched):.2e}, max {worst_untouched:.2e}')


def names_web_mercator(prj):
    """What GDAL makes of the .prj: EPSG:3857 by its own identification, or else by the WKT's name."""
    reference = osr.SpatialReference()
    reference.ImportFromWkt(prj.read_text())
    reference.MorphFromESRI()
    try:
        reference.AutoIdentifyEPSG()
    except RuntimeError:  # no EPSG code it can tell from the WKT alone
        pass
    return reference.GetAuthorityCode(None) == '3857' or 'Pseudo-Mercator' in (reference.GetName() or '')


def check_same_as_base(checks, cli, base_cli, data, out):
    for name in ('nordic_lakes_islands', 'nordic_shore', 'nordic_lakes'):
        for source in (data / f'{name}.{ext}' for ext in ('shp', 'kml', 'xml')):
            if not source.exists():
                continue
            for ext in ('shp', 'kml', 'xml'):
                reports, differing, compared = [], [], 0
                for build, folder in ((cli, out / 'ours'), (base_cli, out / 'base')):
                    shutil.rmtree(folder, ignore_errors=True)
                    folder.mkdir()
                    done = run(build, source, folder / f's.{ext}', folder / f'b.{ext}', '--format', ext)
                    reports.append(summary_numbers(done.stdout))
                files = ('.shp', '.shx', '.dbf') if ext == 'shp' else (f'.{ext}',)
                for kind in ('s', 'b'):
                    for suffix in files:
                        compared += 1
                        if masked(out / 'ours' / f'{kind}{suffix}') != masked(out / 'base' / f'{kind}{suffix}'):
                            differing.append(f'{kind}{suffix}')
                prj = ''
                prj_ok = True
                if ext == 'shp':
                    prj_ok = all((out / 'ours' / f'{k}.prj').exists() and names_web_mercator(out / 'ours' / f'{k}.prj')
                                 for k in ('s', 'b'))
                    prj = f', .prj names Web Mercator: {"yes" if prj_ok else "no"}'
                vertices = {label: reports[0].get(label) for label in reports[1] if 'Vertices' in label}
                same_totals = all(reports[0].get(label) == reports[1][label] for label in vertices) and vertices
                checks.report(4, f'{source.name} to {ext}, ours vs base', not differing and prj_ok and bool(same_totals),
                              f'{compared - len(differing)} of {compared} files equal'
                              f'{" (differ: " + ", ".join(differing) + ")" if differing else ""}, vertex totals '
                              f'{vertices} vs {reports[1]}{prj}')


def check_shapefile_in_gdal(checks, cli, data, out):
    for name in ('nordic_lakes_islands', 'gulf_sea'):
        run(cli, data / f'{name}.shp', out / f'{name}_s.shp', out / f'{name}_b.shp', '--format', 'shp')
        for kind in ('s', 'b'):
            path = out / f'{name}_{kind}.shp'
            source = ogr.Open(str(path))  # the layer lives only as long as its data source
            layer = source.GetLayer(0)
            reference = layer.GetSpatialRef()
            code = None
            if reference is not None:
                reference.AutoIdentifyEPSG()
                code = reference.GetAuthorityCode(None)
            x0, x1, y0, y1 = layer.GetExtent()
            points = numpy.concatenate([numpy.array(s.points) for s in shapefile.Reader(str(path)).shapes()])
            extent = (points[:, 0].min(), points[:, 0].max(), points[:, 1].min(), points[:, 1].max())
            passed = code == '3857' and extent == (x0, x1, y0, y1)
            checks.report(5, f'{path.name} in GDAL', passed,
                          f'EPSG:{code}, extent {(x0, x1, y0, y1)}, polygons span {extent}')


def check_never_over_input(checks, cli, data, out):
    folder = out / 'inputs'
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    for suffix in ('.shp', '.shx', '.dbf', '.prj'):
        shutil.copy(data / f'nordic_lakes{suffix}', folder / f'IN{suffix}')
    os.symlink('IN.shp', folder / 'link.shp')
    upper = folder / 'upper'
    upper.mkdir()
    for suffix in ('.shp', '.shx', '.dbf'):
        shutil.copy(data / f'nordic_lakes{suffix}', upper / f'IN{suffix.upper()}')
    # The last name is another file on a file system that tells letter cases apart, and writing it leaves the
    # input as it was; where cases are one, the run must refuse it.
    case_blind = (folder / 'in.SHP').exists()
    cases = [('IN.shp', folder / 'IN.shp', folder / 'IN.shp', True),
             ("IN's .dbf", folder / 'IN.dbf', folder / 'IN.shp', True),
             ('a link to IN.shp', folder / 'link.shp', folder / 'IN.shp', True),
             ('IN.SHP, its .SHX and .DBF in upper case', upper / 'IN.SHP', upper / 'IN.SHP', True),
             ('in.SHP for IN.shp', folder / 'in.SHP', folder / 'IN.shp', case_blind)]
    for label, target, source, must_fail in cases:
        before = {p.name: p.read_bytes() for p in source.parent.iterdir() if p.is_file() and not p.is_symlink()}
        done = run(cli, source, target, source.parent / 'x.shp', '--format', 'shp', check=False)
        after = {p.name: p.read_bytes() for p in source.parent.iterdir() if p.is_file() and not p.is_symlink()}
        unchanged = all(after.get(name) == data_bytes for name, data_bytes in before.items())
        new_files = sorted(set(after) - set(before))
        passed = unchanged and (done.returncode != 0 or not must_fail)
        message = (done.stderr or done.stdout).strip().splitlines()
        checks.report(6, f'--simplified {label}', passed,
                      f'exit {done.returncode}, input unchanged: {"yes" if unchanged else "NO"}, new files '
                      f'{new_files}; {message[-1] if message else ""}')
        for name in new_files:
            (source.parent / name).unlink()

STAGE_SECONDS = re.compile(r'^[a-z ,]+\t([\d.]+) s\t', re.M)
LABELS = {'shp': 'Shapefile (.shp)', 'xml': 'XML (.xml)'}
SPEED_PAIRS = [
    ('--every-ring to FSData, nordic_lakes_islands', 'nordic_lakes_islands', 'xml', '--every-ring', 1.3),
    ('--repair, nordic_lakes_islands (nothing to repair)', 'nordic_lakes_islands', 'shp', '--repair', None),
    ('--repair, shores_touching (61 to repair)', 'shores_touching', 'shp', '--repair', None),
]


def timed_pipeline(driver, source, ext, option, threads, out):
    """The driver's wall seconds and the sum of its stages' seconds (--timings)."""
    env = dict(os.environ)
    env.pop('TARNQUILL_THREADS', None)
    if threads:
        env['TARNQUILL_THREADS'] = threads
    command = [str(driver), '--input', str(source), '--format', LABELS[ext], '--distance', '5', '--timings',
               '--save-simplified', str(out / f'speed_s.{ext}'), '--save-buffered', str(out / f'speed_b.{ext}')]
    if option:
        command.append(option)
    start = time.perf_counter()
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    wall = time.perf_counter() - start
    if done.returncode != 0 or 'Optimization Complete' not in done.stdout:
        sys.exit(f'{" ".join(command)} failed ({done.returncode}):\n{done.stdout}{done.stderr}')
    return wall, sum(float(x) for x in STAGE_SECONDS.findall(done.stderr))


def make_valid_seconds(data, runs):
    """Seconds of GEOS's make-valid (structure method) alone on the invalid lakes of shores_touching, in EPSG:3857."""
    source = data / 'shores_touching.shp'
    invalid = [g for g, d in zip(read_features(source, to_mercator=True), read_features(source))
               if not shapely_of(d).is_valid]
    seconds = []
    for _ in range(runs):
        start = time.perf_counter()
        for geometry in invalid:
            geometry.MakeValid(['METHOD=STRUCTURE'])
        seconds.append(time.perf_counter() - start)
    return len(invalid), seconds


def spread(values):
    return f'{numpy.median(values):.3f} s ({min(values):.3f}-{max(values):.3f})'


def measure_speed(driver, data, out, runs):
    """Each pair of runs alternated, without and with the option, so both see the same load."""
    print(f'speed: {runs} rounds alternated, {os.cpu_count()} cores, load average {os.getloadavg()}', flush=True)
    for label, name, ext, option, goal in SPEED_PAIRS:
        for threads in (None, '1'):
            times = {None: [], option: []}
            for _ in range(runs):
                for which in (None, option):
                    times[which].append(timed_pipeline(driver, data / f'{name}.shp', ext, which, threads, out))
            walls = [[t[0] for t in times[w]] for w in (None, option)]
            stages = [[t[1] for t in times[w]] for w in (None, option)]
            ratio = numpy.median(walls[1]) / numpy.median(walls[0])
            ratios = sorted(a / b for a, b in zip(walls[1], walls[0]))
            verdict = '' if goal is None else (' PASS' if ratio <= goal else ' FAIL') + f' (goal <= {goal})'
            print(f'speed {label}, {"1 thread" if threads else "all threads"}: without {spread(walls[0])}, '
                  f'with {spread(walls[1])}; ratio {ratio:.3f} (per round {ratios[0]:.3f}-{ratios[-1]:.3f}); '
                  f'stage sums {numpy.median(stages[0]):.3f} vs {numpy.median(stages[1]):.3f} s, ratio '
                  f'{numpy.median(stages[1]) / numpy.median(stages[0]):.3f}{verdict}; load {os.getloadavg()[0]:.1f}',
                  flush=True)
    count, seconds = make_valid_seconds(data, runs)
    print(f'speed make-valid (structure, ogr) alone on the {count} invalid lakes of shores_touching: '
          f'{spread(seconds)}', flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('data', type=Path, help='folder with the bench sets')
    parser.add_argument('--cli', type=Path, default=REPO / 'build' / 'release' / 'tarnquill-cli')
    parser.add_argument('--base-cli', type=Path, help='an older build, whose plain outputs must equal ours')
    parser.add_argument('--driver', type=Path, default=REPO / 'build' / 'release' / 'run_pipeline')
    parser.add_argument('--speed', type=int, metavar='RUNS', help='measure the options\' cost instead, RUNS rounds')
    parser.add_argument('--only', default='1,2,3,4,5,6', help='the checks to run, as 1,3,4')
    args = parser.parse_args()
    only = {int(n) for n in args.only.split(',')}
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix='check_outputs_') as temporary:
        out = Path(temporary)
        cli, data = args.cli.resolve(), args.data.resolve()
        if args.speed:
            measure_speed(args.driver.resolve(), data, out, args.speed)
            return
        if 1 in only:
            check_every_ring_fsdata(checks, cli, data, out)
        if 2 in only:
            check_every_ring_kml(checks, cli, data, out)
        if 3 in only:
            check_repair(checks, cli, data, out)
        if 4 in only:
            if args.base_cli:
                check_same_as_base(checks, cli, args.base_cli.resolve(), data, out)
            else:
                print('4 SKIP ours vs base: no --base-cli')
        if 5 in only:
            check_shapefile_in_gdal(checks, cli, data, out)
        if 6 in only:
            check_never_over_input(checks, cli, data, out)
    sys.exit(1 if checks.failed else 0)


if __name__ == '__main__':
    main()
