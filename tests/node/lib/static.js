// A small static server for the built web app, answering like the real server's page serving:
// the token laid into the page's head, the same content-security policy and cache headers.
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize } from 'node:path'

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' }

/** The page's content-security policy for a request's Host. */
export function pagePolicy(host) {
  return `default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'self' ws://${host} wss://${host}; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'`
}

/**
 * Serves `dist` on 127.0.0.1 at a free port.
 * @param {string} dist
 * @param {string} [token]
 * @returns {Promise<{url: string, close: () => Promise<void>}>}
 */
export async function serveDist(dist, token = 'static-token') {
  const index = (await readFile(join(dist, 'index.html'), 'utf8')).replace(/<\/head>/i, `<meta name="eb-token" content="${token}"></head>`)
  const server = createServer(async (req, res) => {
    const path = normalize('/' + decodeURIComponent(new URL(req.url, 'http://x').pathname)).slice(1)
    const page = () => {
      res.writeHead(200, { 'Content-Type': TYPES['.html'], 'Cache-Control': 'no-store', 'Content-Security-Policy': pagePolicy(req.headers.host), 'X-Content-Type-Options': 'nosniff', 'Referrer-Policy': 'no-referrer' })
      res.end(index)
    }
    if (path === '' || path === 'index.html') return page()
    try {
      const body = await readFile(join(dist, path))
      res.writeHead(200, { 'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream', 'X-Content-Type-Options': 'nosniff' })
      res.end(body)
    } catch {
      if (path.split('/').pop().includes('.')) {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' })
        res.end('404 page not found\n')
      } else {
        page()
      }
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  }
}
