import { describe, expect, test } from 'vitest'
import { parseInline, parseMarkdown, safeHref } from './markdown.js'

// The inline pieces as plain text with their kinds, for compact comparisons.
const flat = (parts) =>
  parts.map((p) => (p.c ? { t: p.t, c: flat(p.c) } : p.href !== undefined ? { t: p.t, v: p.v, href: p.href } : { t: p.t, v: p.v }))

describe('release notes never carry HTML or unsafe links', () => {
  test('tags stay text', () => {
    expect(flat(parseInline('before <script>alert(1)</script> after'))).toEqual([
      { t: 'text', v: 'before <script>alert(1)</script> after' },
    ])
    expect(parseMarkdown('<img src=x onerror=alert(1)>')).toEqual([
      { t: 'p', c: [{ t: 'text', v: '<img src=x onerror=alert(1)>' }] },
    ])
  })

  test.each([
    ['[click](javascript:alert(1))', [{ t: 'text', v: 'click' }]],
    ['[data](data:text/html,hi)', [{ t: 'text', v: 'data' }]],
    ['[page](https://example.com/a)', [{ t: 'link', v: 'page', href: 'https://example.com/a' }]],
    ['see javascript:alert(1) here', [{ t: 'text', v: 'see javascript:alert(1) here' }]],
  ])('%s', (src, want) => {
    expect(flat(parseInline(src))).toEqual(want)
  })

  test('only http and https are link addresses', () => {
    expect(['http://a', 'HTTPS://b', ' https://c'].every(safeHref)).toBe(true)
    expect(['javascript:x', 'data:x', 'ftp://x', '//x', '', null].some(safeHref)).toBe(false)
  })
})

describe('inline forms', () => {
  test.each([
    ['a `x*y*` b', [{ t: 'text', v: 'a ' }, { t: 'code', v: 'x*y*' }, { t: 'text', v: ' b' }]],
    ['**bold** and __also__', [{ t: 'strong', c: [{ t: 'text', v: 'bold' }] }, { t: 'text', v: ' and ' }, { t: 'strong', c: [{ t: 'text', v: 'also' }] }]],
    ['*em* _em_', [{ t: 'em', c: [{ t: 'text', v: 'em' }] }, { t: 'text', v: ' ' }, { t: 'em', c: [{ t: 'text', v: 'em' }] }]],
    // an opening mark followed by a blank is no emphasis
    ['2 * 3 * 4', [{ t: 'text', v: '2 * 3 * 4' }]],
    // trailing punctuation and closing brackets are not part of a bare address
    ['(see https://example.com/x).', [{ t: 'text', v: '(see ' }, { t: 'link', v: 'https://example.com/x', href: 'https://example.com/x' }, { t: 'text', v: ').' }]],
  ])('%s', (src, want) => {
    expect(flat(parseInline(src))).toEqual(want)
  })
})

describe('blocks', () => {
  test('headings, lists with continuations, paragraphs and fenced code', () => {
    const src = '# Title\r\n\r\n#### Deep\n- one\n  more\n- two\n1. first\n2) second\n\nline a\nline b\n```\n<b>raw</b>\n```\nafter'
    const blocks = parseMarkdown(src).map((b) =>
      b.t === 'code' ? b : b.items ? { t: b.t, items: b.items.map(flat) } : { t: b.t, level: b.level, c: flat(b.c) },
    )
    expect(blocks).toEqual([
      { t: 'h', level: 1, c: [{ t: 'text', v: 'Title' }] },
      { t: 'h', level: 3, c: [{ t: 'text', v: 'Deep' }] },
      { t: 'ul', items: [[{ t: 'text', v: 'one more' }], [{ t: 'text', v: 'two' }]] },
      { t: 'ol', items: [[{ t: 'text', v: 'first' }], [{ t: 'text', v: 'second' }]] },
      { t: 'p', level: undefined, c: [{ t: 'text', v: 'line a line b' }] },
      { t: 'code', v: '<b>raw</b>' },
      { t: 'p', level: undefined, c: [{ t: 'text', v: 'after' }] },
    ])
  })

  test('an unclosed fence runs to the end', () => {
    expect(parseMarkdown('```\ncode\nmore')).toEqual([{ t: 'code', v: 'code\nmore' }])
  })
})
