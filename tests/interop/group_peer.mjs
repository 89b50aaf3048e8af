// A js-libp2p group member (QUIC, ping, optional mDNS) that sends or receives video frames, for the
// group interop tests and benchmarks. On every connection it writes its own signed group token on a
// "/velmora/group-auth/1.0" stream and judges the token the peer sends on its inbound stream; frames
// go only to admitted peers, and frames are taken only from admitted connections (others are read to
// their end, dropped and counted). Frames travel on "/velmora/vid/1": per peer, one stream at a time
// carries the frames pending when it opens (at most 4 MiB), written and closed; the frame maker waits
// while a peer has 8 MiB pending. Outbound video streams send the protocol proposal together with the
// first frames (no wait for the answer). Inbound video streams of a connection are read to their end
// one after the other, in the order they arrived.
//
// Options:
//   --group-secret <text>   required; strict unpadded base64 of the 32-byte Ed25519 group seed
//   --peer-secret <text>    identity seed in the same form (default: a new random identity)
//   --listen <multiaddr>    default /ip4/127.0.0.1/udp/0/quic-v1
//   --dial <multiaddr>      a peer address with /p2p/ (repeatable)
//   --mdns                  discover peers over mDNS and dial them
//   --send                  send mode (default: receive mode). When the first peer is admitted, each
//                           admitted peer first gets a VideoMetaFrame (kind 4, sequence 0, a 6-byte
//                           VideoMeta: H264, 640x480), then all peers get the VideoFrames (kind 5)
//                           with sequences 1..count. Payload byte i of frame s is (s + i) mod 251.
//     --frame-size <n>      payload bytes of a VideoFrame (default 50000)
//     --rate <fps>          frames per second (default 30; 0: as fast as the streams take them)
//     --count <n>           number of VideoFrames (default 100)
//     --send-to-unadmitted  also send to connected peers that were not admitted (tests of the other
//                           side's admission rule)
//   --quiet-frames          receive mode: no line per frame, only the counts in the summary
//   --stamp                 send mode: the first 16 bytes of each VideoFrame carry a marker and the
//                           monotonic clock (the p2p-node tool's latency stamp), so that a receiver on
//                           the same host reports publish-to-arrival latency; receivers always read
//                           stamps where they find them
//
// Standard output, one JSON object per line:
//   {"event":"listening","peer":"12D3...","addrs":["/ip4/127.0.0.1/udp/P/quic-v1/p2p/12D3..."]}
//   {"event":"admitted","peer":"12D3..."}               (one per connection; both may dial)
//   {"event":"rejected","peer":"12D3...","reason":"Signature does not match"}   (a TokenError text,
//       "EmptyResponse", or "Other: <error>" when no token could be read)
//   {"event":"frame","kind":5,"seq":N,"len":L,"sha256":"<hex of the payload>"}    (receive mode,
//       every accepted frame of any kind, in the order taken)
//   {"event":"dropped","peer":"12D3...","frames":N}     (a stream of a connection not admitted)
//   {"event":"sent","count":N}                          (send mode: every VideoFrame written to
//       its streams; the peer may still be reading)
//   {"event":"error","peer":"12D3...","error":"..."}    (a dial, auth or stream failure)
//   {"event":"summary","mode":"receive"|"send","frames":N,"bytes":B,"seconds":S,...} at exit
// The receive summary adds other_frames (accepted frames of other kinds), dropped, out_of_order
// (VideoFrames whose sequence was not above the one before), streams and stream_errors; the send
// summary adds streams and stream_errors.
// frames/bytes count VideoFrames and their payload bytes; seconds runs from the first to the last
// VideoFrame received (receive mode) or from the first frame made to the last one written (send
// mode). The node runs until SIGTERM, SIGINT or the end of its standard input; it then waits up to
// 10 s for the peers to read the video streams it wrote to their end, prints the summary and stops.

// libp2p is loaded dynamically, after the Node 20 polyfill.
await import('./node20_polyfill.mjs')

