#!/usr/bin/python3
"""Turns compare.sh's JSON lines into a Markdown table (stdout) and a PNG bar chart.

  report.py RESULTS.jsonl CHART.png

The chart needs nothing beyond the standard library: a small PNG writer and a 5x7 pixel font.
"""
import json
import struct
import sys
import zlib

NAMES = {"rtp": "RTP/UDP", "srt": "SRT", "p2p": "p2psink-p2psrc", "node": "p2p-node", "js": "js-libp2p"}
COLOURS = {"rtp": (66, 133, 244), "srt": (219, 68, 55), "p2p": (15, 157, 88), "node": (244, 180, 0),
           "js": (142, 68, 173)}

FONT = {
    "J": "00111 00010 00010 00010 00010 10010 01100", "B": "11110 10001 10001 11110 10001 10001 11110",
    "0": "01110 10001 10011 10101 11001 10001 01110", "1": "00100 01100 00100 00100 00100 00100 01110",
    "2": "01110 10001 00001 00010 00100 01000 11111", "3": "11110 00001 00001 01110 00001 00001 11110",
    "4": "00010 00110 01010 10010 11111 00010 00010", "5": "11111 10000 11110 00001 00001 10001 01110",
    "6": "00110 01000 10000 11110 10001 10001 01110", "7": "11111 00001 00010 00100 01000 01000 01000",
    "8": "01110 10001 10001 01110 10001 10001 01110", "9": "01110 10001 10001 01111 00001 00010 01100",
    "A": "01110 10001 10001 11111 10001 10001 10001", "C": "01110 10001 10000 10000 10000 10001 01110",
    "D": "11110 10001 10001 10001 10001 10001 11110", "E": "11111 10000 10000 11110 10000 10000 11111",
    "F": "11111 10000 10000 11110 10000 10000 10000", "H": "10001 10001 10001 11111 10001 10001 10001",
    "I": "01110 00100 00100 00100 00100 00100 01110", "K": "10001 10010 10100 11000 10100 10010 10001",
    "L": "10000 10000 10000 10000 10000 10000 11111", "M": "10001 11011 10101 10101 10001 10001 10001",
    "N": "10001 11001 10101 10011 10001 10001 10001", "O": "01110 10001 10001 10001 10001 10001 01110",
    "P": "11110 10001 10001 11110 10000 10000 10000", "R": "11110 10001 10001 11110 10100 10010 10001",
    "S": "01111 10000 10000 01110 00001 00001 11110", "T": "11111 00100 00100 00100 00100 00100 00100",
    "U": "10001 10001 10001 10001 10001 10001 01110", "X": "10001 10001 01010 00100 01010 10001 10001",
    "Y": "10001 10001 01010 00100 00100 00100 00100", "/": "00001 00010 00010 00100 01000 01000 10000",
    "-": "00000 00000 00000 11111 00000 00000 00000", ".": "00000 00000 00000 00000 00000 01100 01100",
    "(": "00010 00100 01000 01000 01000 00100 00010", ")": "01000 00100 00010 00010 00010 00100 01000",
    "+": "00000 00100 00100 11111 00100 00100 00000", " ": "00000 00000 00000 00000 00000 00000 00000",
}


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = bytearray([255] * width * height * 3)

    def rect(self, x, y, w, h, colour):
        for row in range(max(0, y), min(self.height, y + h)):
            start = (row * self.width + max(0, x)) * 3
            end = (row * self.width + min(self.width, x + w)) * 3
            self.pixels[start:end] = bytes(colour) * ((end - start) // 3)

    def text(self, x, y, text, scale=2, colour=(0, 0, 0)):
        for char in text.upper():
            rows = FONT.get(char, FONT[" "]).split()
            for r, bits in enumerate(rows):
                for c, bit in enumerate(bits):
                    if bit == "1":
                        self.rect(x + c * scale, y + r * scale, scale, scale, colour)
            x += 6 * scale

    def png(self, path):
        raw = b"".join(b"\x00" + bytes(self.pixels[y * self.width * 3:(y + 1) * self.width * 3])
                       for y in range(self.height))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
            f.write(chunk(b"IEND", b""))


def bar_panel(canvas, x0, y0, width, height, title, groups, transports, value):
    """Grouped bars: one group per stream, one bar per transport, scaled to the largest value."""
    canvas.text(x0, y0, title)
    top = max([value(g, t) or 0 for g in groups for t in transports] + [1e-9])
    base = y0 + height - 30
    canvas.rect(x0, base, width, 2, (0, 0, 0))
    group_width = width // max(1, len(groups))
    bar = max(8, (group_width - 40) // max(1, len(transports)))
    for gi, group in enumerate(groups):
        gx = x0 + gi * group_width + 20
        for ti, transport in enumerate(transports):
            v = value(group, transport)
            if v is None:
                continue
            h = int((height - 80) * v / top)
            canvas.rect(gx + ti * bar, base - h, bar - 4, h, COLOURS[transport])
            canvas.text(gx + ti * bar, base - h - 12, f"{v:.3g}", scale=1)
        canvas.text(gx, base + 8, group)


def median(values):
    ordered = sorted(v for v in values if v is not None)
    if not ordered:
        return None
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def held_200k(rows, transports):
    """Prints each transport's highest rate of 200 kB frames held, when 200 kB runs were made."""
    if not any(r["stream"] == "200k" for r in rows):
        return
    print("\nHighest rate of 200 kB frames held without loss and at the asked pace:")
    for t in transports:
        # Held: nothing lost, and the sender kept the pace (a sender that waits for its transport sends
        # fewer frames than the rate asks for).
        held = [r["rate"] for r in rows if r["transport"] == t and r["stream"] == "200k" and r["lost"] == 0
                and r["received"] > 0 and r["sent"] >= 0.98 * r["rate"] * r["seconds"]]
        print(f"- {NAMES[t]}: {max(held):g} fps" if held else f"- {NAMES[t]}: none of the tried rates")


def cpu_against_rtp(rows, streams, transports):
    """Each transport's CPU (sender + receiver) over RTP/UDP's in the same round, median and range."""
    def total(r, kind):
        tx, rx = r.get(f"tx_{kind}cpu_per_s"), r.get(f"rx_{kind}cpu_per_s")
        return None if tx is None or rx is None else tx + rx

    lines = []
    for stream in streams:
        rtp = {r.get("round", 1): r for r in rows if r["transport"] == "rtp" and r["stream"] == stream}
        for t in transports:
            if t == "rtp":
                continue
            parts = []
            for kind, name in (("", "whole processes"), ("streaming_", "while streaming")):
                ratios = [total(r, kind) / total(rtp[r.get("round", 1)], kind) for r in rows
                          if r["transport"] == t and r["stream"] == stream and r.get("round", 1) in rtp
                          and total(r, kind) is not None and total(rtp[r.get("round", 1)], kind)]
                if ratios:
                    parts.append(f"{name} {median(ratios):.2f}× ({min(ratios):.2f}–{max(ratios):.2f})")
            if parts:
                lines.append(f"- {NAMES[t]}, {stream}: " + ", ".join(parts))
    if lines:
        rounds = len({r.get("round", 1) for r in rows})
        print(f"\nCPU per second of video (sender + receiver) against RTP/UDP's of the same round, median"
              f" (range) over {rounds} round{'s' if rounds > 1 else ''}:")
        print("\n".join(lines))


def main(results_path, chart_path):
    rows = [json.loads(line) for line in open(results_path) if line.strip()]
    rows.sort(key=lambda r: list(NAMES).index(r["transport"]))  # stable: each transport's streams in run order
    print("| transport | stream | rate | sent | received | lost | latency p50 / p99 / max (ms) |"
          " after 1 s: p50 / p99 / max (ms) | CPU s per s tx / rx | streaming CPU s per s tx / rx |"
          " RSS MB tx / rx |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        lat = r["latency_ms"] or {}
        steady = r.get("steady_latency_ms") or {}
        fmt = lambda v: "-" if v is None else f"{v:.2f}"  # noqa: E731
        cpu_fmt = lambda v: "-" if v is None else f"{v:.3f}"  # noqa: E731
        print(f"| {NAMES[r['transport']]} | {r['stream']} | {r['rate']:g} | {r['sent']} | {r['received']} |"
              f" {'-' if r['lost'] is None else r['lost']} |"
              f" {fmt(lat.get('p50'))} / {fmt(lat.get('p99'))} / {fmt(lat.get('max'))} |"
              f" {fmt(steady.get('p50'))} / {fmt(steady.get('p99'))} / {fmt(steady.get('max'))} |"
              f" {r['tx_cpu_per_s']:.3f} / {r['rx_cpu_per_s']:.3f} |"
              f" {cpu_fmt(r.get('tx_streaming_cpu_per_s'))} / {cpu_fmt(r.get('rx_streaming_cpu_per_s'))} |"
              f" {r['tx_rss_mb']} / {r['rx_rss_mb']} |")

    transports = [t for t in NAMES if any(r["transport"] == t for r in rows)]
    held_200k(rows, transports)

    streams = [s for s in ("1080p30", "2160p60") if any(r["stream"] == s for r in rows)]
    cpu_against_rtp(rows, streams, transports)

    def runs(stream, transport):
        return [r for r in rows if r["stream"] == stream and r["transport"] == transport]

    def p99(stream, transport):  # the chart shows the median over the rounds
        return median([r["latency_ms"]["p99"] for r in runs(stream, transport) if r["latency_ms"]])

    def cpu(stream, transport):
        return median([r["tx_cpu_per_s"] + r["rx_cpu_per_s"] for r in runs(stream, transport)])

    canvas = Canvas(900, 420)
    bar_panel(canvas, 20, 20, 420, 360, "P99 LATENCY MS", streams, transports, p99)
    bar_panel(canvas, 470, 20, 420, 360, "CPU S PER S (TX+RX)", streams, transports, cpu)
    x = 20
    for t in transports:
        canvas.rect(x, 395, 14, 14, COLOURS[t])
        canvas.text(x + 20, 396, NAMES[t].upper())
        x += 50 + 12 * len(NAMES[t])
    canvas.png(chart_path)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
