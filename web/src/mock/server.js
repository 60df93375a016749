// The demo backend behind "?mock": the app runs with no server at all. It keeps its own
// sessions, plans, pings, ledger, settings, project rules, usage-report and update status,
// answers the local API's request paths and emits the event stream's event types, with
// simulated progress over time. Loaded lazily, only when the page asks for it.
import { ApiError } from '../core/api.js'

const ZERO_TIME = '0001-01-01T00:00:00Z'
const MIN = 60_000
const HOUR = 3_600_000
const DAY = 86_400_000
const UPDATE_OPTIONS = ['apply', 'command', 'download', 'none']
const METRICS_OPTIONS = ['on', 'off', 'admin', 'profile', 'none']
const VERSION = '1.4.2'
const NEXT_VERSION = '1.5.0'

// Demo prices per million tokens, by model-name pattern.
const PRICES = [
  { pattern: /opus/, read: 1.5, write: 18.75, output: 75 },
  { pattern: /sonnet/, read: 0.3, write: 3.75, output: 15 },
  { pattern: /haiku/, read: 0.08, write: 1, output: 4 },
  { pattern: /gpt-5/, read: 0.125, write: 1.25, output: 10 },
]

/**
 * The demo's options from a query string: "update" (apply, command, download, none) and
 * "metrics" (on, off, admin, profile, none); other values are ignored.
 * @param {string} search
 */
export function optionsFromQuery(search) {
  const q = new URLSearchParams(search)
  const opts = {}
  if (UPDATE_OPTIONS.includes(q.get('update'))) opts.update = q.get('update')
  if (METRICS_OPTIONS.includes(q.get('metrics'))) opts.metrics = q.get('metrics')
  return opts
}

const iso = (ms) => new Date(ms).toISOString()
const copy = (v) => (v === undefined ? undefined : structuredClone(v))
const fail = (status, message) => {
  throw new ApiError(message, status)
}

function priceOf(model) {
  return PRICES.find((p) => p.pattern.test(model ?? '')) ?? null
}

/**
 * Cost figures of a session: re-cache and ping cost, ping interval and break-even hours.
 * @param {{model: string, contextTokens: number, cacheTtl: number}} s
 * @param {number} marginMin
 */
export function demoCosts(s, marginMin) {
  const p = priceOf(s.model)
  const c = s.contextTokens
  const interval = s.cacheTtl - 60 * marginMin
  if (!p) {
    return { readPerM: 0, writePerM: 0, outputPerM: 0, recache: 0, ping: 0, pingInterval: interval, breakEvenHours: 0, known: false }
  }
  const ratio = p.read > 0 ? Math.max(0, Math.floor(p.write / p.read - 1)) : 0
  return {
    readPerM: p.read,
    writePerM: p.write,
    outputPerM: p.output,
    recache: (c * p.write) / 1e6,
    ping: (c * p.read) / 1e6 + (40 * p.write) / 1e6 + (6 * p.output) / 1e6,
    pingInterval: interval,
    breakEvenHours: p.read > 0 ? Math.round(((ratio * interval) / 3600) * 100) / 100 : 0,
    known: true,
  }
}

