// A small Markdown subset for release notes, parsed into plain data that the renderer shows as
// text. Nothing is ever passed through as HTML, and only http and https addresses become links.

/** Whether an address may be a link: http or https only. */
export function safeHref(url) {
  return /^https?:\/\//i.test(String(url ?? '').trim())
}

const BARE_URL = /^https?:\/\/[^\s<>"'`]+/i

function pushText(out, text) {
  if (!text) return
  const last = out[out.length - 1]
  if (last && last.t === 'text') last.v += text
  else out.push({ t: 'text', v: text })
}

/**
 * Inline forms, scanned left to right, the first matching form taking the text: `code`,
 * **strong** or __strong__, *em* or _em_ (the opening mark not followed by a blank),
 * [text](address), and bare http(s) addresses. Returns [{t: "text"|"code"|"strong"|"em"|"link", v, href?, c?}].
 * @param {string} src
 */
export function parseInline(src) {
  const out = []
  let i = 0
  let plain = ''
  const flush = () => {
    pushText(out, plain)
    plain = ''
  }
  while (i < src.length) {
    const rest = src.slice(i)
    let m
    if (rest[0] === '`' && (m = /^`([^`]+)`/.exec(rest))) {
      flush()
      out.push({ t: 'code', v: m[1] })
      i += m[0].length
      continue
    }
    if ((m = /^(\*\*|__)(?=\S)([\s\S]+?)\1/.exec(rest))) {
      flush()
      out.push({ t: 'strong', c: parseInline(m[2]) })
      i += m[0].length
      continue
    }
    if ((m = /^([*_])(?=\S)([^*_]+?)\1/.exec(rest))) {
      flush()
      out.push({ t: 'em', c: parseInline(m[2]) })
      i += m[0].length
      continue
    }
    // The address may hold one level of balanced brackets, as in "javascript:f(1)".
    if (rest[0] === '[' && (m = /^\[([^\]]*)\]\(((?:[^()\s]|\([^()\s]*\))*)\)/.exec(rest))) {
      flush()
      if (safeHref(m[2])) out.push({ t: 'link', v: m[1] || m[2], href: m[2] })
      else pushText(out, m[1])
      i += m[0].length
      continue
    }
    if ((m = BARE_URL.exec(rest)) && (i === 0 || /[\s(]/.test(src[i - 1]))) {
      // Trailing punctuation and closing brackets belong to the sentence, not the address.
      const url = m[0].replace(/[.,;:!?)\]}]+$/, '')
      flush()
      out.push({ t: 'link', v: url, href: url })
      i += url.length
      continue
    }
    plain += src[i]
    i++
  }
  flush()
  return out
}

/**
 * Blocks: fenced code, headings (levels 1 to 3), unordered and ordered lists with indented
 * continuation lines, and paragraphs. Returns [{t: "code", v} | {t: "h", level, c} |
 * {t: "ul"|"ol", items: [inline[]]} | {t: "p", c}].
 * @param {string} src
 */
export function parseMarkdown(src) {
  const lines = String(src ?? '').replace(/\r\n?/g, '\n').split('\n')
  const blocks = []
  let para = null
  let list = null
  let item = null
  const endPara = () => {
    if (para) blocks.push({ t: 'p', c: parseInline(para.join(' ')) })
    para = null
  }
  const endList = () => {
    if (list) blocks.push({ t: list.t, items: list.items.map((x) => parseInline(x)) })
    list = null
    item = null
  }
  for (let n = 0; n < lines.length; n++) {
    const line = lines[n]
    if (/^\s*```/.test(line)) {
      endPara()
      endList()
      const body = []
      n++
      while (n < lines.length && !/^\s*```/.test(lines[n])) body.push(lines[n++])
      blocks.push({ t: 'code', v: body.join('\n') })
      continue
    }
    if (line.trim() === '') {
      endPara()
      endList()
      continue
    }
    let m
    if ((m = /^(#{1,6})\s+(.+)$/.exec(line))) {
      endPara()
      endList()
      blocks.push({ t: 'h', level: Math.min(3, m[1].length), c: parseInline(m[2].trim()) })
      continue
    }
    const ul = /^\s*[-*+]\s+(.+)$/.exec(line)
    const ol = ul ? null : /^\s*\d+[.)]\s+(.+)$/.exec(line)
    if (ul || ol) {
      endPara()
      const t = ul ? 'ul' : 'ol'
      if (list && list.t !== t) endList()
      if (!list) list = { t, items: [] }
      item = (ul ?? ol)[1].trim()
      list.items.push(item)
      continue
    }
    if (list && item !== null && /^\s+\S/.test(line)) {
      list.items[list.items.length - 1] += ' ' + line.trim()
      continue
    }
    endList()
    if (!para) para = []
    para.push(line.trim())
  }
  endPara()
  endList()
  return blocks
}
