import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { ApiError, apiTransport, eventStreamURL } from './api.js'

function reply(status, body, statusText = '') {
  return async () => ({ status, statusText, text: async () => body })
}

describe('request', () => {
  test.each([
    ['401 with a JSON error shows the server message', reply(401, '{"error":"missing or wrong API token"}'), 'missing or wrong API token', 401],
    ['401 with an empty body', reply(401, '', 'Unauthorized'), 'The API token was refused. Reload the page from emberline.', 401],
    ['401 with JSON but no error field', reply(401, '{"other":1}'), 'The API token was refused. Reload the page from emberline.', 401],
    ['502 with a plain-text body', reply(502, ' upstream gone \n', 'Bad Gateway'), 'upstream gone', 502],
    ['409 JSON error', reply(409, '{"error":"This session already has a plan."}', 'Conflict'), 'This session already has a plan.', 409],
    ['500 with an empty error field falls to the body', reply(500, '{"error":""}', 'Internal'), '{"error":""}', 500],
    ['404 empty body uses the status text', reply(404, '', 'Not Found'), 'Not Found', 404],
    ['503 with nothing at all', reply(503, '', ''), 'HTTP 503', 503],
    ['no reply', async () => { throw new TypeError('Failed to fetch') }, 'emberline is not reachable', 0],
  ])('%s', async (_name, fetch, message, status) => {
    const t = apiTransport({ token: 't', fetch })
    const err = await t.request('GET', 'sessions').catch((e) => e)
    expect(err).toBeInstanceOf(ApiError)
    expect(err.name).toBe('ApiError')
    expect([err.message, err.status]).toEqual([message, status])
  })

  test('headers, body and parsing', async () => {
    const calls = []
    const fetch = async (url, init) => {
      calls.push([url, init])
      return { status: calls.length === 1 ? 200 : 204, statusText: '', text: async () => (calls.length === 1 ? '{"a":1}' : '') }
    }
    const t = apiTransport({ token: 'tok"<', fetch })
    expect(await t.request('POST', 'sessions/k/plan', { hours: 2 })).toEqual({ a: 1 })
    expect(await t.request('DELETE', 'sessions/k/plan')).toBeUndefined()
    const [url, init] = calls[0]
    expect(url).toBe('./api/sessions/k/plan')
    expect(init).toMatchObject({ method: 'POST', body: '{"hours":2}', cache: 'no-store', credentials: 'same-origin' })
    expect(init.headers).toEqual({ 'X-Emberline-Token': 'tok"<', 'Content-Type': 'application/json' })
    expect(calls[1][1].headers['Content-Type']).toBe('application/json') // DELETE is not GET or HEAD

    const bare = apiTransport({ token: '', fetch: async (u, i) => (calls.push([u, i]), { status: 200, text: async () => '[]' }) })
    await bare.request('GET', 'sessions')
    expect(calls[2][1].headers).toEqual({}) // no token, no content type
  })
})

test.each([
  ['http://127.0.0.1:4344/', 'abc', 'ws://127.0.0.1:4344/api/ws?token=abc'],
  ['https://localhost:4344/x/index.html?mock#/ledger', 'a b&c', 'wss://localhost:4344/x/api/ws?token=a%20b%26c'],
  ['http://[::1]:4344/#/', '', 'ws://[::1]:4344/api/ws'],
])('event stream address of %s', (page, token, want) => expect(eventStreamURL(page, token)).toBe(want))

// A WebSocket stand-in that the test opens, feeds and closes by hand.
class FakeSocket {
  static all = []
  constructor(url) {
    this.url = url
    this.closed = false
    FakeSocket.all.push(this)
  }
  send() {}
  close() {
    this.closed = true
  }
  message(data) {
    this.onmessage?.({ data: typeof data === 'string' ? data : JSON.stringify(data) })
  }
  drop() {
    this.onclose?.({ code: 1006 })
  }
}

function target() {
  const listeners = {}
  return {
    hidden: false,
    listeners,
    addEventListener: (n, f) => ((listeners[n] ??= new Set()).add(f)),
    removeEventListener: (n, f) => listeners[n]?.delete(f),
    fire: (n) => [...(listeners[n] ?? [])].forEach((f) => f()),
  }
}

