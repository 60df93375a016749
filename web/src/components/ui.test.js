import { beforeEach, expect, test } from 'vitest'
import { ui, closeTopmost } from './ui.js'

beforeEach(() => Object.assign(ui, { drawer: null, planFor: null, settings: false, about: false, nav: false }))

test('Escape closes one layer at a time: settings, about, drawer, plan form, sidebar', () => {
  Object.assign(ui, { drawer: 'claude:a', planFor: 'claude:b', settings: true, about: true, nav: true })
  const order = []
  while (closeTopmost()) order.push({ ...ui })
  expect(order.map((u) => [u.settings, u.about, u.drawer, u.planFor, u.nav])).toEqual([
    [false, true, 'claude:a', 'claude:b', true],
    [false, false, 'claude:a', 'claude:b', true],
    [false, false, null, 'claude:b', true],
    [false, false, null, null, true],
    [false, false, null, null, false],
  ])
  expect(closeTopmost()).toBe(false)
})
