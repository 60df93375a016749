import { describe, expect, test } from 'vitest'
import { displayTitle, estimate, ledgerTotals, now, pingInterval, planCap, presetChoices, projectGroups, rows, sessionRow, where } from './rows.js'
import { state } from './state.js'

const NOW = Date.parse('2026-03-01T12:00:00Z')
const iso = (ms) => new Date(ms).toISOString()

function view(over = {}) {
  return {
    key: 'claude:a',
    harness: 'claude',
    id: 'abcdef1234567890',
    cwd: '/w/app',
    project: '/w/app',
    title: 'Fix the parser',
    status: 'idle',
    cacheTtl: 3600,
    cacheExpiresAt: iso(NOW + 600_000),
    costs: { known: true, ping: 0.01, recache: 1.2, pingInterval: 0, breakEvenHours: 0 },
    ...over,
  }
}

describe('session row', () => {
  test('a working session that is not quiet has a full cache, a quiet one counts down', () => {
    const old = iso(NOW - 86_400_000)
    const busy = sessionRow(view({ status: 'working', cacheExpiresAt: old }), NOW)
    expect(busy.leftMs).toBe(busy.ttlMs)
    expect(busy.warm).toBe(true)
    const quiet = sessionRow(view({ status: 'working', quiet: 'tool', cacheExpiresAt: iso(NOW + 5000) }), NOW)
    expect(quiet.leftMs).toBe(5000)
    expect(quiet.quiet).toBe('tool')
    // the quiet cause only counts while working
    expect(sessionRow(view({ quiet: 'tool' }), NOW).quiet).toBe('')
  })

  test('no expiry and idle is cold; the zero time counts as missing', () => {
    for (const exp of [undefined, '', '0001-01-01T00:00:00Z']) {
      const r = sessionRow(view({ cacheExpiresAt: exp }), NOW)
      expect(r.leftMs).toBe(-1)
      expect(r.warm).toBe(false)
    }
  })

  test('stale after more than two hours of working', () => {
    const at = (ms) => sessionRow(view({ status: 'working', statusSince: iso(NOW - ms) }), NOW).stale
    expect(at(7_200_000)).toBe(false)
    expect(at(7_201_000)).toBe(true)
  })

  test('cache lifetime default and finished plans count as no plan', () => {
    expect(sessionRow(view({ cacheTtl: 0 }), NOW).ttlMs).toBe(3_600_000)
    for (const st of ['done', 'failed', 'cancelled', 'ended']) {
      const r = sessionRow(view({ plan: { state: st, until: iso(NOW + 1000) } }), NOW)
      expect([r.plan, r.kept, r.paused, r.untilMs]).toEqual([null, false, false, null])
    }
    const kept = sessionRow(view({ plan: { state: 'active', until: iso(NOW + 60_000), nextPing: iso(NOW - 1000) } }), NOW)
    expect([kept.kept, kept.untilMs, kept.nextPingMs]).toEqual([true, 60_000, -1000])
    const paused = sessionRow(view({ plan: { state: 'paused', indefinite: true, until: iso(NOW + 60_000), nextPing: iso(NOW) } }), NOW)
    expect([paused.paused, paused.untilMs, paused.nextPingMs]).toEqual([true, null, null])
  })

  test('titles and places', () => {
    expect(displayTitle(view({ title: '  ' }))).toBe('app')
    expect(displayTitle(view({ title: '', cwd: '' }))).toBe('abcdef12')
    expect(where(view())).toBe('.')
    expect(where(view({ cwd: '' }))).toBe('.')
    expect(where(view({ cwd: '/w/app/web/src' }))).toBe('./web/src')
    expect(where(view({ cwd: '/w/application' }))).toBe('/w/application')
  })
})

test('the rows of the live sessions: kept while a session is unchanged, counting down with the clock', () => {
  now.value = NOW
  state.sessions = [view({ key: 'c:1' }), view({ key: 'c:2', title: 'Second' })]
  const first = rows.value
  const [a, b] = first
  expect([a.leftMs, a.warm]).toEqual([600_000, true])
  now.value = NOW + 601_000
  expect(rows.value).toBe(first)
  expect([a.leftMs, a.warm]).toEqual([-1000, false])
  // The same sessions again, as a new event brings them: the same rows, the same list.
  state.sessions = [view({ key: 'c:1' }), view({ key: 'c:2', title: 'Second' })]
  expect(rows.value).toBe(first)
  // One session changed: a new row for it alone.
  state.sessions = [view({ key: 'c:1' }), view({ key: 'c:2', title: 'Renamed' })]
  expect(rows.value[0]).toBe(a)
  expect(rows.value[1]).not.toBe(b)
  expect(rows.value[1].title).toBe('Renamed')
  state.sessions = []
})