describe('event stream', () => {
  let win, doc, links, events, unsubscribe
  const last = () => FakeSocket.all[FakeSocket.all.length - 1]

  beforeEach(() => {
    vi.useFakeTimers()
    FakeSocket.all = []
    win = target()
    doc = target()
    links = []
    events = []
    const t = apiTransport({ token: 'tk', WebSocket: FakeSocket, window: win, document: doc, pageURL: 'http://127.0.0.1:4344/' })
    unsubscribe = t.subscribe((type, data) => events.push([type, data]), (l) => links.push(l))
  })
  afterEach(() => {
    unsubscribe()
    vi.useRealTimers()
  })

  test('a server that closes every connection is retried after 1, 2, 4, 8, 16, 30, 30 s', () => {
    const waits = []
    for (let i = 0; i < 8; i++) {
      const before = FakeSocket.all.length
      last().drop()
      let waited = 0
      while (FakeSocket.all.length === before) {
        vi.advanceTimersByTime(1000)
        waited += 1000
      }
      waits.push(waited / 1000)
    }
    expect(waits).toEqual([1, 2, 4, 8, 16, 30, 30, 30])
    expect(links.slice(0, 4)).toEqual(['connecting', 'down', 'connecting', 'down'])
    expect(last().url).toBe('ws://127.0.0.1:4344/api/ws?token=tk')
  })

  test('hello resets the delay and reports open once per connection', () => {
    for (let i = 0; i < 3; i++) {
      last().drop()
      vi.runOnlyPendingTimers()
    }
    last().message({ type: 'hello', data: { version: '1' } })
    last().message({ type: 'hello', data: { version: '1' } })
    expect(links.filter((l) => l === 'open')).toHaveLength(1)
    last().drop()
    const before = FakeSocket.all.length
    vi.advanceTimersByTime(999)
    expect(FakeSocket.all.length).toBe(before)
    vi.advanceTimersByTime(1)
    expect(FakeSocket.all.length).toBe(before + 1)
  })

  test('malformed messages and unknown types are dropped; messages before hello pass', () => {
    const s = last()
    s.message('not json')
    s.message('[1,2]')
    s.message({ type: 'sessions' })
    s.message({ type: 'bogus', data: 1 })
    s.message({ type: 'sessions', data: [] })
    s.message({ type: 'hello', data: {} })
    expect(events).toEqual([['sessions', []], ['hello', {}]])
    expect(links).toEqual(['connecting', 'open'])
  })

  test('coming back online or visible retries at once, but not while a socket exists or the page is hidden', () => {
    doc.fire('visibilitychange')
    expect(FakeSocket.all).toHaveLength(1) // still opening
    for (let i = 0; i < 4; i++) {
      last().drop()
      vi.runOnlyPendingTimers()
    }
    last().drop() // now waiting 16 s
    const before = FakeSocket.all.length
    doc.hidden = true
    doc.fire('visibilitychange')
    expect(FakeSocket.all.length).toBe(before)
    doc.hidden = false
    win.fire('online')
    expect(FakeSocket.all.length).toBe(before + 1)
    // the delay was reset: the next failure waits 1 s
    last().drop()
    vi.advanceTimersByTime(1000)
    expect(FakeSocket.all.length).toBe(before + 2)
  })

  test('unsubscribing closes the socket without a reconnect and removes the listeners', () => {
    const s = last()
    unsubscribe()
    expect(s.closed).toBe(true)
    s.drop()
    vi.advanceTimersByTime(60_000)
    expect(FakeSocket.all).toHaveLength(1)
    expect(win.listeners.online.size + doc.listeners.visibilitychange.size).toBe(0)
  })

  test('a constructor that throws schedules a reconnect', () => {
    unsubscribe()
    let n = 0
    class Throwing {
      constructor() {
        n++
        throw new Error('blocked')
      }
    }
    const l = []
    unsubscribe = apiTransport({ WebSocket: Throwing, window: win, document: doc, pageURL: 'http://x/' }).subscribe(() => {}, (x) => l.push(x))
    vi.advanceTimersByTime(1000)
    expect(n).toBe(2)
    expect(l).toEqual(['connecting', 'down', 'connecting', 'down'])
  })
})
