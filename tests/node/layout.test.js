// The shell at narrow widths, in Chromium: each view scrolled to its end with the wheel leaves the
// document exactly one screen high and wide (only the main column scrolls, and never sideways), and
// nothing in a page header runs past the column. In the demo (?mock) and against `emberline
// serve`, light and dark, with a screenshot of each view's top for a person to look at.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { newPage } from './lib/browser.js'
import { useDemo, useServer } from './lib/fixtures.js'
import { NO_SERVER, buildDir } from './lib/paths.js'

const WIDTHS = [390, 320]
const SCHEMES = ['light', 'dark']
// Stored settings that keep the first usage-report notice out of the way.
const QUIET = { 'usage-reports-notice': true, 'session-view': 'table' }

/**
 * Scrolls the main column to its end with the wheel (down, then sideways) and reports what
 * scrolled: the window, the document's size against the viewport, the column, and the header
 * elements that run past the column's right edge.
 */
async function scrollToEnd(page) {
  const box = await page.locator('main').boundingBox()
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
  for (let i = 0; i < 4; i++) await page.mouse.wheel(0, 4000)
  await page.waitForFunction(() => {
    const m = document.querySelector('main')
    return m.scrollTop + m.clientHeight >= m.scrollHeight - 1
  })
  await page.mouse.wheel(4000, 0)
  // A last frame so that any scroll the wheel chained to the window has landed.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  return page.evaluate(() => {
    const doc = document.scrollingElement
    const main = document.querySelector('main')
    const edge = main.getBoundingClientRect().right - parseFloat(getComputedStyle(main).paddingRight)
    const cut = [...main.querySelectorAll('header *')]
      .filter((el) => el.getBoundingClientRect().width > 0 && el.getBoundingClientRect().right > edge + 0.5)
      .map((el) => `${el.tagName.toLowerCase()} "${el.textContent.trim().slice(0, 30)}"`)
    return {
      window: [scrollX, scrollY],
      document: [doc.scrollWidth, doc.scrollHeight],
      viewport: [doc.clientWidth, doc.clientHeight],
      columnSideways: main.scrollWidth > main.clientWidth,
      columnScrolled: main.scrollHeight <= main.clientHeight || main.scrollTop > 0,
      cut,
    }
  })
}

/** Goes through every view at each width and scheme; `views` are [name, hash, heading]. */
async function checkViews(context, url, views, shotPrefix) {
  for (const width of WIDTHS) {
    for (const colorScheme of SCHEMES) {
      const { page, errors } = await newPage(context, { colorScheme, viewport: { width, height: 700 }, storage: QUIET })
      for (const [name, hash, heading, setup] of views) {
        await page.goto(url + hash)
        await page.getByRole('heading', { name: heading, exact: true }).first().waitFor({ timeout: 30_000 })
        if (setup) await setup(page)
        const where = `${name} at ${width} px, ${colorScheme}`
        const r = await scrollToEnd(page)
        assert.deepEqual(r.window, [0, 0], `${where}: the window never scrolls`)
        assert.deepEqual(r.document, r.viewport, `${where}: the document is one screen high and wide`)
        assert.equal(r.columnSideways, false, `${where}: the column never scrolls sideways`)
        assert.equal(r.columnScrolled, true, `${where}: the wheel scrolled the column`)
        assert.deepEqual(r.cut, [], `${where}: nothing in the header runs past the column`)
        await page.evaluate(() => {
          for (const el of [document.querySelector('main'), ...document.querySelectorAll('main *')]) el.scrollTo(0, 0)
        })
        await page.screenshot({ path: join(buildDir('screenshots'), `${shotPrefix}${name}-${colorScheme}-${width}.png`) })
      }
      assert.deepEqual(errors, [])
      await page.close()
    }
  }
}

const cards = (page) => page.getByRole('button', { name: 'Cards', exact: true }).click()

describe('narrow shell in the demo', () => {
  const demo = useDemo()

  test('every view scrolled to its end leaves the document one screen in size', async () => {
    await checkViews(demo.browser.context, demo.site.url + '?mock', [
      ['all', '#/', 'All projects'],
      ['sessions', '#/sessions', 'Sessions'],
      ['sessions-cards', '#/sessions', 'Sessions', cards],
      ['project', '#/p/' + encodeURIComponent('/home/dev/src/atlas-api'), 'atlas-api'],
      ['ledger', '#/ledger', 'Ledger'],
      ['missed', '#/missed', 'Missed savings'],
    ], 'narrow-')
  })
})

describe('narrow shell against emberline serve', { skip: NO_SERVER }, () => {
  // A long title and a project folder named in one long word: neither may stretch a narrow screen.
  const folder = 'narrow-' + 'project'.repeat(8)
  const env = useServer({
    cwd: '/home/dev/probe/' + folder,
    title: 'Refactor the ledger so that every idle period is booked once, with its price, its ping and its outcome, then say so',
  })

  test('every view scrolled to its end leaves the document one screen in size', async () => {
    const sessionShown = (page) => page.getByText(env.session.title).filter({ visible: true }).first().waitFor({ timeout: 30_000 })
    const projectShown = (page) => page.locator('[data-project-row]').first().waitFor({ timeout: 30_000 })
    await checkViews(env.browser.context, env.server.url, [
      ['all', '#/', 'All projects', projectShown],
      ['sessions', '#/sessions', 'Sessions', sessionShown],
      ['project', '#/p/' + encodeURIComponent('/home/dev/probe/' + folder), folder, sessionShown],
      ['ledger', '#/ledger', 'Ledger'],
      ['missed', '#/missed', 'Missed savings'],
    ], 'server-narrow-')
  })
})
