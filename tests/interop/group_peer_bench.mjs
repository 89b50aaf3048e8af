// Loopback throughput of two group_peer.mjs processes in one group: for each frame size, a sender
// sends as fast as its streams take the frames and the receiver's summary gives frames/s and MB/s
// (from the first to the last VideoFrame received). Run by hand: node group_peer_bench.mjs [seconds]
// (frames per size are chosen for about that many seconds, default 5). One JSON line per size.

await import('./node20_polyfill.mjs')

const { Peer, check } = await import('./group_peer_process.mjs')
const { encodeBase64 } = await import('./group_token.mjs')

const GROUP = encodeBase64(new Uint8Array(32).fill(1))
const SIZES = [5000, 50000, 200000, 1000000]
// Rough loopback rate used only to pick a frame count per size.
const GUESS_BYTES_PER_SECOND = 50e6
const seconds = Number(process.argv[2] ?? '5')

for (const size of SIZES) {
  const count = Math.max(50, Math.round(seconds * GUESS_BYTES_PER_SECOND / size))
  const receiver = new Peer(['--group-secret', GROUP, '--quiet-frames'], 600000)
  const { addrs } = await receiver.first('listening')
  const sender = new Peer(['--group-secret', GROUP, '--send', '--dial', addrs[0], '--rate', '0', '--count', String(count), '--frame-size', String(size)], 600000)
  await sender.first('sent')
  const sent = await sender.stop()
  const got = await receiver.stop()
  check(got.frames === count && got.out_of_order === 0, `receiver summary ${JSON.stringify(got)}`)
  console.log(JSON.stringify({
    frame_bytes: size,
    frames: got.frames,
    streams: got.streams,
    seconds: Number(got.seconds.toFixed(3)),
    frames_per_second: Math.round(got.frames / got.seconds),
    mb_per_second: Number((got.bytes / got.seconds / 1e6).toFixed(1)),
    sender_seconds: Number(sent.seconds.toFixed(3))
  }))
}
