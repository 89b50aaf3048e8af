// Prints the token and frame vectors of the js group peer for fixed inputs, one JSON object per line,
// to compare with what our C++ token and frame code makes of the same inputs:
//   {"identity_secret":"...","group_secret":"...","peer":"12D3...","group_id":"...","token":"<wire text>"}
//   {"kind":K,"seq":S,"payload":"<hex>","frame":"<hex of the encoded frame>"}
// Seeds: RFC 8032 test vectors 1 and 2 (the pair our C++ token tests use), bytes filled with one
// value, and the bytes 0..31. Run: node group_vectors.mjs

await import('./node20_polyfill.mjs')

const { peerIdFromPrivateKey } = await import('@libp2p/peer-id')
const token = await import('./group_token.mjs')
const { encodeFrame } = await import('./group_frame.mjs')

const hexSeed = (hex) => Uint8Array.from(Buffer.from(hex, 'hex'))
const filled = (value) => new Uint8Array(32).fill(value)
const SEED_PAIRS = [
  [hexSeed('9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60'), hexSeed('4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb')],
  [filled(0x0b), filled(0x6f)],
  [filled(0x00), filled(0xff)],
  [Uint8Array.from({ length: 32 }, (_, i) => i), filled(0x01)]
]

for (const [identitySeed, groupSeed] of SEED_PAIRS) {
  const identitySecret = token.encodeBase64(identitySeed)
  const groupSecret = token.encodeBase64(groupSeed)
  const identity = await token.keypairFromSecretText(identitySecret, 'identity')
  const group = await token.keypairFromSecretText(groupSecret, 'group')
  const wire = new TextDecoder().decode(token.encodeSignedToken(await token.createSignedToken(identity, group)))
  console.log(JSON.stringify({
    identity_secret: identitySecret,
    group_secret: groupSecret,
    peer: peerIdFromPrivateKey(identity).toString(),
    group_id: token.publicKeyText(group.publicKey),
    token: wire
  }))
}

const FRAMES = [
  { kind: 5, sequence: 7, payload: Uint8Array.of(0x0a, 0x0b, 0x0c) },
  { kind: 4, sequence: 0, payload: Uint8Array.of(0x10, 0x80, 0x05, 0x18, 0xe0, 0x03) },
  { kind: 1, sequence: 0xffffffff, payload: new Uint8Array(0) },
  { kind: 2, sequence: 0x01020304, payload: Uint8Array.from({ length: 300 }, (_, i) => (i + 1) % 251) }
]
for (const frame of FRAMES) {
  console.log(JSON.stringify({ kind: frame.kind, seq: frame.sequence, payload: Buffer.from(frame.payload).toString('hex'), frame: Buffer.from(encodeFrame(frame)).toString('hex') }))
}
