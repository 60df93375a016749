// Session rows, project groups and plan arithmetic: pure derivations from the server's
// session views and a clock. A row is made once per session; its countdowns read `now`, which
// ticks once a second, so each tick redraws what counts down and nothing else.
import { ref, computed, markRaw } from 'vue'
import { parseTime, pathName, hours as hoursText } from './format.js'
import { state } from './state.js'

/** Plan lengths offered as presets, in hours. */
export const PRESETS = [1, 2, 4, 8, 12, 24]

/** Two hours: a session working longer than this without a change is shown as stale. */
export const STALE_MS = 7_200_000

/** The clock that drives countdowns: milliseconds since the epoch, refreshed by `startClock`. */
export const now = ref(Date.now())

let clockTimer = null

/**
 * Starts the 1-second clock (once). Returns a function that stops it.
 * @returns {() => void}
 */
export function startClock() {
  if (!clockTimer) {
    now.value = Date.now()
    clockTimer = setInterval(() => {
      now.value = Date.now()
    }, 1000)
  }
  return () => {
    clearInterval(clockTimer)
    clockTimer = null
  }
}

/**
 * The display title of a session: its trimmed title, else the last element of its working
 * directory, else the first 8 characters of its id.
 * @param {object} s SessionView
 * @returns {string}
 */
export function displayTitle(s) {
  const t = (s?.title ?? '').trim()
  if (t) return t
  const last = String(s?.cwd ?? '').split(/[/\\]/).filter(Boolean).pop()
  if (last) return last
  return String(s?.id ?? '').slice(0, 8)
}

/**
 * Where a session runs relative to its project: "." at the project root (or without a working
 * directory), "./sub/dir" below it, else the working directory itself.
 * @param {object} s SessionView
 * @returns {string}
 */
export function where(s) {
  const cwd = s?.cwd ?? ''
  const project = s?.project ?? ''
  if (!cwd || cwd === project) return '.'
  if (project && cwd.startsWith(project.endsWith('/') ? project : project + '/')) {
    return './' + cwd.slice(project.length).replace(/^\/+/, '')
  }
  return cwd
}

/**
 * The derived row of one session, whose clock-bound fields are read from `clock` (milliseconds
 * since the epoch) whenever they are read: { s, key, title, where, working, quiet, plan, kept,
 * paused, ttlMs } stay as made, { stale, leftMs, warm, humanAgoMs, nextPingMs, untilMs } follow
 * the clock. A view that reads only the first kind is not drawn again when the clock ticks.
 * @param {object} s SessionView
 * @param {() => number} clock
 * @returns {object}
 */
function makeRow(s, clock) {
  const working = s.status === 'working'
  const quiet = working ? s.quiet || '' : ''
  const since = parseTime(s.statusSince)
  const plan = s.plan && (s.plan.state === 'active' || s.plan.state === 'paused') ? s.plan : null
  const ttlMs = s.cacheTtl > 0 ? s.cacheTtl * 1000 : 3_600_000
  // A working agent refreshes its cache with every call: its cache stays full.
  const full = working && !quiet
  const expires = full ? null : parseTime(s.cacheExpiresAt)
  const human = parseTime(s.lastHuman)
  const next = plan?.state === 'active' ? parseTime(plan.nextPing) : null
  const until = plan && !plan.indefinite ? parseTime(plan.until) : null
  return {
    s,
    key: s.key,
    title: displayTitle(s),
    where: where(s),
    working,
    quiet,
    plan,
    kept: plan?.state === 'active',
    paused: plan?.state === 'paused',
    ttlMs,
    get stale() {
      return working && since !== null && clock() - since > STALE_MS
    },
    get leftMs() {
      if (full) return ttlMs
      return expires === null ? -1 : expires - clock()
    },
    get warm() {
      return working || this.leftMs > 0
    },
    get humanAgoMs() {
      return human === null ? null : Math.max(0, clock() - human)
    },
    get nextPingMs() {
      return next === null ? null : next - clock()
    },
    get untilMs() {
      return until === null ? null : until - clock()
    },
  }
}

/**
 * The derived row of one session at time `nowMs`:
 * { s, key, title, where, working, quiet, stale, plan, kept, paused, ttlMs, leftMs, warm,
 *   humanAgoMs, nextPingMs, untilMs } (see `makeRow`).
 * @param {object} s SessionView
 * @param {number} nowMs
 * @returns {object}
 */
