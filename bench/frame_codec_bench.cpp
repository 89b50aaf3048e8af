// Frame envelope encode and decode against a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "p2p/src/data_link/frame.h"

namespace {

using p2p::data_link::FrameCodec;
using p2p::data_link::FrameKind;
using p2p::data_link::LinkFrame;

LinkFrame make_frame(size_t payload_size) {
  return {FrameKind::VideoFrame, 1, rt::Bytes::adopt(std::vector<uint8_t>(payload_size, 0xA5))};
}

std::vector<uint8_t> encoded(const LinkFrame& frame) {
  rt::BytesMut out;
  (void)FrameCodec::encode(frame, out);
  return {out.data(), out.data() + out.size()};
}

// Baseline: copying the frame's wire bytes once.
void BM_Memcpy(benchmark::State& state) {
  const size_t size = 9 + static_cast<size_t>(state.range(0));
  std::vector<uint8_t> from(size, 0xA5), to(size);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// What the writer does per frame: encode into its buffer, then hand the bytes on.
void BM_Encode(benchmark::State& state) {
  const LinkFrame frame = make_frame(static_cast<size_t>(state.range(0)));
  rt::BytesMut out(2 * (9 + frame.payload.size()));
  for (auto _ : state) {
    (void)FrameCodec::encode(frame, out);
    benchmark::DoNotOptimize(out.data());
    out.advance(out.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (9 + frame.payload.size())));
}

// What the reader does per frame: copy the received chunk into its buffer, then decode.
void BM_AppendAndDecode(benchmark::State& state) {
  const auto wire = encoded(make_frame(static_cast<size_t>(state.range(0))));
  FrameCodec codec;
  rt::BytesMut in(2 * wire.size());
  for (auto _ : state) {
    in.append(wire);
    auto frame = codec.decode(in);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

// Decoding alone, from a buffer that already holds many frames: slicing, no byte copied.
void BM_DecodeOnly(benchmark::State& state) {
  const auto wire = encoded(make_frame(static_cast<size_t>(state.range(0))));
  const size_t batch = std::max<size_t>(16, (8u << 20) / wire.size());
  FrameCodec codec;
  rt::BytesMut in(batch * wire.size());
  for (auto _ : state) {
    if (in.empty()) {
      state.PauseTiming();
      in = rt::BytesMut(batch * wire.size());
      for (size_t i = 0; i < batch; ++i) in.append(wire);
      state.ResumeTiming();
    }
    auto frame = codec.decode(in);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

#define FRAME_SIZES Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(100 * 1024)->Arg(1024 * 1024)
BENCHMARK(BM_Memcpy)->FRAME_SIZES;
BENCHMARK(BM_Encode)->FRAME_SIZES;
BENCHMARK(BM_AppendAndDecode)->FRAME_SIZES;
BENCHMARK(BM_DecodeOnly)->FRAME_SIZES;

}  // namespace
