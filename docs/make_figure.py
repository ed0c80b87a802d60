#!/usr/bin/python3
"""Draws docs/lakes_figure.png: one sample lake before and after a run, with close-ups.

usage: docs/make_figure.py RUN_PIPELINE [OUTPUT.png]

RUN_PIPELINE is the headless driver (build/release/run_pipeline). It runs on examples/lakes_metres.shp with
Shapefile output, which keeps every ring in working coordinates (Web Mercator metres), so the three outlines
are drawn as the program sees them. The lake shown is the sample lake with the most islands (Mälaren); the close-ups
centre on the vertex of its outer shore that the 1 m simplification dropped farthest from the simplified line.
Needs Debian's python3-matplotlib.
"""
import math
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use('Agg')
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.patches import ConnectionPatch, PathPatch, Rectangle  # noqa: E402
from matplotlib.path import Path as DrawPath  # noqa: E402
from mpl_toolkits.axes_grid1.anchored_artists import AnchoredSizeBar  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
SAMPLE = REPO / 'examples' / 'lakes_metres.shp'
DISTANCE = 5

ORIGINAL = dict(color='#1f4e9c', linewidth=1.0)
SIMPLIFIED = dict(color='#e07b00', linewidth=1.6, linestyle=(0, (5, 3)))
BUFFERED = dict(color='#2a9d3a', linewidth=1.6)
WATER = '#cfe3f7'
DROPPED = '#d62728'


def read_polygons(path):
    """The rings of each record of a polygon Shapefile, as lists of (x, y)."""
    data = Path(path).read_bytes()
    records = []
    offset = 100
    while offset < len(data):
        length = struct.unpack('>i', data[offset + 4:offset + 8])[0] * 2
        content = data[offset + 8:offset + 8 + length]
        offset += 8 + length
        if struct.unpack('<i', content[:4])[0] == 0:
            records.append([])
            continue
        parts, points = struct.unpack('<ii', content[36:44])
        starts = list(struct.unpack(f'<{parts}i', content[44:44 + 4 * parts])) + [points]
        values = struct.unpack(f'<{2 * points}d', content[44 + 4 * parts:44 + 4 * parts + 16 * points])
        xy = list(zip(values[0::2], values[1::2]))
        records.append([xy[starts[k]:starts[k + 1]] for k in range(parts)])
    return records


def run_driver(driver, folder):
    simplified, buffered = folder / 'simplified.shp', folder / 'buffered.shp'
    result = subprocess.run([driver, '--input', str(SAMPLE), '--format', 'Shapefile (.shp)',
                             '--distance', str(DISTANCE), '--save-simplified', str(simplified),
                             '--save-buffered', str(buffered)], capture_output=True, text=True)
    if result.returncode != 0 or 'show_info\tOptimization Complete' not in result.stdout:
        sys.exit(f'run_pipeline failed:\n{result.stdout}{result.stderr}')
    return read_polygons(simplified), read_polygons(buffered)


def nearest_on_ring(point, ring):
    """The point of the ring nearest to `point`, and its distance."""
    best = (math.inf, point)
    px, py = point
    for (ax, ay), (bx, by) in zip(ring, ring[1:]):
        dx, dy = bx - ax, by - ay
        length = dx * dx + dy * dy
        t = 0.0 if length == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length))
        foot = (ax + t * dx, ay + t * dy)
        best = min(best, (math.dist(point, foot), foot))
    return best[1], best[0]


def draw_rings(axes, rings, style):
    for ring in rings:
        xs, ys = zip(*ring)
        axes.plot(xs, ys, **style)


def fill_water(axes, rings):
    vertices, codes = [], []
    for ring in rings:
        vertices += ring
        codes += [DrawPath.MOVETO] + [DrawPath.LINETO] * (len(ring) - 2) + [DrawPath.CLOSEPOLY]
    axes.add_patch(PathPatch(DrawPath(vertices, codes), facecolor=WATER, edgecolor='none'))


def frame(axes, centre, half_width, half_height):
    axes.set_xlim(centre[0] - half_width, centre[0] + half_width)
    axes.set_ylim(centre[1] - half_height, centre[1] + half_height)
    axes.set_aspect('equal')
    axes.set_xticks([])
    axes.set_yticks([])


def scale_bar(axes, metres, label, where):
    axes.add_artist(AnchoredSizeBar(axes.transData, metres, label, where, pad=0.6, sep=4,
                                    frameon=True, size_vertical=0, fontproperties={'size': 9}))


def mark_area(source, target, centre, half_width, half_height, corners):
    """Outlines the target's area on the source axes and joins two of its corners to the target's corners.

    `corners` pairs a corner of the area ((-1 or 1, -1 or 1) from the centre) with a corner of the target in
    axes fractions.
    """
    source.add_patch(Rectangle((centre[0] - half_width, centre[1] - half_height), 2 * half_width, 2 * half_height,
                               fill=False, edgecolor='#555555', linewidth=1.0, zorder=5))
    for (sx, sy), target_corner in corners:
        start = (centre[0] + sx * half_width, centre[1] + sy * half_height)
        source.figure.add_artist(ConnectionPatch(start, target_corner, coordsA='data', axesA=source,
                                                 coordsB='axes fraction', axesB=target, color='#888888',
                                                 linewidth=0.8))


