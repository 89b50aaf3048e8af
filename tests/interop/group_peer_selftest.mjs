// Checks group_peer.mjs against itself on loopback, and its token and frame codecs against fixed
// vectors that an independent Ed25519 implementation produced (the ones our C++ token tests use).
// Run by hand: node group_peer_selftest.mjs. Prints one line per check; exits 1 on the first failure.

await import('./node20_polyfill.mjs')

const { createHash } = await import('node:crypto')
const { generateKeyPairFromSeed } = await import('@libp2p/crypto/keys')
const { peerIdFromPrivateKey } = await import('@libp2p/peer-id')
const token = await import('./group_token.mjs')
const { FrameDecoder, encodeFrame, encodeFrames } = await import('./group_frame.mjs')
const { Peer, check, named } = await import('./group_peer_process.mjs')

const GROUP = token.encodeBase64(new Uint8Array(32).fill(1))
const OTHER_GROUP = token.encodeBase64(new Uint8Array(32).fill(2))

const hex = (bytes) => Buffer.from(bytes).toString('hex')

// Payload byte i of VideoFrame s is (s + i) mod 251.
function expectedSha256 (sequence, size) {
  const payload = new Uint8Array(size).map((_, i) => (sequence + i) % 251)
  return createHash('sha256').update(payload).digest('hex')
}

async function vectors () {
  const seed = (h) => Uint8Array.from(Buffer.from(h, 'hex'))
  const identitySeed = seed('9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60')
  const groupSeed = seed('4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb')
  const identity = await token.keypairFromSecretText(token.encodeBase64(identitySeed), 'identity')
  const group = await token.keypairFromSecretText(token.encodeBase64(groupSeed), 'group')
  const tokenBytes = '{"peer_public_key":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo","group_id":"PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw"}'
  const signature = '195,72,148,93,75,68,251,170,30,67,106,212,203,197,63,229,238,253,22,169,176,12,189,154,15,229,229,110,' +
    '173,88,182,168,152,19,18,247,242,129,210,124,222,101,251,122,122,147,71,229,198,112,136,42,218,252,5,225,12,63,183,227,' +
    '130,35,36,13'
  const signed = await token.createSignedToken(identity, group)
  const wire = new TextDecoder().decode(token.encodeSignedToken(signed))
  check(wire === `{"token":${tokenBytes},"signature":[${signature}]}`, `token wire text: ${wire}`)
  console.log('ok: token of the fixed seeds equals the vector')

  const groupId = token.publicKeyText(group.publicKey)
  const owner = peerIdFromPrivateKey(identity)
  const stranger = peerIdFromPrivateKey(await generateKeyPairFromSeed('Ed25519', new Uint8Array(32).fill(0x0b)))
  const otherGroup = await generateKeyPairFromSeed('Ed25519', new Uint8Array(32).fill(0x6f))
  const text = (t) => new TextEncoder().encode(t)
  const cases = [
    { name: 'own token', wire: text(wire), peer: owner, expect: null },
    { name: 'spaces, key order, unknown key', wire: text(` { "x" : [1,{}], "signature" : [${signature}] , "token" : { "group_id" : "${groupId}", "peer_public_key" : "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo" } } `), peer: owner, expect: null },
    { name: 'array form', wire: text(`[["11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo","${groupId}"],[${signature}]]`), peer: owner, expect: null },
    { name: 'another peer', wire: text(wire), peer: stranger, expect: token.TokenError.PeerIdMismatch },
    { name: '63-byte signature', wire: text(wire.replace(',13]', ']')), peer: owner, expect: token.TokenError.SignatureMismatch },
    { name: 'other group key', wire: token.encodeSignedToken(await token.createSignedToken(identity, otherGroup)), peer: owner, expect: token.TokenError.SignatureMismatch }
  ]
  for (const c of cases) {
    const verdict = await token.verifySignedToken(groupId, group.publicKey, c.peer, token.decodeSignedToken(c.wire))
    check(verdict === c.expect, `${c.name}: ${verdict}`)
  }
  const padded = { token: { peer_public_key: '11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=', group_id: groupId }, signature: new Uint8Array(0) }
  padded.signature = Uint8Array.from(await group.sign(token.tokenBytes(padded.token)))
  check(await token.verifySignedToken(groupId, group.publicKey, owner, padded) === token.TokenError.DeserializationFailed, 'padded key')
  for (const bad of ['{"token":{"peer_public_key":"a","group_id":"b"},"signature":[256]}', '{"token":["a","b"],"signature":[]} x', '{"token":["a"],"signature":[]}']) {
    let thrown = false
    try { token.decodeSignedToken(text(bad)) } catch { thrown = true }
    check(thrown, `decoding error expected: ${bad}`)
  }
  console.log('ok: token verdicts and decoding errors')

  const frame = encodeFrame({ kind: 5, sequence: 7, payload: Uint8Array.of(0x0a, 0x0b, 0x0c) })
  check(hex(frame) === '0000000805000000070a0b0c', `frame bytes ${hex(frame)}`)
  const frames = [{ kind: 5, sequence: 7, payload: Uint8Array.of(0x0a, 0x0b, 0x0c) }, { kind: 4, sequence: 0xffffffff, payload: new Uint8Array(0) }]
  const stream = new Uint8Array([...frame, ...encodeFrame(frames[1])])
  check(hex([...encodeFrames(frames, 1 << 20)][0]) === hex(stream), 'frames written together')
  check([...encodeFrames(frames, 1)].map(hex).join() === [hex(frame), hex(encodeFrame(frames[1]))].join(), 'frames written apart')
  for (let cut = 0; cut <= stream.length; ++cut) {
    const decoder = new FrameDecoder()
    const frames = [...decoder.push(stream.subarray(0, cut)), ...decoder.push(stream.subarray(cut))]
    decoder.end()
    check(frames.length === 2 && frames[0].sequence === 7 && hex(frames[0].payload) === '0a0b0c' &&
      frames[1].kind === 4 && frames[1].sequence === 0xffffffff && frames[1].payload.length === 0, `frames split at ${cut}`)
  }
  for (const [bytes, error] of [['0000000405000000', 'received data is empty'], ['000000050300000000', 'unknown frame header: 3'], ['00800001', 'frame size too big']]) {
    let thrown = null
    try { new FrameDecoder().push(Buffer.from(bytes, 'hex')) } catch (e) { thrown = e.message }
    check(thrown === error, `${bytes}: ${thrown}`)
  }
  console.log('ok: frame bytes and decoding')
}

