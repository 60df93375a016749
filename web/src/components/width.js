// Whether a box has room for its wide layout, for views that draw either a table or a list: only
// the one that fits is mounted, so a long list is drawn once rather than twice with one hidden.
import { ref, watch } from 'vue'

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
      const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16
      const observer = new ResizeObserver(([entry]) => {
        const width = entry.contentBoxSize?.[0]?.inlineSize ?? entry.contentRect.width
        wide.value = width >= minRem * rem
      })
      observer.observe(el)
      onCleanup(() => observer.disconnect())
    },
    { flush: 'post' },
  )
  return { box, wide }
}