const { createLibp2p } = await import('libp2p')
const { quic } = await import('@chainsafe/libp2p-quic')
const { mdns } = await import('@libp2p/mdns')
const { ping } = await import('@libp2p/ping')
const { multiaddr } = await import('@multiformats/multiaddr')
const { generateKeyPair } = await import('@libp2p/crypto/keys')
const { default: itDrain } = await import('it-drain')
const { createHash } = await import('node:crypto')
const token = await import('./group_token.mjs')
const { FrameKind, FrameDecoder, encodeFrames, MAX_FRAME_LENGTH } = await import('./group_frame.mjs')

const AUTH_PROTOCOL = '/velmora/group-auth/1.0'
const VIDEO_PROTOCOL = '/velmora/vid/1'
const NEGOTIATION_TIMEOUT_MS = 10000
const DRAIN_TIMEOUT_MS = 30000
// At exit, how long the streams written last may take to be read to their end by the peers.
const STOP_DRAIN_TIMEOUT_MS = 10000
// How long a video stream of a connection whose token has not been judged yet waits for the verdict.
const VERDICT_TIMEOUT_MS = 10000
// How long a video stream waits for the previous stream of its connection to be read to its end.
const ORDER_TIMEOUT_MS = 5000
// Bounds of one batch and of the frames waiting per peer; the generator waits above the latter.
const MAX_BATCH_BYTES = 4 * 1024 * 1024
const MAX_PENDING_BYTES = 8 * 1024 * 1024
// Small frames are written together, in writes of about this size.
const WRITE_CHUNK_BYTES = 256 * 1024
const VIDEO_META = Uint8Array.of(0x10, 0x80, 0x05, 0x18, 0xe0, 0x03)

const args = process.argv.slice(2)
const option = (name, fallback) => {
  const at = args.indexOf(name)
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback
}
const options = (name) => args.flatMap((arg, i) => (arg === name && i + 1 < args.length ? [args[i + 1]] : []))
const flag = (name) => args.includes(name)
const print = (object) => process.stdout.write(JSON.stringify(object) + '\n')
// A reader that went away must not turn the final lines into a crash.
process.stdout.on('error', () => {})
const message = (error) => String(error?.message ?? error)
const now = () => Number(process.hrtime.bigint()) / 1e9
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

function usage (text) {
  process.stderr.write(`group_peer: ${text}\n`)
  process.exit(2)
}

const groupSecret = option('--group-secret', null)
if (groupSecret === null) usage('--group-secret <text> is required')
const peerSecret = option('--peer-secret', null)
const [groupKey, identityKey] = await Promise.all([
  token.keypairFromSecretText(groupSecret, '--group-secret'),
  peerSecret === null ? generateKeyPair('Ed25519') : token.keypairFromSecretText(peerSecret, '--peer-secret')
]).catch((error) => usage(message(error)))
const groupId = token.publicKeyText(groupKey.publicKey)
const ownToken = await token.createSignedToken(identityKey, groupKey)
const ownTokenFrame = lengthPrefixed(token.encodeSignedToken(ownToken))

const sendMode = flag('--send')
const sendToUnadmitted = flag('--send-to-unadmitted')
const quietFrames = flag('--quiet-frames')
const stampFrames = flag('--stamp')
const frameSize = Number(option('--frame-size', '50000'))
const rate = Number(option('--rate', '30'))
const count = Number(option('--count', '100'))
if (!(Number.isInteger(frameSize) && frameSize >= 0 && frameSize + 5 <= MAX_FRAME_LENGTH)) usage('--frame-size must be 0 to 8388603')
if (!(rate >= 0)) usage('--rate must be a number of frames per second, 0 or more')
if (!(Number.isInteger(count) && count >= 0 && count < 2 ** 32)) usage('--count must be an integer from 0 to 4294967295')

const node = await createLibp2p({
  privateKey: identityKey,
  addresses: { listen: [option('--listen', '/ip4/127.0.0.1/udp/0/quic-v1')] },
  transports: [quic()],
  peerDiscovery: flag('--mdns') ? [mdns()] : [],
  services: { ping: ping() }
})

function lengthPrefixed (bytes) {
  const out = new Uint8Array(4 + bytes.length)
  new DataView(out.buffer).setUint32(0, bytes.length)
  out.set(bytes, 4)
  return out
}

// Reads a stream to its end (so the peer gets its stream credit back at once) and ends our side;
// aborts it after DRAIN_TIMEOUT_MS if the peer never ends its side.
async function drain (stream) {
  const timer = setTimeout(() => stream.abort(new Error('stream not ended by the peer')), DRAIN_TIMEOUT_MS)
  try {
    await itDrain(stream.source)
    await stream.close()
  } catch {
  } finally {
    clearTimeout(timer)
  }
}

