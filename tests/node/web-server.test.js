// The built web app in Chromium against a real `emberline serve` with a fake Claude Code session:
// the page loads without errors under the server's own security policy, shows the session, goes
// "Reconnecting" while the server is down and live again when it is back, and shows the token
// banner when its token is refused; its scripts and style sheets come compressed.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { request } from 'node:http'
import { brotliDecompressSync, gunzipSync } from 'node:zlib'
import { newPage, paintedAt, settled } from './lib/browser.js'
import { useServer } from './lib/fixtures.js'
import { sessionListed, startServer } from './lib/server.js'
import { NO_SERVER, buildDir } from './lib/paths.js'
import { countWireBytes, gzippedAssets, record } from './lib/bench.js'

/** A GET whose body is read as sent, without decoding a content coding. */
function rawGet(url, headers) {
  return new Promise((resolve, reject) => {
    const req = request(url, { headers }, (res) => {
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }))
    })
    req.on('error', reject)
    req.end()
  })
}

// What a stopped server or a refused token makes Chromium log by itself.
const NETWORK_NOISE = [/Failed to load resource/, /WebSocket connection to .* failed/, /net::ERR_CONNECTION_REFUSED/]

describe('against emberline serve', { skip: NO_SERVER }, () => {
  const env = useServer()

  test('the page shows the live session without errors or policy violations', async () => {
    // The figures are the page's own: the server has found the session before the page is opened.
    await sessionListed(env.box, env.server, env.session.key)
    const { page, errors } = await newPage(env.browser.context)
    const wire = await countWireBytes(page)
    const assets = []
    page.on('request', (r) => assets.push(r.url()))
    // A first visit, with the browser's cache empty.
    await page.goto(env.server.url + '#/sessions')
    const ms = await paintedAt(page, env.session.title, 30_000)
    await page.getByText('Live', { exact: true }).first().waitFor()
    await page.waitForLoadState('networkidle')
    const firstLoadWireBytes = wire()
    // Opened again, with the scripts and style sheets in the cache.
    await page.reload()
    const cachedMs = await paintedAt(page, env.session.title, 30_000)
    record('server', {
      firstRowMs: Math.round(ms),
      firstRowCachedMs: Math.round(cachedMs),
      firstLoadWireBytes,
      assetsGzipBytes: await gzippedAssets(assets),
    })
    assert.ok(!assets.some((u) => /\/assets\/server-/.test(u)), 'the demo module stays unloaded')
    await page.goto(env.server.url + '#/')
    await page.getByText('All projects').first().waitFor()
    await settled(page)
    await page.screenshot({ path: join(buildDir('screenshots'), 'server-main-light-wide.png') })
    assert.deepEqual(errors, [])
    await page.close()
  })

  test('scripts and style sheets are sent compressed where the client accepts it', async () => {
    const page = await (await fetch(env.server.url)).text()
    const names = [...page.matchAll(/(?:src|href)="\.\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1])
    assert.equal(names.length, 2, 'the page names its script and style sheet')
    for (const name of names) {
      const plain = await rawGet(env.server.url + name, {})
      assert.equal(plain.headers['content-encoding'], undefined, `${name}: sent as it is without Accept-Encoding`)
      assert.equal(plain.headers.vary, 'Accept-Encoding')
      for (const [accept, coding, decode] of [
        ['gzip, deflate, br, zstd', 'br', brotliDecompressSync],
        ['gzip, deflate', 'gzip', gunzipSync],
      ]) {
        const res = await rawGet(env.server.url + name, { 'Accept-Encoding': accept })
        assert.equal(res.headers['content-encoding'], coding, `${name} for "${accept}"`)
        assert.equal(res.headers.vary, 'Accept-Encoding')
        assert.equal(Number(res.headers['content-length']), res.body.length)
        assert.ok(res.body.length < plain.body.length, `${name}: ${coding} is smaller`)
        assert.ok(decode(res.body).equals(plain.body), `${name}: ${coding} decodes to the file`)
      }
    }
  })

  test('reconnects after the server is stopped and started again, and says so at every width', async () => {
    const { page, errors } = await newPage(env.browser.context, { expected: NETWORK_NOISE })
    // The narrow top bar shows the link state only while it is not live; on a wide page the sidebar does.
    const topBar = page.locator('[data-topbar]').getByRole('status')
    const sidebar = page.locator('aside').getByRole('status')
    await page.goto(env.server.url + '#/sessions')
    await sidebar.getByText('Live', { exact: true }).waitFor({ timeout: 30_000 })
    await page.setViewportSize({ width: 390, height: 844 })
    assert.equal(await topBar.count(), 0, 'nothing in the top bar while live')
    await env.server.stop()
    await topBar.getByText('Reconnecting', { exact: true }).waitFor({ timeout: 15_000 })
    for (const width of [390, 320]) {
      for (const colorScheme of ['light', 'dark']) {
        await page.setViewportSize({ width, height: 700 })
        await page.emulateMedia({ colorScheme })
        await page.waitForFunction((s) => document.documentElement.dataset.ebScheme === s, colorScheme)
        await settled(page)
        const box = await topBar.boundingBox()
        assert.ok(box && box.x >= 0 && box.x + box.width <= width, `${width} px, ${colorScheme}: the link state is inside the top bar`)
        await page.screenshot({ path: join(buildDir('screenshots'), `server-down-topbar-${colorScheme}-${width}.png`) })
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 })
    await sidebar.getByText('Reconnecting', { exact: true }).waitFor()
    env.server = await startServer(env.box, env.port)
    await sidebar.getByText('Live', { exact: true }).waitFor({ timeout: 40_000 })
    await paintedAt(page, env.session.title, 30_000)
    await page.setViewportSize({ width: 390, height: 844 })
    await topBar.waitFor({ state: 'detached' })
    assert.deepEqual(errors, [])
    await page.close()
  })

  for (const [name, rewrite] of [
    ['a wrong token', (html) => html.replace(/(<meta name="eb-token" content=")[^"]*"/, '$1wrong-token"')],
    ['no token at all', (html) => html.replace(/<meta name="eb-token"[^>]*>/, '')],
  ]) {
    test(`${name} shows the token banner`, async () => {
      const { page, errors } = await newPage(env.browser.context, { expected: NETWORK_NOISE })
      await page.route(env.server.url, async (route) => {
        const res = await route.fetch()
        route.fulfill({ response: res, body: rewrite(await res.text()) })
      })
      await page.goto(env.server.url)
      await page.getByText("emberline refused this page's access token.", { exact: false }).first().waitFor({ timeout: 20_000 })
      assert.equal(await page.getByRole('alert').filter({ hasText: 'access token' }).count(), 1)
      assert.deepEqual(errors, [])
      await page.close()
    })
  }
})
