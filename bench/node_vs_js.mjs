// Loopback comparison of our node (tools/p2p-node) with the js-libp2p group peer
// (tests/interop/group_peer.mjs): ours→ours, js→js, ours→js and js→ours, for frames of 5 kB, 50 kB,
// 200 kB and 1 MB, in one run. For each pairing and size:
//   - throughput: the sender offers a fixed high rate for a few seconds; the receiver's frames per
//     second and MB/s from its first to its last frame, the share of offered frames that arrived, and
//     the receiver's CPU time per MB;
//   - latency: 30 frames per second for 3 seconds, each stamped with the sender's monotonic clock; the
//     receiver's publish-to-arrival p50 and p99.
// Run by hand after a release build: node bench/node_vs_js.mjs [build/release]
// One JSON line per measurement, then a table.

import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { randomBytes } from 'node:crypto'
import path from 'node:path'

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..')
const build = path.resolve(process.argv[2] ?? path.join(root, 'build/release'))
const P2P_NODE = path.join(build, 'tools/p2p-node')
const JS_PEER = path.join(root, 'tests/interop/group_peer.mjs')
const GROUP = randomBytes(32).toString('base64').replace(/=+$/, '')

// Offered load per frame size: well above what either side was seen to carry (ours→ours carried the
// earlier 10000, 3000, 1000 and 250 per second whole, and nearly all of 40000 at 5 kB), except where
// that would make the sender itself the bottleneck. The js sender does not drop: it waits while the
// receiver is behind, so it offers its frames over a longer time.
const SIZES = [
  { bytes: 5000, rate: 80000 },
  { bytes: 50000, rate: 10000 },
  { bytes: 200000, rate: 3000 },
  { bytes: 1000000, rate: 600 }
]
const THROUGHPUT_SECONDS = 4
const LATENCY_RATE = 30
const LATENCY_SECONDS = 3

// A child whose JSON lines (and "listening on" lines) are collected.
class Child {
  constructor (command, args) {
    this.lines = []
    this.waiters = []
    this.child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] })
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line)
      for (const waiter of this.waiters) waiter()
    })
    this.exited = new Promise((resolve) => this.child.on('exit', resolve))
  }

  async wait (match, ms = 60000) {
    const deadline = Date.now() + ms
    for (;;) {
      const found = this.lines.find(match)
      if (found) return found
      if (Date.now() > deadline) throw new Error(`timed out waiting in ${this.child.spawnfile}: ${this.lines.slice(-5).join(' | ')}`)
      await new Promise((resolve) => { this.waiters.push(resolve); setTimeout(resolve, 200) })
    }
  }

  json (match) {
    return JSON.parse(this.lines.find((line) => line.startsWith('{') && match(JSON.parse(line))))
  }

  async stop () {
    this.child.kill('SIGTERM')
    await this.exited
  }
}

function ours (args) { return new Child(P2P_NODE, ['--group-secret', GROUP, '--no-mdns', '--quiet', '--listen', '/ip4/127.0.0.1/udp/0/quic-v1', ...args]) }
function js (args) { return new Child(process.execPath, [JS_PEER, '--group-secret', GROUP, ...args]) }

async function receiverAddress (kind, receiver) {
  if (kind === 'ours') {
    const line = await receiver.wait((l) => l.startsWith('listening on '))
    return line.slice('listening on '.length)
  }
  const line = await receiver.wait((l) => l.includes('"event":"listening"'))
  return JSON.parse(line).addrs[0]
}

// One transfer: returns the receiver's summary and the sender's.
async function transfer (from, to, size, rate, seconds) {
  const frames = Math.max(1, Math.round(rate * seconds))
  const receiver = to === 'ours' ? ours(['--seconds', String(seconds + 30), '--frames', String(frames)]) : js(['--quiet-frames'])
  const address = await receiverAddress(to, receiver)
  const sender = from === 'ours'
    ? ours(['--send', '--wait-peer', '--dial', address, '--frame-size', String(size), '--rate', String(rate), '--frames', String(frames)])
    : js(['--send', '--stamp', '--dial', address, '--frame-size', String(size), '--rate', String(rate), '--count', String(frames)])
  // Both senders start when the receiver is admitted (ours with --wait-peer), so that neither offers
  // frames that wait for the connection; ours has sent its frames when it prints its summary.
  if (from === 'ours') {
    await sender.wait((l) => l.includes('"mode":"send"'), (seconds + 60) * 1000)
  } else {
    await sender.wait((l) => l.includes('"event":"sent"'), (seconds + 60) * 1000)
  }
  // The tail of the stream is still on its way: give it a moment, then collect the receiver's summary.
  await new Promise((resolve) => setTimeout(resolve, 1500))
  if (to === 'ours') {
    await receiver.wait((l) => l.includes('"mode":"receive"'), 5000).catch(() => receiver.stop())
  } else {
    await receiver.stop()
  }
  await receiver.stop()
  await sender.stop()
  const got = receiver.json((j) => j.mode === 'receive')
  const frameCount = to === 'ours' ? got.video_frames : got.frames
  const active = to === 'ours' ? got.active_seconds : got.seconds
  return { frames: frameCount, offered: frames, bytes: got.bytes, seconds: active, cpu: got.cpu_seconds, latency: got.latency_ms }
}

const results = []
for (const { bytes: size, rate } of SIZES) {
  for (const [from, to] of [['ours', 'ours'], ['js', 'js'], ['ours', 'js'], ['js', 'ours']]) {
    const pairing = `${from}→${to}`
    const load = await transfer(from, to, size, rate, THROUGHPUT_SECONDS)
    const light = await transfer(from, to, size, LATENCY_RATE, LATENCY_SECONDS)
    const row = {
      pairing,
      frame_bytes: size,
      offered_fps: rate,
      frames_per_second: load.seconds > 0 ? Math.round(load.frames / load.seconds) : 0,
      mb_per_second: load.seconds > 0 ? Number((load.bytes / load.seconds / 1e6).toFixed(1)) : 0,
      delivered: Number((load.frames / load.offered).toFixed(3)),
      receiver_cpu_ms_per_mb: load.bytes > 0 ? Number((load.cpu * 1e3 / (load.bytes / 1e6)).toFixed(2)) : null,
      latency_p50_ms: light.latency ? Number(light.latency.p50.toFixed(3)) : null,
      latency_p99_ms: light.latency ? Number(light.latency.p99.toFixed(3)) : null
    }
    results.push(row)
    console.log(JSON.stringify(row))
  }
}

console.log('\n| pairing | frame | frames/s | MB/s | delivered | receiver CPU ms/MB | latency p50 / p99 ms |')
console.log('|---|---|---|---|---|---|---|')
for (const r of results) {
  console.log(`| ${r.pairing} | ${r.frame_bytes / 1000} kB | ${r.frames_per_second} | ${r.mb_per_second} | ${r.delivered} | ${r.receiver_cpu_ms_per_mb} | ${r.latency_p50_ms} / ${r.latency_p99_ms} |`)
}
