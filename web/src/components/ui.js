// What the views share about themselves: which drawer, inline plan form and dialogs are open.
// Not persisted; the shell resets the plan form and the overlay sidebar on every route change.
import { reactive } from 'vue'

export const ui = reactive({
  /** Key of the session whose drawer is open, or null. */
  drawer: null,
  /** Key of the session whose inline plan form is open, or null. */
  planFor: null,
  /** The settings dialog is open. */
  settings: false,
  /** The about dialog is open. */
  about: false,
  /** The sidebar is open as an overlay on narrow layouts. */
  nav: false,
  /** The sidebar's project filter. */
  search: '',
})

/**
 * Closes the first open one of: settings dialog, about dialog, session drawer, inline plan form,
 * overlay sidebar. Returns whether something was closed.
 * @returns {boolean}
 */
export function closeTopmost() {
  if (ui.settings) ui.settings = false
  else if (ui.about) ui.about = false
  else if (ui.drawer) ui.drawer = null
  else if (ui.planFor) ui.planFor = null
  else if (ui.nav) ui.nav = false
  else return false
  return true
}

/**
 * A keydown handler for an element that handles Escape itself: it runs `fn` and stops the key
 * there, so the shell's Escape order does not close anything else.
 * @param {(e: KeyboardEvent) => void} fn
 * @returns {(e: KeyboardEvent) => void}
 */
export function onEscape(fn) {
  return (e) => {
    if (e.key !== 'Escape') return
    e.preventDefault()
    e.stopPropagation()
    fn(e)
  }
}
