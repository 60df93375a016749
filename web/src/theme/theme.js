// Which of the two colour sets the page shows. The stored choice ("system", "light" or "dark")
// wins; under "system" a `data-theme` attribute that an add-on script sets on the root element
// ("dark" or "light") comes next, then the system preference. The decision is written to the
// root element as `data-eb-scheme`, which the style sheet follows from then on.
import { ref, watch } from 'vue'
import { theme } from '../core/persist.js'

/** True while the page shows the dark set. */
export const dark = ref(false)

/**
 * The scheme for a stored choice, the root's `data-theme` value and the system preference.
 * @param {string} choice "system", "light" or "dark"
 * @param {string|null} attr the root element's data-theme
 * @param {boolean} systemDark
 * @returns {boolean} true for dark
 */
export function decideDark(choice, attr, systemDark) {
  if (choice === 'dark') return true
  if (choice === 'light') return false
  if (attr === 'dark') return true
  if (attr === 'light') return false
  return systemDark
}

let started = false

/**
 * Starts following the stored choice, the root's data-theme and the system preference (once),
 * and applies the decision at once, before the first view is shown.
 */
export function startTheme() {
  if (started) return
  started = true
  const root = document.documentElement
  const media = globalThis.matchMedia?.('(prefers-color-scheme: dark)')
  const apply = () => {
    dark.value = decideDark(theme.value, root.getAttribute('data-theme'), Boolean(media?.matches))
    root.setAttribute('data-eb-scheme', dark.value ? 'dark' : 'light')
  }
  media?.addEventListener?.('change', apply)
  new MutationObserver(apply).observe(root, { attributes: true, attributeFilter: ['data-theme'] })
  watch(theme, apply, { flush: 'sync' })
  apply()
}

/** Stores the opposite of what is shown: the sidebar's theme button. */
export function toggleTheme() {
  theme.value = dark.value ? 'light' : 'dark'
}
