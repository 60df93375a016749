// The app state that every view reads, and the operations views call. Each operation sends
// its request, changes the state with the reply and shows its notification; events from the
// stream and the polls that stand in while the stream is down keep the state current.
import { reactive, watch, markRaw } from 'vue'
import { apiTransport } from './api.js'
import { load, save } from './persist.js'
import { compareVersions } from './version.js'
import { money, hours as hoursText, pathName, parseTime } from './format.js'
import { displayTitle } from './rows.js'
import { state, zeroTotals } from './state.js'

// Views read the state and the ledger ranges through the store, beside its operations.
export { state, LEDGER_RANGES } from './state.js'

const RANGE_DAYS = { '7d': 7, '30d': 30, '90d': 90 }
const DOWN_POLL_MS = 10_000
const MISSED_REFRESH_MS = 300_000
const LEDGER_DEBOUNCE_MS = 300
const PING_HISTORY = 50
const MAX_TOASTS = 4
const NOTICED_PINGS = 1000

/** The notification stack: [{ id, kind: "info"|"success"|"error", title, body?, action?: { label, run } }]. */
export const toasts = reactive([])

let transport = null
let unsubscribe = null
let firstLoadDone = false
let downPoll = null
let missedTimer = null
let ledgerTimer = null
let lastHelloVersion = null
let toastSeq = 0
const toastTimers = new Map()
// The last state and cold flag noticed per ping id, so that a repeated event never toasts twice
// whether or not the session's history is loaded.
const noticedPings = new Map()

/**
 * Uses a transport for every request and the event stream (the demo backend's, or a fake in tests).
 * @param {{request: Function, subscribe: Function}} t
 */
export function useTransport(t) {
  transport = t
}

/**
 * One request through the current transport; rejects with an ApiError.
 * @param {string} method
 * @param {string} path relative to the API base
 * @param {*} [body]
 */
export function request(method, path, body) {
  if (!transport) transport = apiTransport()
  return transport.request(method, path, body)
}

const enc = encodeURIComponent

/** The text of an error: its message, else its text form. */
export function errorText(e) {
  return e?.message || String(e)
}

/**
 * Shows a toast; returns its id. `life` in ms: default 8,000 for errors and 4,000 otherwise,
 * 0 keeps it until dismissed. More than four toasts dismiss the oldest.
 * @param {{kind?: string, title: string, body?: string, action?: {label: string, run: Function}, life?: number}} t
 * @returns {number}
 */
export function addToast({ kind = 'info', title, body, action, life }) {
  const id = ++toastSeq
  const t = { id, kind, title }
  if (body !== undefined && body !== '') t.body = body
  if (action) t.action = action
  toasts.push(t)
  while (toasts.length > MAX_TOASTS) dismissToast(toasts[0].id)
  const ms = life ?? (kind === 'error' ? 8000 : 4000)
  if (ms > 0) toastTimers.set(id, setTimeout(() => dismissToast(id), ms))
  return id
}

/**
 * Removes a toast and cancels its timer.
 * @param {number} id
 */
export function dismissToast(id) {
  clearTimeout(toastTimers.get(id))
  toastTimers.delete(id)
  const i = toasts.findIndex((t) => t.id === id)
  if (i >= 0) toasts.splice(i, 1)
}

function session(key) {
  return state.sessions.find((s) => s.key === key)
}

// The session list is a value: every reply or event that brings one replaces it, and a plan that
// changes gives its session a new record in a new list. Nothing in it is made reactive (hundreds of
// sessions would be watched field by field for nothing); views see a change as a new list.
function setSessions(list) {
  state.sessions = markRaw(list ?? [])
}

function setPlanOf(key, plan) {
  setSessions(state.sessions.map((s) => (s.key === key ? { ...s, plan } : s)))
}

/**
 * The display title of the session with that key, or the key when it is not in the list.
 * @param {string} key
 * @returns {string}
 */
export function titleOf(key) {
  const s = session(key)
  return s ? displayTitle(s) : key
}