describe('plan arithmetic', () => {
  test('cap by break-even or settings', () => {
    const be = planCap(view({ costs: { known: true, breakEvenHours: 5.3 } }), { maxHours: 36 })
    expect(be).toEqual({
      hours: 5.3,
      by: 'breakEven',
      why: 'Capped at 5h 18m: after that, the pings would cost more than re-caching this context once.',
    })
    // break-even 0 or an unknown price never caps below the setting
    for (const costs of [{ known: true, breakEvenHours: 0 }, { known: false, breakEvenHours: 2 }]) {
      expect(planCap(view({ costs }), { maxHours: 24 })).toEqual({
        hours: 24,
        by: 'settings',
        why: 'Capped at 24h by the "Longest plan" setting.',
      })
    }
    expect(planCap(view({ costs: {} }), null).hours).toBe(36)
  })

  test.each([
    [36, [1, 2, 4, 8, 12, 24, 36]],
    [24, [1, 2, 4, 8, 12, 24]],
    [24.2, [1, 2, 4, 8, 12, 24]],
    [24.25, [1, 2, 4, 8, 12, 24, 24.25]],
    [5.3, [1, 2, 4, 5.3]],
    [0.2, []],
    [0.5, [0.5]],
  ])('preset choices under %s', (cap, want) => expect(presetChoices(cap)).toEqual(want))

  test('ping interval and estimate', () => {
    expect(pingInterval(view({ cacheTtl: 0 }), null)).toBe(3300)
    expect(pingInterval(view({ cacheTtl: 300 }), { marginMin: 15 })).toBe(60)
    expect(pingInterval(view({ costs: { pingInterval: 1500 } }), null)).toBe(1500)
    const e = estimate(view({ costs: { ping: 0.02, recache: 1, pingInterval: 3300 } }), 2, null)
    expect(e.pings).toBe(3) // 7200 / 3300 rounded up
    expect(e.cost).toBeCloseTo(0.06)
    expect(e.saving).toBeCloseTo(0.94)
  })
})

test('project groups', () => {
  const views = [
    view({ key: 'c:1', project: '/w/zeta', cwd: '/w/zeta', title: 'z1', cacheExpiresAt: iso(NOW - 1000) }),
    view({ key: 'c:2', project: '/w/alpha', cwd: '/w/alpha', title: 'a-cold', cacheExpiresAt: iso(NOW - 1000) }),
    view({ key: 'c:3', project: '/w/beta', cwd: '/w/beta', title: 'b-warm', cacheExpiresAt: iso(NOW + 9000), costs: { recache: 2 } }),
    view({ key: 'c:4', project: '/w/beta', cwd: '/w/beta/x', title: 'b-warmer', cacheExpiresAt: iso(NOW + 3000), costs: { recache: 0.5 } }),
    view({ key: 'c:5', project: '/w/zeta', cwd: '/w/zeta', title: 'z-kept', plan: { state: 'active' } }),
    view({ key: 'c:6', project: '', cwd: '', title: 'nowhere', cacheExpiresAt: '' }),
  ]
  const groups = projectGroups(views.map((v) => sessionRow(v, NOW)))
  expect(groups.map((g) => g.id)).toEqual(['/w/zeta', '/w/beta', '?', '/w/alpha'])
  const [zeta, beta, none] = groups
  expect(zeta.rows.map((r) => r.title)).toEqual(['z-kept', 'z1'])
  expect([zeta.kept, zeta.dot, zeta.line]).toEqual([1, 'kept', '1 kept warm · 2 sessions'])
  expect(beta.rows.map((r) => r.title)).toEqual(['b-warmer', 'b-warm'])
  expect([beta.dot, beta.line, beta.warmValue, beta.nextCold.key]).toEqual(['warm', '2 warm · 2 sessions', 2.5, 'c:4'])
  expect([none.name, none.dot, none.line, none.nextCold]).toEqual(['?', 'cold', '1 session', null])
})

test('ledger totals of a subset', () => {
  const t = ledgerTotals([
    { outcome: 'saved', net: 2, pingCost: 0.1, pings: 3 },
    { outcome: 'wasted', net: -0.5, pingCost: 0.5, pings: 5 },
  ])
  expect(t).toEqual({ saved: 2, wasted: 0.5, net: 1.5, pingCost: 0.6, pings: 8, returns: 1, expired: 1 })
})