// Per connection: the verdict on the peer's token (`settled` resolves at the first judgement), and
// the reading of the latest inbound video stream (`reading`).
const connections = new Map()
function connectionState (connection) {
  let state = connections.get(connection.id)
  if (state === undefined) {
    let settle
    const settled = new Promise((resolve) => { settle = resolve })
    state = { connection, admitted: false, settled, settle, reading: Promise.resolve() }
    connections.set(connection.id, state)
  }
  return state
}

async function sendToken (connection) {
  try {
    const stream = await connection.newStream(AUTH_PROTOCOL, { signal: AbortSignal.timeout(NEGOTIATION_TIMEOUT_MS) })
    await stream.sink([ownTokenFrame])
    await drain(stream)
  } catch (error) {
    print({ event: 'error', peer: connection.remotePeer.toString(), error: `group auth send: ${message(error)}` })
  }
}

// Reads the one length-prefixed token of an inbound auth stream: the token, or a failure text.
async function readToken (stream) {
  const chunks = []
  let buffered = 0
  let length = null
  for await (const chunk of stream.source) {
    chunks.push(chunk.subarray())
    buffered += chunk.byteLength
    if (length === null && buffered >= 4) {
      length = Buffer.concat(chunks).readUInt32BE(0)
      if (length === 0) return { failure: 'EmptyResponse' }
      if (length > MAX_FRAME_LENGTH) return { failure: 'Other: frame size too big' }
    }
    if (length !== null && buffered >= 4 + length) {
      const bytes = Buffer.concat(chunks).subarray(4, 4 + length)
      try {
        return { received: token.decodeSignedToken(bytes) }
      } catch (error) {
        return { failure: `Other: ${message(error)}` }
      }
    }
  }
  return { failure: buffered === 0 ? 'EmptyResponse' : 'Other: bytes remaining on stream' }
}

async function receiveToken ({ stream, connection }) {
  const state = connectionState(connection)
  const peer = connection.remotePeer.toString()
  const { received, failure } = await readToken(stream).catch((error) => ({ failure: `Other: ${message(error)}` }))
  const reason = failure ?? await token.verifySignedToken(groupId, groupKey.publicKey, connection.remotePeer, received)
  if (reason === null) {
    print({ event: 'admitted', peer })
    state.admitted = true
    sender?.admit(state)
  } else {
    print({ event: 'rejected', peer, reason })
  }
  state.settle()
  await drain(stream)
}

// The latency stamp shared with the p2p-node tool: a little-endian 64-bit marker ("p2platen") and the
// monotonic clock in nanoseconds (CLOCK_MONOTONIC, which every process and namespace of a host shares).
const STAMP_MARKER = 0x7032706c6174656en
const STAMP_SIZE = 16

function stamp (payload) {
  const view = new DataView(payload.buffer, payload.byteOffset, STAMP_SIZE)
  view.setBigUint64(0, STAMP_MARKER, true)
  view.setBigInt64(8, process.hrtime.bigint(), true)
}

function stampLatencyMs (payload) {
  if (payload.length < STAMP_SIZE) return null
  const view = new DataView(payload.buffer, payload.byteOffset, STAMP_SIZE)
  if (view.getBigUint64(0, true) !== STAMP_MARKER) return null
  return Number(process.hrtime.bigint() - view.getBigInt64(8, true)) / 1e6
}

function latencySummary (samples) {
  if (samples.length === 0) return null
  const sorted = [...samples].sort((a, b) => a - b)
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]
  return { p50: at(0.5), p99: at(0.99), max: sorted[sorted.length - 1], samples: sorted.length }
}

function cpuSeconds () {
  const usage = process.cpuUsage()
  return (usage.user + usage.system) / 1e6
}

// Receive mode: counts and prints the frames of admitted connections.
const latencies = []
const received = { frames: 0, bytes: 0, other: 0, dropped: 0, outOfOrder: 0, streams: 0, errors: 0, first: null, last: null, lastSeq: 0 }

