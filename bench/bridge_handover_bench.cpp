// Frame hand-over cost: from the application sink's new-sample callback to the return of the host's
// texture callback, per 1080p BGRA frame. A real appsrc ! appsink pipeline feeds the bridge's
// new-sample callback; the time is taken around that callback on the sink's streaming thread.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "frame_handover.h"
#include "runtime/gst/gst_ref.h"
#include "tamsel/tamsel.h"

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
constexpr size_t FRAME_BYTES = static_cast<size_t>(WIDTH) * HEIGHT * 4;

// One measured hand-over at a time: the benchmark thread pushes, the streaming thread reports.
struct Handover {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  double seconds = 0;
} handover;

std::vector<uint8_t> host_copy(FRAME_BYTES);
uint64_t delivered_bytes = 0;

void noop_texture(int32_t, int32_t, const uint8_t*, uint64_t size) { delivered_bytes += size; }

// What a host that uploads through a staging buffer does: copy the frame out during the call.
void copying_texture(int32_t, int32_t, const uint8_t* data, uint64_t size) {
  std::memcpy(host_copy.data(), data, size);
  delivered_bytes += size;
}

GstFlowReturn timed_new_sample(GstAppSink* sink, gpointer) {
  const auto start = std::chrono::steady_clock::now();
  const GstFlowReturn result = tamsel::hand_over_frame(sink, nullptr);
  const auto end = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(handover.mutex);
    handover.seconds = std::chrono::duration<double>(end - start).count();
    handover.finished = true;
  }
  handover.done.notify_one();
  return result;
}

void run_handover(benchmark::State& state, TextureCreationDelegate delegate) {
  gst_init(nullptr, nullptr);
  SetTextureCreationDelegate(delegate);
  auto pipeline = rt::gst::ObjectRef<GstElement>::adopt_floating(gst_parse_launch(
      "appsrc name=src is-live=true format=time caps=video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1 ! "
      "appsink name=sink sync=false",
      nullptr));
  auto src = rt::gst::ObjectRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
  auto sink = rt::gst::ObjectRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = timed_new_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, nullptr, nullptr);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);

  auto frame = rt::gst::MiniObjectRef<GstBuffer>::adopt(gst_buffer_new_allocate(nullptr, FRAME_BYTES, nullptr));
  gst_buffer_memset(frame.get(), 0, 0x5A, FRAME_BYTES);
  delivered_bytes = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(handover.mutex);
      handover.finished = false;
    }
    gst_app_src_push_buffer(GST_APP_SRC(src.get()), gst_buffer_ref(frame.get()));
    std::unique_lock lock(handover.mutex);
    handover.done.wait(lock, [] { return handover.finished; });
    state.SetIterationTime(handover.seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(delivered_bytes));
  if (delivered_bytes != FRAME_BYTES * state.iterations()) state.SkipWithError("a frame was not delivered whole");

  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  SetTextureCreationDelegate(nullptr);
}

void BM_HandoverToNoopCallback(benchmark::State& state) { run_handover(state, noop_texture); }
void BM_HandoverToCopyingCallback(benchmark::State& state) { run_handover(state, copying_texture); }

BENCHMARK(BM_HandoverToNoopCallback)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandoverToCopyingCallback)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
