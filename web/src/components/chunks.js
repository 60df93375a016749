// A long list drawn a few entries at a time: the entries already on the page stay, a first chunk
// about a screen long is drawn at once and at most `size` new ones are added per task after it, so
// that a list of hundreds shows its first rows at once and never holds the page up for long. Used
// where a view lists every session.
import { shallowRef, watch, onScopeDispose } from 'vue'

/**
 * The part of `list` to draw now: a prefix of it that holds every entry drawn before and at most
 * `first` more (`size` more in the tasks after the first), growing until it is the whole list
 * (then the list itself). Entries are told apart by their `key`. A change of `layout` draws
 * everything anew (the entries are then drawn by other components), so the list starts again
 * from its first chunk.
 * @param {import('vue').Ref<Array<{key: string}>>} list
 * @param {{first?: number, size?: number, layout?: import('vue').Ref<unknown>}} [opts]
 * @returns {import('vue').ShallowRef<Array<{key: string}>>}
 */
export function useChunks(list, { first = 12, size = 30, layout = null } = {}) {
  const drawn = shallowRef([])
  let keys = new Set()
  let timer = null

  function step(budget) {
    timer = null
    const all = list.value
    let fresh = 0
    let end = 0
    for (; end < all.length; end++) {
      if (keys.has(all[end].key)) continue
      if (fresh === budget) break
      fresh++
    }
    const next = end === all.length ? all : all.slice(0, end)
    keys = new Set(next.map((r) => r.key))
    drawn.value = next
    if (end < all.length) timer = setTimeout(step, 0, size)
  }

  watch(
    [list, () => layout?.value],
    ([, now], [, was] = []) => {
      if (now !== was) keys = new Set()
      clearTimeout(timer)
      step(first)
    },
    { immediate: true },
  )
  onScopeDispose(() => clearTimeout(timer))
  return drawn
}
