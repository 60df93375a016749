// Browser settings kept in local storage under "emberline:<key>", each value as JSON.
// A value that cannot be read or parsed counts as missing; storage failures are ignored.
import { ref, watch } from 'vue'

const PREFIX = 'emberline:'

function storage() {
  try {
    return globalThis.localStorage ?? null
  } catch {
    return null
  }
}

/**
 * The stored value of a key, or `fallback` when it is missing or unreadable.
 * @param {string} key without the prefix
 * @param {*} fallback
 */
export function load(key, fallback) {
  try {
    const raw = storage()?.getItem(PREFIX + key)
    if (raw === null || raw === undefined) return fallback
    return JSON.parse(raw)
  } catch {
    return fallback
  }
}

/**
 * Stores a value; undefined or null removes the key.
 * @param {string} key without the prefix
 * @param {*} value
 */
export function save(key, value) {
  try {
    const s = storage()
    if (!s) return
    if (value === undefined || value === null) s.removeItem(PREFIX + key)
    else s.setItem(PREFIX + key, JSON.stringify(value))
  } catch {
    // full or forbidden storage: the setting lives for this page only
  }
}

/**
 * A reactive value initialised from storage (or `fallback`) and written back on every change,
 * changes inside objects and arrays included.
 * @param {string} key without the prefix
 * @param {*} fallback
 * @returns {import('vue').Ref}
 */
export function persisted(key, fallback) {
  const r = ref(load(key, fallback))
  watch(r, (v) => save(key, v), { deep: true, flush: 'sync' })
  return r
}

/** "theme": "system", "light" or "dark". */
export const theme = persisted('theme', 'system')
/** "pinned": map from project path to true. */
export const pinned = persisted('pinned', {})
/** "session-view": "cards" or "table". */
export const sessionView = persisted('session-view', 'table')
/** "update-dismissed": the last 10 dismissed update versions. */
export const updateDismissed = persisted('update-dismissed', [])
