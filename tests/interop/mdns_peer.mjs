// A real js-libp2p node (QUIC, mDNS, ping) for the mDNS interop tests. It prints one JSON object per
// line on standard output:
//   {"event":"ready","peer":"12D3...","addrs":["/ip4/.../udp/.../quic-v1/p2p/12D3..."]}
//   {"event":"discovered","peer":"12D3...","addrs":["/ip4/.../udp/.../quic-v1"]}
//   {"event":"ping","peer":"12D3...","rtt_ms":1.2}            (with --ping)
//   {"event":"error","peer":"12D3...","error":"..."}          (with --ping)
// Options: --interval <ms> (mDNS query interval, default 10000), --ping (dial every discovered peer and
// ping it once).

// libp2p is loaded dynamically, after the Node 20 polyfill.
await import('./node20_polyfill.mjs')

const { createLibp2p } = await import('libp2p')
const { quic } = await import('@chainsafe/libp2p-quic')
const { mdns } = await import('@libp2p/mdns')
const { ping } = await import('@libp2p/ping')

const args = process.argv.slice(2)
const option = (name, fallback) => {
  const at = args.indexOf(name)
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback
}
const interval = Number(option('--interval', '10000'))
const doPing = args.includes('--ping')

const print = (object) => process.stdout.write(JSON.stringify(object) + '\n')

const node = await createLibp2p({
  addresses: { listen: ['/ip4/0.0.0.0/udp/0/quic-v1'] },
  transports: [quic()],
  peerDiscovery: [mdns({ interval })],
  services: { ping: ping() }
})

const pinged = new Set()
node.addEventListener('peer:discovery', (event) => {
  const { id, multiaddrs } = event.detail
  const peer = id.toString()
  print({ event: 'discovered', peer, addrs: multiaddrs.map((a) => a.toString()) })
  if (!doPing || pinged.has(peer)) return
  pinged.add(peer)
  const started = Date.now()
  node.services.ping.ping(id, { signal: AbortSignal.timeout(15000) })
    .then((rtt) => print({ event: 'ping', peer, rtt_ms: rtt, after_ms: Date.now() - started }))
    .catch((error) => print({ event: 'error', peer, error: String(error?.message ?? error) }))
})

await node.start()
print({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const stop = async () => {
  await node.stop()
  process.exit(0)
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
