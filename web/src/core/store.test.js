import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { ApiError } from './api.js'

// A transport whose replies the test sets per "METHOD path" (a value, an error, or a function).
function fakeTransport(routes = {}) {
  const calls = []
  return {
    calls,
    routes,
    async request(method, path, body) {
      calls.push([method, path, body])
      const r = routes[`${method} ${path.split('?')[0]}`]
      const v = typeof r === 'function' ? await r(body, path) : r
      if (v instanceof Error) throw v
      return structuredClone(v)
    },
    subscribe() {
      return () => {}
    },
  }
}

function memoryStorage() {
  const m = new Map()
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
    map: m,
  }
}

const iso = (ms) => new Date(ms).toISOString()
const NOW = Date.parse('2026-03-01T12:00:00Z')

let store, t, reload
beforeEach(async () => {
  vi.useFakeTimers({ now: NOW })
  vi.stubGlobal('localStorage', memoryStorage())
  reload = vi.fn()
  vi.stubGlobal('location', { reload, search: '', href: 'http://127.0.0.1:4344/' })
  vi.resetModules()
  store = await import('./store.js')
  t = fakeTransport({
    'GET sessions': [{ key: 'claude:a', title: 'Parser', status: 'idle', plan: null }],
    'GET settings': { maxHours: 36, marginMin: 5, scanSeconds: 5, showMissed: false },
    'GET ledger': { entries: [], totals: {} },
  })
  store.useTransport(t)
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

const titles = () => store.toasts.map((x) => x.title)

describe('full load', () => {
  test('optional requests fail silently; a null project list becomes empty, a failed one stays unset', async () => {
    t.routes['GET info'] = new ApiError('nope', 500)
    t.routes['GET projects'] = new ApiError('no such endpoint', 404)
    await store.fullLoad()
    expect(store.state.loaded).toBe(true)
    expect(store.state.sessions).toHaveLength(1)
    expect(store.state.projectRules).toBeNull()
    expect(store.state.error).toBe('')
    t.routes['GET projects'] = null
    await store.fullLoad()
    expect(store.state.projectRules).toEqual([])
  })

  test('a refused token sets authError and keeps the old data', async () => {
    await store.fullLoad()
    t.routes['GET sessions'] = new ApiError('missing or wrong API token', 401)
    await store.fullLoad()
    expect([store.state.authError, store.state.error, store.state.sessions.length]).toEqual([true, 'missing or wrong API token', 1])
    expect(store.toasts).toHaveLength(0)
  })

  test('the ledger range decides the start time', async () => {
    await store.setLedgerRange('7d')
    expect(t.calls.at(-1)[1]).toBe('ledger?from=' + encodeURIComponent(iso(NOW - 7 * 86_400_000)))
    expect(localStorage.getItem('emberline:ledger-range')).toBe('"7d"')
    await store.setLedgerRange('all')
    expect(t.calls.at(-1)[1]).toBe('ledger')
  })
})

describe('operations', () => {
  beforeEach(() => store.fullLoad())

  test('extending takes the old end before sending, even when the plan event comes first', async () => {
    const until = NOW + 3_600_000
    store.state.sessions[0].plan = { id: 'p1', key: 'claude:a', state: 'active', until: iso(until) }
    const granted = { id: 'p1', key: 'claude:a', state: 'active', until: iso(until + 2.5 * 3_600_000) }
    t.routes['PATCH sessions/claude%3Aa/plan'] = (body) => {
      expect(body).toEqual({ addHours: 8 })
      store.handleEvent('plan', granted) // the event overtakes the reply
      return granted
    }
    expect(await store.extendPlan('claude:a', 8)).toBe(true)
    expect(titles()).toEqual(['Extended by 2h 30m, the most allowed'])
  })

  test('extending by what was asked', async () => {
    store.state.sessions[0].plan = { id: 'p1', key: 'claude:a', state: 'active', until: iso(NOW) }
    t.routes['PATCH sessions/claude%3Aa/plan'] = { id: 'p1', key: 'claude:a', state: 'active', until: iso(NOW + 2 * 3_600_000) }
    await store.extendPlan('claude:a', 2)
    expect(titles()).toEqual(['Extended by 2h'])
  })

  test('failures: 401 sets authError without a toast, others toast with the title', async () => {
    t.routes['POST sessions/claude%3Aa/plan'] = new ApiError('This session already has a plan.', 409)
    expect(await store.startPlan('claude:a', 2)).toBe(false)
    expect(store.toasts[0]).toMatchObject({ kind: 'error', title: 'Could not start keepalive', body: 'This session already has a plan.' })
    t.routes['POST sessions/claude%3Aa/plan'] = new ApiError('refused', 401)
    expect(await store.startPlan('claude:a', 2)).toBe(false)
    expect([store.toasts.length, store.state.authError]).toEqual([1, true])
    // the ping history shows even a refused token
    t.routes['GET sessions/claude%3Aa/pings'] = new ApiError('refused', 401)
    expect(await store.loadPings('claude:a')).toBe(false)
    expect(titles().at(-1)).toBe('Could not load the ping history')
  })

  test('stopping shows the plan as cancelled at once', async () => {
    store.state.sessions[0].plan = { id: 'p1', key: 'claude:a', state: 'active' }
    t.routes['DELETE sessions/claude%3Aa/plan'] = undefined
    expect(await store.stopPlan('claude:a')).toBe(true)
    expect(store.state.sessions[0].plan.state).toBe('cancelled')
    expect(titles()).toEqual(['Stopped keeping Parser warm'])
  })

  test('starting a plan and a project rule', async () => {
    t.routes['POST sessions/claude%3Aa/plan'] = { id: 'p2', key: 'claude:a', state: 'active' }
    await store.startPlan('claude:a', 1.5)
    expect(store.state.sessions[0].plan.id).toBe('p2')
    t.routes['PUT projects'] = (body) => ({ ...body, createdAt: iso(NOW) })
    store.state.projectRules = [{ project: '/w/app', hours: 2 }, { project: '/w/other', hours: 1 }]
    await store.setProjectRule('/w/app', { indefinite: true })
    expect(store.state.projectRules.map((r) => [r.project, r.indefinite ?? false])).toEqual([['/w/other', false], ['/w/app', true]])
    expect(titles()).toEqual(['Keeping Parser warm for 1h 30m', 'Keeping every session in app warm'])
  })
})

describe('notices', () => {
  beforeEach(() => store.fullLoad())

  test('plan events: same id and state toast once; paused without an earlier plan still toasts', () => {
    const paused = { id: 'p1', key: 'claude:a', state: 'paused', reason: 'the agent is busy' }
    store.handleEvent('plan', paused)
    store.handleEvent('plan', { ...paused })
    expect(store.toasts).toHaveLength(1)
    expect(store.toasts[0]).toMatchObject({ kind: 'error', title: 'Keepalive paused: Parser', body: 'the agent is busy' })
    // kept until dismissed
    vi.advanceTimersByTime(60_000)
    expect(store.toasts).toHaveLength(1)
    store.handleEvent('plan', { id: 'p2', key: 'claude:b', state: 'done' }) // no earlier plan: no toast
    store.handleEvent('plan', { ...paused, state: 'done' })
    expect(titles()).toEqual(['Keepalive paused: Parser', 'Keepalive finished: Parser'])
  })

  test('ping events toast once per state even without a loaded history', () => {
    const p = { id: 'ab', key: 'claude:a', state: 'failed', error: 'socket closed' }
    store.handleEvent('ping', p)
    store.handleEvent('ping', { ...p })
    store.handleEvent('ping', { id: 'cd', key: 'claude:a', state: 'delivered' })
    store.handleEvent('ping', { id: 'cd', key: 'claude:a', state: 'verified', cold: true, cost: 0.0004 })
    store.handleEvent('ping', { id: 'cd', key: 'claude:a', state: 'verified', cold: true, cost: 0.0004 })
    store.handleEvent('ping', { id: 'ef', key: 'claude:a', state: 'lost' })
    expect(store.toasts.map((x) => [x.title, x.body])).toEqual([
      ['Ping failed: Parser', 'socket closed'],
      ['Cache was already cold: Parser', 'The ping re-wrote the context ($0.0004).'],
      ['Ping lost: Parser', 'It was delivered but never showed up in the transcript.'],
    ])
    expect(store.state.pings['claude:a']).toBeUndefined()
  })

  test('ping events update a loaded history, newest first, at most 50', async () => {
    const list = Array.from({ length: 50 }, (_, i) => ({ id: `h${i}`, key: 'claude:a', state: 'verified', sentAt: iso(NOW - (i + 1) * 60_000) }))
    t.routes['GET sessions/claude%3Aa/pings'] = list
    await store.loadPings('claude:a')
    expect(t.calls.at(-1)[1]).toBe('sessions/claude%3Aa/pings?limit=50')
    store.handleEvent('ping', { id: 'new', key: 'claude:a', state: 'sending', sentAt: iso(NOW) })
    store.handleEvent('ping', { id: 'h3', key: 'claude:a', state: 'verified', sentAt: iso(NOW - 4 * 60_000) })
    const h = store.state.pings['claude:a']
    expect([h.length, h[0].id, h.at(-1).id]).toEqual([50, 'new', 'h48'])
    expect(store.toasts).toHaveLength(0)
  })

  test('toasts: at most four, lifetimes 8 s for errors and 4 s otherwise', () => {
    for (let i = 1; i <= 5; i++) store.addToast({ kind: i === 5 ? 'error' : 'info', title: `t${i}` })
    expect(titles()).toEqual(['t2', 't3', 't4', 't5'])
    vi.advanceTimersByTime(4000)
    expect(titles()).toEqual(['t5'])
    vi.advanceTimersByTime(4000)
    expect(titles()).toEqual([])
  })

  test('a saved ledger entry toasts and reloads the ledger once after 300 ms', () => {
    const before = t.calls.filter((c) => c[1].startsWith('ledger')).length
    store.handleEvent('ledger', { outcome: 'saved', net: 1.234, title: 'Parser', key: 'claude:a' })
    store.handleEvent('ledger', { outcome: 'wasted', net: -0.2, key: 'claude:a' })
    vi.advanceTimersByTime(299)
    expect(t.calls.filter((c) => c[1].startsWith('ledger')).length).toBe(before)
    vi.advanceTimersByTime(1)
    expect(t.calls.filter((c) => c[1].startsWith('ledger')).length).toBe(before + 1)
    expect(titles()).toEqual(['Saved $1.23: Parser'])
  })
})

describe('version check', () => {
  test('the first hello of a page is not an update; a later newer one is', () => {
    store.handleEvent('hello', { version: '1.2.0', info: { version: '1.2.0' } })
    expect(store.toasts).toHaveLength(0)
    store.handleEvent('hello', { version: '1.2.0' })
    expect(store.toasts).toHaveLength(0)
    store.handleEvent('hello', { version: 'v1.10.0' })
    expect(store.toasts[0]).toMatchObject({ kind: 'success', title: 'Updated to v1.10.0', body: 'Reload to use the new version of this page.' })
    store.toasts[0].action.run()
    expect(reload).toHaveBeenCalledTimes(1)
  })

  test('a pending update that took effect reloads the page, even on the first hello', () => {
    localStorage.setItem('emberline:pending-update', JSON.stringify({ from: '1.0.0', to: '1.1.0' }))
    store.handleEvent('hello', { version: '1.1.0' })
    expect(reload).toHaveBeenCalledTimes(1)
    expect(localStorage.getItem('emberline:pending-update')).toBeNull()
    expect(store.toasts).toHaveLength(0)
  })

  test('applying: the stream going down restarts, the same version saying hello again ends it', async () => {
    store.handleEvent('hello', { version: '1.0.0' })
    t.routes['POST update/apply'] = { state: 'downloading', current: '1.0.0', enabled: true }
    store.state.update = { current: '1.0.0', latest: { version: '1.1.0' }, state: 'available', action: 'apply' }
    expect(await store.applyUpdate()).toBe(true)
    expect(store.state.updatePhase).toBe('applying')
    expect(JSON.parse(localStorage.getItem('emberline:pending-update'))).toEqual({ from: '1.0.0', to: '1.1.0' })
    store.handleLink('down')
    expect(store.state.updatePhase).toBe('restarting')
    store.handleEvent('hello', { version: '1.0.0' })
    expect(store.state.updatePhase).toBe('idle')
  })

  test('a failed apply marks the update status as an error', async () => {
    t.routes['POST update/apply'] = new ApiError('No update can be applied here.', 409)
    store.state.update = { current: '1.0.0', state: 'available' }
    expect(await store.applyUpdate()).toBe(false)
    expect(store.state.updatePhase).toBe('idle')
    expect(store.state.update).toMatchObject({ state: 'error', error: 'No update can be applied here.' })
    expect(store.toasts).toHaveLength(0)
  })
})

test('the link going down polls the sessions every 10 s until it is open again', async () => {
  await store.fullLoad()
  const polls = () => t.calls.filter((c) => c[0] === 'GET' && c[1] === 'sessions').length
  const before = polls()
  t.routes['GET sessions'] = new ApiError('emberline is not reachable', 0)
  store.handleLink('down')
  await vi.advanceTimersByTimeAsync(20_000)
  expect(polls()).toBe(before + 3)
  expect(store.state.error).toBe('emberline is not reachable')
  t.routes['GET sessions'] = []
  store.handleLink('open') // and runs the full load again
  await vi.advanceTimersByTimeAsync(30_000)
  expect(polls()).toBe(before + 4)
  expect(store.state.error).toBe('')
})

test('the first usage-report notice shows once, after the first load, and marks the notice seen', async () => {
  t.routes['GET metrics'] = { available: true, enabled: true, noticed: false }
  t.routes['PUT metrics'] = (body) => ({ available: true, enabled: true, noticed: body.noticed })
  const openSettings = vi.fn()
  store.watchUsageNotice(openSettings)
  expect(store.toasts).toHaveLength(0) // nothing before the first full load
  await store.fullLoad()
  await vi.advanceTimersByTimeAsync(0)
  expect(t.calls.filter((c) => c[0] === 'PUT')).toEqual([['PUT', 'metrics', { noticed: true }]])
  expect(store.toasts.map((x) => [x.title, x.action.label])).toEqual([['Anonymous usage reports are on', 'Usage report settings']])
  store.toasts[0].action.run()
  expect(openSettings).toHaveBeenCalledTimes(1)
  expect(localStorage.getItem('emberline:usage-reports-notice')).toBe('true')
  // a notice already stored in this browser is not shown again, even if the server forgot it
  store.dismissToast(store.toasts[0].id)
  store.state.metrics = { available: true, enabled: true, noticed: false }
  store.watchUsageNotice(openSettings)
  await vi.advanceTimersByTimeAsync(0)
  expect(store.toasts).toHaveLength(0)
})

test.each([
  [{ enabled: false, current: '1.0.0', state: 'idle' }, [['info', 'Updates are managed outside emberline in this installation']]],
  [{ enabled: true, current: '1.0.0', state: 'error', error: 'feed unreachable' }, [['error', 'Update check failed']]],
  [{ enabled: true, current: '1.0.0', state: 'available', latest: { version: '1.1.0' } }, []],
  [{ enabled: true, current: '1.0.0', state: 'idle' }, [['success', 'emberline 1.0.0 is up to date']]],
])('checking for updates: %j', async (status, want) => {
  t.routes['POST update/check'] = status
  expect(await store.checkForUpdates()).toEqual(status)
  expect(store.state.update).toEqual(status)
  expect(store.toasts.map((x) => [x.kind, x.title])).toEqual(want)
})