// The demo's sessions, relative to the start time.
function demoSessions(t0) {
  const H = '/home/dev/src'
  const list = [
    ['claude', 'a3f1c2d4-1b7e-4c1e-9a51-0c3d5e7f9a01', `${H}/atlas-api`, '', 'Migrate the auth middleware', 'Moving session checks into one middleware and deleting the old guards.', 'claude-opus-4-1-20250805', 'working', 182_000, -1 * MIN, -3 * MIN],
    ['claude', 'b7e2a9c0-3d4f-4a2b-8c6d-1e2f3a4b5c02', `${H}/atlas-api`, '/services/billing', 'Billing webhook retries', 'Retries with back-off for failed payment webhooks.', 'claude-sonnet-4-5-20250929', 'idle', 96_000, -12 * MIN, -40 * MIN],
    ['codex', '0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a03', `${H}/atlas-api`, '', 'Add rate-limit tests', 'Table tests for the token bucket.', 'gpt-5-codex', 'working', 54_000, -2 * MIN, -6 * MIN],
    ['claude', 'c1d2e3f4-5a6b-4c7d-8e9f-0a1b2c3d4e04', `${H}/web-console`, '', 'Dark mode polish', 'Contrast fixes in the settings pages.', 'claude-sonnet-4-5-20250929', 'idle', 71_000, -20 * MIN, -95 * MIN],
    ['claude', 'd2e3f4a5-6b7c-4d8e-9f0a-1b2c3d4e5f05', `${H}/web-console`, '/packages/charts', 'Chart tooltip bug', 'Tooltips drift when the chart scrolls.', 'claude-opus-4-1-20250805', 'idle', 143_000, -25 * MIN, -2 * HOUR],
    ['codex', '0199b2c3-d4e5-7f6a-9b0c-1d2e3f4a5b06', `${H}/web-console`, '', 'Refactor router guards', 'Guards move to route meta.', 'gpt-5', 'idle', 38_000, -8 * MIN, -30 * MIN],
    ['claude', 'e3f4a5b6-7c8d-4e9f-0a1b-2c3d4e5f6a07', `${H}/pipeline`, '', 'Backfill job for March', 'Re-running the March partitions in batches.', 'claude-sonnet-4-5-20250929', 'idle', 120_000, -30 * MIN, -70 * MIN],
    ['claude', 'f4a5b6c7-8d9e-4f0a-1b2c-3d4e5f6a7b08', `${H}/pipeline`, '/jobs/schema', 'Schema drift check', '', 'claude-haiku-4-5-20251001', 'idle', 22_000, -100 * MIN, -3 * HOUR],
    ['codex', '0199c3d4-e5f6-7a7b-0c1d-2e3f4a5b6c09', `${H}/pipeline`, '/tools/loader', '', '', 'gpt-5-codex', 'idle', 31_000, -50 * MIN, -4 * HOUR],
    ['claude', 'a5b6c7d8-9e0f-4a1b-2c3d-4e5f6a7b8c10', '/home/dev/notes', '', 'Weekly summary draft', 'Summarising the sprint notes.', 'claude-sonnet-4-5-20250929', 'idle', 44_000, -10 * MIN, -15 * MIN],
    ['claude', 'b6c7d8e9-0f1a-4b2c-3d4e-5f6a7b8c9d11', `${H}/atlas-api`, '/ci', 'Investigate flaky CI', 'Three sub-agents bisecting the flaky integration test.', 'claude-opus-4-1-20250805', 'working', 210_000, -6 * MIN, -9 * MIN],
    ['codex', '0199d4e5-f6a7-7b8c-1d2e-3f4a5b6c7d12', '/home/dev/notes', '/release', 'Release checklist', 'Checklist for the 2.0 release.', 'local-model', 'idle', 18_000, -5 * MIN, -20 * MIN],
  ]
  return list.map(([harness, id, project, sub, title, summary, model, status, context, lastCall, lastHuman], i) => ({
    key: `${harness}:${id}`,
    harness,
    id,
    pid: 41200 + i * 37,
    startedAt: iso(t0 - (3 + i) * HOUR),
    cwd: project + sub,
    project,
    title,
    summary,
    model,
    status,
    statusSince: iso(t0 + Math.max(lastCall, lastHuman)),
    harnessStatus: status === 'working' ? 'busy' : 'idle',
    quiet: i === 10 ? 'subagents' : '',
    reach: i === 9 ? 'none' : harness === 'claude' ? 'socket' : 'queue',
    reachWhy: i === 9 ? 'This Claude Code session has no messaging socket.' : '',
    contextTokens: context,
    lastCall: iso(t0 + lastCall),
    lastHuman: iso(t0 + lastHuman),
    cacheTtl: harness === 'claude' ? 3600 : 1800,
    plan: null,
    savedTotal: 0,
    wastedTotal: 0,
  }))
}