// A 401 reply: the server refused this page's token.
function refusedToken(e) {
  return e?.status === 401
}

function fail(title, e) {
  if (refusedToken(e)) {
    state.authError = true
    return
  }
  addToast({ kind: 'error', title, body: errorText(e) })
}

// Runs an operation that shows its failure; true when it succeeded.
async function op(title, fn) {
  try {
    await fn()
    return true
  } catch (e) {
    fail(title, e)
    return false
  }
}

// ---- applying records --------------------------------------------------------------------

function applyStartup(st) {
  const prev = state.startup
  state.startup = st
  if (st?.ready && prev && !prev.ready) refreshSessions().catch(() => {})
}

function applyPlan(plan) {
  if (!plan) return
  const s = session(plan.key)
  const old = s?.plan
  if (s) setPlanOf(plan.key, plan)
  if (old && old.id === plan.id && old.state === plan.state) return
  const title = titleOf(plan.key)
  switch (plan.state) {
    case 'paused':
      addToast({ kind: 'error', title: `Keepalive paused: ${title}`, body: plan.reason, life: 0 })
      break
    case 'failed':
      addToast({ kind: 'error', title: `Keepalive failed: ${title}`, body: plan.reason || plan.lastError, life: 0 })
      break
    case 'ended':
      if (old) addToast({ kind: 'info', title: `Keepalive ended: ${title}`, body: plan.reason })
      break
    case 'done':
      if (old) addToast({ kind: 'info', title: `Keepalive finished: ${title}` })
      break
  }
}

function notePing(p) {
  noticedPings.delete(p.id)
  noticedPings.set(p.id, { state: p.state, cold: Boolean(p.cold) })
  if (noticedPings.size > NOTICED_PINGS) noticedPings.delete(noticedPings.keys().next().value)
}

function byNewest(field) {
  return (a, b) => (parseTime(b[field]) ?? 0) - (parseTime(a[field]) ?? 0)
}

function putPing(p) {
  const list = state.pings[p.key]
  if (!list) return
  const i = list.findIndex((x) => x.id === p.id)
  if (i >= 0) list.splice(i, 1, p)
  else list.unshift(p)
  list.sort(byNewest('sentAt'))
  if (list.length > PING_HISTORY) list.splice(PING_HISTORY)
}

function applyPing(p) {
  if (!p) return
  putPing(p)
  const prev = noticedPings.get(p.id)
  notePing(p)
  if (prev && prev.state === p.state && prev.cold === Boolean(p.cold)) return
  const title = titleOf(p.key)
  if (p.state === 'failed') {
    addToast({ kind: 'error', title: `Ping failed: ${title}`, body: p.error })
  } else if (p.state === 'lost') {
    addToast({
      kind: 'error',
      title: `Ping lost: ${title}`,
      body: p.error || 'It was delivered but never showed up in the transcript.',
    })
  } else if (p.state === 'verified' && p.cold) {
    addToast({
      kind: 'error',
      title: `Cache was already cold: ${title}`,
      body: `The ping re-wrote the context (${money(p.cost)}).`,
    })
  }
}

function applyLedgerEntry(e) {
  clearTimeout(ledgerTimer)
  ledgerTimer = setTimeout(() => {
    ledgerTimer = null
    loadLedger()
  }, LEDGER_DEBOUNCE_MS)
  if (e?.outcome === 'saved') {
    addToast({ kind: 'success', title: `Saved ${money(e.net)}: ${e.title || titleOf(e.key)}` })
  }
}

function applyUpdateStatus(st) {
  if (!st) return
  const old = state.update
  state.update = st
  if (st.state === 'installing' && state.updatePhase === 'applying') state.updatePhase = 'restarting'
  if (st.state === 'error') state.updatePhase = 'idle'
  if (old?.state === 'downloading' && st.state === 'ready' && st.action === 'apply') state.updatePhase = 'restarting'
}

function reloadPage() {
  globalThis.location?.reload()
}

