// Formatting of money, token counts, durations and times, shared by every view.
// Times are shown in the browser's time zone and locale. Each form picks its unit or its
// number of decimals from the rounded value, so rounding never produces a form that the
// unrounded value would not have chosen (no "1000k", no "$0.000" for a non-zero amount).

/**
 * A time from the server as milliseconds since the epoch, or null when it is missing: empty,
 * not parseable, or before 1970 (the server writes unset times as the year-1 zero time).
 * Numbers are taken as milliseconds already.
 * @param {string|number|Date|null|undefined} v
 * @returns {number|null}
 */
export function parseTime(v) {
  if (v === null || v === undefined || v === '') return null
  const ms = typeof v === 'number' ? v : v instanceof Date ? v.getTime() : Date.parse(v)
  if (!Number.isFinite(ms) || ms < 0) return null
  return ms
}

/**
 * Dollars: "-" when negative, "$", then 2 decimals, or 3 for amounts under one cent. An amount
 * that is not zero never reads as zero: below a tenth of a cent it gets as many decimals as its
 * first digit needs.
 * Examples: 0 → "$0.00", 0.004 → "$0.004", 0.0004 → "$0.0004", 0.0099 → "$0.01", -1.5 → "-$1.50".
 * @param {number} v
 * @returns {string}
 */
export function money(v) {
  const n = Number(v) || 0
  const abs = Math.abs(n)
  let text
  if (abs === 0 || Number(abs.toFixed(3)) >= 0.01) {
    text = abs.toFixed(2)
  } else if (Number(abs.toFixed(3)) > 0) {
    text = abs.toFixed(3)
  } else {
    const digits = Math.min(20, Math.max(4, -Math.floor(Math.log10(abs))))
    text = abs.toFixed(digits)
  }
  return (n < 0 && Number(text) !== 0 ? '-$' : '$') + text
}

/**
 * Money with a "+" in front of amounts above zero: 2 → "+$2.00".
 * @param {number} v
 * @returns {string}
 */
export function signedMoney(v) {
  return (Number(v) > 0 ? '+' : '') + money(v)
}

/**
 * Token counts: millions with one decimal (".0" dropped) and "M", thousands rounded to a whole
 * number and "k", else the plain number. The unit follows the rounded value: 999,500 → "1M".
 * Examples: 1,000,000 → "1M", 1,250,000 → "1.3M", 412,000 → "412k", 999 → "999".
 * @param {number} v
 * @returns {string}
 */
export function tokens(v) {
  const n = Number(v) || 0
  const sign = n < 0 ? '-' : ''
  const abs = Math.abs(n)
  if (Math.round(abs / 1000) >= 1000) {
    return sign + String(Math.round(abs / 100000) / 10) + 'M'
  }
  if (Math.round(abs) >= 1000) return sign + Math.round(abs / 1000) + 'k'
  return sign + String(Math.round(abs))
}

/**
 * A span of time in words: "45 s", "2 min", "1 h 15 min", "3 h", "2 d 2 h", "4 d".
 * Seconds are rounded, minutes rounded, hours and days rounded down; negative spans count as 0.
 * @param {number} ms
 * @returns {string}
 */
export function duration(ms) {
  const s = Math.max(0, Math.round((Number(ms) || 0) / 1000))
  if (s < 60) return `${s} s`
  const m = Math.round(s / 60)
  if (m < 60) return `${m} min`
  const h = Math.floor(m / 60)
  if (h < 48) {
    const rest = m - h * 60
    return rest ? `${h} h ${rest} min` : `${h} h`
  }
  const d = Math.floor(h / 24)
  const rest = h - d * 24
  return rest ? `${d} d ${rest} h` : `${d} d`
}

const pad2 = (n) => String(n).padStart(2, '0')

/**
 * A countdown clock: "1:01", "12:00", "2:05:09". Seconds are rounded up; negative spans show 0:00.
 * @param {number} ms
 * @returns {string}
 */
export function countdown(ms) {
  const total = Math.max(0, Math.ceil((Number(ms) || 0) / 1000))
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`
}

/**
 * A time relative to now: "just now" within 5 s, else "in 5 min" or "5 min ago".
 * An empty text for a missing time.
 * @param {string|number} t
 * @param {number} now milliseconds since the epoch
 * @returns {string}
 */
export function relative(t, now = Date.now()) {
  const ms = parseTime(t)
  if (ms === null) return ''
  const diff = ms - now
  if (Math.abs(diff) <= 5000) return 'just now'
  return diff > 0 ? `in ${duration(diff)}` : `${duration(-diff)} ago`
}

// The browser's formats, made once: each call of toLocaleString with options builds a new one, and a
// long list formats a few times in every row.
const formats = {
  clock: new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' }),
  dayClock: new Intl.DateTimeFormat(undefined, { weekday: 'short', hour: '2-digit', minute: '2-digit' }),
  dateTime: new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }),
  date: new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'short', day: 'numeric' }),
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()
}

/**
 * Hour and minute, with the short weekday in front when the time is not today.
 * An empty text for a missing time.
 * @param {string|number} t
 * @param {number} now
 * @returns {string}
 */
export function clockTime(t, now = Date.now()) {
  const ms = parseTime(t)
  if (ms === null) return ''
  const d = new Date(ms)
  return (sameDay(d, new Date(now)) ? formats.clock : formats.dayClock).format(d)
}

/**
 * Short month, day, hour and minute. An empty text for a missing time.
 * @param {string|number} t
 * @returns {string}
 */
export function dateTime(t) {
  const ms = parseTime(t)
  if (ms === null) return ''
  return formats.dateTime.format(new Date(ms))
}

/**
 * Year, short month and day. An empty text for a missing time.
 * @param {string|number} t
 * @returns {string}
 */
export function date(t) {
  const ms = parseTime(t)
  if (ms === null) return ''
  return formats.date.format(new Date(ms))
}

/**
 * A number of hours as hours and minutes without blanks between number and letter:
 * 0.25 → "15m", 1.5 → "1h 30m", 4 → "4h".
 * @param {number} h
 * @returns {string}
 */
export function hours(h) {
  const total = Math.round((Number(h) || 0) * 60)
  const whole = Math.floor(total / 60)
  const m = total - whole * 60
  if (whole === 0) return `${m}m`
  return m ? `${whole}h ${m}m` : `${whole}h`
}

/**
 * A fraction as a whole percentage: 0.256 → "26%".
 * @param {number} x
 * @returns {string}
 */
export function percent(x) {
  return `${Math.round((Number(x) || 0) * 100)}%`
}

/**
 * A model name without its "claude-" prefix and date suffix; "unknown model" when empty.
 * "claude-sonnet-4-5-20250929" → "sonnet-4-5".
 * @param {string} name
 * @returns {string}
 */
export function model(name) {
  if (!name) return 'unknown model'
  return name.replace(/^claude-/, '').replace(/-\d{8}$/, '')
}

/**
 * The last non-empty element of a path split at "/" or "\\"; the whole text when there is none.
 * @param {string} p
 * @returns {string}
 */
export function pathName(p) {
  const parts = String(p ?? '').split(/[/\\]/).filter(Boolean)
  return parts.length ? parts[parts.length - 1] : String(p ?? '')
}