function demoLedger(t0, sessions) {
  const rows = [
    [1, 0, 'returned', 'saved', 4, 0.38, 3.4],
    [1, 3, 'expired', 'wasted', 9, 0.66, 0],
    [2, 1, 'returned', 'saved', 2, 0.12, 0.36],
    [3, 6, 'cold', 'wasted', 3, 0.21, 0],
    [4, 4, 'returned', 'saved', 6, 1.05, 2.68],
    [6, 7, 'invalidated', 'wasted', 1, 0.02, 0],
    [8, 5, 'cancelled', 'wasted', 2, 0.01, 0],
    [9, 2, 'switched', 'wasted', 1, 0.004, 0],
    [12, 8, 'exited', 'wasted', 5, 0.03, 0],
    [15, 1, 'returned', 'saved', 3, 0.18, 0.36],
    [19, 10, 'returned', 'saved', 8, 1.9, 3.94],
    [26, 6, 'expired', 'wasted', 12, 0.45, 0],
  ]
  return rows.map(([daysAgo, si, endedBy, outcome, pings, pingCost, avoided], i) => {
    const s = sessions[si]
    const endedAt = t0 - daysAgo * DAY - i * 17 * MIN
    return {
      id: i + 1,
      planId: `plan-old-${i + 1}`,
      key: s.key,
      harness: s.harness,
      title: s.title || 'loader',
      project: s.project,
      model: s.model,
      idleFrom: iso(endedAt - (pings + 1) * 50 * MIN),
      endedAt: iso(endedAt),
      endedBy,
      outcome,
      pings,
      pingCost,
      avoided,
      net: Math.round((avoided - pingCost) * 1e6) / 1e6,
      contextSize: s.contextTokens,
    }
  })
}

function demoUpdate(kind) {
  if (kind === 'none') return { enabled: true, current: VERSION, state: 'idle', progress: 0 }
  const st = {
    enabled: true,
    current: VERSION,
    latest: {
      version: NEXT_VERSION,
      notes: '## What changed\n\n- Project rules keep every new session of a folder warm.\n- The ledger shows the context size of each idle period.\n- **Fixed:** pings no longer wait for a slow scan.',
      page: 'https://example.com/emberline/releases/1.5.0',
      publishedAt: iso(Date.now() - 2 * DAY),
    },
    state: 'available',
    progress: 0,
    action: kind,
  }
  if (kind === 'command') st.command = 'sudo apt-get install --only-upgrade emberline'
  return st
}

function demoMetrics(kind) {
  const base = {
    available: true,
    enabled: true,
    locked: false,
    endpoint: 'https://hub.example.com/v1/reports',
    installId: '6f1c2a9e-8d4b-4f3a-9c7e-2b5d1a0e3f47',
    queued: 1,
    experiments: true,
    experimentsLocked: false,
    noticed: false,
  }
  switch (kind) {
    case 'none':
      return { available: false, enabled: false, locked: false, queued: 0, experiments: false, experimentsLocked: false, noticed: false }
    case 'admin':
    case 'profile':
      return { ...base, locked: true, lockedBy: kind, experimentsLocked: true, experimentsLockedBy: kind }
    case 'off':
      return { ...base, enabled: false, queued: 0, experiments: false }
    default:
      return base
  }
}

/**
 * A transport with the real one's `request` and `subscribe`, answered by the demo in the page.
 * @param {object} [options]
 * @param {string} [options.update] "apply" (default), "command", "download" or "none"
 * @param {string} [options.metrics] "on" (default), "off", "admin", "profile" or "none"
 * @param {number} [options.start] the demo's start time in ms (default: now)
 * @param {boolean} [options.simulate] run the simulation (default true)
 * @param {number} [options.latency] ms before every reply (default 150)
 * @param {boolean} [options.supervised] a demo that may not be stopped
 */
