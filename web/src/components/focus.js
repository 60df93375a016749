// Where the keyboard focus is, told by what it is as well as by the element: the session row it
// sits in and the control within that row. The lists move a session's row when the session's
// order changes and draw it anew when it changes list or layout, and a moved or removed element
// loses the focus to the page. With an anchor the focus goes back to the element, else to the
// same control of the same session's row wherever that row is drawn now, else to the same control
// of a session that stood next to it, else to the page's heading. Dialogs give the focus back to their opener through it, and
// the shell keeps the focus on its row's control through it.
//
// A row is every element that carries the session's key in `data-session-key` (a table row and
// the row of its inline form are one row); the row's control that opens its drawer carries
// `data-row-home` and takes the focus when the control that had it is not in the row any more.
import { nextTick } from 'vue'

/** The elements that take the focus from the keyboard. */
export const FOCUSABLE =
  'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])'

const ROW = '[data-session-key]'
const PAGE_HEADING = 'main h1[tabindex="-1"]'

// What tells a control from the other controls of its row and stays when the row is drawn anew:
// a choice's value, else its label, else its text.
function controlName(el) {
  if (el instanceof HTMLInputElement) return `${el.type}:${el.type === 'radio' || el.type === 'checkbox' ? el.value : ''}`
  return el.getAttribute('aria-label') || el.textContent.trim()
}

// The key of the nearest other session's row before or after `row` (`step` names the direction).
function neighbour(row, step) {
  const key = row.dataset.sessionKey
  for (let el = row[step]; el; el = el[step]) {
    const other = el.dataset?.sessionKey
    if (other !== key) return other ?? null
  }
  return null
}

/**
 * Where the focus is now (or `el`): { el } for an element outside session rows; in a row also the
 * session's `key`, the `control`'s name and the keys of the rows before and after it (`prev`,
 * `next`). Null when nothing has the focus.
 * @param {Element|null} [el]
 * @returns {{el: HTMLElement, key?: string, control?: string, prev?: string|null, next?: string|null}|null}
 */
export function focusAnchor(el = document.activeElement) {
  if (!(el instanceof HTMLElement) || el === document.body) return null
  const row = el.closest(ROW)
  if (!row) return { el }
  return {
    el,
    key: row.dataset.sessionKey,
    control: controlName(el),
    prev: neighbour(row, 'previousElementSibling'),
    next: neighbour(row, 'nextElementSibling'),
  }
}

// The control named `name` of the session's row as drawn now, else the row's home control.
function controlOf(key, name) {
  let home = null
  for (const part of document.querySelectorAll(`[data-session-key="${CSS.escape(key)}"]`)) {
    for (const c of part.querySelectorAll(FOCUSABLE)) {
      if (controlName(c) === name) return c
      if (!home && c.hasAttribute('data-row-home')) home = c
    }
  }
  return home
}

function focused(el, opts) {
  if (!el?.isConnected) return false
  el.focus(opts)
  return document.activeElement === el
}

/**
 * Puts the focus back where `anchor` says: on its element while that is on the page, else on the
 * same control of the same session's row, else on that control of the row that came after it,
 * then of the one before it (their home control when they have no such control), else on the page's
 * heading. Returns whether something took the focus.
 * @param {ReturnType<typeof focusAnchor>} anchor
 * @param {FocusOptions} [opts]
 * @returns {boolean}
 */
export function restoreFocus(anchor, opts) {
  if (!anchor) return false
  if (focused(anchor.el, opts)) return true
  if (!anchor.key) return false
  if ([anchor.key, anchor.next, anchor.prev].some((key) => key && focused(controlOf(key, anchor.control), opts))) return true
  // No row left beside it: the page's heading, the nearest place that still stands.
  return focused(document.querySelector(PAGE_HEADING), opts)
}

/**
 * Keeps the focus on a session row's control while the lists move that row or draw it anew: when an
 * update takes the control that has the focus out of the page (a move takes it out and puts it back)
 * and leaves the page's focus to nothing, the focus is put back through its anchor once the update is
 * done, without scrolling the page. The page's own record of what an update removed tells it, not the
 * focus events: WebKit, the desktop window's engine, fires none for an element that loses the focus so.
 * A press of the pointer takes the focus away on purpose and is left alone. Returns a function that
 * stops.
 * @returns {() => void}
 */
export function keepRowFocus() {
  let anchor = null
  const onIn = (e) => {
    const a = focusAnchor(e.target)
    anchor = a?.key ? a : null
  }
  const onPress = () => (anchor = null)
  const lostToPage = () => !document.activeElement || document.activeElement === document.body
  const observer = new MutationObserver((records) => {
    const lost = anchor
    if (!lost || !lostToPage()) return
    if (!records.some((r) => [...r.removedNodes].some((n) => n.contains(lost.el)))) return
    nextTick(() => {
      if (anchor === lost && lostToPage()) restoreFocus(lost, { preventScroll: true })
    })
  })
  observer.observe(document.body, { childList: true, subtree: true })
  document.addEventListener('focusin', onIn)
  document.addEventListener('pointerdown', onPress, true)
  return () => {
    observer.disconnect()
    document.removeEventListener('focusin', onIn)
    document.removeEventListener('pointerdown', onPress, true)
  }
}
