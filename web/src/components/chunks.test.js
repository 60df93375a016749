import { afterEach, expect, test, vi } from 'vitest'
import { effectScope, nextTick, ref, shallowRef } from 'vue'
import { useChunks } from './chunks.js'

afterEach(() => vi.useRealTimers())

const entries = (n) => Array.from({ length: n }, (_, i) => ({ key: `k${i}` }))

test('a long list is drawn a chunk at a time; what is drawn stays, and a new layout starts over', async () => {
  vi.useFakeTimers()
  const all = entries(100)
  const list = shallowRef(all) // as a component's prop: the list itself, not a reactive copy
  const layout = ref('table')
  const scope = effectScope()
  const drawn = scope.run(() => useChunks(list, { first: 10, size: 30, layout }))
  expect(drawn.value.map((e) => e.key)).toEqual(all.slice(0, 10).map((e) => e.key))
  vi.advanceTimersByTime(0)
  expect(drawn.value).toHaveLength(40)
  vi.runAllTimers()
  expect(drawn.value).toBe(all)

  // A filter keeps only drawn entries: all of them at once.
  const even = all.filter((_, i) => i % 2 === 0)
  list.value = even
  await nextTick()
  expect(drawn.value).toBe(even)
  // Back to the whole list: the drawn half costs nothing, the other half comes in chunks, in order.
  list.value = all
  await nextTick()
  expect(drawn.value).toHaveLength(21) // k0..k20: ten new odd ones, the even ones between them
  vi.runAllTimers()
  expect(drawn.value).toBe(all)

  layout.value = 'cards'
  await nextTick()
  expect(drawn.value).toHaveLength(10)
  scope.stop()
  expect(vi.getTimerCount()).toBe(0)
})
