// The page with a heavy user's sessions, in Chromium against a real `emberline serve`: first 7
// sessions, then 200 behind the same server. Each session is drawn once, in the table or in the
// list, whichever the width shows, and in cards; the drawer, the views, the layout toggle and the
// search work at either size. What the user waits for is written down for `make bench` with both
// figures side by side: the first row after navigation, opening and closing a drawer, switching
// views, the Cards toggle, a search down to one match, opening the menu and the settings dialog,
// and the longest task while the drawer opens and while the search is typed.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { launch, newPage, settled } from './lib/browser.js'
import { apiGet, freePort, readToken, sandbox, startServer, until } from './lib/server.js'
import { fakeSessions, titleOf } from './lib/scale.js'
import { arm, measured, median, selectorPaintedAt } from './lib/timing.js'
import { NO_SERVER, buildDir } from './lib/paths.js'
import { record } from './lib/bench.js'

const QUIET = { 'usage-reports-notice': true, 'session-view': 'table' }
const TITLES = 'main [data-session-title]'
// Each measurement is taken this many times and its median kept: five times for `make bench`
// (which sets WEB_BENCH), three in the test run, where only the drawing is checked.
const TIMES = process.env.WEB_BENCH ? 5 : 3

const figures = { sessions: [] }
function keep(name, value) {
  ;(figures[name] ??= []).push(value)
}

/**
 * The sessions drawn in the main column once the list is complete (a long list is drawn a few rows
 * at a time): all of them, how many of those have a box, and the elements of the whole page.
 */
const drawn = async (page, n, sel = TITLES) => {
  await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length >= n, [sel, n])
  return page.evaluate((sel) => {
    const all = [...document.querySelectorAll(sel)]
    return { all: all.length, boxed: all.filter((el) => el.getClientRects().length > 0).length, elements: document.getElementsByTagName('*').length }
  }, sel)
}

/** Runs `act` after arming the page for `selector`; returns the figures of that one wait. */
async function timed(page, selector, act, opts) {
  await arm(page, selector, opts)
  await act()
  return measured(page)
}