def dimension(axes, start, end, text, offset, colour):
    axes.annotate('', xy=end, xytext=start, arrowprops=dict(arrowstyle='<->', color=colour, linewidth=1.2,
                                                           shrinkA=0, shrinkB=0))
    middle = ((start[0] + end[0]) / 2, (start[1] + end[1]) / 2)
    axes.annotate(text, xy=middle, xytext=offset, textcoords='offset points', color=colour, fontsize=10,
                  fontweight='bold', ha='center', va='center',
                  bbox=dict(boxstyle='round,pad=0.2', facecolor='white', edgecolor='none', alpha=0.85))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit('usage: make_figure.py RUN_PIPELINE [OUTPUT.png]')
    output = Path(sys.argv[2]) if len(sys.argv) == 3 else Path(__file__).resolve().parent / 'lakes_figure.png'
    originals = read_polygons(SAMPLE)
    with tempfile.TemporaryDirectory() as folder:
        simplifieds, buffereds = run_driver(sys.argv[1], Path(folder))

    index = max(range(len(originals)), key=lambda i: len(originals[i]))
    original, simplified, buffered = originals[index], simplifieds[index], buffereds[index]
    kept = set(simplified[0])
    dropped = [p for p in original[0] if p not in kept]
    deviation, vertex = max((nearest_on_ring(p, simplified[0])[1], p) for p in dropped)
    foot, _ = nearest_on_ring(vertex, simplified[0])
    edge, distance = nearest_on_ring(foot, buffered[0])
    removed = sum(map(len, original)) - sum(map(len, simplified))

    figure = plt.figure(figsize=(12, 8), dpi=100)
    whole = figure.add_axes([0.02, 0.08, 0.58, 0.76])
    middle = figure.add_axes([0.64, 0.49, 0.34, 0.35])
    close = figure.add_axes([0.64, 0.08, 0.34, 0.32])
    figure.suptitle(f'Mälaren, from the sample files: {len(original) - 1} islands, {sum(map(len, original)):,} vertices, '
                    f'{removed} of them dropped at 1 m, buffered by {DISTANCE} m', fontsize=14, y=0.975)

    for axes in (whole, middle, close):
        fill_water(axes, original)
        draw_rings(axes, buffered, BUFFERED)
        draw_rings(axes, original, ORIGINAL)
        draw_rings(axes, simplified, SIMPLIFIED)
    for axes in (middle, close):
        xs, ys = zip(*original[0])
        axes.plot(xs, ys, linestyle='none', marker='o', markersize=4, color=ORIGINAL['color'])
        axes.plot(*vertex, linestyle='none', marker='o', markersize=12, markerfacecolor='none',
                  markeredgecolor=DROPPED, markeredgewidth=1.8)
    handles = [Line2D([], [], **ORIGINAL, marker='o', markersize=4, label='original (dots: vertices)'),
               Line2D([], [], **SIMPLIFIED, label='simplified at 1 m'),
               Line2D([], [], **BUFFERED, label=f'buffered by {DISTANCE} m'),
               Line2D([], [], linestyle='none', marker='o', markersize=10, markerfacecolor='none',
                      markeredgecolor=DROPPED, markeredgewidth=1.8, label='a vertex the simplification dropped')]
    figure.legend(handles=handles, loc='upper center', bbox_to_anchor=(0.5, 0.935), ncol=4, fontsize=10.5,
                  frameon=False)

    xs = [x for ring in original for x, _ in ring]
    ys = [y for ring in original for _, y in ring]
    frame(whole, ((min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2), (max(xs) - min(xs)) * 0.51,
          (max(ys) - min(ys)) * 0.51 * 1.3)
    # Half widths and heights of the close-ups, in working units.
    middle_half = (3000, 1550)
    close_centre = (vertex[0] + 0.4 * (edge[0] - vertex[0]), vertex[1] + 0.4 * (edge[1] - vertex[1]))
    close_half = (8.0, 3.8)
    frame(middle, vertex, *middle_half)
    frame(close, close_centre, *close_half)
    mark_area(whole, middle, vertex, *middle_half, [((1, 1), (0, 1)), ((1, -1), (0, 0))])
    mark_area(middle, close, close_centre, *close_half, [((-1, -1), (0, 1)), ((1, -1), (1, 1))])

    scale_bar(whole, 20000, '20 km', 'lower left')
    scale_bar(middle, 1000, '1 km', 'lower left')
    scale_bar(close, 2, '2 m', 'upper right')
    # The buffer's dimension stands a little along the shore, clear of the dropped vertex's.
    along = ((edge[1] - foot[1]) / distance, -(edge[0] - foot[0]) / distance)
    side = (foot[0] + 3.5 * along[0], foot[1] + 3.5 * along[1])
    side_edge, side_distance = nearest_on_ring(side, buffered[0])
    dimension(close, vertex, foot, f'{deviation:.2f} m', (-42, 8), DROPPED)
    dimension(close, side, side_edge, f'{side_distance:.0f} m', (24, 0), BUFFERED['color'])
    whole.set_title('The whole lake', fontsize=11)
    middle.set_title(f'A stretch of shore, {2 * middle_half[0] / 1000:.0f} km wide', fontsize=11)
    close.set_title(f'Close-up, {2 * close_half[0]:.0f} m wide: simplified within 1 m,\nbuffered {DISTANCE} m outside it', fontsize=11)
    figure.text(0.02, 0.025, 'Distances are Web Mercator metres, the units the program works in; on the ground '
                'at 59.5° N they are about half as long.', fontsize=9.5, color='#444444')

    figure.savefig(output, dpi=100, pil_kwargs={'optimize': True})
    print(f'{output}: lake {index + 1}, dropped vertex {deviation:.2f} m off, buffer {distance:.2f} m')


if __name__ == '__main__':
    main()
