// A real js-libp2p node (QUIC + ping) for the QUIC interop tests. It listens on 127.0.0.1 (or the
// address given with --listen), prints one JSON object per line on standard output and takes commands,
// one per line, on standard input:
//   out {"event":"ready","peer":"12D3...","addrs":["/ip4/127.0.0.1/udp/P/quic-v1/p2p/12D3..."]}
//   out {"event":"connected","peer":"12D3..."}         (any connection, inbound or outbound)
//   in  dial <multiaddr>  -> {"event":"dialed","peer":"12D3..."} or {"event":"dial-error","error":"..."}
//   in  ping <multiaddr>  -> {"event":"ping","rtt_ms":1.2} or {"event":"ping-error","error":"..."}
//   in  quit              -> stops the node and exits
// Closing standard input also stops it.

// libp2p is loaded dynamically, after the Node 20 polyfill.
await import('./node20_polyfill.mjs')

const { createLibp2p } = await import('libp2p')
const { quic } = await import('@chainsafe/libp2p-quic')
const { ping } = await import('@libp2p/ping')
const { multiaddr } = await import('@multiformats/multiaddr')
const readline = await import('node:readline')

const args = process.argv.slice(2)
const option = (name, fallback) => {
  const at = args.indexOf(name)
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback
}
const listen = option('--listen', '/ip4/127.0.0.1/udp/0/quic-v1')
const print = (object) => process.stdout.write(JSON.stringify(object) + '\n')
const message = (error) => String(error?.message ?? error)

const node = await createLibp2p({
  addresses: { listen: [listen] },
  transports: [quic()],
  services: { ping: ping() }
})
node.addEventListener('peer:connect', (event) => print({ event: 'connected', peer: event.detail.toString() }))
await node.start()
print({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const stop = async () => {
  await node.stop().catch(() => {})
  process.exit(0)
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)

const lines = readline.createInterface({ input: process.stdin })
lines.on('line', (line) => {
  const [command, argument] = line.trim().split(/\s+/, 2)
  if (command === 'dial') {
    node.dial(multiaddr(argument), { signal: AbortSignal.timeout(15000) })
      .then((connection) => print({ event: 'dialed', peer: connection.remotePeer.toString() }))
      .catch((error) => print({ event: 'dial-error', error: message(error) }))
  } else if (command === 'ping') {
    node.services.ping.ping(multiaddr(argument), { signal: AbortSignal.timeout(15000) })
      .then((rtt) => print({ event: 'ping', rtt_ms: rtt }))
      .catch((error) => print({ event: 'ping-error', error: message(error) }))
  } else if (command === 'quit') {
    stop()
  }
})
lines.on('close', stop)
