// Whether a box has room for its wide layout, for views that draw either a table or a list: only
// the one that fits is mounted, so a long list is drawn once rather than twice with one hidden.
import { ref, watch } from 'vue'

let rootFont = 0

// The root font size in pixels, read once. It is read from a resize observer's report, when style
// and layout are current: asked for while the page is being built, it would style the whole page
// on the spot.
function rootFontSize() {
  rootFont ||= parseFloat(getComputedStyle(document.documentElement).fontSize) || 16
  return rootFont
}

/**
 * Watches the content width of the element put into `box` (a template ref; the element may come
 * and go) against `minRem` root font sizes. `wide` is null until the element's first measurement,
 * which arrives before the frame that first shows it is painted (a resize observer reports before
 * paint), then true or false. Without a resize observer the wide layout is taken.
 * @param {number} minRem
 * @returns {{box: import('vue').Ref<HTMLElement|null>, wide: import('vue').Ref<boolean|null>}}
 */
export function useWide(minRem) {
  const box = ref(null)
  const wide = ref(null)
  watch(
    box,
    (el, _, onCleanup) => {
      if (!el) return
      if (typeof ResizeObserver === 'undefined') {
        wide.value = true
        return
      }
      const observer = new ResizeObserver(([entry]) => {
        const width = entry.contentBoxSize?.[0]?.inlineSize ?? entry.contentRect.width
        wide.value = width >= minRem * rootFontSize()
      })
      observer.observe(el)
      onCleanup(() => observer.disconnect())
    },
    { flush: 'post' },
  )
  return { box, wide }
}