// The version check of a "hello". The first "hello" of a page has nothing to compare with, so it
// never counts as an update; a stored pending update still does.
function versionCheck(version, info) {
  if (info) state.info = info
  const last = lastHelloVersion
  const pending = load('pending-update', null)
  const newerThanLast = last !== null && compareVersions(version, last) > 0
  const newerThanPending = Boolean(pending) && compareVersions(version, pending.from ?? '') > 0
  if (newerThanLast || newerThanPending) {
    save('pending-update', null)
    if (pending || state.updatePhase !== 'idle') {
      reloadPage()
    } else {
      state.updatePhase = 'idle'
      addToast({
        kind: 'success',
        title: `Updated to ${version}`,
        body: 'Reload to use the new version of this page.',
        action: { label: 'Reload', run: reloadPage },
        life: 0,
      })
    }
  } else if (state.updatePhase === 'restarting' && version === last) {
    state.updatePhase = 'idle'
  }
  lastHelloVersion = version
}

/**
 * Handles one event of the stream.
 * @param {string} type
 * @param {*} data
 */
export function handleEvent(type, data) {
  switch (type) {
    case 'hello':
      versionCheck(data?.version, data?.info)
      if (data?.startup) applyStartup(data.startup)
      break
    case 'startup':
      applyStartup(data)
      break
    case 'sessions':
      setSessions(data)
      break
    case 'projects':
      state.projectRules = data ?? []
      break
    case 'plan':
      applyPlan(data)
      break
    case 'ping':
      applyPing(data)
      break
    case 'ledger':
      applyLedgerEntry(data)
      break
    case 'settings':
      state.settings = data
      loadMissed()
      break
    case 'update':
      applyUpdateStatus(data)
      break
    case 'metrics':
      state.metrics = data
      break
  }
}

function stopDownPoll() {
  clearInterval(downPoll)
  downPoll = null
}

async function downPollOnce() {
  try {
    setSessions(await request('GET', 'sessions'))
    state.error = ''
    state.authError = false
  } catch (e) {
    if (refusedToken(e)) state.authError = true
    state.error = errorText(e)
  }
}

/**
 * Handles a change of the event stream's link state.
 * @param {"connecting"|"open"|"down"} link
 */
export function handleLink(link) {
  const old = state.link
  state.link = link
  if (link === 'open') {
    stopDownPoll()
    if (old !== 'open' && firstLoadDone) fullLoad()
  } else if (link === 'down') {
    if (state.updatePhase === 'applying') state.updatePhase = 'restarting'
    if (!downPoll) {
      downPoll = setInterval(downPollOnce, DOWN_POLL_MS)
      downPollOnce()
    }
  }
}

// ---- loading -----------------------------------------------------------------------------

const FAILED = Symbol('failed')

/** Loads sessions and settings (required) and info, metrics, update, startup and project rules. */
export async function fullLoad() {
  const required = (p) => request('GET', p).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }))
  const optional = (p) => request('GET', p).catch(() => FAILED)
  const [sessions, settings, info, metrics, update, startup, projects] = await Promise.all([
    required('sessions'),
    required('settings'),
    optional('info'),
    optional('metrics'),
    optional('update'),
    optional('startup'),
    optional('projects'),
  ])
  const some = (v) => v !== FAILED && v !== undefined && v !== null
  if (sessions.ok && settings.ok) {
    if (some(startup)) applyStartup(startup)
    setSessions(sessions.v)
    state.settings = settings.v
    if (some(info)) state.info = info
    if (some(metrics)) state.metrics = metrics
    if (some(update)) applyUpdateStatus(update)
    if (projects !== FAILED) state.projectRules = projects ?? []
    state.error = ''
    state.authError = false
  } else {
    const e = sessions.ok ? settings.e : sessions.e
    if (refusedToken(e)) state.authError = true
    state.error = errorText(e)
  }
  state.loaded = true
  firstLoadDone = true
  await Promise.all([loadLedger(), loadMissed()])
}

/** Refreshes the session list; rejects on failure. */
export async function refreshSessions() {
  setSessions(await request('GET', 'sessions'))
}

