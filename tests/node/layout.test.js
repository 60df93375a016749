// The shell at narrow widths, in Chromium: each view scrolled to its end with the wheel leaves the
// document exactly one screen high and wide (only the main column scrolls, and never sideways), and
// nothing in a page header runs past the column. The projects list shows every column's
// information without scrolling sideways, a session's harness icon stays on its title's line, and
// the drawer's header shows a session's whole title. In the demo (?mock) and against `emberline
// serve`, light and dark, with a screenshot of each view's top for a person to look at.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { newPage, settled } from './lib/browser.js'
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

/**
 * The All projects list: every project shows its name, its sessions, what goes cold next and its
 * warm cache, all inside the card, which does not scroll sideways.
 */
async function projectsShown(page, where) {
  const r = await page.evaluate(() => {
    const shown = (el) => el.getClientRects().length > 0
    const items = [...document.querySelectorAll('[data-project-item], [data-project-row]')].filter(shown)
    const card = items[0]?.closest('.card')
    const right = card?.getBoundingClientRect().right ?? 0
    return {
      sideways: card ? card.scrollWidth > card.clientWidth : null,
      items: items.map((el) => ({
        text: el.innerText,
        cut: [...el.querySelectorAll('*')].filter((c) => shown(c) && c.getBoundingClientRect().right > right + 0.5).length,
      })),
    }
  })
  assert.ok(r.items.length > 0, `${where}: projects are listed`)
  assert.equal(r.sideways, false, `${where}: the projects card does not scroll sideways`)
  for (const item of r.items) {
    const name = item.text.split('\n')[0]
    assert.equal(item.cut, 0, `${where}: nothing of ${name} runs past the card`)
    assert.match(item.text, /\d+ sessions?/, `${where}: ${name} shows its sessions`)
    assert.match(item.text, /Next to go cold\s+(—|\d+:\d\d)/, `${where}: ${name} shows what goes cold next`)
    assert.match(item.text, /Warm cache\s+(—|\$\d)/, `${where}: ${name} shows its warm cache`)
  }
}

/** Every session's harness icon sits on the line of its title, whatever the title's length. */
async function titlesBesideIcons(page, where) {
  const titles = await page.evaluate(() =>
    [...document.querySelectorAll('main [data-session-title]')]
      .filter((t) => t.getClientRects().length > 0)
      .map((t) => {
        const icon = t.querySelector('[role="img"]').getBoundingClientRect()
        const button = t.querySelector('button').getBoundingClientRect()
        return { title: t.querySelector('button').textContent.trim(), apart: Math.abs(icon.top + icon.height / 2 - (button.top + button.height / 2)) }
      }),
  )
  assert.ok(titles.length > 0, `${where}: sessions are listed`)
  for (const t of titles) assert.ok(t.apart < 4, `${where}: the icon of "${t.title}" is on its line (${t.apart} px apart)`)
}

/** The drawer of the session titled `title`: its header shows the whole title, inside the window. */
async function drawerShowsTitle(page, where, title, shot) {
  await page.getByRole('button', { name: title, exact: true }).filter({ visible: true }).first().click()
  const drawer = page.getByRole('dialog', { name: title })
  await drawer.waitFor()
  await settled(page)
  const h = await drawer.getByRole('heading', { level: 2 }).evaluate((el) => {
    const box = el.getBoundingClientRect()
    return { text: el.textContent.trim(), clipped: el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight, inside: box.left >= 0 && box.right <= innerWidth }
  })
  assert.equal(h.text, title, `${where}: the drawer is titled with the session's title`)
  assert.equal(h.clipped, false, `${where}: the drawer's header shows the whole title`)
  assert.equal(h.inside, true, `${where}: the drawer's title is inside the window`)
  await shot('drawer')
  await page.keyboard.press('Escape')
  await drawer.waitFor({ state: 'hidden' })
}

/**
 * The chips beside session titles stay inside their title's block; one too long for its line is cut
 * with an ellipsis and names its whole path as tooltip. Returns how many were cut.
 */
