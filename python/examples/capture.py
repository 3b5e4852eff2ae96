#!/usr/bin/env python3
"""Capture one screen from the oscilloscope and print what it measures.

Start the simulated instrument, then run this script (from the source
folder, after ./scripts/demo built build/release):

    build/release/tools/qvx-sim/qvx-sim &
    PYTHONPATH=build/release/python python3 python/examples/capture.py

It uses the first instrument that answers, lets autoset choose the scales
and the time base, captures, prints the measurements of each channel and
writes the screen to quarvex-screen.png in the temporary folder (--png
names another file).
"""

import argparse
import os
import sys
import tempfile

import quarvex


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_png = os.path.join(tempfile.gettempdir(), "quarvex-screen.png")
    parser.add_argument("--png", default=default_png, help=f"where the screen goes (default: {default_png})")
    parser.add_argument("--time-per-div", type=float, help="seconds per division instead of autoset")
    parser.add_argument("--volts-per-div", type=float, help="volts per division instead of autoset")
    args = parser.parse_args()

    found = [d for d in quarvex.devices() if d.present]
    if not found:
        print("No instrument answers. Start the simulator (qvx-sim) or attach one:", file=sys.stderr)
        for d in quarvex.devices():
            print(f"  {d.name}: {d.detail}", file=sys.stderr)
        return 1
    device = found[0]
    print(f"{device.name} on {device.path} ({device.backend}, {device.packet_size}-byte packets)")

    try:
        with quarvex.open(device.index) as scope:
            if args.time_per_div or args.volts_per_div:
                if args.time_per_div:
                    scope.time_per_div = args.time_per_div
                for ch in scope.channels:
                    if args.volts_per_div:
                        ch.volts_per_div = args.volts_per_div
                    ch.offset = 0.5
            else:
                scope.autoset()
            scope.trigger.position = 0.1  # most of the screen after the trigger
            cap = scope.capture(timeout=3.0)
    except quarvex.QuarvexError as e:
        print(f"{device.name}: {e}", file=sys.stderr)
        return 1

    s = cap.settings
    print(f"{s.time_per_div:g} s/div, {1 / cap.dx:g} samples/s, trigger {s.trigger_source} "
          f"{s.trigger_slope}{'' if cap.triggered else ' (forced)'}")
    for ch in cap.channels:
        if ch is None:
            continue
        m = ch.measurements()
        shown = ", ".join(f"{k} {v}" for k, v in m.items() if v is not None)
        print(f"CH{ch.index + 1} at {s.channels[ch.index].volts_per_div:g} V/div: {shown}")
    cap.save_png(args.png)
    print(f"wrote {args.png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
