import { expect, test } from 'vitest'
import { compareVersions } from './version.js'

test.each([
  ['1.2.0', '1.2', 0],
  ['v1.10.0', '1.9.9', 1],
  ['1.2.3', '1.2.3+4', -1],
  ['1.2.3-1', '1.2.3', 1],
  ['2.0.0', 'v2', 0],
  // a part that is not a number: compared as text
  ['1.2.0-beta', '1.2.0-alpha', 1],
  ['1.10.0-rc', '1.9.0-rc', -1],
])('%s against %s', (a, b, sign) => expect(Math.sign(compareVersions(a, b))).toBe(sign))
