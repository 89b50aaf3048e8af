#!/usr/bin/python3
"""Times the frames of a live encoder's stream from the sender's sink pad to the receiver's appsink,
for streams that cannot carry a stamp (the encoder runs inside the sending pipeline).

  live.py send SECONDS 'PIPELINE' LOG      runs PIPELINE, which holds an encoder named enc and a sink
                                           named sink; writes to LOG one JSON line per frame that
                                           reaches the sink (its CRC-32, size and monotonic time) and
                                           one per 100 ms with the encoder's "bitrate"
  live.py receive SECONDS 'HEAD' LOG       runs HEAD ! appsink and writes one line per frame (CRC-32,
                                           size, arrival time)
  live.py join SEND_LOG RECEIVE_LOG MBIT SETTLE
                                           matches the frames by their bytes and prints a JSON line:
                                           frames sent and received, frames received in each second,
                                           goodput, latency p50/p99/max of all frames and of those sent
                                           SETTLE seconds or more after the first, frames lost after
                                           SETTLE, what the encoder put out after SETTLE (Mbit/s), and
                                           when the encoder's bit rate first fell to MBIT

Both processes run on one machine, so CLOCK_MONOTONIC is one clock for both. The receiver sees the
bytes the sender's sink was given (the transport keeps access units whole), so equal CRC-32s pair a
received frame with its sending; a CRC seen twice on the sending side is left out of the latency.
"""
import json
import sys
import time
import zlib

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402
from stamp import percentile  # noqa: E402


def crc_of(buffer):
    ok, info = buffer.map(Gst.MapFlags.READ)
    if not ok:
        return None
    try:
        return zlib.crc32(info.data)
    finally:
        buffer.unmap(info)


def run(pipeline, seconds):
    pipeline.set_state(Gst.State.PLAYING)
    loop = GLib.MainLoop()
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message::error", lambda _bus, message: (print(message.parse_error(), file=sys.stderr),
                                                          loop.quit()))
    loop.run()
    pipeline.set_state(Gst.State.NULL)


def send(seconds, description, log_path):
    Gst.init(None)
    pipeline = Gst.parse_launch(description)
    encoder = pipeline.get_by_name("enc")
    sink_pad = pipeline.get_by_name("sink").get_static_pad("sink")
    with open(log_path, "w") as log:
        def on_buffer(_pad, info):
            buffer = info.get_buffer()
            log.write(json.dumps({"crc": crc_of(buffer), "size": buffer.get_size(), "t": time.monotonic_ns()}) + "\n")
            return Gst.PadProbeReturn.OK

        def sample_bitrate():
            log.write(json.dumps({"bitrate_kbps": encoder.get_property("bitrate"), "t": time.monotonic_ns()}) + "\n")
            return True

        sink_pad.add_probe(Gst.PadProbeType.BUFFER, on_buffer)
        GLib.timeout_add(100, sample_bitrate)
        run(pipeline, seconds)


def receive(seconds, head, log_path):
    Gst.init(None)
    pipeline = Gst.parse_launch(head + " ! appsink name=sink emit-signals=true sync=false")
    with open(log_path, "w") as log:
        def on_sample(appsink):
            arrived = time.monotonic_ns()
            buffer = appsink.emit("pull-sample").get_buffer()
            log.write(json.dumps({"crc": crc_of(buffer), "size": buffer.get_size(), "t": arrived}) + "\n")
            return Gst.FlowReturn.OK

        pipeline.get_by_name("sink").connect("new-sample", on_sample)
        run(pipeline, seconds)


def spread(values):
    if not values:
        return {"p50": None, "p99": None, "max": None}
    return {"p50": round(percentile(values, 50), 3), "p99": round(percentile(values, 99), 3),
            "max": round(max(values), 3)}


def join(send_log, receive_log, link_mbit, settle):
    sent, bitrates = [], []
    for line in open(send_log):
        record = json.loads(line)
        (bitrates if "bitrate_kbps" in record else sent).append(record)
    received = [json.loads(line) for line in open(receive_log)]
    if not sent:
        sys.exit("no frame reached the sender's sink")
    start = sent[0]["t"]
    sends_of = {}
    for frame in sent:
        sends_of.setdefault(frame["crc"], []).append(frame)
    arrived = {}
    for frame in received:
        arrived.setdefault(frame["crc"], frame)
    latencies, settled_latencies = [], []
    settled_sent = settled_lost = 0
    for frame in sent:
        unique = len(sends_of[frame["crc"]]) == 1
        settled = (frame["t"] - start) / 1e9 >= settle
        got = arrived.get(frame["crc"])
        if settled and unique:
            settled_sent += 1
            settled_lost += got is None
        if got and unique:
            latency = (got["t"] - frame["t"]) / 1e6
            latencies.append(latency)
            if settled:
                settled_latencies.append(latency)
    settled_frames = [frame for frame in sent if (frame["t"] - start) / 1e9 >= settle]
    settled_span = (settled_frames[-1]["t"] - settled_frames[0]["t"]) / 1e9 if len(settled_frames) > 1 else 0
    settled_output = (sum(frame["size"] for frame in settled_frames[1:]) * 8 / 1e6 / settled_span
                      if settled_span else None)
    first_arrival = received[0]["t"] if received else start
    last = max(frame["t"] for frame in sent + received)
    per_second = [0] * (int((last - first_arrival) / 1e9) + 1)
    for frame in received:
        per_second[int((frame["t"] - first_arrival) / 1e9)] += 1
    span = (received[-1]["t"] - first_arrival) / 1e9 if len(received) > 1 else 0
    goodput = sum(frame["size"] for frame in received) * 8 / 1e6 / span if span else 0
    fitted = next((b for b in bitrates if b["bitrate_kbps"] <= link_mbit * 1000), None)
    print(json.dumps({
        "sent": len(sent), "received": len(received), "received_per_second": per_second,
        "goodput_mbit": round(goodput, 2), "link_mbit": link_mbit,
        "latency_ms": spread(latencies),
        "after_settle": {"seconds": settle, "sent": settled_sent, "lost": settled_lost,
                         "latency_ms": spread(settled_latencies),
                         "encoder_output_mbit": round(settled_output, 2) if settled_output else None},
        "encoder_kbps_first_last": [bitrates[0]["bitrate_kbps"], bitrates[-1]["bitrate_kbps"]] if bitrates else None,
        "encoder_at_link_after_s": round((fitted["t"] - start) / 1e9, 3) if fitted else None}))


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "send":
        send(float(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 5 and sys.argv[1] == "receive":
        receive(float(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 6 and sys.argv[1] == "join":
        join(sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5]))
    else:
        sys.exit(__doc__)
