// The element's side of a frame's way: handle_frame alone (the frame becomes a buffer that views the
// received bytes, whatever their size), and a sender node's publish to the moment create has returned
// the buffer (a probe on p2psrc's source pad), one frame at a time over loopback, as p50/p99.
// Compare the latter with node_bench's publish → wait_frame figures: the difference is the element.
// The element's node announces itself by mDNS: run it in a network namespace of its own,
//   unshare -n -- sh -c 'ip link set lo up && exec build/release/bench/p2psrc_handover_bench'
#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "gst-plugin/src/p2psrc/frames.h"
#include "gst-plugin/src/p2psrc/imp.h"
#include "p2p/video_meta.h"
#include "p2p/src/keys/keys.h"
#include "runtime/steady_now.h"
#include "tests/node/node_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using p2p::data_link::FrameKind;
using p2p::data_link::LinkFrame;

void BM_HandleVideoFrame(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  sorvane::p2p_src_get_type();
  GstElement* fakesrc = gst_element_factory_make("fakesrc", nullptr);
  g_object_set(fakesrc, "is-live", TRUE, nullptr);
  GstHarness* harness = gst_harness_new_with_element(fakesrc, nullptr, "src");
  gst_element_set_state(harness->element, GST_STATE_PAUSED);
  sorvane::SourceState source;
  auto* src = GST_BASE_SRC(harness->element);
  sorvane::handle_frame(src, source, LinkFrame{FrameKind::VideoMetaFrame, 0, p2p::encode_video_meta({})});
  LinkFrame frame{FrameKind::VideoFrame, 1, rt::Bytes::adopt(std::vector<uint8_t>(state.range(0), 7))};
  for (auto _ : state) {
    GstBuffer* buffer = sorvane::handle_frame(src, source, frame);
    benchmark::DoNotOptimize(buffer);
    gst_buffer_unref(buffer);
  }
  state.SetItemsProcessed(state.iterations());
  gst_harness_teardown(harness);
}
BENCHMARK(BM_HandleVideoFrame)->Arg(5'000)->Arg(200'000)->Arg(1'000'000);

// Latencies of the buffers that left p2psrc, read from the send time in their first 8 bytes.
struct ProbeRecord {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int64_t> latencies_ns;
};

GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  int64_t now = rt::steady_now_ns();
  auto* record = static_cast<ProbeRecord*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  int64_t sent = 0;
  gst_buffer_extract(buffer, 0, &sent, sizeof(sent));
  std::lock_guard lock(record->mutex);
  record->latencies_ns.push_back(now - sent);
  record->arrived.notify_all();
  return GST_PAD_PROBE_OK;
}

void BM_PublishToCreateReturn(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  sorvane::register_p2psrc(nullptr);
  p2p::testing::Group group;
  GstElement* pipeline = gst_parse_launch(
      ("p2psrc name=src group-secret=" + p2p::secret_text(group.keypair) + " ! fakesink sync=false").c_str(), nullptr);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  ProbeRecord record;
  GstPad* pad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, &record, nullptr);
  gst_object_unref(pad);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  std::string address;
  std::string peer;
  for (auto deadline = Clock::now() + 10s; address.empty() && Clock::now() < deadline;) {
    GstStructure* stats = nullptr;
    g_object_get(src, "stats", &stats, nullptr);
    std::string addresses = gst_structure_get_string(stats, "listen-addresses");
    peer = gst_structure_get_string(stats, "peer-id");
    gst_structure_free(stats);
    address = addresses.substr(0, addresses.find(','));
    if (address.empty()) std::this_thread::sleep_for(10ms);
  }
  auto dial = netstack::Multiaddr::parse(address + "/p2p/" + peer);
  if (!dial) {
    state.SkipWithError("the element did not listen (run in a network namespace with lo up)");
    return;
  }
  auto sender = p2p::testing::start_node(p2p::testing::loopback_config(group, {*dial}));
  auto notifications = sender.handle.peer_notifications();
  if (!p2p::testing::wait_notification(notifications, true)) {
    state.SkipWithError("the sender was not admitted");
    return;
  }
  auto frames = sender.handle.frame_sender();
  frames.publish_until(LinkFrame{FrameKind::VideoMetaFrame, 0, p2p::encode_video_meta({})},
                       rt::CancellationToken::deadline_after(10s));
  std::vector<uint8_t> payload(state.range(0), 1);
  uint32_t sequence = 0;
  for (auto _ : state) {
    size_t before;
    {
      std::lock_guard lock(record.mutex);
      before = record.latencies_ns.size();
    }
    int64_t sent = rt::steady_now_ns();
    std::memcpy(payload.data(), &sent, sizeof(sent));
    frames.publish_until(LinkFrame{FrameKind::VideoFrame, ++sequence, rt::Bytes::copy_from(payload)},
                         rt::CancellationToken::deadline_after(10s));
    std::unique_lock lock(record.mutex);
    if (!record.arrived.wait_for(lock, 10s, [&] { return record.latencies_ns.size() > before; })) {
      state.SkipWithError("a frame did not arrive");
      break;
    }
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(pipeline);

  auto latencies = record.latencies_ns;
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_us"] = latencies[latencies.size() / 2] / 1e3;
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100] / 1e3;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PublishToCreateReturn)->Arg(5'000)->Arg(200'000)->Arg(1'000'000)->Iterations(500)->UseRealTime();

}  // namespace