async function sameGroup () {
  const count = 20
  const size = 20000
  const receiver = new Peer(['--group-secret', GROUP])
  const { addrs } = await receiver.first('listening')
  const sender = new Peer(['--group-secret', GROUP, '--send', '--dial', addrs[0], '--count', String(count), '--frame-size', String(size), '--rate', '200'])
  const senderId = (await sender.first('listening')).peer
  await sender.first('sent')
  const events = await receiver.until((e) => named(e, 'frame').length === count + 1, `${count + 1} frames`)
  check(named(events, 'admitted').some((e) => e.peer === senderId), 'receiver admitted the sender')
  check(named(sender.events, 'admitted').length === 1, 'sender admitted the receiver')
  const frames = named(events, 'frame')
  check(frames[0].kind === 4 && frames[0].seq === 0, 'the meta frame comes first')
  frames.slice(1).forEach((f, i) => {
    check(f.kind === 5 && f.seq === i + 1 && f.len === size && f.sha256 === expectedSha256(i + 1, size), `frame ${i + 1}: ${JSON.stringify(f)}`)
  })
  const summary = await receiver.stop()
  check(summary.frames === count && summary.bytes === count * size && summary.dropped === 0 && summary.out_of_order === 0, `receiver summary ${JSON.stringify(summary)}`)
  const sent = await sender.stop()
  check(sent.frames === count && sent.stream_errors === 0, `sender summary ${JSON.stringify(sent)}`)
  console.log(`ok: same group, ${count} frames in order and byte-identical over ${summary.streams} streams`)
}

async function otherGroup () {
  const receiver = new Peer(['--group-secret', GROUP])
  const { addrs } = await receiver.first('listening')
  const sender = new Peer(['--group-secret', OTHER_GROUP, '--send', '--dial', addrs[0], '--count', '5', '--frame-size', '1000'])
  const rejected = await receiver.first('rejected')
  const back = await sender.first('rejected')
  check(rejected.reason === token.TokenError.SignatureMismatch && back.reason === token.TokenError.SignatureMismatch, 'both reject with a signature mismatch')
  await sender.stop()
  const summary = await receiver.stop()
  check(named(receiver.events, 'frame').length === 0 && summary.frames === 0 && named(sender.events, 'sent').length === 0, 'nothing delivered')
  console.log('ok: other group rejected both ways, nothing sent')
}

async function unadmittedSender () {
  const count = 10
  const receiver = new Peer(['--group-secret', GROUP])
  const { addrs } = await receiver.first('listening')
  const sender = new Peer(['--group-secret', OTHER_GROUP, '--send', '--send-to-unadmitted', '--dial', addrs[0], '--count', String(count), '--frame-size', '1000', '--rate', '0'])
  await sender.first('sent')
  await receiver.until((e) => named(e, 'dropped').reduce((sum, d) => sum + d.frames, 0) === count + 1, 'all frames dropped')
  await sender.stop()
  const summary = await receiver.stop()
  check(named(receiver.events, 'frame').length === 0 && summary.frames === 0 && summary.dropped === count + 1, `receiver summary ${JSON.stringify(summary)}`)
  console.log('ok: frames of a connection that was not admitted are dropped and counted')
}

await vectors()
await sameGroup()
await otherGroup()
await unadmittedSender()
console.log('all checks passed')
