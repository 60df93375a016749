// The client of the local API under "./api/" and of its event stream "api/ws".
// A transport is { request(method, path, body), subscribe(onEvent, onLink) }; the real one
// below talks to the server, the demo backend (src/mock/server.js) offers the same two calls.

/** An error reply of the API, or no reply at all (`status` 0). */
export class ApiError extends Error {
  /**
   * @param {string} message
   * @param {number} status HTTP status, 0 when the request got no reply
   */
  constructor(message, status) {
    super(message)
    this.name = 'ApiError'
    this.status = status
  }
}

/** The message of a request that got no reply. */
export const UNREACHABLE = 'emberline is not reachable'

/** The message of a 401 reply that names no reason of its own. */
export const TOKEN_REFUSED = 'The API token was refused. Reload the page from emberline.'

/** Event types the app handles; messages of other types are dropped. */
export const EVENT_TYPES = ['hello', 'sessions', 'projects', 'plan', 'ping', 'ledger', 'settings', 'update', 'metrics', 'startup']

/** First reconnect delay, and the longest one, in milliseconds. */
export const RECONNECT_MIN_MS = 1000
export const RECONNECT_MAX_MS = 30000

/**
 * The API token the server laid into the page (meta "eb-token"), or "" when there is none.
 * @param {Document} [doc]
 * @returns {string}
 */
export function readToken(doc = globalThis.document) {
  return doc?.querySelector?.('meta[name="eb-token"]')?.getAttribute('content') ?? ''
}

/**
 * The address of the event stream for a page at `pageURL`: "api/ws" beside the page, "wss:"
 * under "https:" else "ws:", with "?token=" when there is a token, and no fragment.
 * @param {string} pageURL
 * @param {string} token
 * @returns {string}
 */
export function eventStreamURL(pageURL, token) {
  const u = new URL('api/ws', pageURL)
  u.protocol = new URL(pageURL).protocol === 'https:' ? 'wss:' : 'ws:'
  u.hash = ''
  u.search = token ? '?token=' + encodeURIComponent(token) : ''
  return u.toString()
}

/**
 * The message of a failed reply, in order of preference: the JSON body's "error", the built-in
 * 401 text, the body text, the status text, "HTTP <status>".
 * @param {number} status
 * @param {string} statusText
 * @param {string} body
 * @returns {string}
 */
export function errorMessage(status, statusText, body) {
  const text = (body ?? '').trim()
  if (text) {
    try {
      const v = JSON.parse(text)
      if (v && typeof v === 'object' && typeof v.error === 'string' && v.error !== '') return v.error
    } catch {
      // not JSON: fall through to the plain text
    }
  }
  if (status === 401) return TOKEN_REFUSED
  if (text) return text
  if (statusText) return statusText
  return `HTTP ${status}`
}

/**
 * The transport that talks to the server that served the page.
 * Every dependency on the browser can be handed in, so tests drive it with fakes.
 * @param {object} [opts]
 * @param {string} [opts.token] API token (default: read from the page)
 * @param {string} [opts.base] API base (default "./api/")
 * @param {Function} [opts.fetch]
 * @param {Function} [opts.WebSocket]
 * @param {string} [opts.pageURL] the page's address (default location.href)
 * @param {object} [opts.window] target of "online" events
 * @param {object} [opts.document] target of "visibilitychange" events, with `hidden`
 * @param {Function} [opts.setTimeout]
 * @param {Function} [opts.clearTimeout]
 * @returns {{request: Function, subscribe: Function}}
 */
export function apiTransport(opts = {}) {
  const token = opts.token ?? readToken()
  const base = opts.base ?? './api/'
  const doFetch = opts.fetch ?? ((...a) => globalThis.fetch(...a))
  const WS = opts.WebSocket ?? globalThis.WebSocket
  const win = opts.window ?? globalThis.window
  const doc = opts.document ?? globalThis.document
  const setT = opts.setTimeout ?? ((f, ms) => globalThis.setTimeout(f, ms))
  const clearT = opts.clearTimeout ?? ((id) => globalThis.clearTimeout(id))

  /**
   * One API call. Resolves to the parsed JSON reply, or undefined for an empty body;
   * rejects with an ApiError.
   * @param {string} method
   * @param {string} path relative to the API base, with its query
   * @param {*} [body] sent as JSON when given
   */
  async function request(method, path, body) {
    const headers = {}
    if (token) headers['X-Emberline-Token'] = token
    if ((method !== 'GET' && method !== 'HEAD') || body !== undefined) headers['Content-Type'] = 'application/json'
    let res
    let text
    try {
      res = await doFetch(base + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        cache: 'no-store',
        credentials: 'same-origin',
      })
      text = await res.text()
    } catch {
      throw new ApiError(UNREACHABLE, 0)
    }
    if (res.status < 200 || res.status > 299) {
      throw new ApiError(errorMessage(res.status, res.statusText, text), res.status)
    }
    if (!text) return undefined
    return JSON.parse(text)
  }

  /**
   * Follows the event stream until unsubscribed, reconnecting with back-off.
   * @param {(type: string, data: *) => void} onEvent
   * @param {(link: "connecting"|"open"|"down") => void} onLink
   * @returns {() => void} unsubscribe
   */
  function subscribe(onEvent, onLink) {
    let ws = null
    let timer = null
    let delay = RECONNECT_MIN_MS
    let stopped = false

    const url = () => eventStreamURL(opts.pageURL ?? globalThis.location.href, token)

    function connect() {
      if (stopped) return
      onLink('connecting')
      let sock
      try {
        sock = new WS(url())
      } catch {
        scheduleReconnect()
        return
      }
      ws = sock
      let greeted = false
      sock.onmessage = (ev) => {
        if (typeof ev.data !== 'string') return
        let msg
        try {
          msg = JSON.parse(ev.data)
        } catch {
          return
        }
        if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return
        if (!('type' in msg) || !('data' in msg) || !EVENT_TYPES.includes(msg.type)) return
        if (msg.type === 'hello' && !greeted) {
          greeted = true
          delay = RECONNECT_MIN_MS
          onLink('open')
        }
        onEvent(msg.type, msg.data)
      }
      sock.onclose = () => {
        if (ws !== sock) return
        ws = null
        scheduleReconnect()
      }
    }

    function scheduleReconnect() {
      if (stopped) return
      onLink('down')
      if (timer !== null) clearT(timer)
      timer = setT(() => {
        timer = null
        connect()
      }, delay)
      delay = Math.min(RECONNECT_MAX_MS, 2 * Math.max(delay, RECONNECT_MIN_MS))
    }

    function retryNow() {
      if (stopped || ws || doc?.hidden) return
      delay = RECONNECT_MIN_MS
      if (timer !== null) clearT(timer)
      timer = null
      connect()
    }

    win?.addEventListener?.('online', retryNow)
    doc?.addEventListener?.('visibilitychange', retryNow)
    connect()

    return () => {
      stopped = true
      if (timer !== null) clearT(timer)
      timer = null
      win?.removeEventListener?.('online', retryNow)
      doc?.removeEventListener?.('visibilitychange', retryNow)
      const sock = ws
      ws = null
      if (sock) {
        sock.onclose = null
        sock.onmessage = null
        try {
          sock.close()
        } catch {
          // already closed
        }
      }
    }
  }

  return { request, subscribe }
}
