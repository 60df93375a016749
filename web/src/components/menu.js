// Keyboard and pointer behaviour of a drop-down menu (role "menu" with "menuitem" buttons):
// opening focuses the first item; ArrowDown and ArrowUp move through the enabled items with
// wrap-around, Home and End go to the ends; Escape closes and gives the focus back to the
// button; Tab closes; a press outside closes. Keys reach the handler from the button too: while
// the menu is closed they are left alone, so that Escape goes on to close the page's topmost layer.
import { ref, nextTick, onBeforeUnmount } from 'vue'

/**
 * @param {{onClose?: () => void}} [opts] called whenever the menu closes
 */
export function useMenu(opts = {}) {
  const open = ref(false)
  const button = ref(null)
  const menu = ref(null)

  const items = () => [...(menu.value?.querySelectorAll('[role="menuitem"]:not(:disabled)') ?? [])]

  function onOutside(e) {
    if (!open.value) return
    if (menu.value?.contains(e.target) || button.value?.contains(e.target)) return
    close()
  }

  function show() {
    open.value = true
    document.addEventListener('mousedown', onOutside, true)
    nextTick(() => items()[0]?.focus())
  }

  // With `refocus` the button takes the focus at once, before the items go: a dialog that an item
  // opens then remembers the button as where the focus goes back to when it closes.
  function close(refocus = false) {
    if (!open.value) return
    open.value = false
    document.removeEventListener('mousedown', onOutside, true)
    opts.onClose?.()
    if (refocus) button.value?.focus()
  }

  function toggle() {
    if (open.value) close()
    else show()
  }

  function onKey(e) {
    if (!open.value) return
    const list = items()
    const i = list.indexOf(document.activeElement)
    const go = (n) => {
      e.preventDefault()
      list[(n + list.length) % list.length]?.focus()
    }
    switch (e.key) {
      case 'ArrowDown':
        if (list.length) go(i + 1)
        break
      case 'ArrowUp':
        if (list.length) go(i < 0 ? -1 : i - 1)
        break
      case 'Home':
        if (list.length) go(0)
        break
      case 'End':
        if (list.length) go(-1)
        break
      case 'Escape':
        e.preventDefault()
        e.stopPropagation()
        close(true)
        break
      case 'Tab':
        close()
        break
    }
  }

  onBeforeUnmount(() => document.removeEventListener('mousedown', onOutside, true))

  return { open, button, menu, show, close, toggle, onKey }
}
