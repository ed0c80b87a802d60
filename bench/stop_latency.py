#!/usr/bin/env python3
"""How long a run takes to end once a stop is asked: the window's run (run_pipeline, whose interrupt asks the
stop the window's Cancel asks) or the command line's (tarnquill-cli, its first Ctrl+C), stopped in each stage.

    bench/stop_latency.py --input FILE [--cli] [--rounds N] [--build build/release] [--stage NAME]...
    bench/stop_latency.py --star OUT.kml

Each round starts a run, waits for the line that opens a stage (the window's status and save prompts; for the
command line, which prints no such lines to a pipe, a span of time from its start), waits a random while more,
sends SIGINT and times the run until it ends: the window's when its status line reads "Cancelled.", the
command line's when it exits. Prints each stop's stage, seconds and outcome (the status line the run ended
with, and the outputs left in the run's folder), then the median and worst per stage. --star writes a valid star
polygon of 250,002 vertices as KML (nearly all of whose run is GEOS's validity test) and exits.
"""
import argparse
import math
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# (stage, the text of the line that opens it, the longest extra wait in seconds)
WINDOW_STAGES = [
    ("read, project, simplify", "set_status\tProcessing polygons...", 3.0),
    ("write simplified", "ask_save_path\tSave Simplified", 0.5),
    ("buffer", "set_status\tCreating", 2.0),
    ("write buffered", "ask_save_path\tSave 5m Buffered", 2.0),
]


def write_star(path):
    # Alternating radii about a centre give a star-shaped ring, simple and valid whatever the spike count.
    spikes = 125_001
    lon0, lat0 = 15.0, 60.0
    points = []
    for k in range(2 * spikes):
        a = math.pi * k / spikes
        r = 0.02 if k % 2 == 0 else 0.0005
        points.append((lon0 + 2 * r * math.cos(a), lat0 + r * math.sin(a)))
    points.append(points[0])
    with open(path, "w") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<kml xmlns="http://www.opengis.net/kml/2.2">'
                  "<Placemark><Polygon><outerBoundaryIs><LinearRing><coordinates>\n")
        out.write(" ".join("%.9f,%.9f" % p for p in points))
        out.write("\n</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark></kml>\n")


def one_stop(args, marker, extra, folder):
    stem = os.path.splitext(os.path.basename(args.input))[0]
    if args.cli:
        command = [os.path.join(args.build, "tarnquill-cli"), "--format", "xml", "--output-dir", folder,
                   args.input]
    else:
        command = [os.path.join(args.build, "run_pipeline"), "--input", args.input, "--format", "XML (.xml)",
                   "--distance", "5", "--save-simplified", os.path.join(folder, stem + "_s.xml"),
                   "--save-buffered", os.path.join(folder, stem + "_b.xml")]
    run = subprocess.Popen(["stdbuf", "-oL", "-eL"] + command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
    lines = []
    seen = threading.Event()
    cancelled_at = []

    def read():
        for line in run.stdout:
            if line.startswith("set_status\tCancelled.") and not cancelled_at:
                cancelled_at.append(time.monotonic())
            lines.append(line.rstrip("\n"))
            if marker is not None and marker in line:
                seen.set()
        seen.set()

    reader = threading.Thread(target=read)
    reader.start()
    if marker is None:
        seen.set()
        extra_start = 5.0 if extra > 5.0 else 0.0
        time.sleep(extra_start)
        extra -= extra_start
    seen.wait()
    if run.poll() is not None:
        reader.join()
        return None
    time.sleep(random.uniform(0, extra))
    if run.poll() is not None:
        reader.join()
        return None
    asked = time.monotonic()
    run.send_signal(signal.SIGINT)
    status = run.wait()
    ended = time.monotonic() - asked
    reader.join()
    # The window shows the end of a run in its status line; the program itself goes on.
    if cancelled_at:
        ended = cancelled_at[0] - asked
    statuses = [line.split("\t")[1] for line in lines if line.startswith("set_status\t")]
    last = statuses[-1] if statuses else (lines[-1] if lines else "")
    return ended, status, last, sorted(os.listdir(folder))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--input")
    parser.add_argument("--cli", action="store_true")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--stage", action="append", help="only the stages of these names")
    parser.add_argument("--star")
    args = parser.parse_args()
    if args.star:
        write_star(args.star)
        return
    # The command line prints no stage lines to a pipe: its stops come at random times from its start.
    stages = [("first 5 s", None, 5.0), ("5 to 30 s", None, 30.0)] if args.cli else WINDOW_STAGES
    if args.stage:
        stages = [stage for stage in stages if stage[0] in args.stage]
    times = {}
    for _ in range(args.rounds):
        for stage, marker, extra in stages:
            with tempfile.TemporaryDirectory() as folder:
                result = one_stop(args, marker, extra, folder)
            if result is None:
                print(f"{stage}\tended before the stop")
                continue
            seconds, status, last, left = result
            print(f"{stage}\t{seconds:.3f} s\tstatus {status}\t{last}\tleft: {' '.join(left) or 'nothing'}",
                  flush=True)
            times.setdefault(stage, []).append(seconds)
    for stage, values in times.items():
        print(f"{stage}\tmedian {statistics.median(values):.3f} s\tworst {max(values):.3f} s\t{len(values)} stops")


if __name__ == "__main__":
    sys.exit(main())