/** Polls the start-up progress once (failures ignored). */
export async function pollStartup() {
  try {
    const st = await request('GET', 'startup')
    if (st) applyStartup(st)
  } catch {
    // the next poll tries again
  }
}

/** Loads the ledger of the chosen range into `state.ledger`. */
export async function loadLedger() {
  const l = state.ledger
  l.loading = true
  let path = 'ledger'
  if (l.range !== 'all') {
    let from
    if (l.range === 'today') {
      const d = new Date()
      from = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime()
    } else {
      from = Date.now() - RANGE_DAYS[l.range] * 86_400_000
    }
    path += '?from=' + enc(new Date(from).toISOString())
  }
  try {
    const reply = await request('GET', path)
    l.entries = [...(reply?.entries ?? [])].sort(byNewest('endedAt'))
    l.totals = { ...zeroTotals(), ...(reply?.totals ?? {}) }
    l.error = ''
  } catch (e) {
    l.error = errorText(e)
  } finally {
    l.loading = false
  }
}

/**
 * Chooses the ledger range, stores it and reloads the ledger.
 * @param {"today"|"7d"|"30d"|"90d"|"all"} range
 */
export function setLedgerRange(range) {
  state.ledger.range = range
  save('ledger-range', range)
  return loadLedger()
}

function stopMissedRefresh() {
  clearInterval(missedTimer)
  missedTimer = null
}

/** Loads the missed-savings estimate while "showMissed" is on, and keeps it refreshed. */
export async function loadMissed() {
  if (!state.settings?.showMissed) {
    stopMissedRefresh()
    state.missed = null
    return
  }
  if (!missedTimer) missedTimer = setInterval(loadMissed, MISSED_REFRESH_MS)
  try {
    state.missed = await request('GET', 'missed')
    state.missedError = ''
  } catch (e) {
    state.missedError = errorText(e)
  }
}

// ---- operations --------------------------------------------------------------------------

/**
 * Starts a plan of `h` hours. Resolves to true when it was started.
 * @param {string} key
 * @param {number} h
 */
export function startPlan(key, h) {
  return op('Could not start keepalive', async () => {
    applyPlan(await request('POST', `sessions/${enc(key)}/plan`, { hours: h }))
    addToast({ kind: 'success', title: `Keeping ${titleOf(key)} warm for ${hoursText(h)}` })
  })
}

/**
 * Keeps a session warm until the plan is stopped. Resolves to true when done.
 * @param {string} key
 */
export function keepIndefinitely(key) {
  return op('Could not start keepalive', async () => {
    applyPlan(await request('POST', `sessions/${enc(key)}/plan`, { indefinite: true }))
    addToast({ kind: 'success', title: `Keeping ${titleOf(key)} warm until you stop it` })
  })
}

/**
 * Extends a plan by `h` hours; the toast tells when the server granted less. Resolves to true when done.
 * @param {string} key
 * @param {number} h
 */
export function extendPlan(key, h) {
  // The end before the change is read now: the "plan" event may arrive before the reply.
  const oldUntil = parseTime(session(key)?.plan?.until)
  return op('Could not extend keepalive', async () => {
    const plan = await request('PATCH', `sessions/${enc(key)}/plan`, { addHours: h })
    applyPlan(plan)
    const newUntil = parseTime(plan?.until)
    const added = oldUntil === null || newUntil === null ? h : (newUntil - oldUntil) / 3_600_000
    const capped = added > 0 && h - added > 0.000001
    addToast({ kind: 'success', title: capped ? `Extended by ${hoursText(added)}, the most allowed` : `Extended by ${hoursText(h)}` })
  })
}

/**
 * Resumes a paused plan. Resolves to true when done.
 * @param {string} key
 */
export function resumePlan(key) {
  return op('Could not resume keepalive', async () => {
    applyPlan(await request('PATCH', `sessions/${enc(key)}/plan`, { resume: true }))
    addToast({ kind: 'success', title: `Resumed keepalive: ${titleOf(key)}` })
  })
}

