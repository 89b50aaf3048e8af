#!/usr/bin/python3
"""Sends or receives an H.264 stream through a GStreamer pipeline with a send time carried in it.

  stamp.py send FILE RATE SECONDS 'TAIL'   paces the access units of FILE (looped) at RATE per second
                                           into appsrc ! TAIL, appending to each a user-data SEI that
                                           holds the monotonic send time and a sequence number
  stamp.py send FILE RATE SECONDS 'TAIL' WxH
                                           the same, but hands over stream-format=avc (length-prefixed
                                           NAL units, codec_data from the first parameter sets) with
                                           that picture size, for sinks that take only avc
  stamp.py receive SECONDS 'HEAD'          runs HEAD ! appsink, finds the stamps in whatever arrives
                                           and prints a JSON line: frames, lost, latency p50/p99/max
                                           (of all frames and of those after the first second),
                                           bytes and buffers received in each second from the first,
                                           goodput (the bits after the first buffer over the time from
                                           its arrival to the last one's),
                                           CPU seconds and peak resident memory; with
                                           LATENCY_DUMP set, each frame's latency in ms to that file

Both processes run on one machine, so CLOCK_MONOTONIC is one clock for both. The stamp is the last
NAL unit of an access unit, so a frame counts as arrived when its last bytes have.
"""
import json
import os
import resource
import struct
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

MARKER = bytes.fromhex("5f8e1c2a9b6d4e7f8a1b2c3d4e5f6071")  # the SEI's user-data UUID
STAMP = struct.Struct(">QI")  # send time in ns, sequence number


def sei_nal(sequence):
    payload = MARKER + STAMP.pack(time.monotonic_ns(), sequence)
    # user_data_unregistered (type 5), its size, the payload, the RBSP stop bit. Zero bytes in the
    # timestamp could form a start code, so every 0x00 0x00 gets the emulation-prevention byte.
    body = bytes([5, len(payload)]) + payload + b"\x80"
    escaped = bytearray()
    zeros = 0
    for byte in body:
        if zeros >= 2 and byte <= 3:
            escaped.append(3)
            zeros = 0
        escaped.append(byte)
        zeros = zeros + 1 if byte == 0 else 0
    return b"\x00\x00\x00\x01\x06" + bytes(escaped)


def unescape(data):
    return data.replace(b"\x00\x00\x03", b"\x00\x00")


def access_units(data):
    """Splits at access unit delimiters (x264 writes them with aud=true)."""
    starts = []
    at = data.find(b"\x00\x00\x00\x01\x09")
    while at >= 0:
        starts.append(at)
        at = data.find(b"\x00\x00\x00\x01\x09", at + 5)
    if not starts:
        sys.exit("no access unit delimiters in the stream (encode with aud=true)")
    starts.append(len(data))
    return [data[starts[i]:starts[i + 1]] for i in range(len(starts) - 1)]


def nal_units(unit):
    """The NAL units of an Annex-B access unit, without start codes."""
    parts = []
    at = unit.find(b"\x00\x00\x01")
    while at >= 0:
        nxt = unit.find(b"\x00\x00\x01", at + 3)
        end = len(unit) if nxt < 0 else nxt
        parts.append(unit[at + 3:end].rstrip(b"\x00") if nxt >= 0 else unit[at + 3:end])
        at = nxt
    return parts


def to_avc(unit):
    return b"".join(struct.pack(">I", len(nal)) + nal for nal in nal_units(unit))


def avc_caps(units, size, rate):
    nals = [nal for unit in units[:5] for nal in nal_units(unit)]
    sps = next(n for n in nals if n[0] & 0x1F == 7)
    pps = next(n for n in nals if n[0] & 0x1F == 8)
    record = (bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) + struct.pack(">H", len(sps)) + sps +
              bytes([1]) + struct.pack(">H", len(pps)) + pps)
    width, height = size.split("x")
    return (f"video/x-h264,stream-format=avc,alignment=au,width={width},height={height},"
            f"framerate={int(rate)}/1,codec_data=(buffer){record.hex()}")


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def wait_for_peer(pipeline, timeout=10):
    """Waits until p2psink announces an admitted peer, as a sender that starts with its link up (the
    RTP and SRT receivers listen before their sender starts); returns when, or None after `timeout`."""
    bus = pipeline.get_bus()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        message = bus.timed_pop_filtered(int((deadline - time.monotonic()) * Gst.SECOND), Gst.MessageType.ELEMENT)
        structure = message.get_structure() if message else None
        if structure and structure.get_name() == "p2p-peer" and structure.get_value("connected"):
            return time.monotonic()
    return None


