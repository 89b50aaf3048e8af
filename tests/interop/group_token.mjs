// The group membership token as the js interop peer makes and checks it: secret texts (strict unpadded
// base64 of a 32-byte Ed25519 seed), the text form of public keys, the signed message token_bytes, the
// wire text {"token":...,"signature":[...]} and its reader, and the checks on a received token.
// Plain functions without state; import after the Node 20 polyfill like every libp2p module.

const { generateKeyPairFromSeed, publicKeyFromRaw } = await import('@libp2p/crypto/keys')
const { peerIdFromPublicKey } = await import('@libp2p/peer-id')

const SEED_LENGTH = 32
const SIGNATURE_LENGTH = 64
const BASE64_ALPHABET = /^[A-Za-z0-9+/]*$/

// Display texts of a rejected token, the same words our C++ node logs.
export const TokenError = Object.freeze({
  SignatureMismatch: 'Signature does not match',
  PeerIdMismatch: 'Other party peer id does not match signed token content',
  GroupIdMismatch: 'Group id does not match signed token content',
  DeserializationFailed: 'Token deserialization failed'
})

// Strict unpadded base64 (standard alphabet): no "=", no whitespace, no stray low bits in the last
// character. Returns the bytes, or null for any text that is not in exactly that form.
export function decodeBase64Strict (text) {
  if (!BASE64_ALPHABET.test(text) || text.length % 4 === 1) return null
  const bytes = Buffer.from(text, 'base64')
  // Re-encoding catches a final character whose unused bits are not zero.
  return encodeBase64(bytes) === text ? new Uint8Array(bytes) : null
}

export function encodeBase64 (bytes) {
  return Buffer.from(bytes).toString('base64').replace(/=+$/, '')
}

// The Ed25519 keypair (a libp2p private key) whose seed the secret text holds; throws with a
// message naming the flag when the text is not a 43-character strict base64 seed.
export async function keypairFromSecretText (text, flag) {
  const seed = decodeBase64Strict(text)
  if (seed === null) throw new Error(`${flag}: not strict unpadded base64`)
  if (seed.length !== SEED_LENGTH) throw new Error(`${flag}: Key decoding error: failed to parse Ed25519 secret key`)
  const key = await generateKeyPairFromSeed('Ed25519', seed)
  seed.fill(0)
  return key
}

export const publicKeyText = (publicKey) => encodeBase64(publicKey.raw)

// The signed message: compact JSON, keys in this order. JSON.stringify writes exactly the escapes
// the message needs (\" \\ \b \t \n \f \r, \u00xx for other control characters, all else raw UTF-8);
// a string with a lone surrogate has no UTF-8 form, so no message can be built for it.
export function tokenBytes (token) {
  if (!token.peer_public_key.isWellFormed() || !token.group_id.isWellFormed()) return null
  const text = `{"peer_public_key":${JSON.stringify(token.peer_public_key)},"group_id":${JSON.stringify(token.group_id)}}`
  return new TextEncoder().encode(text)
}

export async function createSignedToken (identityKey, groupKey) {
  const token = { peer_public_key: publicKeyText(identityKey.publicKey), group_id: publicKeyText(groupKey.publicKey) }
  const signature = await groupKey.sign(tokenBytes(token))
  return { token, signature: Uint8Array.from(signature) }
}

export function encodeSignedToken (signed) {
  const message = new TextDecoder().decode(tokenBytes(signed.token))
  return new TextEncoder().encode(`{"token":${message},"signature":[${Array.from(signed.signature).join(',')}]}`)
}

// A record is an object with its keys in any order (unknown keys ignored) or an array of its fields
// in order. JSON.parse keeps the last of two equal keys where our C++ reader refuses them; a peer
// that sends such text is not one this test peer has to judge.
function fields (value, names) {
  if (Array.isArray(value)) {
    if (value.length !== names.length) throw new Error(`a record array must have exactly ${names.length} elements`)
    return value
  }
  if (value === null || typeof value !== 'object') throw new Error('a record must be an object or an array')
  return names.map((name) => {
    if (!Object.hasOwn(value, name)) throw new Error(`missing field \`${name}\``)
    return value[name]
  })
}

// Reads the wire text of a signed token; throws an Error whose message says what is wrong.
export function decodeSignedToken (bytes) {
  const text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes)
  const [tokenValue, signatureValue] = fields(JSON.parse(text), ['token', 'signature'])
  const [peerPublicKey, groupId] = fields(tokenValue, ['peer_public_key', 'group_id'])
  if (typeof peerPublicKey !== 'string' || typeof groupId !== 'string') throw new Error('a key field must be a string')
  if (!Array.isArray(signatureValue)) throw new Error('`signature` must be an array')
  if (!signatureValue.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) {
    throw new Error('a signature element must be an integer from 0 to 255')
  }
  return { token: { peer_public_key: peerPublicKey, group_id: groupId }, signature: Uint8Array.from(signatureValue) }
}

// Checks a received token against the own group and the peer the transport authenticated; returns
// null when it is accepted, else the TokenError text. The first failing check decides, in this order.
export async function verifySignedToken (ownGroupId, groupPublicKey, remotePeer, received) {
  const message = tokenBytes(received.token)
  if (message === null) return TokenError.DeserializationFailed
  if (received.signature.length !== SIGNATURE_LENGTH || !(await groupPublicKey.verify(message, received.signature))) {
    return TokenError.SignatureMismatch
  }
  const ownerKey = decodeBase64Strict(received.token.peer_public_key)
  if (ownerKey === null || ownerKey.length !== 32) return TokenError.DeserializationFailed
  let ownerPeer
  try {
    ownerPeer = peerIdFromPublicKey(publicKeyFromRaw(ownerKey))
  } catch {
    return TokenError.DeserializationFailed
  }
  if (!ownerPeer.equals(remotePeer)) return TokenError.PeerIdMismatch
  if (received.token.group_id !== ownGroupId) return TokenError.GroupIdMismatch
  return null
}