/**
 * Stops a plan; the session shows it as cancelled at once. Resolves to true when done.
 * @param {string} key
 */
export function stopPlan(key) {
  return op('Could not stop keepalive', async () => {
    await request('DELETE', `sessions/${enc(key)}/plan`)
    const s = session(key)
    if (s?.plan) setPlanOf(key, { ...s.plan, state: 'cancelled' })
    addToast({ kind: 'info', title: `Stopped keeping ${titleOf(key)} warm` })
  })
}

/**
 * Sends a ping now. Resolves to true when it was sent.
 * @param {string} key
 */
export function pingNow(key) {
  return op('Ping failed', async () => {
    const p = await request('POST', `sessions/${enc(key)}/ping`)
    if (p) {
      putPing(p)
      notePing(p)
    }
    addToast({ kind: 'info', title: `Ping sent: ${titleOf(key)}` })
  })
}

/**
 * Loads a session's ping history into `state.pings[key]`. Every failure shows its toast, a
 * refused token included. Resolves to true when loaded.
 * @param {string} key
 */
export async function loadPings(key) {
  try {
    const list = (await request('GET', `sessions/${enc(key)}/pings?limit=${PING_HISTORY}`)) ?? []
    for (const p of list) if (!noticedPings.has(p.id)) notePing(p)
    state.pings[key] = [...list].sort(byNewest('sentAt')).slice(0, PING_HISTORY)
    return true
  } catch (e) {
    addToast({ kind: 'error', title: 'Could not load the ping history', body: errorText(e) })
    return false
  }
}

/**
 * Keeps every session of a project warm, for `hours` or (with `indefinite`) until stopped.
 * Resolves to true when the rule was stored.
 * @param {string} project
 * @param {{hours?: number, indefinite?: boolean}} how
 */
export function setProjectRule(project, { hours, indefinite } = {}) {
  const body = indefinite ? { project, indefinite: true } : { project, hours }
  return op('Could not keep the project warm', async () => {
    const rule = await request('PUT', 'projects', body)
    state.projectRules = [...(state.projectRules ?? []).filter((r) => r.project !== project), rule]
    addToast({ kind: 'success', title: `Keeping every session in ${pathName(project)} warm` })
  })
}

/**
 * Removes a project's rule. Resolves to true when done.
 * @param {string} project
 */
export function removeProjectRule(project) {
  return op('Could not stop keeping the project warm', async () => {
    await request('DELETE', 'projects?project=' + enc(project))
    state.projectRules = (state.projectRules ?? []).filter((r) => r.project !== project)
    addToast({ kind: 'info', title: `Stopped keeping ${pathName(project)} warm` })
  })
}

/**
 * Saves the four scheduler settings. Resolves to true when saved.
 * @param {{maxHours: number, marginMin: number, scanSeconds: number, showMissed: boolean}} settings
 */
export function saveSettings(settings) {
  return op('Could not save settings', async () => {
    state.settings = await request('PUT', 'settings', settings)
    addToast({ kind: 'success', title: 'Settings saved' })
    loadMissed()
  })
}

/**
 * Turns usage reports on or off. Resolves to true when done.
 * @param {boolean} enabled
 */
export function setUsageReports(enabled) {
  return op('Could not change usage reports', async () => {
    state.metrics = await request('PUT', 'metrics', { enabled })
    if (enabled) addToast({ kind: 'success', title: 'Usage reports turned on' })
    else addToast({ kind: 'success', title: 'Usage reports turned off', body: 'Nothing more is sent, and queued reports were deleted.' })
  })
}

/** Marks the usage-report notice seen on the server (failures ignored). */
export async function markNoticeSeen() {
  try {
    state.metrics = await request('PUT', 'metrics', { noticed: true })
  } catch {
    // the notice shows again next time
  }
}

/**
 * Turns experiments on or off. Resolves to true when done.
 * @param {boolean} enabled
 */