async function measure(env, n) {
  await until(`the server to list ${n} sessions`, async () => (await apiGet(env.box, env.server, 'sessions', env.token)).length === n, 60_000)
  figures.sessions.push(n)
  const { page, errors } = await newPage(env.browser.context, { storage: QUIET })
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Network.clearBrowserCache')

  // The first row after navigation, with the browser's cache empty and then with it.
  await page.goto(env.server.url + '#/sessions')
  keep('firstRowMs', Math.round(await selectorPaintedAt(page, TITLES)))
  await page.getByText('Live', { exact: true }).first().waitFor({ timeout: 30_000 })
  await page.reload()
  keep('firstRowCachedMs', Math.round(await selectorPaintedAt(page, TITLES)))
  await page.getByText('Live', { exact: true }).first().waitFor({ timeout: 30_000 })
  await settled(page)

  // Wide, as a table: every session once, every one of them in a row of the table.
  let d = await drawn(page, n)
  assert.deepEqual([d.all, d.boxed], [n, n], 'the table draws each session once')
  assert.equal(await page.locator('main [data-session-row]').count(), n)
  keep('elements', d.elements)

  // The drawer of sessions spread over the list, opened by its title and closed with Escape.
  const opened = []
  const closed = []
  const drawerTasks = []
  for (let t = 0; t < TIMES; t++) {
    const i = Math.floor((t * (n - 1)) / (TIMES - 1))
    const title = page.locator(TITLES).getByRole('button', { name: titleOf(i), exact: true })
    await title.scrollIntoViewIfNeeded()
    const open = await timed(page, 'dialog[open] [data-drawer]', () => title.click())
    opened.push(open.ms)
    drawerTasks.push(...open.longTasks)
    assert.equal(await page.getByRole('dialog', { name: titleOf(i) }).locator('[data-drawer]').count(), 1, `the drawer of ${titleOf(i)}`)
    await settled(page)
    closed.push((await timed(page, 'dialog[open] [data-drawer]', () => page.keyboard.press('Escape'), { event: 'keydown', gone: true })).ms)
  }
  keep('drawerOpenMs', median(opened))
  keep('drawerCloseMs', median(closed))
  keep('drawerLongestTaskMs', Math.max(0, ...drawerTasks))

  // Switching views by the sidebar's links.
  const switched = []
  for (let t = 0; t < TIMES; t++) {
    await page.getByRole('link', { name: 'All projects' }).click()
    await page.getByRole('heading', { name: 'All projects' }).waitFor()
    await settled(page)
    switched.push((await timed(page, TITLES, () => page.getByRole('link', { name: /^Sessions/ }).click())).ms)
  }
  keep('switchViewMs', median(switched))

  // The layout toggle both ways: cards, then the table again.
  const toggled = []
  for (let t = 0; t < TIMES; t++) {
    toggled.push((await timed(page, '[data-session-card]', () => page.getByRole('button', { name: 'Cards', exact: true }).click())).ms)
    d = await drawn(page, n)
    assert.deepEqual([d.all, d.boxed], [n, n], 'the cards draw each session once')
    await settled(page)
    toggled.push((await timed(page, '[data-session-row]', () => page.getByRole('button', { name: 'Table', exact: true }).click())).ms)
    await settled(page)
  }
  keep('cardsToggleMs', median(toggled))

  // A search typed key by key, down to the one session it names.
  const search = page.getByRole('searchbox', { name: 'Find a session' })
  const last = titleOf(n - 1)
  const searched = []
  const searchTasks = []
  for (let t = 0; t < TIMES; t++) {
    await search.click()
    const r = await timed(page, TITLES, () => page.keyboard.type(last, { delay: 20 }), { event: 'input', count: 1, text: last })
    searched.push(r.ms)
    searchTasks.push(...r.longTasks)
    await page.keyboard.press('Escape')
    await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length === n, [TITLES, n])
    await settled(page)
  }
  keep('searchMs', median(searched))
  keep('searchLongestTaskMs', Math.max(0, ...searchTasks))

  // The app menu and the settings dialog.
  const menus = []
  const dialogs = []
  for (let t = 0; t < TIMES; t++) {
    menus.push((await timed(page, '[role="menu"]', () => page.getByRole('button', { name: 'Menu' }).click())).ms)
    await page.keyboard.press('Escape')
    await page.getByRole('menu').waitFor({ state: 'detached' })
    dialogs.push((await timed(page, 'dialog[open]', () => page.getByRole('button', { name: 'Settings', exact: true }).click())).ms)
    await settled(page)
    await page.keyboard.press('Escape')
    await page.getByRole('dialog', { name: 'Settings' }).waitFor({ state: 'hidden' })
  }
  keep('menuOpenMs', median(menus))
  keep('settingsOpenMs', median(dialogs))

  // Narrow, as a list: again each session once, and no table left behind.
  await page.setViewportSize({ width: 390, height: 844 })
  await page.waitForFunction((sel) => !document.querySelector('main table') && document.querySelectorAll(sel).length > 0, TITLES)
  d = await drawn(page, n)
  assert.deepEqual([d.all, d.boxed], [n, n], 'the narrow list draws each session once')
  const title = page.locator(TITLES).getByRole('button', { name: titleOf(n - 1), exact: true })
  await title.scrollIntoViewIfNeeded()
  await title.click()
  await page.getByRole('dialog', { name: titleOf(n - 1) }).locator('[data-drawer]').waitFor()
  await settled(page)
  await page.screenshot({ path: join(buildDir('screenshots'), `scale-${n}-drawer-light-390.png`) })
  await page.keyboard.press('Escape')

  // A session without a messaging socket: its drawer says why, with no empty keep-alive section.
  if (n > 12) {
    const drawer = page.getByRole('dialog', { name: titleOf(12) })
    const lost = page.locator(TITLES).getByRole('button', { name: titleOf(12), exact: true })
    await lost.scrollIntoViewIfNeeded()
    await lost.click()
    await drawer.getByText("Can't be pinged.").waitFor()
    await drawer.getByRole('heading', { name: 'Session', exact: true }).waitFor()
    assert.equal(await drawer.getByRole('heading', { name: 'Keepalive' }).count(), 0)
    await page.keyboard.press('Escape')
  }

  record('scale', figures)
  assert.deepEqual(errors, [])
  await page.close()
}

describe('a heavy user against emberline serve', { skip: NO_SERVER }, () => {
  const env = {}
  before(async () => {
    env.box = await sandbox()
    env.sessions = [await fakeSessions(env.box, 7)]
    env.server = await startServer(env.box, await freePort())
    env.token = await readToken(env.box)
    env.browser = await launch()
  })
  after(async () => {
    await env.browser?.close()
    await env.server?.stop()
    for (const s of env.sessions ?? []) await s.close()
    await env.box?.remove()
  })

  test('7 sessions', () => measure(env, 7))

  test('200 sessions', async () => {
    env.sessions.push(await fakeSessions(env.box, 200, 7))
    await measure(env, 200)
  })
})
