// A real js-libp2p node (QUIC, ping, and an echo protocol for benchmarks) for the swarm and ping
// interop tests. It prints one JSON object per line on standard output:
//   {"event":"ready","peer":"12D3...","addrs":["/ip4/127.0.0.1/udp/.../quic-v1/p2p/12D3..."]}
//   {"event":"protocol","protocol":"/x/1","ok":false,"error":"..."}   (with --proto)
//   {"event":"ping","peer":"12D3...","rtt_ms":1.2}                    (with --dial)
//   {"event":"error","error":"..."}                                    (with --dial)
//   {"event":"bench","iterations":N,"mean_us":X}                       (with --bench)
//   {"event":"bulk","bytes":N,"seconds":X}                             (with --bulk)
//   {"event":"done"}
// Options:
//   --listen <addr>    listen address (default /ip4/127.0.0.1/udp/0/quic-v1)
//   --dial <addr>      dial this address, open a stream for each --proto first, then ping --count times
//   --proto <id>       a protocol to try on the dialled peer (repeatable); the outcome is printed
//   --count <n>        pings (default 3)
//   --bench <n>        instead of pinging, run n echo exchanges on fresh "/bench/echo/1.0.0" streams
//   --bulk <bytes>     instead of pinging, send that many bytes through one echo stream while reading
//                      the echo back; the time runs from opening the stream to the end of the echo
// The node keeps running (answering pings and echo streams) until its standard input closes.

// libp2p is loaded dynamically, after the Node 20 polyfill.
await import('./node20_polyfill.mjs')

const { createLibp2p } = await import('libp2p')
const { quic } = await import('@chainsafe/libp2p-quic')
const { ping } = await import('@libp2p/ping')
const { multiaddr } = await import('@multiformats/multiaddr')

const ECHO = '/bench/echo/1.0.0'
const args = process.argv.slice(2)
const option = (name, fallback) => {
  const at = args.indexOf(name)
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback
}
const options = (name) => args.flatMap((arg, i) => (arg === name && i + 1 < args.length ? [args[i + 1]] : []))
const print = (object) => process.stdout.write(JSON.stringify(object) + '\n')

const node = await createLibp2p({
  addresses: { listen: [option('--listen', '/ip4/127.0.0.1/udp/0/quic-v1')] },
  transports: [quic()],
  services: { ping: ping() }
})

await node.handle(ECHO, ({ stream }) => {
  stream.sink(stream.source).catch(() => {})
}, { maxInboundStreams: 1024 })

await node.start()
print({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

async function echoOnce (target, payload) {
  const stream = await node.dialProtocol(target, ECHO)
  await stream.sink([payload])
  let received = 0
  for await (const chunk of stream.source) {
    received += chunk.byteLength
    if (received >= payload.length) break
  }
  await stream.close().catch(() => {})
  if (received !== payload.length) throw new Error(`echo returned ${received} bytes`)
}

// Writes `total` bytes in 64 KiB chunks while the echo is read back; returns the seconds taken.
async function bulkOnce (target, total) {
  const chunk = new Uint8Array(65536).fill(7)
  const started = process.hrtime.bigint()
  const stream = await node.dialProtocol(target, ECHO)
  const sending = stream.sink((async function * () {
    for (let sent = 0; sent < total; sent += chunk.length) yield chunk.subarray(0, Math.min(chunk.length, total - sent))
  })())
  let received = 0
  for await (const piece of stream.source) received += piece.byteLength
  await sending
  const seconds = Number(process.hrtime.bigint() - started) / 1e9
  await stream.close().catch(() => {})
  if (received !== total) throw new Error(`echo returned ${received} of ${total} bytes`)
  return seconds
}

const dial = option('--dial', null)
if (dial !== null) {
  const target = multiaddr(dial)
  try {
    for (const protocol of options('--proto')) {
      try {
        const stream = await node.dialProtocol(target, protocol, { signal: AbortSignal.timeout(10000) })
        print({ event: 'protocol', protocol, ok: true })
        await stream.close().catch(() => {})
      } catch (error) {
        print({ event: 'protocol', protocol, ok: false, error: String(error?.message ?? error) })
      }
    }
    const bench = Number(option('--bench', '0'))
    const bulk = Number(option('--bulk', '0'))
    if (bulk > 0) {
      await echoOnce(target, new Uint8Array(32).fill(7))
      print({ event: 'bulk', bytes: bulk, seconds: await bulkOnce(target, bulk) })
    } else if (bench > 0) {
      const payload = new Uint8Array(32).fill(7)
      await echoOnce(target, payload)
      const started = process.hrtime.bigint()
      for (let i = 0; i < bench; ++i) await echoOnce(target, payload)
      const elapsed = Number(process.hrtime.bigint() - started) / 1000
      print({ event: 'bench', iterations: bench, mean_us: elapsed / bench })
    } else {
      const count = Number(option('--count', '3'))
      for (let i = 0; i < count; ++i) {
        const rtt = await node.services.ping.ping(target, { signal: AbortSignal.timeout(10000) })
        print({ event: 'ping', peer: target.getPeerId(), rtt_ms: rtt })
      }
    }
  } catch (error) {
    print({ event: 'error', error: String(error?.message ?? error) })
  }
  print({ event: 'done' })
}

process.stdin.on('end', async () => {
  await node.stop()
  process.exit(0)
})
process.stdin.resume()