export function setExperiments(enabled) {
  return op('Could not change experiments', async () => {
    state.metrics = await request('PUT', 'metrics', { experiments: enabled })
    if (enabled) addToast({ kind: 'success', title: 'Experiments turned on' })
    else addToast({ kind: 'success', title: 'Experiments turned off', body: 'No experiment pings are sent, and no experiment results are reported.' })
  })
}

/** Gives this installation a new install id. Resolves to true when done. */
export function resetInstallId() {
  return op('Could not reset the install id', async () => {
    state.metrics = await request('POST', 'metrics/reset-id')
    addToast({ kind: 'success', title: 'New install id', body: 'Reports from now on carry the new id.' })
  })
}

/** The next usage report as the server would send it; rejects with the failure (the caller shows it). */
export function previewReport() {
  return request('GET', 'metrics/preview')
}

/** Checks for updates now. Resolves to the update status, or null when the check failed. */
export async function checkForUpdates() {
  try {
    const st = await request('POST', 'update/check')
    applyUpdateStatus(st)
    if (!st?.enabled) {
      addToast({ kind: 'info', title: 'Updates are managed outside emberline in this installation' })
    } else if (st.state === 'error') {
      addToast({ kind: 'error', title: 'Update check failed', body: st.error })
    } else if (!(st.state === 'available' && st.latest)) {
      addToast({ kind: 'success', title: `emberline ${st.current} is up to date` })
    }
    return st
  } catch (e) {
    fail('Could not check for updates', e)
    return null
  }
}

/** Applies the available update. Resolves to true when the server started it. */
export async function applyUpdate() {
  const from = state.update?.current || state.info?.version || ''
  const to = state.update?.latest?.version || ''
  state.updatePhase = 'applying'
  try {
    const st = await request('POST', 'update/apply')
    save('pending-update', { from, to })
    applyUpdateStatus(st)
    return true
  } catch (e) {
    state.updatePhase = 'idle'
    state.update = { ...(state.update ?? {}), state: 'error', error: errorText(e) }
    return false
  }
}

/** Stops the server. Resolves to true when it is stopping. */
export function quitServer() {
  return op('Could not stop emberline', async () => {
    await request('POST', 'quit')
    unsubscribe?.()
    unsubscribe = null
    stopDownPoll()
    stopMissedRefresh()
    state.quit = true
    state.link = 'down'
  })
}

/**
 * Shows the first usage-report notice once, when reports are on and the notice was never seen.
 * Run when the root view mounts; `openSettings` opens the settings dialog (the toast's action).
 * @param {() => void} openSettings
 * @returns {() => void} stops watching
 */
export function watchUsageNotice(openSettings) {
  let stop = null
  let done = false
  stop = watch(
    () => [state.loaded, state.metrics],
    ([loaded, m]) => {
      if (done || !loaded || !m) return
      done = true
      stop?.()
      if (!(m.available && m.enabled && !m.noticed)) return
      markNoticeSeen()
      if (load('usage-reports-notice', null)) return
      save('usage-reports-notice', true)
      addToast({
        kind: 'info',
        title: 'Anonymous usage reports are on',
        body: 'emberline sends its hub a daily summary of what keeping caches warm saved, and a first one a few minutes after it is installed or updated. No prompts, paths or names are sent.',
        action: { label: 'Usage report settings', run: openSettings },
        life: 0,
      })
    },
    { immediate: true },
  )
  if (done) stop()
  return () => stop()
}

/**
 * Starts the app's data: picks the transport ("?mock" loads the demo backend), runs the full
 * load and follows the event stream.
 * @param {{search?: string}} [opts] the page's query string
 */
export async function start({ search = globalThis.location?.search ?? '' } = {}) {
  if (new URLSearchParams(search).has('mock')) {
    const { mockTransport } = await import('../mock/server.js')
    transport = mockTransport()
    state.mock = true
  } else if (!transport) {
    transport = apiTransport()
  }
  await fullLoad()
  unsubscribe = transport.subscribe(handleEvent, handleLink)
}
