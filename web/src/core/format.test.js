import { describe, expect, test } from 'vitest'
import { countdown, duration, hours, model, money, parseTime, pathName, percent, relative, signedMoney, tokens } from './format.js'

describe('money', () => {
  test.each([
    [0, '$0.00'],
    [0.004, '$0.004'],
    [-1.5, '-$1.50'],
    [1234.567, '$1234.57'],
    // under a cent keeps three decimals; the form is chosen from the rounded value
    [0.0099, '$0.01'],
    [0.00951, '$0.01'],
    [0.0094, '$0.009'],
    [0.0005, '$0.001'],
    // a non-zero amount is never shown as zero
    [0.0004, '$0.0004'],
    [0.00004, '$0.00004'],
    [-0.0004, '-$0.0004'],
    [0.01, '$0.01'],
  ])('%s → %s', (v, want) => expect(money(v)).toBe(want))

  test('signed', () => {
    expect(signedMoney(2)).toBe('+$2.00')
    expect(signedMoney(0)).toBe('$0.00')
    expect(signedMoney(-0.5)).toBe('-$0.50')
  })
})

test.each([
  [0, '0'],
  [999, '999'],
  [999.6, '1k'],
  [1000, '1k'],
  [412_000, '412k'],
  [999_499, '999k'],
  // rounding to a whole thousand would give "1000k": the next unit takes over
  [999_500, '1M'],
  [1_000_000, '1M'],
  [1_250_000, '1.3M'],
  [12_340_000, '12.3M'],
])('tokens %s → %s', (v, want) => expect(tokens(v)).toBe(want))

test.each([
  [-5000, '0 s'],
  [59_400, '59 s'],
  [59_600, '1 min'],
  [90_000, '2 min'],
  [3_570_000, '1 h'],
  [75 * 60_000, '1 h 15 min'],
  [47 * 3_600_000 + 59 * 60_000, '47 h 59 min'],
  [48 * 3_600_000, '2 d'],
  [50 * 3_600_000, '2 d 2 h'],
])('duration %s ms → %s', (v, want) => expect(duration(v)).toBe(want))

test.each([
  [-1, '0:00'],
  [61_000, '1:01'],
  [60_001, '1:01'],
  [3_599_001, '1:00:00'],
  [7_509_000, '2:05:09'],
])('countdown %s ms → %s', (v, want) => expect(countdown(v)).toBe(want))

test.each([
  [0.25, '15m'],
  [1.5, '1h 30m'],
  [4, '4h'],
  [2.5, '2h 30m'],
  [0.999, '1h'],
  [0, '0m'],
])('hours %s → %s', (v, want) => expect(hours(v)).toBe(want))

test('relative', () => {
  const now = Date.parse('2026-01-01T12:00:00Z')
  expect(relative(now + 4000, now)).toBe('just now')
  expect(relative(now - 5000, now)).toBe('just now')
  expect(relative(now + 120_000, now)).toBe('in 2 min')
  expect(relative('2026-01-01T11:00:00Z', now)).toBe('1 h ago')
  expect(relative('0001-01-01T00:00:00Z', now)).toBe('')
})

test('missing times', () => {
  expect(parseTime('')).toBeNull()
  expect(parseTime(undefined)).toBeNull()
  expect(parseTime('garbage')).toBeNull()
  expect(parseTime('0001-01-01T00:00:00Z')).toBeNull()
  expect(parseTime('1969-12-31T23:59:59Z')).toBeNull()
  expect(parseTime('1970-01-01T00:00:00Z')).toBe(0)
})

test('model, path and percent', () => {
  expect(model('claude-sonnet-4-5-20250929')).toBe('sonnet-4-5')
  expect(model('gpt-5-codex')).toBe('gpt-5-codex')
  expect(model('')).toBe('unknown model')
  expect(pathName('/home/me/src/app/')).toBe('app')
  expect(pathName('C:\\work\\tool')).toBe('tool')
  expect(pathName('/')).toBe('/')
  expect(percent(0.256)).toBe('26%')
})
