#!/usr/bin/python3
"""Turn GSHHG lake shorelines dumped by GMT into lake polygons with their islands as holes.

usage: gmt coast -R... -Df -A0/2/3 -W -M | gshhg_lakes.py OUT.geojson OUT.xml

GMT dumps each shoreline in pieces, one per 1-degree bin; the pieces of one ring meet at identical end
points. Rings cut by the region's border stay open and are dropped, with the islands that lie in them.
Writes the lakes (level 2) with the islands (level 3) inside them as GeoJSON, and their outer rings as
FSData XML. Coordinates are rounded to 1e-6 degrees, well below the data's own resolution.
"""
import json
import sys


def read_pieces(stream):
    """Pieces of shoreline by level, each a list of (x, y) text pairs."""
    pieces = {}
    current = None
    for line in stream:
        if line.startswith('>'):
            level = int(line.rsplit('Level', 1)[1].split()[0])
            current = []
            pieces.setdefault(level, []).append(current)
        elif line.strip():
            x, y = line.split()[:2]
            current.append((x, y))
    return pieces


def closed_rings(pieces):
    """Joins pieces end to start into closed rings; gives the rings and the number of open chains."""
    by_start = {}
    for index, piece in enumerate(pieces):
        if len(piece) > 1:
            by_start.setdefault(piece[0], []).append(index)
    used = set()
    rings, open_chains = [], 0
    for index, piece in enumerate(pieces):
        if index in used or len(piece) < 2:
            continue
        used.add(index)
        chain = list(piece)
        while chain[-1] != chain[0]:
            following = [i for i in by_start.get(chain[-1], []) if i not in used]
            if not following:
                break
            used.add(following[0])
            chain.extend(pieces[following[0]][1:])
        if chain[-1] == chain[0] and len(chain) >= 4:
            rings.append([(round(float(x), 6), round(float(y), 6)) for x, y in chain])
        else:
            open_chains += 1
    return rings, open_chains


def bounds(ring):
    xs = [p[0] for p in ring]
    ys = [p[1] for p in ring]
    return min(xs), min(ys), max(xs), max(ys)


def contains(ring, point):
    """Even-odd test of a point against a closed ring."""
    x, y = point
    inside = False
    for (x1, y1), (x2, y2) in zip(ring, ring[1:]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            inside = not inside
    return inside


def lakes_with_islands(lake_rings, island_rings):
    lakes = [{'shell': ring, 'bounds': bounds(ring), 'holes': []} for ring in lake_rings]
    for island in island_rings:
        x, y = island[0]
        for lake in lakes:
            minx, miny, maxx, maxy = lake['bounds']
            if minx <= x <= maxx and miny <= y <= maxy and contains(lake['shell'], (x, y)):
                lake['holes'].append(island)
                break
    return lakes


def write_geojson(lakes, path):
    features = [{'type': 'Feature',
                 'properties': {'id': number, 'islands': len(lake['holes'])},
                 'geometry': {'type': 'Polygon', 'coordinates': [lake['shell']] + lake['holes']}}
                for number, lake in enumerate(lakes, 1)]
    with open(path, 'w', encoding='utf-8') as f:
        json.dump({'type': 'FeatureCollection', 'features': features}, f)


def write_fsdata(lakes, path):
    with open(path, 'w', encoding='utf-8', newline='\n') as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<FSData version="9.0">\n')
        for lake in lakes:
            f.write('  <Polygon>\n')
            for x, y in lake['shell']:
                f.write(f'    <Vertex lat="{y:.6f}" lon="{x:.6f}"/>\n')
            f.write('  </Polygon>\n')
        f.write('</FSData>\n')


def main():
    if len(sys.argv) != 3:
        sys.exit('usage: gmt coast ... -M | gshhg_lakes.py OUT.geojson OUT.xml')
    pieces = read_pieces(sys.stdin)
    lake_rings, open_lakes = closed_rings(pieces.get(2, []))
    island_rings, open_islands = closed_rings(pieces.get(3, []))
    lakes = lakes_with_islands(lake_rings, island_rings)
    holes = sum(len(lake['holes']) for lake in lakes)
    vertices = sum(len(lake['shell']) + sum(len(h) for h in lake['holes']) for lake in lakes)
    print(f'{len(lakes)} lakes ({open_lakes} cut by the border dropped), {holes} islands, {vertices} vertices',
          file=sys.stderr)
    write_geojson(lakes, sys.argv[1])
    write_fsdata(lakes, sys.argv[2])


if __name__ == '__main__':
    main()
