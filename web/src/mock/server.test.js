import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { ApiError } from '../core/api.js'
import { mockTransport, demoCosts, optionsFromQuery } from './server.js'

const HOUR = 3_600_000
const NOW = Date.parse('2026-03-01T12:00:00Z')

let demo, events, links
beforeEach(() => {
  vi.useFakeTimers({ now: NOW })
  events = []
  links = []
})
afterEach(() => vi.useRealTimers())

function start(opts = {}) {
  demo = mockTransport({ latency: 0, simulate: false, ...opts })
  demo.subscribe((type, data) => events.push([type, data]), (l) => links.push(l))
  return demo
}

const fails = async (p) => {
  const e = await p.catch((x) => x)
  expect(e).toBeInstanceOf(ApiError)
  return [e.status, e.message]
}

test('options from the query and the greeting', async () => {
  expect(optionsFromQuery('?mock&update=command&metrics=bogus')).toEqual({ update: 'command' })
  start()
  expect(links).toEqual(['connecting', 'open'])
  expect(events.map((e) => e[0])).toEqual(['hello', 'sessions', 'projects'])
  const [, hello] = events[0]
  expect(hello.info).toMatchObject({ name: 'emberline', os: 'linux', arch: 'amd64', profile: 'public', installKind: 'appimage' })
  const sessions = await demo.request('GET', 'sessions')
  expect(sessions.length).toBeGreaterThanOrEqual(10)
  expect(new Set(sessions.map((s) => s.harness))).toEqual(new Set(['claude', 'codex']))
  // replies are copies
  sessions[0].title = 'changed'
  expect((await demo.request('GET', 'sessions'))[0].title).not.toBe('changed')
})

test('costs from the price table', () => {
  const c = demoCosts({ model: 'claude-sonnet-4-5', contextTokens: 100_000, cacheTtl: 3600 }, 5)
  expect(c.recache).toBeCloseTo(0.375)
  expect(c.ping).toBeCloseTo(0.03 + 0.00015 + 0.00009)
  expect(c.pingInterval).toBe(3300)
  expect(c.breakEvenHours).toBe(Math.round(((11 * 3300) / 3600) * 100) / 100)
  expect(demoCosts({ model: 'mystery', contextTokens: 1, cacheTtl: 1800 }, 5)).toMatchObject({ known: false, breakEvenHours: 0, pingInterval: 1500 })
})

describe('plans', () => {
  let idle
  beforeEach(async () => {
    start()
    const sessions = await demo.request('GET', 'sessions')
    idle = sessions.find((s) => s.status === 'idle' && !s.plan && s.reach !== 'none')
  })
  const path = (s, tail = 'plan') => `sessions/${encodeURIComponent(s.key)}/${tail}`

  test('start, extend up to the limit, stop', async () => {
    const plan = await demo.request('POST', path(idle), { hours: 50 })
    expect([plan.state, plan.hours, Date.parse(plan.until)]).toEqual(['active', 36, NOW + 36 * HOUR])
    expect(await fails(demo.request('POST', path(idle), { hours: 1 }))).toEqual([409, 'This session already has a plan.'])
    expect(await fails(demo.request('PATCH', path(idle), { addHours: 2 }))).toEqual([400, 'The plan already ends 36h from now, the longest allowed.'])
    vi.setSystemTime(NOW + 2.5 * HOUR)
    const ext = await demo.request('PATCH', path(idle), { addHours: 8 })
    expect([ext.hours, Date.parse(ext.until)]).toEqual([38.5, NOW + 38.5 * HOUR])
    expect(await demo.request('DELETE', path(idle))).toBeUndefined()
    expect(await fails(demo.request('DELETE', path(idle)))).toEqual([404, 'This session has no plan.'])
    await vi.advanceTimersByTimeAsync(60)
    expect(events.filter((e) => e[0] === 'plan').map((e) => e[1].state)).toEqual(['active', 'active', 'cancelled'])
  })

  test('request errors', async () => {
    const sessions = await demo.request('GET', 'sessions')
    const unreachable = sessions.find((s) => s.reach === 'none')
    const working = sessions.find((s) => s.status === 'working' && s.reach !== 'none')
    const paused = sessions.find((s) => s.plan?.state === 'paused')
    const cases = [
      [demo.request('POST', path(unreachable), { hours: 1 }), [409, unreachable.reachWhy]],
      [demo.request('POST', path(idle), { hours: 0 }), [400, 'hours must be positive']],
      [demo.request('PATCH', path(idle), { resume: true }), [404, 'This session has no plan.']],
      [demo.request('POST', path(working, 'ping')), [409, 'The session is working; it is pinged once it is idle.']],
      [demo.request('GET', 'sessions/claude%3Anope'), [404, 'No session with that key.']],
      [demo.request('PUT', 'settings', { maxHours: 200, marginMin: 0 }), [400, 'maxHours must be between 0.5 and 168']],
      [demo.request('PUT', 'settings', { marginMin: 0 }), [400, 'marginMin must be between 1 and 15']],
      [demo.request('PUT', 'projects', { project: 'rel/path', hours: 1 }), [400, 'project must be an absolute path']],
      [demo.request('PUT', 'projects', { project: '/w', hours: 40 }), [400, 'hours must be in (0, 36]']],
      [demo.request('DELETE', 'projects?project=%2Fw'), [404, 'No rule for that project.']],
      [demo.request('GET', 'nowhere'), [404, 'mock: no route for GET nowhere']],
    ]
    for (const [p, want] of cases) expect(await fails(p)).toEqual(want)
    const resumed = await demo.request('PATCH', path(paused), { resume: true })
    expect([resumed.state, resumed.reason]).toEqual(['active', undefined])
    expect(await fails(demo.request('PATCH', path(paused), { resume: true }))).toEqual([409, 'The plan is not paused.'])
  })
})