export function sessionRow(s, nowMs) {
  return makeRow(s, () => nowMs)
}

// Whether two lists hold the same items in the same order.
function sameItems(a, b) {
  return Boolean(a && b) && a.length === b.length && a.every((x, i) => x === b[i])
}

/**
 * A computed list that stays the same list while `make` gives the same items in the same order:
 * the lists of rows are made again as the clock ticks, and a tick that changes nothing must not
 * lay the rows out again.
 * @param {() => Array} make
 * @returns {import('vue').ComputedRef<Array>}
 */
export function stableList(make) {
  return computed((previous) => {
    const list = make()
    return sameItems(previous, list) ? previous : list
  })
}

// The row made for each session key, with the session's JSON text it was made from: a sessions
// event that repeats a session unchanged keeps its row, so nothing that shows it is drawn again.
// The sessions are plain records (the store replaces the list on every change), so reading them
// here watches nothing but the list.
let made = new Map()
const clockNow = () => now.value

/**
 * The rows of every live session, in the order of `state.sessions`; their clock-bound fields
 * follow the 1-second clock. The list itself changes only when a session does.
 */
export const rows = stableList(() => {
  const next = new Map()
  const list = (state.sessions ?? []).map((s) => {
    const text = JSON.stringify(s)
    const old = made.get(s.key)
    const row = old && old.text === text ? old.row : markRaw(makeRow(s, clockNow))
    next.set(s.key, { text, row })
    return row
  })
  made = next
  return list
})

/**
 * The longest plan a session may get: { hours, by: "breakEven" | "settings", why }.
 * @param {object} s SessionView
 * @param {object|null} settings
 * @returns {{hours: number, by: string, why: string}}
 */
export function planCap(s, settings = state.settings) {
  const limit = settings?.maxHours ?? 36
  const be = s?.costs?.known && s.costs.breakEvenHours > 0 ? s.costs.breakEvenHours : Infinity
  if (be < limit) {
    return {
      hours: be,
      by: 'breakEven',
      why: `Capped at ${hoursText(be)}: after that, the pings would cost more than re-caching this context once.`,
    }
  }
  return { hours: limit, by: 'settings', why: `Capped at ${hoursText(limit)} by the "Longest plan" setting.` }
}

/**
 * The plan lengths to offer under a cap: the presets not above it, then the cap itself when it
 * exceeds the largest of them (or 0) by at least a quarter hour. 36 → 1,2,4,8,12,24,36; 5.3 → 1,2,4,5.3.
 * @param {number} cap
 * @returns {number[]}
 */
export function presetChoices(cap) {
  const out = PRESETS.filter((h) => h <= cap)
  const top = out.length ? out[out.length - 1] : 0
  if (cap - top >= 0.25) out.push(cap)
  return out
}

/**
 * Seconds between pings of a session: the server's interval, else the cache lifetime minus the
 * margin, at least 60.
 * @param {object} s SessionView
 * @param {object|null} settings
 * @returns {number}
 */
export function pingInterval(s, settings = state.settings) {
  if (s?.costs?.pingInterval > 0) return s.costs.pingInterval
  const ttl = s?.cacheTtl > 0 ? s.cacheTtl : 3600
  const margin = settings?.marginMin ?? 5
  return Math.max(60, ttl - margin * 60)
}

/**
 * What keeping a session warm for `h` hours costs: { pings, cost, recache, saving }.
 * @param {object} s SessionView
 * @param {number} h
 * @param {object|null} settings
 */
export function estimate(s, h, settings = state.settings) {
  const pings = Math.ceil((h * 3600) / pingInterval(s, settings))
  const cost = pings * (s?.costs?.ping ?? 0)
  const recache = s?.costs?.recache ?? 0
  return { pings, cost, recache, saving: recache - cost }
}

/**
 * Dollars per hour of keeping a session warm.
 * @param {object} s SessionView
 * @param {object|null} settings
 * @returns {number}
 */
export function hourlyCost(s, settings = state.settings) {
  return ((s?.costs?.ping ?? 0) * 3600) / pingInterval(s, settings)
}

/**
 * Why a session cannot be reached.
 * @param {object} s SessionView
 * @returns {string}
 */