function accept (frame) {
  if (!quietFrames) {
    const sha256 = createHash('sha256').update(frame.payload).digest('hex')
    print({ event: 'frame', kind: frame.kind, seq: frame.sequence, len: frame.payload.length, sha256 })
  }
  if (frame.kind !== FrameKind.VideoFrame) {
    ++received.other
    return
  }
  received.last = now()
  received.first ??= received.last
  const latency = stampLatencyMs(frame.payload)
  if (latency !== null) latencies.push(latency)
  if (frame.sequence <= received.lastSeq) ++received.outOfOrder
  received.lastSeq = frame.sequence
  ++received.frames
  received.bytes += frame.payload.length
}

// Streams of one connection are read one after the other, in the order they arrived, so that the
// frames of consecutive batches are taken in the order they were sent.
function receiveFrames ({ stream, connection }) {
  const state = connectionState(connection)
  const previous = state.reading
  state.reading = (async () => {
    await Promise.race([previous, sleep(ORDER_TIMEOUT_MS)])
    await Promise.race([state.settled, sleep(VERDICT_TIMEOUT_MS)])
    await readFrames(stream, connection, state.admitted)
  })()
}

async function readFrames (stream, connection, admitted) {
  const decoder = new FrameDecoder()
  let dropped = 0
  try {
    for await (const chunk of stream.source) {
      for (const frame of decoder.push(chunk)) {
        if (admitted) accept(frame)
        else ++dropped
      }
    }
    decoder.end()
    ++received.streams
    await stream.close()
  } catch (error) {
    ++received.errors
    print({ event: 'error', peer: connection.remotePeer.toString(), error: `video stream: ${message(error)}` })
    stream.abort(error)
  }
  if (dropped > 0) {
    received.dropped += dropped
    print({ event: 'dropped', peer: connection.remotePeer.toString(), frames: dropped })
  }
}

// Send mode: one queue of pending frames per peer, written by one stream at a time per peer on one of
// its admitted connections. Any number of peers; runs on the one js thread.
class Sender {
  #peers = new Map()
  #started = null
  #finished = null
  #made = 0
  #wakeGenerator = null
  stats = { frames: 0, bytes: 0, streams: 0, errors: 0 }

  admit (state) {
    const key = state.connection.remotePeer.toString()
    let peer = this.#peers.get(key)
    if (peer === undefined) {
      peer = { key, connections: [state.connection], pending: [], pendingBytes: 0, writing: false }
      this.#peers.set(key, peer)
      this.#enqueue(peer, { kind: FrameKind.VideoMetaFrame, sequence: 0, payload: VIDEO_META })
    } else if (!peer.connections.includes(state.connection)) {
      peer.connections.push(state.connection)
    }
    if (this.#started === null) {
      this.#started = now()
      this.#generate()
    }
  }

  seconds () {
    return this.#started === null ? 0 : (this.#finished ?? now()) - this.#started
  }