test('ledger totals and ranges', async () => {
  start()
  const all = await demo.request('GET', 'ledger')
  expect(new Set(all.entries.map((e) => e.endedBy))).toEqual(new Set(['returned', 'invalidated', 'cold', 'expired', 'cancelled', 'switched', 'exited']))
  const saved = all.entries.filter((e) => e.outcome === 'saved')
  const t = all.totals
  expect(t.returns).toBe(saved.length)
  expect(t.expired).toBe(all.entries.filter((e) => e.endedBy === 'expired').length)
  expect(t.net).toBeCloseTo(t.saved - t.wasted)
  expect(t.wasted).toBeCloseTo(-all.entries.filter((e) => e.outcome !== 'saved').reduce((n, e) => n + e.net, 0))
  const week = await demo.request('GET', 'ledger?from=' + encodeURIComponent(new Date(NOW - 7 * 24 * HOUR).toISOString()))
  expect(week.entries.length).toBeGreaterThan(0)
  expect(week.entries.length).toBeLessThan(all.entries.length)
})

test('usage reports locked by the administrator; turning reports off empties the queue', async () => {
  start({ metrics: 'admin' })
  expect(await fails(demo.request('PUT', 'metrics', { enabled: false }))).toEqual([403, 'Usage reports are locked by the administrator.'])
  expect(await fails(demo.request('PUT', 'metrics', { experiments: false }))).toEqual([403, 'Experiments are locked.'])
  const open = mockTransport({ latency: 0, simulate: false })
  const m = await open.request('PUT', 'metrics', { enabled: false })
  expect([m.enabled, m.queued]).toEqual([false, 0])
  const byCommand = mockTransport({ latency: 0, simulate: false, update: 'command' })
  expect(await fails(byCommand.request('POST', 'update/apply'))).toEqual([409, 'No update can be applied here.'])
})

test('simulation: a due ping goes sending, delivered, seen, verified and the plan counts it', async () => {
  start({ simulate: true })
  await vi.advanceTimersByTimeAsync(300)
  const sessions = await demo.request('GET', 'sessions')
  const idle = sessions.find((s) => s.status === 'idle' && !s.plan && s.reach !== 'none' && s.costs.known)
  const plan = await demo.request('POST', `sessions/${encodeURIComponent(idle.key)}/plan`, { hours: 2 })
  expect(Date.parse(plan.nextPing)).toBe(NOW + 300 + 20_000)
  events.length = 0
  await vi.advanceTimersByTimeAsync(21_000 + 4200)
  const mine = events.filter(([type, d]) => type === 'ping' && d.key === idle.key).map(([, d]) => d.state)
  expect(mine).toEqual(['sending', 'delivered', 'seen', 'verified'])
  const after = (await demo.request('GET', `sessions/${encodeURIComponent(idle.key)}`)).plan
  expect([after.pings, after.pingCost]).toEqual([1, idle.costs.ping])
  expect(Date.parse(after.nextPing)).toBeGreaterThan(Date.now())
})

test('update: download, install, restart with the new version; quit stops everything', async () => {
  start({ simulate: true })
  await vi.advanceTimersByTimeAsync(300)
  const st = await demo.request('POST', 'update/apply')
  expect([st.state, st.progress]).toEqual(['downloading', 0])
  await vi.advanceTimersByTimeAsync(10_000)
  const updates = events.filter((e) => e[0] === 'update').map((e) => e[1].state)
  expect(updates).toContain('installing')
  expect(links.slice(-3)).toEqual(['down', 'connecting', 'open'])
  const hellos = events.filter((e) => e[0] === 'hello')
  expect(hellos.at(-1)[1].version).toBe('1.5.0')
  expect(updates.at(-1)).toBe('idle')

  expect(await demo.request('POST', 'quit')).toEqual({ quitting: true })
  await vi.advanceTimersByTimeAsync(100)
  expect(links.at(-1)).toBe('down')
  expect(await fails(demo.request('GET', 'sessions'))).toEqual([0, 'emberline is not reachable'])
  expect(vi.getTimerCount()).toBe(0)
})
