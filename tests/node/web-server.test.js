// The built web app in Chromium against a real `emberline serve` with a fake Claude Code session:
// the page loads without errors under the server's own security policy, shows the session, goes
// "Reconnecting" while the server is down and live again when it is back, and shows the token
// banner when its token is refused.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { launch, newPage, paintedAt } from './lib/browser.js'
import { fakeClaudeSession, freePort, sandbox, startServer } from './lib/server.js'
import { EMBERLINE, NO_SERVER, buildDir } from './lib/paths.js'
import { gzippedAssets, record } from './lib/bench.js'

// What a stopped server or a refused token makes Chromium log by itself.
const NETWORK_NOISE = [/Failed to load resource/, /WebSocket connection to .* failed/, /net::ERR_CONNECTION_REFUSED/]

describe('against emberline serve', { skip: NO_SERVER }, () => {
  let box, browser, server, session, port
  before(async () => {
    box = await sandbox()
    session = await fakeClaudeSession(box)
    port = await freePort()
    server = await startServer(box, port)
    browser = await launch()
  })
  after(async () => {
    await browser?.close()
    await server?.stop()
    await session?.close()
    await box?.remove()
  })

  test('the page shows the live session without errors or policy violations', async () => {
    const { page, errors } = await newPage(browser.context)
    const assets = []
    page.on('request', (r) => assets.push(r.url()))
    await page.goto(server.url + '#/sessions')
    const ms = await paintedAt(page, session.title, 30_000)
    await page.getByText('Live', { exact: true }).first().waitFor()
    record('server', { firstRowMs: Math.round(ms), assetsGzipBytes: await gzippedAssets(assets) })
    assert.ok(!assets.some((u) => /\/assets\/server-/.test(u)), 'the demo module stays unloaded')
    await page.goto(server.url + '#/')
    await page.getByText('All projects').first().waitFor()
    await page.waitForTimeout(500)
    await page.screenshot({ path: join(buildDir('screenshots'), 'server-main-light-wide.png') })
    assert.deepEqual(errors, [])
    await page.close()
  })

  test('reconnects after the server is stopped and started again', async () => {
    const { page, errors } = await newPage(browser.context, { expected: NETWORK_NOISE })
    await page.goto(server.url + '#/sessions')
    await page.getByText('Live', { exact: true }).first().waitFor({ timeout: 30_000 })
    await server.stop()
    await page.getByText('Reconnecting', { exact: true }).first().waitFor({ timeout: 15_000 })
    server = await startServer(box, port)
    await page.getByText('Live', { exact: true }).first().waitFor({ timeout: 40_000 })
    await paintedAt(page, session.title, 30_000)
    assert.deepEqual(errors, [])
    await page.close()
  })

  for (const [name, rewrite] of [
    ['a wrong token', (html) => html.replace(/(<meta name="eb-token" content=")[^"]*"/, '$1wrong-token"')],
    ['no token at all', (html) => html.replace(/<meta name="eb-token"[^>]*>/, '')],
  ]) {
    test(`${name} shows the token banner`, async () => {
      const { page, errors } = await newPage(browser.context, { expected: NETWORK_NOISE })
      await page.route(server.url, async (route) => {
        const res = await route.fetch()
        route.fulfill({ response: res, body: rewrite(await res.text()) })
      })
      await page.goto(server.url)
      await page.getByText("emberline refused this page's access token.", { exact: false }).first().waitFor({ timeout: 20_000 })
      assert.equal(await page.getByRole('alert').filter({ hasText: 'access token' }).count(), 1)
      assert.deepEqual(errors, [])
      await page.close()
    })
  }
})
