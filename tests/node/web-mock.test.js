// The built web app in Chromium against its in-browser demo backend ("?mock"), served the way
// the real server serves it (same content-security policy).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { newPage, paintedAt, settled } from './lib/browser.js'
import { useDemo } from './lib/fixtures.js'
import { DIST, buildDir } from './lib/paths.js'
import { gzippedAssets, record } from './lib/bench.js'

const demo = useDemo()

async function open(path, opts) {
  const { page, errors } = await newPage(demo.browser.context, opts)
  const assets = []
  page.on('request', (r) => assets.push(r.url()))
  await page.goto(demo.site.url + path)
  return { page, errors, assets }
}

test('the build holds the page, the loader, the icon and three hashed assets, with nothing inline', () => {
  assert.deepEqual(readdirSync(DIST).sort(), ['.gitkeep', 'assets', 'boot.css', 'favicon.svg', 'index.html'])
  const assets = readdirSync(join(DIST, 'assets')).map((f) => f.replace(/-[A-Za-z0-9_-]{8,}\./, '-HASH.')).sort()
  assert.deepEqual(assets, ['index-HASH.css', 'index-HASH.js', 'server-HASH.js'])
  const html = readFileSync(join(DIST, 'index.html'), 'utf8')
  assert.match(html, /<script type="module" crossorigin src="\.\/assets\/index-[^"]+\.js"><\/script>/)
  assert.match(html, /<link rel="stylesheet" crossorigin href="\.\/assets\/index-[^"]+\.css">/)
  assert.doesNotMatch(html, /<script(?![^>]*\ssrc=)[^>]*>|<style|\sstyle=/, 'no inline script or style')
  assert.doesNotMatch(html, /(href|src)="\//, 'every reference is relative')
})

test('the demo runs in the page, without errors or policy violations', async () => {
  const { page, errors, assets } = await open('?mock#/sessions')
  const ms = await paintedAt(page, 'Billing webhook retries')
  await page.getByText('Mock data').first().waitFor()
  // the demo backend is its own file, loaded only here
  assert.ok(assets.some((u) => /\/assets\/server-[^/]+\.js$/.test(u)), 'the demo module was loaded')
  record('mock', { mockFirstRowMs: Math.round(ms), mockAssetsGzipBytes: await gzippedAssets(assets) })
  // The demo's greeting and the first events have been handled.
  await page.locator('[data-link="open"]').waitFor()
  assert.deepEqual(errors, [])
  await page.close()
})

test('without ?mock the demo module is not loaded', async () => {
  const { page, assets } = await open('#/')
  await page.waitForLoadState('networkidle')
  assert.ok(assets.some((u) => /\/assets\/index-[^/]+\.js$/.test(u)))
  assert.ok(!assets.some((u) => /\/assets\/server-/.test(u)))
  await page.close()
})

test('main screen screenshots: light and dark, wide and narrow', async () => {
  const dir = buildDir('screenshots')
  for (const colorScheme of ['light', 'dark']) {
    for (const [size, viewport] of [['wide', { width: 1280, height: 800 }], ['narrow', { width: 390, height: 844 }]]) {
      const { page, errors } = await open('?mock#/', { colorScheme, viewport })
      await page.getByText('Mock data').first().waitFor({ state: 'attached' })
      await settled(page)
      const scheme = await page.evaluate(() => document.documentElement.getAttribute('data-eb-scheme'))
      assert.equal(scheme, colorScheme, 'the system preference decides the scheme')
      await page.screenshot({ path: join(dir, `main-${colorScheme}-${size}.png`) })
      assert.deepEqual(errors, [])
      await page.close()
    }
  }
})
