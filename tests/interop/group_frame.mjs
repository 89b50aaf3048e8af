// The frame envelope of the video streams: a 4-byte big-endian body length, then the body made of a
// kind byte, a 4-byte big-endian sequence number and the payload. A stream carries frames back to back
// and nothing else. Pure byte handling for the js interop peer.

const { Uint8ArrayList } = await import('uint8arraylist')

export const FrameKind = Object.freeze({ DataFrame: 1, AuxDataFrame: 2, VideoMetaFrame: 4, VideoFrame: 5 })
export const MAX_FRAME_LENGTH = 8 * 1024 * 1024
const HEADER_LENGTH = 5
const KINDS = new Set(Object.values(FrameKind))

const encodedLength = (frame) => 4 + HEADER_LENGTH + frame.payload.length

function encodeInto (out, offset, { kind, sequence, payload }) {
  const bodyLength = HEADER_LENGTH + payload.length
  if (bodyLength > MAX_FRAME_LENGTH) throw new Error('frame size too big')
  const view = new DataView(out.buffer, out.byteOffset + offset)
  view.setUint32(0, bodyLength)
  out[offset + 4] = kind
  view.setUint32(5, sequence)
  out.set(payload, offset + 4 + HEADER_LENGTH)
  return offset + 4 + bodyLength
}

// The whole frame (length prefix and body) in one buffer: the payload is copied once.
export function encodeFrame (frame) {
  const out = new Uint8Array(encodedLength(frame))
  encodeInto(out, 0, frame)
  return out
}

// The frames back to back, in buffers of at least `chunkBytes` (but the last) that each hold whole
// frames, so that small frames do not cost one stream write each.
export function * encodeFrames (frames, chunkBytes) {
  for (let first = 0; first < frames.length;) {
    let end = first
    let length = 0
    while (end < frames.length && length < chunkBytes) length += encodedLength(frames[end++])
    const out = new Uint8Array(length)
    let offset = 0
    for (let i = first; i < end; ++i) offset = encodeInto(out, offset, frames[i])
    yield out
    first = end
  }
}

// Turns the chunks of one stream into frames. push() returns the frames completed by a chunk and
// throws at the first broken frame; end() throws if the stream ended inside a frame. One stream.
export class FrameDecoder {
  #buffer = new Uint8ArrayList()
  #bodyLength = null

  push (chunk) {
    this.#buffer.append(chunk)
    const frames = []
    for (;;) {
      if (this.#bodyLength === null) {
        if (this.#buffer.length < 4) return frames
        const length = this.#buffer.getUint32(0)
        if (length > MAX_FRAME_LENGTH) throw new Error('frame size too big')
        this.#buffer.consume(4)
        this.#bodyLength = length
      }
      if (this.#buffer.length < this.#bodyLength) return frames
      const length = this.#bodyLength
      this.#bodyLength = null
      if (length < HEADER_LENGTH) throw new Error('received data is empty')
      const kind = this.#buffer.get(0)
      if (!KINDS.has(kind)) throw new Error(`unknown frame header: ${kind}`)
      const sequence = this.#buffer.getUint32(1)
      const payload = this.#buffer.subarray(HEADER_LENGTH, length)
      this.#buffer.consume(length)
      frames.push({ kind, sequence, payload })
    }
  }

  end () {
    if (this.#bodyLength !== null || this.#buffer.length > 0) throw new Error('bytes remaining on stream')
  }
}