export function unreachableWhy(s) {
  if (s?.reachWhy) return s.reachWhy
  return s?.harness === 'claude'
    ? 'This Claude Code session has no messaging socket.'
    : 'This Codex session cannot take queued messages.'
}

/**
 * The words for a working session's quiet cause.
 * @param {string} cause
 * @returns {string}
 */
export function quietText(cause) {
  switch (cause) {
    case 'subagents':
      return 'waiting on background sub-agents'
    case 'tool':
      return 'waiting on a long tool call'
    case 'waiting':
      return 'waiting for your answer'
    default:
      return 'busy, but not calling the model'
  }
}

const collator = new Intl.Collator(undefined)
const nameCollator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true })

function rank(r) {
  if (r.kept || r.paused) return 0
  if (r.working) return 1
  if (r.warm) return 2
  return 3
}

/** Sort comparator, warm first: kept or paused, working, warm (soonest cold first), the rest. */
export function compareWarmFirst(a, b) {
  const ra = rank(a)
  const rb = rank(b)
  if (ra !== rb) return ra - rb
  if (ra === 2 && a.leftMs !== b.leftMs) return a.leftMs - b.leftMs
  return collator.compare(a.title, b.title)
}

/** Sort comparator for cold rows: most recently cooled first, then by title. */
export function compareCold(a, b) {
  if (a.leftMs !== b.leftMs) return b.leftMs - a.leftMs
  return collator.compare(a.title, b.title)
}

/** Whether a row counts as warm or kept. */
export function isWarmOrKept(r) {
  return Boolean(r.kept || r.paused || r.warm)
}

/**
 * Groups rows into projects: [{ id, name, rows, kept, warm, active, line, nextCold, warmValue, dot }],
 * projects with kept sessions first, then active ones, then by name.
 * @param {object[]} list session rows
 * @returns {object[]}
 */
export function projectGroups(list) {
  const byId = new Map()
  for (const r of list) {
    const id = r.s.project || r.s.cwd || '?'
    if (!byId.has(id)) byId.set(id, [])
    byId.get(id).push(r)
  }
  const groups = []
  for (const [id, members] of byId) {
    const sorted = [...members].sort(compareWarmFirst)
    const kept = sorted.filter((r) => r.kept || r.paused).length
    const warmRows = sorted.filter((r) => r.warm && !r.kept && !r.paused)
    const warm = warmRows.length
    const parts = []
    if (kept > 0) parts.push(`${kept} kept warm`)
    if (warm > 0) parts.push(`${warm} warm`)
    parts.push(`${sorted.length} ${sorted.length === 1 ? 'session' : 'sessions'}`)
    let nextCold = null
    for (const r of sorted) {
      if (r.kept || r.working || !(r.leftMs > 0)) continue
      if (!nextCold || r.leftMs < nextCold.leftMs) nextCold = r
    }
    groups.push({
      id,
      name: pathName(id),
      rows: sorted,
      kept,
      warm,
      active: kept + warm > 0,
      line: parts.join(' · '),
      nextCold,
      warmValue: warmRows.reduce((sum, r) => sum + (r.s.costs?.recache ?? 0), 0),
      dot: kept > 0 ? 'kept' : warm > 0 ? 'warm' : 'cold',
    })
  }
  return groups.sort(
    (a, b) =>
      (b.kept > 0) - (a.kept > 0) ||
      b.active - a.active ||
      nameCollator.compare(a.name, b.name) ||
      (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
  )
}

/** The project groups of every live session, recomputed as the rows and the clock move. */
export const groups = computed(() => projectGroups(rows.value))

/**
 * Ledger totals over a subset of entries (one project's):
 * { saved, wasted, net, pingCost, pings, returns, expired }.
 * @param {object[]} entries LedgerEntry list
 */
export function ledgerTotals(entries) {
  const t = { saved: 0, wasted: 0, net: 0, pingCost: 0, pings: 0, returns: 0, expired: 0 }
  for (const e of entries) {
    t.net += e.net ?? 0
    t.pingCost += e.pingCost ?? 0
    t.pings += e.pings ?? 0
    if (e.outcome === 'saved') {
      t.saved += e.net ?? 0
      t.returns++
    } else {
      t.wasted -= e.net ?? 0
      t.expired++
    }
  }
  return t
}