  async #generate () {
    const pattern = new Uint8Array(frameSize + 251).map((_, i) => i % 251)
    for (let sequence = 1; sequence <= count; ++sequence) {
      if (rate > 0) {
        const due = this.#started + (sequence - 1) / rate
        if (due > now()) await sleep((due - now()) * 1000)
      }
      while ([...this.#peers.values()].some((peer) => peer.pendingBytes >= MAX_PENDING_BYTES)) {
        await new Promise((resolve) => { this.#wakeGenerator = resolve })
      }
      const offset = sequence % 251
      let payload = pattern.subarray(offset, offset + frameSize)
      if (stampFrames && payload.length >= STAMP_SIZE) {
        payload = Uint8Array.from(payload)
        stamp(payload)
      }
      const frame = { kind: FrameKind.VideoFrame, sequence, payload }
      for (const peer of this.#peers.values()) this.#enqueue(peer, frame)
      ++this.#made
    }
    while ([...this.#peers.values()].some((peer) => peer.writing || peer.pending.length > 0)) {
      await new Promise((resolve) => { this.#wakeGenerator = resolve })
    }
    this.#finished = now()
    print({ event: 'sent', count: this.#made })
  }

  #enqueue (peer, frame) {
    peer.pending.push(frame)
    peer.pendingBytes += frame.payload.length
    if (!peer.writing) this.#write(peer)
  }

  #wake () {
    const wake = this.#wakeGenerator
    this.#wakeGenerator = null
    wake?.()
  }

  async #write (peer) {
    peer.writing = true
    while (peer.pending.length > 0) {
      let bytes = 0
      let take = 0
      while (take < peer.pending.length && (take === 0 || bytes + peer.pending[take].payload.length <= MAX_BATCH_BYTES)) {
        bytes += peer.pending[take++].payload.length
      }
      const batch = peer.pending.splice(0, take)
      peer.pendingBytes -= bytes
      this.#wake()
      peer.connections = peer.connections.filter((connection) => connection.status === 'open')
      if (peer.connections.length === 0) {
        // The peer is gone; it starts again from a new admission.
        this.#peers.delete(peer.key)
        break
      }
      try {
        const stream = await peer.connections[0].newStream(VIDEO_PROTOCOL, {
          signal: AbortSignal.timeout(NEGOTIATION_TIMEOUT_MS),
          negotiateFully: false
        })
        await stream.sink(encodeFrames(batch, WRITE_CHUNK_BYTES))
        // Written is not yet read: the drain ends when the peer has read the stream to its end.
        const drained = drain(stream).finally(() => draining.delete(drained))
        draining.add(drained)
        ++this.stats.streams
        const videos = batch.filter((frame) => frame.kind === FrameKind.VideoFrame)
        this.stats.frames += videos.length
        this.stats.bytes += videos.reduce((sum, frame) => sum + frame.payload.length, 0)
      } catch (error) {
        ++this.stats.errors
        print({ event: 'error', peer: peer.key, error: `video stream: ${message(error)}` })
      }
    }
    peer.writing = false
    this.#wake()
  }

  // A peer with a connection that was never admitted, for --send-to-unadmitted.
  connect (connection) {
    this.admit({ connection })
  }
}

const sender = sendMode ? new Sender() : null
// The drains of the video streams we wrote, awaited at exit.
const draining = new Set()

await node.handle(AUTH_PROTOCOL, (data) => { receiveToken(data) }, { maxInboundStreams: 8 })
await node.handle(VIDEO_PROTOCOL, receiveFrames, { maxInboundStreams: 64 })

node.addEventListener('connection:open', (event) => {
  const connection = event.detail
  connectionState(connection)
  sendToken(connection)
  if (sendToUnadmitted) sender?.connect(connection)
})
node.addEventListener('connection:close', (event) => connections.delete(event.detail.id))
node.addEventListener('peer:discovery', (event) => {
  const { id } = event.detail
  if (node.getConnections(id).length > 0) return
  node.dial(id, { signal: AbortSignal.timeout(NEGOTIATION_TIMEOUT_MS) })
    .catch((error) => print({ event: 'error', peer: id.toString(), error: `dial: ${message(error)}` }))
})

let stopping = false
async function stop () {
  if (stopping) return
  stopping = true
  // Written frames may still be on their way: wait until the peers have read their streams to the end.
  await Promise.race([Promise.all(draining), sleep(STOP_DRAIN_TIMEOUT_MS)])
  if (sender !== null) {
    print({ event: 'summary', mode: 'send', frames: sender.stats.frames, bytes: sender.stats.bytes, seconds: sender.seconds(), streams: sender.stats.streams, stream_errors: sender.stats.errors, cpu_seconds: cpuSeconds() })
  } else {
    const seconds = received.first === null ? 0 : received.last - received.first
    print({ event: 'summary', mode: 'receive', frames: received.frames, bytes: received.bytes, seconds, other_frames: received.other, dropped: received.dropped, out_of_order: received.outOfOrder, streams: received.streams, stream_errors: received.errors, cpu_seconds: cpuSeconds(), latency_ms: latencySummary(latencies) })
  }
  await Promise.race([node.stop().catch(() => {}), sleep(5000)])
  process.exit(0)
}
// Installed before the first line is printed, so that a reader may signal us as soon as it sees it.
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
process.stdin.on('end', stop)
process.stdin.resume()

await node.start()
print({ event: 'listening', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

for (const address of options('--dial')) {
  node.dial(multiaddr(address), { signal: AbortSignal.timeout(NEGOTIATION_TIMEOUT_MS) })
    .catch((error) => print({ event: 'error', peer: multiaddr(address).getPeerId(), error: `dial: ${message(error)}` }))
}
