import { afterEach, beforeEach, expect, test, vi } from 'vitest'
import { nextTick } from 'vue'

let persist, items
beforeEach(async () => {
  items = new Map([['emberline:broken', '{not json'], ['emberline:pinned', '{"/w/a":true}']])
  vi.stubGlobal('localStorage', {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => items.set(k, String(v)),
    removeItem: (k) => items.delete(k),
  })
  vi.resetModules()
  persist = await import('./persist.js')
})
afterEach(() => vi.unstubAllGlobals())

test('stored values, unreadable ones and removal', () => {
  expect(persist.load('broken', 'fallback')).toBe('fallback')
  expect(persist.load('missing', 7)).toBe(7)
  expect(persist.pinned.value).toEqual({ '/w/a': true })
  persist.save('pending-update', { from: '1', to: '2' })
  expect(items.get('emberline:pending-update')).toBe('{"from":"1","to":"2"}')
  persist.save('pending-update', null)
  expect(items.has('emberline:pending-update')).toBe(false)
})

test('a persisted value is written back on changes inside it', async () => {
  persist.pinned.value['/w/b'] = true
  await nextTick()
  expect(JSON.parse(items.get('emberline:pinned'))).toEqual({ '/w/a': true, '/w/b': true })
  persist.updateDismissed.value.push('1.5.0')
  expect(items.get('emberline:update-dismissed')).toBe('["1.5.0"]')
})

test('storage that refuses to work is ignored', () => {
  vi.stubGlobal('localStorage', {
    getItem: () => {
      throw new Error('denied')
    },
    setItem: () => {
      throw new Error('full')
    },
  })
  expect(persist.load('theme', 'system')).toBe('system')
  expect(() => persist.save('theme', 'dark')).not.toThrow()
})