export function mockTransport(options = optionsFromQuery(globalThis.location?.search ?? '')) {
  const o = { update: 'apply', metrics: 'on', start: Date.now(), simulate: true, latency: 150, supervised: false, ...options }
  const t0 = o.start
  const sessions = demoSessions(t0)
  const byKey = new Map(sessions.map((s) => [s.key, s]))
  const settings = { maxHours: 36, marginMin: 5, scanSeconds: 5, showMissed: true }
  let rules = []
  let ledger = demoLedger(t0, sessions)
  const pings = new Map(sessions.map((s) => [s.key, []]))
  const info = {
    name: 'emberline',
    version: VERSION,
    os: 'linux',
    arch: 'amd64',
    profile: 'public',
    installKind: o.update === 'command' ? 'deb' : o.update === 'download' ? 'archive' : 'appimage',
    dataDir: '/home/dev/.local/state/emberline',
    supervised: Boolean(o.supervised),
  }
  let update = demoUpdate(o.update)
  let metrics = demoMetrics(o.metrics)
  let pingSeq = 0
  let planSeq = 0
  let down = false
  let stopped = false
  let simulating = false
  const subs = new Set()
  const timers = new Set()

  const now = () => Date.now()
  const later = (ms, fn) => {
    if (stopped) return null
    const id = setTimeout(() => {
      timers.delete(id)
      if (!stopped) fn()
    }, ms)
    timers.add(id)
    return id
  }
  const every = (ms, fn) => {
    const id = setInterval(() => {
      if (!stopped) fn()
    }, ms)
    timers.add(id)
    return id
  }

  function emit(type, data) {
    if (down || stopped) return
    for (const s of subs) s.onEvent(type, copy(data))
  }
  // Changes made by requests reach the stream a little after the reply.
  // The event carries the record as it was when the request changed it.
  const emitSoon = (type, data) => {
    const snapshot = copy(data)
    later(50, () => emit(type, snapshot))
  }
  const links = (state) => subs.forEach((s) => s.onLink(state))

  function view(s) {
    const costs = demoCosts(s, settings.marginMin)
    const v = { ...s, costs, cacheExpiresAt: iso(Date.parse(s.lastCall) + s.cacheTtl * 1000) }
    if (!v.plan) delete v.plan
    for (const k of ['summary', 'quiet', 'reachWhy']) if (!v[k]) delete v[k]
    return v
  }
  const views = () => sessions.map(view)

  function greet(sub) {
    sub.onEvent('hello', copy({ version: info.version, info, startup: { ready: true } }))
    sub.onEvent('sessions', copy(views()))
    sub.onEvent('projects', copy(rules))
  }

  function sessionOr404(key) {
    return byKey.get(key) ?? fail(404, 'No session with that key.')
  }
  function reachable(s) {
    if (s.reach === 'none') fail(409, s.reachWhy || 'This session cannot be reached.')
  }
  const livePlan = (s) => (s.plan && (s.plan.state === 'active' || s.plan.state === 'paused') ? s.plan : null)
  const interval = (s) => demoCosts(s, settings.marginMin).pingInterval

  function newPlan(s, hours, indefinite) {
    const t = now()
    const nextPing = simulating ? t + 20_000 : Math.max(t + 15_000, Date.parse(s.lastCall) + interval(s) * 1000)
    const plan = {
      id: `plan-${++planSeq}`,
      key: s.key,
      pid: s.pid,
      hours,
      startedAt: iso(t),
      until: iso(t + hours * HOUR),
      state: 'active',
      endedAt: ZERO_TIME,
      nextPing: iso(nextPing),
      pings: 0,
      pingCost: 0,
      project: s.project,
    }
    if (indefinite) plan.indefinite = true
    return plan
  }

  // Seeds the demo's plans and past pings.
  function seed() {
    const t = now()
    const [, billing, , dark, charts, , backfill, schema] = sessions
    billing.plan = { ...newPlan(billing, 4, false), startedAt: iso(t - 40 * MIN), until: iso(t + 200 * MIN), pings: 1, pingCost: 0.031 }
    dark.plan = { ...newPlan(dark, 8, false), state: 'paused', reason: 'You typed in this session; the plan waits until it is idle again.', pings: 2, pingCost: 0.05 }
    delete dark.plan.nextPing
    charts.plan = { ...newPlan(charts, settings.maxHours, true), pings: 3, pingCost: 0.55 }
    backfill.plan = { ...newPlan(backfill, 12, false), blocked: 'waiting for the transcript to settle' }
    const record = (s, ago, state, extra = {}) => ({
      id: 'p' + (++pingSeq).toString(36).padStart(6, '0'),
      planId: s.plan?.id ?? 'plan-old',
      key: s.key,
      sentAt: iso(t - ago),
      state,
      calls: state === 'verified' ? 1 : 0,
      usage: { input: 12, output: 4, cacheRead: state === 'verified' ? s.contextTokens : 0, cacheWrite5m: 0, cacheWrite1h: 40 },
      cost: state === 'verified' ? demoCosts(s, settings.marginMin).ping : 0,
      cold: false,
      contextTokens: s.contextTokens,
      ...extra,
    })
    pings.get(billing.key).push(record(billing, 15 * MIN, 'verified'))
    pings.get(dark.key).push(record(dark, 70 * MIN, 'withdrawn'), record(dark, 125 * MIN, 'verified'))
    pings.get(charts.key).push(
      record(charts, 28 * MIN, 'delivered'),
      record(charts, 83 * MIN, 'verified'),
      record(charts, 138 * MIN, 'verified', { cold: true, cost: demoCosts(charts, settings.marginMin).recache }),
    )
    pings.get(schema.key).push(record(schema, 3 * HOUR, 'failed', { error: 'the messaging socket refused the connection' }))
  }
  seed()

  function sendPing(s) {
    const plan = livePlan(s)
    const p = {
      id: 'p' + (++pingSeq).toString(36).padStart(6, '0'),
      planId: plan?.id ?? '',
      key: s.key,
      sentAt: iso(now()),
      state: 'sending',
      calls: 0,
      usage: { input: 0, output: 0, cacheRead: 0, cacheWrite5m: 0, cacheWrite1h: 0 },
      cost: 0,
      cold: false,
      contextTokens: s.contextTokens,
    }
    pings.get(s.key).unshift(p)
    if (plan) delete plan.nextPing
    const step = (ms, state, fn) =>
      later(ms, () => {
        p.state = state
        fn?.()
        emit('ping', p)
      })
    step(1200, 'delivered')
    step(2600, 'seen')
    step(4200, 'verified', () => {
      const costs = demoCosts(s, settings.marginMin)
      p.calls = 1
      p.cost = costs.ping
      p.usage = { input: 12, output: 4, cacheRead: s.contextTokens, cacheWrite5m: 0, cacheWrite1h: 40 }
      s.lastCall = iso(now())
      const cur = livePlan(s)
      if (cur && cur.id === p.planId) {
        cur.pings++
        cur.pingCost += p.cost
        cur.nextPing = iso(now() + costs.pingInterval * 1000)
        delete cur.blocked
        later(0, () => {
          emit('plan', cur)
          emit('sessions', views())
        })
      } else {
        later(0, () => emit('sessions', views()))
      }
    })
    return p
  }

  function tick() {
    const t = now()
    for (const s of sessions) {
      const plan = s.plan
      if (!plan || plan.state !== 'active') continue
      if (!plan.indefinite && Date.parse(plan.until) <= t) {
        plan.state = 'done'
        plan.endedAt = iso(t)
        delete plan.nextPing
        emit('plan', plan)
        continue
      }
      const busy = pings.get(s.key).some((p) => p.state === 'sending' || p.state === 'delivered')
      if (!plan.blocked && s.status === 'idle' && plan.nextPing && Date.parse(plan.nextPing) <= t && !busy) {
        const p = sendPing(s)
        emit('ping', p)
        emit('plan', plan)
      }
    }
  }

  function startSimulation() {
    if (simulating || !o.simulate) return
    simulating = true
    every(1000, tick)
    later(45_000, () => {
      const s = sessions.find((x) => x.harness === 'codex' && x.status === 'working')
      if (!s) return
      s.status = 'idle'
      s.statusSince = iso(now())
      s.lastCall = iso(now())
      s.contextTokens += 9000
      emit('sessions', views())
    })
    later(100_000, () => {
      const s = sessions.find((x) => x.plan?.state === 'active' && !x.plan.indefinite && !x.plan.blocked)
      if (!s) return
      const t = now()
      const plan = s.plan
      const costs = demoCosts(s, settings.marginMin)
      const entry = {
        id: ledger.length + 1,
        planId: plan.id,
        key: s.key,
        harness: s.harness,
        title: s.title,
        project: s.project,
        model: s.model,
        idleFrom: plan.startedAt,
        endedAt: iso(t),
        endedBy: 'returned',
        outcome: 'saved',
        pings: plan.pings,
        pingCost: plan.pingCost,
        avoided: costs.recache,
        net: costs.recache - plan.pingCost,
        contextSize: s.contextTokens,
      }
      ledger = [...ledger, entry]
      s.savedTotal += entry.net
      plan.state = 'done'
      plan.endedAt = iso(t)
      delete plan.nextPing
      s.status = 'working'
      s.statusSince = iso(t)
      s.lastHuman = iso(t)
      emit('ledger', entry)
      emit('plan', plan)
      emit('sessions', views())
    })
  }

  function simulateUpdate() {
    const step = every(450, () => {
      update.progress = Math.min(1, update.progress + 0.12 + Math.random() * 0.1)
      if (update.progress >= 1) {
        clearInterval(step)
        timers.delete(step)
        update.state = 'installing'
        emit('update', update)
        later(1200, restart)
      } else {
        emit('update', update)
      }
    })
  }

  function restart() {
    down = true
    links('down')
    later(3000, () => {
      info.version = update.latest?.version ?? info.version
      update = { enabled: true, current: info.version, state: 'idle', progress: 0, lastCheck: iso(now()) }
      links('connecting')
      later(400, () => {
        down = false
        links('open')
        subs.forEach(greet)
        emit('update', update)
      })
    })
  }

  function stop() {
    stopped = true
    for (const id of timers) {
      clearTimeout(id)
      clearInterval(id)
    }
    timers.clear()
    links('down')
  }

  function ledgerReply(q) {
    const from = q.get('from') ? Date.parse(q.get('from')) : -Infinity
    const to = q.get('to') ? Date.parse(q.get('to')) : Infinity
    const entries = ledger.filter((e) => Date.parse(e.endedAt) >= from && Date.parse(e.endedAt) < to)
    const totals = { saved: 0, wasted: 0, net: 0, pingCost: 0, pings: 0, returns: 0, expired: 0 }
    for (const e of entries) {
      totals.pingCost += e.pingCost
      totals.pings += e.pings
      if (e.outcome === 'saved') {
        totals.saved += e.net
        totals.returns++
      } else {
        totals.wasted -= e.net
      }
      if (e.endedBy === 'expired') totals.expired++
    }
    totals.net = totals.saved - totals.wasted
    return { entries, totals }
  }

  function missedReply(q) {
    const rows = []
    for (const s of sessions) {
      if (livePlan(s)) continue
      const c = demoCosts(s, settings.marginMin)
      const saved = c.known ? 2 * (c.recache - 4 * c.ping) : 0
      const wasted = c.known ? 12 * c.ping : 0
      rows.push({
        key: s.key,
        title: s.title,
        project: s.project,
        model: s.model,
        saved,
        wasted,
        net: saved - wasted,
        returns: c.known ? 2 : 0,
        expired: c.known ? 1 : 0,
        known: c.known,
      })
    }
    rows.sort((a, b) => b.net - a.net)
    const sum = (k) => rows.reduce((n, r) => n + r[k], 0)
    return {
      since: q.get('since') || iso(now() - 168 * HOUR),
      hours: settings.maxHours,
      saved: sum('saved'),
      wasted: sum('wasted'),
      net: sum('net'),
      returns: sum('returns'),
      expired: sum('expired'),
      sessions: rows,
    }
  }

  function previewReply() {
    const day = new Date(now() - DAY).toISOString().slice(0, 10)
    const newest = [...ledger].sort((a, b) => Date.parse(b.endedAt) - Date.parse(a.endedAt)).slice(0, 5)
    const groups = new Map()
    for (const e of newest) {
      const k = [e.harness, e.model, e.outcome, e.endedBy].join('|')
      const g = groups.get(k) ?? { harness: e.harness, model: e.model, outcome: e.outcome, endedBy: e.endedBy, count: 0, pings: 0, pingCostUsd: 0, avoidedUsd: 0, netUsd: 0 }
      g.count++
      g.pings += e.pings
      g.pingCostUsd = Math.round((g.pingCostUsd + e.pingCost) * 100) / 100
      g.avoidedUsd = Math.round((g.avoidedUsd + e.avoided) * 100) / 100
      g.netUsd = Math.round((g.netUsd + e.net) * 100) / 100
      groups.set(k, g)
    }
    const report = {
      schema: 2,
      installId: metrics.installId,
      day,
      version: info.version,
      os: info.os,
      arch: info.arch,
      profile: info.profile,
      sessions: { claude: 8, codex: 4 },
      plans: { started: 5, indefinite: 1, hours: 33 },
      pings: { sent: 41, verified: 37, cold: 1, failed: 2, costUsd: 1.84 },
      outcomes: [...groups.values()],
    }
    if (metrics.experiments) {
      report.experiments = [
        { experiment: 'warm-2026', arm: 'hold', harness: 'claude', model: 'claude-sonnet-4-5', episodes: 6, returned: 4, warm: 1, pings: 0, pingCalls: 0, pingCostUsd: 0, rewriteUsd: 1.12, costUsd: 1.12, costSqUsd: 0.41, contextTokens: 512000, quietMinutes: 340 },
        { experiment: 'warm-2026', arm: 'ping', harness: 'claude', model: 'claude-sonnet-4-5', episodes: 7, returned: 5, warm: 5, pings: 19, pingCalls: 19, pingCostUsd: 0.38, rewriteUsd: 0.1, costUsd: 0.48, costSqUsd: 0.05, contextTokens: 604000, quietMinutes: 395 },
      ]
    }
    return report
  }

  function setMetrics(body) {
    const lockedText = metrics.lockedBy === 'admin' ? 'administrator' : 'distribution profile'
    if ('enabled' in body && body.enabled !== metrics.enabled) {
      if (!metrics.available) fail(409, 'Not available in this installation: no usage hub is configured')
      if (metrics.locked) fail(403, `Usage reports are locked by the ${lockedText}.`)
    }
    if ('experiments' in body && body.experiments !== metrics.experiments) {
      if (!metrics.available) fail(409, 'Not available in this installation: no usage hub is configured')
      if (metrics.experimentsLocked) fail(403, 'Experiments are locked.')
    }
    if (body.noticed) metrics.noticed = true
    if ('experiments' in body) metrics.experiments = Boolean(body.experiments)
    if ('enabled' in body) {
      metrics.enabled = Boolean(body.enabled)
      metrics.queued = metrics.enabled ? metrics.queued : 0
    }
    emitSoon('metrics', metrics)
    return metrics
  }

  function route(method, path, body) {
    const [p, query = ''] = path.split('?')
    const q = new URLSearchParams(query)
    const m = /^sessions\/([^/]+)(?:\/(plan|ping|pings))?$/.exec(p)
    if (m) return sessionRoute(method, decodeURIComponent(m[1]), m[2] ?? '', q, body ?? {})
    switch (`${method} ${p}`) {
      case 'GET info':
        return info
      case 'GET health':
        return { name: 'emberline', version: info.version, port: 4344 }
      case 'GET sessions':
        return views()
      case 'GET ledger':
        return ledgerReply(q)
      case 'GET missed':
        return missedReply(q)
      case 'GET settings':
        return settings
      case 'PUT settings': {
        const next = { ...settings, ...body }
        if (!(next.maxHours >= 0.5 && next.maxHours <= 168)) fail(400, 'maxHours must be between 0.5 and 168')
        if (!(next.marginMin >= 1 && next.marginMin <= 15)) fail(400, 'marginMin must be between 1 and 15')
        if (!(next.scanSeconds >= 2 && next.scanSeconds <= 60)) fail(400, 'scanSeconds must be between 2 and 60')
        Object.assign(settings, next)
        emitSoon('settings', settings)
        return settings
      }
      case 'GET projects':
        return rules
      case 'PUT projects': {
        const project = String(body?.project ?? '')
        if (!project.startsWith('/')) fail(400, 'project must be an absolute path')
        const rule = { project, createdAt: iso(now()) }
        if (body.indefinite) rule.indefinite = true
        else if (!(body.hours > 0 && body.hours <= settings.maxHours)) fail(400, `hours must be in (0, ${settings.maxHours}]`)
        else rule.hours = body.hours
        rules = [...rules.filter((r) => r.project !== project), rule]
        emitSoon('projects', rules)
        return rule
      }
      case 'DELETE projects': {
        const project = q.get('project') ?? ''
        if (!rules.some((r) => r.project === project)) fail(404, 'No rule for that project.')
        rules = rules.filter((r) => r.project !== project)
        emitSoon('projects', rules)
        return undefined
      }
      case 'GET metrics':
        return metrics
      case 'PUT metrics':
        return setMetrics(body ?? {})
      case 'GET metrics/preview':
        return previewReply()
      case 'POST metrics/reset-id':
        metrics.installId = crypto.randomUUID()
        emitSoon('metrics', metrics)
        return metrics
      case 'GET update':
        return update
      case 'POST update/check':
        update.lastCheck = iso(now())
        return update
      case 'POST update/apply':
        if (!(update.state === 'available' && update.action === 'apply')) fail(409, 'No update can be applied here.')
        update.state = 'downloading'
        update.progress = 0
        simulateUpdate()
        return update
      case 'POST quit':
        if (info.supervised) fail(409, 'emberline is supervised; its host stops it.')
        later(100, stop)
        return { quitting: true }
    }
    return fail(404, `mock: no route for ${method} ${path}`)
  }

  function sessionRoute(method, key, what, q, body) {
    const s = sessionOr404(key)
    switch (`${method} ${what}`) {
      case 'GET ':
        return view(s)
      case 'POST plan': {
        reachable(s)
        if (livePlan(s)) fail(409, 'This session already has a plan.')
        let hours
        if (body.indefinite) {
          const be = demoCosts(s, settings.marginMin).breakEvenHours
          hours = be > 0 ? Math.min(settings.maxHours, be) : settings.maxHours
        } else {
          if (!(body.hours > 0)) fail(400, 'hours must be positive')
          hours = Math.min(body.hours, settings.maxHours)
        }
        s.plan = newPlan(s, hours, Boolean(body.indefinite))
        emitSoon('plan', s.plan)
        return s.plan
      }
      case 'PATCH plan': {
        const plan = livePlan(s) ?? fail(404, 'This session has no plan.')
        if (body.resume) {
          if (plan.state !== 'paused') fail(409, 'The plan is not paused.')
          plan.state = 'active'
          delete plan.reason
          plan.nextPing = iso(now() + 20_000)
        } else {
          if (!(body.addHours > 0)) fail(400, 'addHours must be positive')
          const until = Date.parse(plan.until)
          const next = Math.min(until + body.addHours * HOUR, now() + settings.maxHours * HOUR)
          if (next <= until) fail(400, `The plan already ends ${settings.maxHours}h from now, the longest allowed.`)
          plan.until = iso(next)
          plan.hours += (next - until) / HOUR
        }
        emitSoon('plan', plan)
        return plan
      }
      case 'DELETE plan': {
        const plan = livePlan(s) ?? fail(404, 'This session has no plan.')
        plan.state = 'cancelled'
        plan.endedAt = iso(now())
        delete plan.nextPing
        delete plan.blocked
        emitSoon('plan', plan)
        return undefined
      }
      case 'POST ping': {
        reachable(s)
        if (s.status === 'working') fail(409, 'The session is working; it is pinged once it is idle.')
        const p = sendPing(s)
        emitSoon('ping', p)
        if (livePlan(s)) emitSoon('plan', livePlan(s))
        return p
      }
      case 'GET pings': {
        const limit = Number(q.get('limit')) > 0 ? Number(q.get('limit')) : 50
        return [...pings.get(key)].sort((a, b) => Date.parse(b.sentAt) - Date.parse(a.sentAt)).slice(0, limit)
      }
    }
    return fail(404, `mock: no route for ${method} sessions/${encodeURIComponent(key)}${what ? '/' + what : ''}`)
  }

  return {
    async request(method, path, body) {
      if (!stopped && o.latency > 0) await new Promise((r) => setTimeout(r, o.latency))
      if (stopped) throw new ApiError('emberline is not reachable', 0)
      return copy(route(method, path, body))
    },
    subscribe(onEvent, onLink) {
      const sub = { onEvent, onLink }
      subs.add(sub)
      onLink('connecting')
      const open = () => {
        if (stopped || down || !subs.has(sub)) return
        onLink('open')
        greet(sub)
      }
      if (o.simulate) later(300, open)
      else open()
      startSimulation()
      return () => subs.delete(sub)
    },
  }
}