def send(path, rate, seconds, tail, avc_size=None):
    Gst.init(None)
    with open(path, "rb") as f:
        units = access_units(f.read())
    caps = avc_caps(units, avc_size, rate) if avc_size else "video/x-h264,stream-format=byte-stream,alignment=au"
    pipeline = Gst.parse_launch(f'appsrc name=src is-live=true format=time caps="{caps}" ! ' + tail)
    src = pipeline.get_by_name("src")
    pipeline.set_state(Gst.State.PLAYING)
    playing = time.monotonic()
    admitted_after = wait_for_peer(pipeline) if "p2psink" in tail else None
    start = time.monotonic()
    period = 1.0 / rate
    sequence = 0
    cpu_start = cpu_seconds()
    while time.monotonic() - start < seconds:
        due = start + sequence * period
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        unit = units[sequence % len(units)] + sei_nal(sequence)
        if avc_size:
            unit = to_avc(unit)
        buffer = Gst.Buffer.new_wrapped(unit)
        buffer.pts = int(sequence * period * Gst.SECOND)
        buffer.duration = int(period * Gst.SECOND)
        if src.emit("push-buffer", buffer) != Gst.FlowReturn.OK:
            break
        sequence += 1
    elapsed = time.monotonic() - start
    cpu = cpu_seconds() - cpu_start
    # Frames still queued in the transport get a second to arrive before it is torn down.
    time.sleep(1)
    src.emit("end-of-stream")
    pipeline.get_bus().timed_pop_filtered(2 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    print(json.dumps({"mode": "send", "frames": sequence, "seconds": round(elapsed, 3),
                      "admitted_after_s": None if admitted_after is None else round(admitted_after - playing, 3),
                      "cpu_seconds": round(cpu, 3),
                      "max_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}), flush=True)


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def receive(seconds, head):
    Gst.init(None)
    pipeline = Gst.parse_launch(head + " ! appsink name=sink emit-signals=true sync=false")
    sink = pipeline.get_by_name("sink")
    latencies = []
    steady = []  # frames that arrived a second or more after the first: no connection start-up
    sequences = set()
    arrivals = []  # monotonic arrival time and size of every buffer
    carry = b""
    first_at = [None]
    cpu_at_first = [None]

    def on_sample(appsink):
        nonlocal carry
        arrived = time.monotonic_ns()
        sample = appsink.emit("pull-sample")
        data = sample.get_buffer().extract_dup(0, sample.get_buffer().get_size())
        arrivals.append((arrived, len(data)))
        # A stamp may straddle two buffers when the transport does not keep frames together.
        data = carry + data
        at = data.find(MARKER)
        while at >= 0:
            raw = unescape(data[at + len(MARKER):at + len(MARKER) + STAMP.size + 4])
            if len(raw) < STAMP.size:
                break
            sent, sequence = STAMP.unpack(raw[:STAMP.size])
            if sequence not in sequences:
                sequences.add(sequence)
                latencies.append((arrived - sent) / 1e6)
                if first_at[0] is None:
                    first_at[0] = time.monotonic()
                    cpu_at_first[0] = cpu_seconds()
                if time.monotonic() - first_at[0] >= 1.0:
                    steady.append(latencies[-1])
            at = data.find(MARKER, at + len(MARKER))
        carry = data[-(len(MARKER) + STAMP.size + 4):]
        return Gst.FlowReturn.OK

    sink.connect("new-sample", on_sample)
    pipeline.set_state(Gst.State.PLAYING)
    loop = GLib.MainLoop()
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    if os.environ.get("LATENCY_DUMP"):
        with open(os.environ["LATENCY_DUMP"], "w") as f:
            f.writelines(f"{value:.3f}\n" for value in latencies)
    active = time.monotonic() - first_at[0] if first_at[0] else 0
    span = (max(sequences) - min(sequences) + 1) if sequences else 0
    arrival_span_ns = arrivals[-1][0] - arrivals[0][0] if arrivals else 0
    per_second = [0] * (int(arrival_span_ns / 1e9) + 1) if arrivals else []
    for arrived, _ in arrivals:
        per_second[int((arrived - arrivals[0][0]) / 1e9)] += 1
    print(json.dumps({
        "mode": "receive", "frames": len(sequences), "lost": span - len(sequences),
        "first_sequence": min(sequences) if sequences else None,
        "last_sequence": max(sequences) if sequences else None,
        "latency_ms": {"p50": percentile(latencies, 50), "p99": percentile(latencies, 99),
                       "max": max(latencies) if latencies else None},
        "steady_latency_ms": {"p50": percentile(steady, 50), "p99": percentile(steady, 99),
                              "max": max(steady) if steady else None},
        "active_seconds": round(active, 3),
        "bytes": sum(size for _, size in arrivals), "buffers_per_second": per_second,
        "goodput_mbit": round(sum(size for _, size in arrivals[1:]) * 8e3 / arrival_span_ns, 3)
        if arrival_span_ns > 0 else None,
        "cpu_seconds_active": round(cpu_seconds() - cpu_at_first[0], 3) if cpu_at_first[0] else None,
        "max_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}), flush=True)


if __name__ == "__main__":
    if len(sys.argv) in (6, 7) and sys.argv[1] == "send":
        send(sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), sys.argv[5], (sys.argv[6:] or [None])[0])
    elif len(sys.argv) == 4 and sys.argv[1] == "receive":
        receive(float(sys.argv[2]), sys.argv[3])
    else:
        sys.exit(__doc__)