async function chipsCut(page, where) {
  const chips = await page.evaluate(() =>
    [...document.querySelectorAll('main [data-session-title] .chip')]
      .filter((c) => c.getClientRects().length > 0)
      .map((c) => {
        const text = c.querySelector('span.truncate')
        const block = c.closest('[data-session-title]').getBoundingClientRect()
        return {
          label: c.textContent.trim(),
          title: c.title,
          cut: text.scrollWidth > text.clientWidth,
          ellipsis: getComputedStyle(text).textOverflow,
          inside: c.getBoundingClientRect().right <= block.right + 0.5,
        }
      }),
  )
  for (const c of chips) {
    assert.equal(c.inside, true, `${where}: the chip "${c.label}" stays inside its title's block`)
    if (c.cut) assert.deepEqual([c.ellipsis, c.title.endsWith(c.label)], ['ellipsis', true], `${where}: the cut chip "${c.label}" ends in an ellipsis and names the path`)
  }
  return chips.filter((c) => c.cut).length
}

/** The ledger's reload button sits beside the first line of the ranges, however they wrap. */
async function reloadBesideRanges(page, where) {
  const group = await page.getByRole('radiogroup', { name: 'Range' }).locator('label').first().boundingBox()
  const reload = await page.getByRole('button', { name: 'Reload ledger' }).boundingBox()
  assert.ok(reload.y < group.y + group.height && reload.y + reload.height > group.y, `${where}: the reload button is on the ranges' first line`)
  assert.ok(reload.x >= group.x + group.width, `${where}: the reload button is beside the ranges`)
}

/** The drawer of a session that cannot be pinged says why and has no empty keep-alive section. */
async function unreachableDrawer(page, where, title, shot) {
  await page.getByRole('button', { name: title, exact: true }).filter({ visible: true }).first().click()
  const drawer = page.getByRole('dialog', { name: title })
  await drawer.getByText("Can't be pinged.").waitFor()
  await drawer.getByRole('heading', { name: 'Session', exact: true }).waitFor()
  assert.equal(await drawer.getByRole('heading', { name: 'Keepalive' }).count(), 0, `${where}: no keep-alive heading without anything under it`)
  await settled(page)
  await shot('drawer-unreachable')
  await page.keyboard.press('Escape')
  await drawer.waitFor({ state: 'hidden' })
}

/**
 * Goes through every view at each width and scheme; `views` are [name, hash, heading, setup,
 * check]: `setup` waits for the view's content, `check` (page, where, shot) looks at it further,
 * and `shot(suffix)` writes a screenshot named after the view and the suffix.
 */
async function checkViews(context, url, views, shotPrefix) {
  for (const width of WIDTHS) {
    for (const colorScheme of SCHEMES) {
      const { page, errors } = await newPage(context, { colorScheme, viewport: { width, height: 700 }, storage: QUIET })
      for (const [name, hash, heading, setup, check] of views) {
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
        const shot = (n) => page.screenshot({ path: join(buildDir('screenshots'), `${shotPrefix}${n}-${colorScheme}-${width}.png`) })
        await shot(name)
        if (check) await check(page, where, (suffix) => shot(`${name}-${suffix}`))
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
    const sessions = async (page, where, shot) => {
      await titlesBesideIcons(page, where)
      await chipsCut(page, where)
      await drawerShowsTitle(page, where, 'Migrate the auth middleware', shot)
      await unreachableDrawer(page, where, 'Weekly summary draft', shot)
    }
    await checkViews(demo.browser.context, demo.site.url + '?mock', [
      ['all', '#/', 'All projects', null, projectsShown],
      ['sessions', '#/sessions', 'Sessions', null, sessions],
      ['sessions-cards', '#/sessions', 'Sessions', cards, titlesBesideIcons],
      ['project', '#/p/' + encodeURIComponent('/home/dev/src/atlas-api'), 'atlas-api', null, titlesBesideIcons],
      ['ledger', '#/ledger', 'Ledger', null, reloadBesideRanges],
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
    const projectShown = (page) => page.locator('[data-project-item], [data-project-row]').filter({ visible: true }).first().waitFor({ timeout: 30_000 })
    const sessions = async (page, where, shot) => {
      await titlesBesideIcons(page, where)
      assert.equal(await chipsCut(page, where), 1, `${where}: the chip of the long folder name is cut`)
      await drawerShowsTitle(page, where, env.session.title, shot)
    }
    await checkViews(env.browser.context, env.server.url, [
      ['all', '#/', 'All projects', projectShown, projectsShown],
      ['sessions', '#/sessions', 'Sessions', sessionShown, sessions],
      ['project', '#/p/' + encodeURIComponent('/home/dev/probe/' + folder), folder, sessionShown, titlesBesideIcons],
      ['ledger', '#/ledger', 'Ledger', null, reloadBesideRanges],
      ['missed', '#/missed', 'Missed savings'],
    ], 'server-narrow-')
  })
})
