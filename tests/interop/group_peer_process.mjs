// Runs group_peer.mjs as a child process and waits on the JSON lines it prints, for the self-test and
// the loopback benchmark. Every child is remembered so that a failed run can show output and end them.

const { spawn } = await import('node:child_process')
const { createInterface } = await import('node:readline')

const PEER = new URL('./group_peer.mjs', import.meta.url).pathname
const peers = []

// Prints `what` and every child's output, ends the children and exits with status 1.
export function fail (what) {
  console.error(`FAIL: ${what}`)
  for (const peer of peers) {
    console.error(`peer ${peer.child.pid} events:\n${peer.events.map((e) => JSON.stringify(e)).join('\n')}`)
    peer.child.kill()
  }
  process.exit(1)
}

export function check (condition, what) {
  if (!condition) fail(what)
}

export const named = (events, name) => events.filter((e) => e.event === name)

// One group_peer child: its stdout events in arrival order, and waits on them.
export class Peer {
  events = []
  #waiters = []

  constructor (args, deadlineMs = 60000) {
    this.deadlineMs = deadlineMs
    this.child = spawn(process.execPath, [PEER, ...args], { stdio: ['pipe', 'pipe', 'inherit'] })
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.events.push(JSON.parse(line))
      for (const waiter of this.#waiters) waiter()
    })
    this.exited = new Promise((resolve) => this.child.on('exit', resolve))
    peers.push(this)
  }

  // Resolves with the events once `done(events)` holds; fails the run after the deadline.
  until (done, what) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => fail(`timed out waiting for ${what}`), this.deadlineMs)
      const test = () => {
        if (!done(this.events)) return
        clearTimeout(timer)
        this.#waiters = this.#waiters.filter((waiter) => waiter !== test)
        resolve(this.events)
      }
      this.#waiters.push(test)
      test()
    })
  }

  first (name) {
    return this.until((events) => events.some((e) => e.event === name), name)
      .then((events) => events.find((e) => e.event === name))
  }

  // Ends standard input and returns the summary line.
  async stop () {
    this.child.stdin.end()
    const code = await this.exited
    check(code === 0, `peer ${this.child.pid} exit code ${code}`)
    return this.events.find((e) => e.event === 'summary')
  }
}
