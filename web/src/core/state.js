// The one shared app state, on its own so that the pure derivations (rows.js) can read it
// without importing the store, which itself uses them.
import { reactive } from 'vue'
import { load } from './persist.js'

/** Ledger ranges in display order. */
export const LEDGER_RANGES = [
  { id: 'today', label: 'Today' },
  { id: '7d', label: '7 days' },
  { id: '30d', label: '30 days' },
  { id: '90d', label: '90 days' },
  { id: 'all', label: 'All time' },
]

/** The ledger's totals before any reply. */
export function zeroTotals() {
  return { saved: 0, wasted: 0, net: 0, pingCost: 0, pings: 0, returns: 0, expired: 0 }
}

function storedRange() {
  const r = load('ledger-range', '30d')
  return LEDGER_RANGES.some((x) => x.id === r) ? r : '30d'
}

/**
 * The one shared app state. Views read it; only the store's operations and event handling
 * (store.js) change it.
 * - loaded: the first full load has finished (successfully or not)
 * - mock: the demo backend is in use
 * - link: "connecting" | "open" | "down", the event stream
 * - error: last failure of a full load or of the down-poll
 * - quit: the user stopped the server from this page
 * - authError: the server refused the token (HTTP 401)
 * - info, settings, metrics, update, startup, missed: the server's records, null until known
 * - sessions: list of session views; a value, replaced as a whole on every change (see store.js)
 * - projectRules: list of project rules; null when the server offers none
 * - updatePhase: "idle" | "applying" | "restarting"
 * - ledger: { range, entries, totals, loading, error }
 * - missedError: last failure of the missed-savings estimate
 * - pings: map from session key to its loaded ping history, newest first
 */
export const state = reactive({
  loaded: false,
  mock: false,
  link: 'connecting',
  error: '',
  quit: false,
  authError: false,
  info: null,
  sessions: [],
  settings: null,
  metrics: null,
  projectRules: null,
  update: null,
  updatePhase: 'idle',
  startup: null,
  ledger: { range: storedRange(), entries: [], totals: zeroTotals(), loading: false, error: '' },
  missed: null,
  missedError: '',
  pings: {},
})
