// The web app's screens in Chromium against the in-browser demo backend ("?mock"): the plan
// controls from start to stop, the dialogs and their keys, the narrow overlay sidebar and its
// focus, settings and their checks, the theme, the update notice in each mode, locked usage
// reports, notices kept to the layout (also zoomed), and the clock moved past the demo's timed
// events. Every page is watched for console errors and policy violations.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { newPage, pixels, settled, watchErrors, zoom } from './lib/browser.js'
import { useDemo } from './lib/fixtures.js'
import { join } from 'node:path'
import { buildDir } from './lib/paths.js'

const demo = useDemo()

/**
 * Opens the app on a fresh page. `clock` installs the page's fake clock before any script runs,
 * so that a test can move time forward.
 */
async function open(path, { colorScheme = 'light', viewport = { width: 1280, height: 800 }, clock = false, storage = null } = {}) {
  const { page, errors } = await newPage(demo.browser.context, { colorScheme, viewport, storage })
  if (clock) await page.clock.install()
  await page.goto(demo.site.url + path)
  await page.getByText('Mock data').first().waitFor({ state: 'attached' })
  return { page, errors }
}

// Stored settings that keep the first usage-report notice out of the way.
const QUIET = { 'usage-reports-notice': true, theme: 'system' }

const toasts = (page) => page.locator('[data-toasts]')
const toast = (page, text) => toasts(page).getByText(text, { exact: false }).first()
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '')
const focusedLabel = (page) =>
  page.evaluate(() => {
    const el = document.activeElement
    return el?.getAttribute('aria-label') || el?.closest('label')?.textContent?.trim() || el?.textContent?.trim() || ''
  })

async function openDrawer(page, title) {
  await page.getByRole('button', { name: title, exact: true }).first().click()
  const drawer = page.getByRole('dialog', { name: title })
  await drawer.waitFor()
  return drawer
}

describe('the session drawer and its plan controls', () => {
  test('start, stop, keep until stopped, extend and resume, with their notices', async () => {
    const { page, errors } = await open('?mock#/sessions', { storage: QUIET })
    const title = 'Refactor router guards'

    // A model whose break-even (3.75 h) is below the longest plan: the chips stop there and the
    // cap itself is offered and preselected, with the focus on it.
    let drawer = await openDrawer(page, title)
    const chosen = drawer.getByRole('radio', { name: '3h 45m' })
    await chosen.waitFor()
    assert.equal(await chosen.isChecked(), true)
    assert.equal(await drawer.getByRole('radio', { name: '4h', exact: true }).count(), 0)
    assert.equal(await focusedLabel(page), '3h 45m')
    await drawer.getByText('Change the longest plan in Settings.', { exact: false }).waitFor()

    // The custom field's checks block the submit button.
    await drawer.getByText('Custom', { exact: true }).click()
    const hoursField = drawer.getByLabel('Hours', { exact: true })
    for (const [value, message] of [
      ['', 'Enter a number of hours.'],
      ['0.2', 'At least 15 minutes.'],
      ['3.8', 'At most 3h 45m.'],
    ]) {
      await hoursField.fill(value)
      assert.equal(await drawer.getByRole('alert').textContent(), message)
      assert.equal(await drawer.locator('button[type=submit]').isDisabled(), true, `submit blocked for "${value}"`)
    }
    await hoursField.fill('2.5')
    assert.equal(await drawer.getByRole('alert').count(), 0)
    await drawer.getByRole('button', { name: 'Keep warm 2h 30m' }).click()
    await toast(page, `Keeping ${title} warm for 2h 30m`).waitFor()

    // The running plan: the extend menu offers what fits under the cap.
    const status = drawer.locator('[data-plan-status]')
    await status.getByText('Kept warm until', { exact: false }).waitFor()
    await status.getByText('Next ping', { exact: false }).first().waitFor()
    await drawer.getByRole('button', { name: 'Extend' }).click()
    const menu = drawer.getByRole('menu', { name: 'Extend' })
    await menu.waitFor()
    assert.deepEqual((await menu.getByRole('menuitem').allTextContents()).map((t) => t.trim()), ['Add 1h', 'Add 1h 15m'])
    assert.equal(await focusedText(page), 'Add 1h')
    await page.keyboard.press('Escape')
    await menu.waitFor({ state: 'detached' })
    assert.equal(await focusedText(page), 'Extend', 'Escape gives the focus back to the button')
    assert.equal(await drawer.isVisible(), true, 'Escape in the menu leaves the drawer open')
    await drawer.getByRole('button', { name: 'Extend' }).click()
    await menu.getByRole('menuitem', { name: 'Add 1h 15m' }).click()
    await toast(page, 'Extended by 1h 15m').waitFor()
    const extend = drawer.getByRole('button', { name: 'Extend' })
    await page.waitForFunction(() => [...document.querySelectorAll('[data-plan-status] button')].some((b) => b.textContent.includes('Extend') && b.disabled))
    assert.match(await extend.getAttribute('title'), /^This plan already runs to the 3h 45m limit from now\./)

    // Stop: the form comes back at once.
    await drawer.getByRole('button', { name: 'Stop', exact: true }).click()
    await toast(page, `Stopped keeping ${title} warm`).waitFor()
    await drawer.getByRole('radio', { name: 'Until I stop it' }).waitFor()

    // Until stopped: each absence is kept warm up to the cap, and there is nothing to extend.
    await drawer.getByText('Until I stop it', { exact: true }).click()
    await drawer.getByText('Each absence is kept warm for up to', { exact: false }).waitFor()
    await drawer.getByRole('button', { name: 'Keep warm until stopped' }).click()
    await toast(page, `Keeping ${title} warm until you stop it`).waitFor()
    await status.getByText('Kept warm until you stop it').waitFor()
    await status.getByText('Re-arms each time you come back', { exact: false }).waitFor()
    assert.equal(await drawer.getByRole('button', { name: 'Extend' }).count(), 0)

    // Escape closes the drawer and the focus goes back to the title that opened it.
    await page.keyboard.press('Escape')
    await drawer.waitFor({ state: 'hidden' })
    assert.equal(await focusedText(page), title)

    // A plan that runs short of its cap can be extended; the granted time is in the notice.
    drawer = await openDrawer(page, 'Billing webhook retries')
    await drawer.getByRole('button', { name: 'Extend' }).click()
    const items = await drawer.getByRole('menu').getByRole('menuitem').allTextContents()
    assert.deepEqual(items.slice(0, 3).map((t) => t.trim()), ['Add 1h', 'Add 2h', 'Add 4h'])
    await drawer.getByRole('menuitem', { name: 'Add 2h' }).click()
    await toast(page, 'Extended by 2h').waitFor()
    await page.keyboard.press('Escape')
    await drawer.waitFor({ state: 'hidden' })

    // A paused plan resumes from its compact form in the list.
    const paused = page.locator('[data-session-row]', { hasText: 'Dark mode polish' })
    await paused.getByText('Paused', { exact: true }).waitFor()
    await paused.getByRole('button', { name: 'Resume' }).click()
    await toast(page, 'Resumed keepalive: Dark mode polish').waitFor()
    await paused.getByText('Kept warm until', { exact: false }).waitFor()

    assert.deepEqual(errors, [])
    await page.close()
  })

  test('the inline plan form opens from the list and Escape closes it', async () => {
    const { page, errors } = await open('?mock#/sessions', { storage: QUIET })
    const row = page.locator('[data-session-row]', { hasText: 'Investigate flaky CI' })
    await row.getByRole('button', { name: 'Keep warm' }).click()
    const form = page.getByRole('form', { name: 'Keep warm' })
    await form.waitFor()
    assert.equal(await focusedLabel(page), '4h', 'the preselected choice has the focus')
    await page.keyboard.press('ArrowRight')
    assert.equal(await form.getByRole('radio', { name: '8h' }).isChecked(), true, 'arrows move the choice')
    await page.keyboard.press('Escape')
    await form.waitFor({ state: 'detached' })

    // An unreachable session says why and offers no plan.
    const lost = page.locator('[data-session-row]', { hasText: 'Weekly summary draft' })
    await lost.getByText("Can't be pinged").waitFor()
    assert.equal(await lost.getByRole('button', { name: 'Keep warm' }).count(), 0)
    assert.deepEqual(errors, [])
    await page.close()
  })

  test('moving the clock: pings show up in the history and a kept session is returned to', async () => {
    const { page, errors } = await open('?mock#/sessions', { storage: QUIET, clock: true })
    const drawer = await openDrawer(page, 'Refactor router guards')
    await drawer.getByRole('button', { name: /^Keep warm \d/ }).click()
    await toast(page, 'Keeping Refactor router guards warm').waitFor()
    await drawer.getByText('No pings yet.').waitFor()

    // The demo pings an idle kept session about 20 s after the plan starts and verifies it 4.2 s later.
    await page.clock.runFor(30_000)
    const ping = drawer.locator('[data-ping]').first()
    await ping.getByText('Verified').waitFor()
    await ping.getByText('1 API call', { exact: false }).waitFor()
    assert.match(await drawer.locator('[data-plan-status]').textContent(), /Pings sent\s*1/)
    await page.keyboard.press('Escape')

    // After 100 s the user comes back to a kept session: a saving is booked and its plan is done.
    await page.clock.runFor(60_000)
    for (let i = 0; i < 40 && !(await toast(page, 'Saved $').count()); i++) await page.clock.runFor(1000)
    await toast(page, 'Saved $').waitFor()
    await toast(page, 'Keepalive finished:').waitFor()
    await page.clock.runFor(1000) // the ledger reloads shortly after its event
    await page.getByRole('link', { name: 'Ledger' }).click()
    await page.getByText('13 entries · 30 days').waitFor()
    assert.deepEqual(errors, [])
    await page.close()
  })
})

describe('dialogs, menus and keys', () => {
  test('dialogs take the focus and give it back; Escape closes the topmost layer', async () => {
    const { page, errors } = await open('?mock#/', { storage: QUIET })
    const settingsButton = page.getByRole('button', { name: 'Settings', exact: true })
    await settingsButton.focus()
    await page.keyboard.press('Enter')
    const dialog = page.getByRole('dialog', { name: 'Settings' })
    await dialog.waitFor()
    assert.equal(await page.evaluate(() => Boolean(document.activeElement?.closest('dialog'))), true, 'the dialog has the focus')
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'hidden' })
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Settings')

    // The menu: keys move with wrap-around, Escape closes it alone and refocuses its button.
    const menuButton = page.getByRole('button', { name: 'Menu' })
    await menuButton.click()
    const menu = page.getByRole('menu', { name: 'Menu' })
    await menu.waitFor()
    assert.deepEqual(
      (await menu.getByRole('menuitem').allTextContents()).map((t) => t.trim()),
      ['Settings', 'Check for updates', 'About', 'Quit emberline'],
    )
    assert.equal(await focusedText(page), 'Settings')
    await page.keyboard.press('ArrowUp')
    assert.equal(await focusedText(page), 'Quit emberline')
    await page.keyboard.press('ArrowDown')
    assert.equal(await focusedText(page), 'Settings')
    await page.keyboard.press('End')
    assert.equal(await focusedText(page), 'Quit emberline')
    await page.keyboard.press('Escape')
    await menu.waitFor({ state: 'detached' })
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Menu')

    // About, from the menu, and back.
    await menuButton.click()
    await menu.getByRole('menuitem', { name: 'About' }).click()
    const about = page.getByRole('dialog', { name: 'About emberline' })
    await about.getByText('AppImage').waitFor()
    await about.getByText('/home/dev/.local/state/emberline').waitFor()
    await about.getByRole('button', { name: 'Close' }).click()
    await about.waitFor({ state: 'hidden' })

    // "/" jumps to the project filter; Escape there clears it and leaves the field.
    await page.keyboard.press('/')
    const filter = page.getByRole('searchbox', { name: 'Find a project' })
    assert.equal(await filter.evaluate((el) => el === document.activeElement), true)
    await page.keyboard.type('zzz')
    await page.getByText('No matching projects').waitFor()
    await page.keyboard.press('Escape')
    assert.equal(await filter.inputValue(), '')
    assert.equal(await filter.evaluate((el) => el === document.activeElement), false)

    // "/" typed in another field stays a slash.
    await page.getByRole('link', { name: 'Sessions' }).click()
    const search = page.getByRole('searchbox', { name: 'Find a session' })
    await search.click()
    await page.keyboard.type('a/b')
    assert.equal(await search.inputValue(), 'a/b')
    await page.getByText('No sessions match “a/b”.').waitFor()
    assert.deepEqual(errors, [])
    await page.close()
  })

  test('a dialog opened from the menu gives the focus back to the menu button, by keyboard and by mouse', async () => {
    for (const width of [1280, 390]) {
      const { page, errors } = await open('?mock#/', { storage: QUIET, viewport: { width, height: 800 } })
      if (width < 1024) {
        await page.getByRole('button', { name: 'Open navigation' }).click()
        await page.waitForFunction(() => document.querySelector('aside')?.inert === false)
      }
      const menuButton = page.getByRole('button', { name: 'Menu' })
      const menu = page.getByRole('menu', { name: 'Menu' })
      for (const [item, name] of [['About', 'About emberline'], ['Settings', 'Settings']]) {
        const where = `${item} at ${width} px`
        const dialog = page.getByRole('dialog', { name })
        // Keyboard alone: the menu, down to the item, Enter; Escape closes the dialog.
        await menuButton.focus()
        await page.keyboard.press('Enter')
        await menu.waitFor()
        for (let i = 0; i < 4 && (await focusedText(page)) !== item; i++) await page.keyboard.press('ArrowDown')
        assert.equal(await focusedText(page), item)
        await page.keyboard.press('Enter')
        await dialog.waitFor()
        assert.equal(await page.evaluate(() => Boolean(document.activeElement?.closest('dialog[open]'))), true, `${where}: the dialog has the focus`)
        await page.keyboard.press('Escape')
        await dialog.waitFor({ state: 'hidden' })
        assert.equal(await focusedLabel(page), 'Menu', `${where}: Escape gives the focus to the menu button`)
        // The next Tab goes on from there, not from the top of the page.
        await page.keyboard.press('Tab')
        assert.equal(await focusedLabel(page), 'Find a project', `${where}: Tab goes on after the menu button`)
        // By mouse: the item, then the dialog's close button.
        await menuButton.click()
        await menu.getByRole('menuitem', { name: item }).click()
        await dialog.getByRole('button', { name: 'Close' }).click()
        await dialog.waitFor({ state: 'hidden' })
        assert.equal(await focusedLabel(page), 'Menu', `${where}: closing by mouse gives the focus to the menu button`)
      }
      assert.deepEqual(errors, [])
      await page.close()
    }
  })

  test('narrow: the menu button opens the sidebar over the page; Escape or a link closes it', async () => {
    const { page, errors } = await open('?mock#/', { storage: QUIET, viewport: { width: 390, height: 844 } })
    const nav = page.getByRole('navigation', { name: 'Navigation' })
    await page.getByRole('button', { name: 'Open navigation' }).click()
    await nav.getByRole('link', { name: 'Ledger' }).waitFor()
    await page.keyboard.press('Escape')
    await page.waitForFunction(() => document.querySelector('aside')?.inert === true)
    await page.getByRole('button', { name: 'Open navigation' }).click()
    await nav.getByRole('link', { name: 'Ledger' }).click()
    await page.getByRole('heading', { name: 'Ledger' }).waitFor()
    await page.waitForFunction(() => document.querySelector('aside')?.inert === true)
    assert.deepEqual(errors, [])
    await page.close()
  })

  test('narrow: the sidebar opened from the keyboard takes the focus, keeps Tab inside and gives it back', async () => {
    const inSidebar = (page) => page.evaluate(() => Boolean(document.activeElement?.closest('aside')))
    const focusedId = (page) => page.evaluate(() => [...document.querySelectorAll('*')].indexOf(document.activeElement))
    const sidebarOpen = (page, open) => page.waitForFunction((o) => document.querySelector('aside')?.inert === !o, open)
    let roundDone = false
    for (const width of [390, 320]) {
      for (const colorScheme of ['light', 'dark']) {
        const { page, errors } = await open('?mock#/', { storage: QUIET, colorScheme, viewport: { width, height: 700 } })
        await page.getByRole('button', { name: 'Open navigation' }).focus()
        await page.keyboard.press('Enter')
        await sidebarOpen(page, true)
        await page.waitForFunction(() => Boolean(document.activeElement?.closest('aside')))
        await settled(page)
        await page.screenshot({ path: join(buildDir('screenshots'), `sidebar-keyboard-${colorScheme}-${width}.png`) })

        if (!roundDone) {
          roundDone = true
          // More presses than the sidebar has stops: Tab comes round to where it began and never
          // reaches the page behind the backdrop; Shift+Tab goes round the other way.
          const first = await focusedId(page)
          const seen = []
          for (let i = 0; i < 30; i++) {
            await page.keyboard.press('Tab')
            assert.equal(await inSidebar(page), true, `Tab ${i + 1} stays in the sidebar`)
            seen.push(await focusedId(page))
          }
          assert.ok(seen.includes(first), 'Tab wrapped around to the first stop')
          for (let i = 0; i < 30; i++) {
            await page.keyboard.press('Shift+Tab')
            assert.equal(await inSidebar(page), true, `Shift+Tab ${i + 1} stays in the sidebar`)
          }
          assert.equal(await page.evaluate(() => document.querySelector('main').closest('[inert]') !== null), true, 'the page behind is inert')
        }

        await page.keyboard.press('Escape')
        await sidebarOpen(page, false)
        assert.equal(await focusedLabel(page), 'Open navigation', 'Escape gives the focus back to the button')

        // "/" opens it with the focus in the project filter, where it stays.
        await page.keyboard.press('/')
        await sidebarOpen(page, true)
        await settled(page)
        assert.equal(await focusedLabel(page), 'Find a project')
        assert.deepEqual(errors, [])
        await page.close()
      }
    }
  })

  test("Escape on a closed menu's button closes the topmost layer: the drawer behind Extend, the sidebar behind Menu", async () => {
    const { page, errors } = await open('?mock#/sessions', { storage: QUIET })
    const title = 'Billing webhook retries'
    const drawer = await openDrawer(page, title)
    await drawer.getByRole('button', { name: 'Extend' }).focus()
    await page.keyboard.press('Escape')
    await drawer.waitFor({ state: 'hidden' })
    assert.equal(await focusedText(page), title, 'the focus is back on the title that opened the drawer')

    await page.setViewportSize({ width: 390, height: 844 })
    const opener = page.getByRole('button', { name: 'Open navigation' })
    const sidebarOpen = (open) => page.waitForFunction((o) => document.querySelector('aside')?.inert === !o, open)
    const menuButton = page.getByRole('button', { name: 'Menu' })
    await opener.click()
    await sidebarOpen(true)
    await menuButton.focus()
    await page.keyboard.press('Escape')
    await sidebarOpen(false)
    assert.equal(await focusedLabel(page), 'Open navigation')

    // An open menu takes the first Escape for itself; the next one closes the sidebar.
    await opener.click()
    await sidebarOpen(true)
    await menuButton.click()
    await page.getByRole('menu', { name: 'Menu' }).waitFor()
    await page.keyboard.press('Escape')
    await page.getByRole('menu', { name: 'Menu' }).waitFor({ state: 'detached' })
    assert.equal(await focusedLabel(page), 'Menu')
    assert.equal(await page.evaluate(() => document.querySelector('aside').inert), false, 'the sidebar is still open')
    await page.keyboard.press('Escape')
    await sidebarOpen(false)
    assert.deepEqual(errors, [])
    await page.close()
  })

  test('narrow: a dialog over the open sidebar dims the sidebar and the page alike', async () => {
    for (const width of [390, 320]) {
      for (const colorScheme of ['light', 'dark']) {
        const { page, errors } = await open('?mock#/', { storage: QUIET, colorScheme, viewport: { width, height: 700 } })
        await page.getByRole('button', { name: 'Open navigation' }).click()
        await page.getByRole('navigation', { name: 'Navigation' }).getByRole('button', { name: 'Settings', exact: true }).click()
        await page.getByRole('dialog', { name: 'Settings' }).getByText('Keepalive').first().waitFor()
        await settled(page)
        const png = await page.screenshot({ path: join(buildDir('screenshots'), `settings-over-sidebar-${colorScheme}-${width}.png`) })
        // Outside the dialog's panel: the sidebar's edge on the left, the page's on the right; both
        // are the page background under the one backdrop.
        const [sidebar, behind] = await pixels(demo.browser.context, png, [[4, 300], [width - 4, 300]])
        const where = `${width} px, ${colorScheme}`
        assert.ok(sidebar.every((v, i) => Math.abs(v - behind[i]) <= 2), `${where}: sidebar rgb(${sidebar}) and page rgb(${behind}) are dimmed alike`)
        if (colorScheme === 'light') assert.ok(sidebar[0] < 200, `${where}: the sidebar is dimmed, rgb(${sidebar})`)
        await page.keyboard.press('Escape')
        await page.getByRole('dialog', { name: 'Settings' }).waitFor({ state: 'hidden' })
        assert.equal(await focusedLabel(page), 'Settings', 'the focus is back on the sidebar button')
        assert.deepEqual(errors, [])
        await page.close()
      }
    }
  })

  test('quitting asks twice and then shows the stopped screen', async () => {
    const { page, errors } = await open('?mock#/', { storage: QUIET })
    await page.getByRole('button', { name: 'Menu' }).click()
    const quit = page.getByRole('menuitem', { name: 'Quit emberline' })
    await quit.click()
    await page.getByRole('menuitem', { name: 'Click again to quit' }).click()
    await page.getByRole('heading', { name: 'emberline has stopped' }).waitFor()
    await page.getByRole('button', { name: 'Reload' }).waitFor()
    assert.deepEqual(errors, [])
    await page.close()
  })
})

describe('settings', () => {
  test('Save stays off without a change or with a value out of range; a valid change is saved', async () => {
    const { page, errors } = await open('?mock#/', { storage: QUIET })
    await page.getByRole('button', { name: 'Settings', exact: true }).click()
    const dialog = page.getByRole('dialog', { name: 'Settings' })
    const save = dialog.getByRole('button', { name: 'Save' })
    await save.waitFor()
    assert.equal(await save.isDisabled(), true, 'nothing changed yet')
    for (const [label, value, message] of [
      ['Safety margin (minutes)', '20', 'Between 1 and 15.'],
      ['Longest plan (hours)', '', 'Between 0.5 and 168.'],
      ['Scan every (seconds)', '1', 'Between 2 and 60.'],
    ]) {
      const field = dialog.getByLabel(label)
      const before = await field.inputValue()
      await field.fill(value)
      assert.equal(await dialog.getByRole('alert').textContent(), message)
      assert.equal(await save.isDisabled(), true)
      await field.fill(before)
    }
    assert.equal(await dialog.getByRole('alert').count(), 0)
    await dialog.getByLabel('Safety margin (minutes)').fill('7')
    assert.equal(await save.isDisabled(), false)
    await save.click()
    await toast(page, 'Settings saved').waitFor()
    await dialog.waitFor({ state: 'hidden' })

    // The next opening starts from the saved values.
    await page.getByRole('button', { name: 'Settings', exact: true }).click()
    assert.equal(await dialog.getByLabel('Safety margin (minutes)').inputValue(), '7')

    // Turning missed savings off hides their link and tile.
    await dialog.getByLabel('Show missed savings').uncheck()
    await save.click()
    await dialog.waitFor({ state: 'hidden' })
    assert.equal(await page.getByRole('link', { name: 'Missed savings' }).count(), 0)
    assert.deepEqual(errors, [])
    await page.close()
  })

  test('usage reports locked by the administrator; none available hides the section', async () => {
    let { page, errors } = await open('?mock&metrics=admin#/', { storage: QUIET })
    await page.getByRole('button', { name: 'Settings', exact: true }).click()
    const dialog = page.getByRole('dialog', { name: 'Settings' })
    const reports = dialog.getByLabel('Send usage reports')
    await reports.waitFor()
    assert.equal(await reports.isDisabled(), true)
    assert.equal(await dialog.getByLabel('Take part in experiments').isDisabled(), true)
    assert.equal(await dialog.getByText('Locked by your administrator').count(), 2)
    assert.deepEqual(errors, [])
    await page.close()

    ;({ page, errors } = await open('?mock&metrics=on#/', { storage: QUIET }))
    await page.getByRole('button', { name: 'Settings', exact: true }).click()
    const open2 = page.getByRole('dialog', { name: 'Settings' })
    await open2.getByRole('button', { name: 'Preview next report' }).click()
    const preview = open2.getByRole('region', { name: 'Report preview' })
    assert.match(await preview.textContent(), /^\{\n {2}"/, 'the report is shown as indented JSON')
    await open2.getByRole('button', { name: 'Reset id' }).click()
    await open2.getByRole('button', { name: 'Click again to reset' }).click()
    await toast(page, 'New install id').waitFor()
    assert.equal(await open2.getByRole('region', { name: 'Report preview' }).count(), 0, 'a new id hides the old preview')
    await open2.getByLabel('Send usage reports').uncheck()
    await toast(page, 'Usage reports turned off').waitFor()
    await open2.getByText('Off: nothing is sent and nothing is queued.').waitFor()
    assert.deepEqual(errors, [])
    await page.close()

    ;({ page, errors } = await open('?mock&metrics=none#/', { storage: QUIET }))
    await page.getByRole('button', { name: 'Settings', exact: true }).click()
    await page.getByRole('dialog', { name: 'Settings' }).getByText('Appearance').waitFor()
    assert.equal(await page.getByText('Send usage reports').count(), 0)
    assert.deepEqual(errors, [])
    await page.close()
  })

  test('the first usage-report notice shows once and opens the settings', async () => {
    const { page, errors } = await open('?mock#/', { storage: { theme: 'system' } })
    const notice = page.getByRole('status').filter({ hasText: 'Anonymous usage reports are on' })
    await notice.waitFor()
    await notice.getByRole('button', { name: 'Usage report settings' }).click()
    await page.getByRole('dialog', { name: 'Settings' }).getByText('Send usage reports').waitFor()
    assert.equal(await page.evaluate(() => localStorage.getItem('emberline:usage-reports-notice')), 'true')
    assert.deepEqual(errors, [])
    await page.close()
  })
})

// Colours pass through the style sheet's colour space, so a channel may be off by one.
function assertColour(css, [r, g, b]) {
  const m = /^rgba?\((\d+), (\d+), (\d+)/.exec(css)
  assert.ok(m, `a colour: ${css}`)
  const got = m.slice(1, 4).map(Number)
  assert.ok(got.every((v, i) => Math.abs(v - [r, g, b][i]) <= 2), `${css} is close to rgb(${r}, ${g}, ${b})`)
}

describe('theme', () => {
  const scheme = (page) => page.evaluate(() => document.documentElement.getAttribute('data-eb-scheme'))

  test('the choice applies before Save, survives Cancel and a reload, and the sidebar button flips it', async () => {
    const { page, errors } = await open('?mock#/', { storage: QUIET })
    assert.equal(await scheme(page), 'light')
    await page.getByRole('button', { name: 'Settings', exact: true }).click()
    const dialog = page.getByRole('dialog', { name: 'Settings' })
    await dialog.getByText('Dark', { exact: true }).click()
    assert.equal(await scheme(page), 'dark', 'at once, without saving')
    await dialog.getByRole('button', { name: 'Cancel' }).click()
    await page.reload()
    await page.getByText('Mock data').first().waitFor({ state: 'attached' })
    assert.equal(await scheme(page), 'dark')
    assert.equal(await page.evaluate(() => localStorage.getItem('emberline:theme')), '"dark"')
    const flip = page.getByRole('button', { name: 'Switch to the light theme' })
    assert.equal(await flip.getAttribute('title'), 'Light theme')
    await flip.click()
    assert.equal(await scheme(page), 'light')
    await page.getByRole('button', { name: 'Switch to the dark theme' }).waitFor()
    assert.deepEqual(errors, [])
    await page.close()
  })

  test("an add-on's data-theme steers the System choice only; --eb-accent recolours the accent", async () => {
    const { page, errors } = await open('?mock#/', { storage: QUIET, colorScheme: 'dark' })
    assert.equal(await scheme(page), 'dark')
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
    await page.waitForFunction(() => document.documentElement.getAttribute('data-eb-scheme') === 'light')
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor)
    assert.equal(bg, 'rgb(245, 246, 248)', 'the light colours apply')
    await page.evaluate(() => document.documentElement.removeAttribute('data-theme'))
    await page.waitForFunction(() => document.documentElement.getAttribute('data-eb-scheme') === 'dark')

    // A stored "dark" is not overridden by the add-on.
    await page.getByRole('button', { name: 'Settings', exact: true }).click()
    const dialog = page.getByRole('dialog', { name: 'Settings' })
    await dialog.getByText('Dark', { exact: true }).click()
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'))
    // The app's observer of the attribute has run before the next frame.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)))
    assert.equal(await scheme(page), 'dark')

    // Overriding the accent property on the root recolours primary buttons and focus rings.
    await page.evaluate(() => document.documentElement.style.setProperty('--eb-accent', 'rgb(200, 0, 100)'))
    const chosen = dialog.locator('label', { hasText: 'Dark' })
    assertColour(await chosen.evaluate((el) => getComputedStyle(el).borderTopColor), [200, 0, 100])
    await dialog.getByLabel('Safety margin (minutes)').fill('6')
    const save = dialog.getByRole('button', { name: 'Save' })
    await settled(page) // buttons fade between colours
    assertColour(await save.evaluate((el) => getComputedStyle(el).backgroundColor), [200, 0, 100])
    assert.deepEqual(errors, [])
    await page.close()
  })
})

describe('the update notice', () => {
  const notice = (page) => page.getByRole('region', { name: 'Update' })

  test('"apply": release notes as text, the download, the restart and the reconnect', async () => {
    const { page, errors } = await open('?mock&update=apply#/', { storage: QUIET })
    const n = notice(page)
    await n.getByText('emberline 1.5.0 is available').waitFor()
    await n.getByText('You have 1.4.2.').waitFor()
    await n.getByRole('button', { name: 'Release notes' }).click()
    await n.locator('[data-notes]').getByText('Project rules keep every new session', { exact: false }).waitFor()
    await n.getByRole('button', { name: 'Update' }).click()
    await n.getByRole('progressbar').waitFor()
    assert.equal(await n.getAttribute('data-mode'), 'progress')
    await n.getByText('Restarting emberline…').waitFor({ timeout: 20_000 })
    await n.getByText('Waiting for the server').waitFor()
    // The demo comes back with the new version; the stored pending update makes the page reload.
    await page.waitForEvent('load', { timeout: 20_000 })
    await page.getByText('Mock data').first().waitFor({ state: 'attached' })
    assert.equal(await page.evaluate(() => localStorage.getItem('emberline:pending-update')), null)
    assert.deepEqual(errors, [])
    await page.close()
  })

  test('"command" shows how to update; "download" opens the page; Later hides until a check finds it', async () => {
    let { page, errors } = await open('?mock&update=command#/', { storage: QUIET })
    let n = notice(page)
    await n.getByRole('button', { name: 'How to update' }).click()
    await n.getByText('This copy was installed by a package manager. Update it with:').waitFor()
    await n.getByText('sudo apt-get install --only-upgrade emberline').waitFor()
    await n.getByRole('button', { name: 'Copy command' }).waitFor()
    await n.getByRole('button', { name: 'Later' }).click()
    await n.waitFor({ state: 'detached' })
    await page.reload()
    // The sidebar and the notice area are drawn together once the first load has the update status.
    await page.getByText('Mock data').first().waitFor({ state: 'attached' })
    assert.equal(await notice(page).count(), 0, 'dismissed for this version')
    await page.getByRole('button', { name: 'Menu' }).click()
    await page.getByRole('menuitem', { name: 'Check for updates' }).click()
    await notice(page).getByText('emberline 1.5.0 is available').waitFor()
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Menu')
    assert.deepEqual(errors, [])
    await page.close()

    ;({ page, errors } = await open('?mock&update=download#/', { storage: QUIET }))
    n = notice(page)
    await n.getByRole('button', { name: 'Download' }).waitFor()
    assert.equal(await n.getByRole('button', { name: 'Update' }).count(), 0)
    assert.deepEqual(errors, [])
    await page.close()
  })

  test('"none": no notice, and a check says it is up to date', async () => {
    const { page, errors } = await open('?mock&update=none#/', { storage: QUIET })
    await page.getByRole('button', { name: 'Menu' }).click()
    await page.getByRole('menuitem', { name: 'Check for updates' }).click()
    await toast(page, 'emberline 1.4.2 is up to date').waitFor()
    assert.equal(await notice(page).count(), 0)
    assert.deepEqual(errors, [])
    await page.close()
  })
})

describe('notices stay in the layout', () => {
  const notices = (page) => [
    page.locator('[data-toasts]'),
    page.getByText('Anonymous usage reports are on'),
    page.getByRole('region', { name: 'Update' }),
  ]

  test('on a phone at 200 % zoom the notices fit the window and each can be dismissed', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const { page, errors } = await newPage(demo.browser.context, { colorScheme, viewport: { width: 390, height: 844 }, storage: { theme: 'system' } })
      const zoomed = await zoom(page, 2)
      await page.goto(demo.site.url + '?mock&update=apply#/')
      const usage = page.getByRole('status').filter({ hasText: 'Anonymous usage reports are on' })
      const update = page.getByRole('region', { name: 'Update' })
      await usage.waitFor()
      await update.getByText('emberline 1.5.0 is available').waitFor({ state: 'attached' })
      await settled(page)
      await zoomed.shot(join(buildDir('screenshots'), `notices-zoom200-${colorScheme}-390.png`))
      const win = await page.evaluate(() => ({ width: innerWidth, height: innerHeight }))
      assert.deepEqual(win, { width: 195, height: 422 }, 'the page is laid out as zoomed')
      const stack = await page.locator('[data-toasts]').boundingBox()
      assert.ok(stack.y >= 0 && stack.y + stack.height <= win.height, `the notices (${stack.y} to ${stack.y + stack.height}) fit the window`)
      // The wheel over the notices scrolls the stack to the last one.
      await page.mouse.move(stack.x + stack.width / 2, stack.y + stack.height / 2)
      await page.mouse.wheel(0, 2000)
      await page.waitForFunction(() => {
        const el = document.querySelector('[data-toasts]')
        return el.scrollTop > 0 && el.scrollTop + el.clientHeight >= el.scrollHeight - 1
      })
      await settled(page)
      await zoomed.shot(join(buildDir('screenshots'), `notices-zoom200-end-${colorScheme}-390.png`))

      // Each dismiss button is brought into sight inside the stack and works.
      for (const [notice, name] of [[usage, 'Dismiss notification'], [update, 'Dismiss until the next version']]) {
        const button = notice.getByRole('button', { name })
        await button.scrollIntoViewIfNeeded()
        const box = await button.boundingBox()
        assert.ok(box.y >= 0 && box.y + box.height <= win.height, `${name} is inside the window`)
        await button.click()
        await notice.waitFor({ state: 'detached' })
      }
      assert.deepEqual(errors, [])
      await page.close()
    }
  })

  test('the stopped screen shows no toast and no update notice', async () => {
    const { page, errors } = await open('?mock&update=apply#/', { storage: { theme: 'system' } })
    for (const n of notices(page)) await n.first().waitFor()
    await page.getByRole('button', { name: 'Menu' }).click()
    await page.getByRole('menuitem', { name: 'Quit emberline' }).click()
    await page.getByRole('menuitem', { name: 'Click again to quit' }).click()
    await page.getByRole('heading', { name: 'emberline has stopped' }).waitFor()
    for (const n of notices(page)) assert.equal(await n.count(), 0)
    assert.deepEqual(errors, [])
    await page.close()
  })

  test('the start-up screen holds them back until the server is ready', async () => {
    // A server still starting up, faked at the page's own address: its replies and its event stream.
    const info = { name: 'emberline', version: '1.0.0', os: 'linux', arch: 'amd64', profile: 'public', installKind: 'appimage' }
    const starting = { ready: false, step: 'Reading transcripts' }
    const replies = {
      sessions: [],
      settings: { maxHours: 36, marginMin: 5, scanSeconds: 5, showMissed: false },
      info,
      metrics: { available: true, enabled: true, locked: false, noticed: false, queued: 0, experiments: false },
      update: { enabled: true, current: '1.0.0', latest: { version: '1.1.0', notes: '' }, state: 'available', progress: 0, action: 'apply' },
      startup: starting,
      projects: [],
      ledger: { entries: [], totals: {} },
    }
    const page = await demo.browser.context.newPage()
    const errors = watchErrors(page)
    await page.addInitScript(() => localStorage.clear()) // the usage-report notice not yet seen
    await page.route(/\/api\/(?!ws)/, (route) => {
      const name = new URL(route.request().url()).pathname.replace(/^.*\/api\//, '')
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(replies[name] ?? {}) })
    })
    let stream, opened
    const connected = new Promise((resolve) => (opened = resolve))
    await page.routeWebSocket(/\/api\/ws/, (ws) => {
      stream = ws
      ws.send(JSON.stringify({ type: 'hello', data: { version: '1.0.0', info, startup: starting } }))
      opened()
    })
    await page.goto(demo.site.url + '#/')
    // The stream opens once the first load is done, so the usage-report notice is due by then, and the
    // update notice too; the start-up screen shows neither.
    await connected
    await page.getByText('Reading transcripts…').waitFor()
    for (const n of notices(page)) assert.equal(await n.count(), 0)

    replies.startup = { ready: true }
    stream.send(JSON.stringify({ type: 'startup', data: { ready: true } }))
    await page.getByRole('heading', { name: 'All projects' }).waitFor()
    for (const n of notices(page)) await n.first().waitFor()
    assert.deepEqual(errors, [])
    await page.close()
  })
})

describe('lists and pages', () => {
  test('projects, pins, project rules, the ledger range and the missed savings', async () => {
    const { page, errors } = await open('?mock#/', { storage: QUIET })
    await page.getByRole('heading', { name: 'All projects' }).waitFor()
    await page.getByText('4 projects with live sessions').waitFor()
    await page.locator('[data-project-row]', { hasText: 'pipeline' }).click()
    await page.getByRole('heading', { name: 'pipeline' }).waitFor()

    // Pinning moves the project under "Pinned" in the sidebar.
    await page.getByRole('button', { name: 'Pin', exact: true }).click()
    const nav = page.getByRole('navigation', { name: 'Navigation' })
    await nav.getByText('Pinned', { exact: true }).waitFor()
    await nav.getByText('Other projects').waitFor()
    assert.equal(await page.getByRole('button', { name: 'Unpin' }).getAttribute('aria-pressed'), 'true')

    // The project rule: set for some hours, then changed, then stopped.
    await page.getByRole('button', { name: 'Keep project warm' }).click()
    const form = page.getByRole('form', { name: 'Keep project warm' })
    await form.getByText('8h', { exact: true }).click()
    await form.getByRole('button', { name: 'Keep project warm, 8h at a time' }).click()
    await toast(page, 'Keeping every session in pipeline warm').waitFor()
    await page.getByText('for 8h at a time').waitFor()
    await page.getByRole('button', { name: 'Change' }).click()
    assert.equal(await form.getByRole('radio', { name: '8h' }).isChecked(), true, 'the rule preselects its hours')
    await page.keyboard.press('Escape')
    await form.waitFor({ state: 'detached' })
    await page.getByRole('button', { name: 'Stop', exact: true }).click()
    await toast(page, 'Stopped keeping pipeline warm').waitFor()

    // The cold list is folded until asked.
    const coldToggle = page.getByRole('button', { name: /^Show \d+ cold sessions?$/ })
    if (await coldToggle.count()) {
      await coldToggle.click()
      await page.getByRole('button', { name: /^Hide \d+ cold/ }).waitFor()
    }

    // A project without live sessions still offers the rule.
    await page.goto(demo.site.url + '?mock#/p/' + encodeURIComponent('/nowhere/empty'))
    await page.getByText('No live sessions in this project.').waitFor()
    await page.getByRole('button', { name: 'Keep project warm' }).waitFor()

    // The ledger: every range reloads, with its label in the subtitle.
    await page.getByRole('link', { name: 'Ledger' }).click()
    await page.getByRole('heading', { name: 'Ledger' }).waitFor()
    await page.getByText('12 entries · 30 days').waitFor()
    await page.getByText('Today', { exact: true }).click()
    await page.getByText(/^\d+ entr(y|ies) · Today$/).waitFor()
    assert.equal(await page.evaluate(() => localStorage.getItem('emberline:ledger-range')), '"today"')
    await page.getByText('All time', { exact: true }).click()
    await page.getByText('12 entries · All time').waitFor()
    for (const badge of ['You came back', 'Plan ran out', 'Stopped by you', 'Session exited', 'Conversation switched', 'Cache found cold', 'Return missed the cache']) {
      await page.locator('[data-ledger-row]').getByText(badge).first().waitFor()
    }

    await page.getByRole('link', { name: 'Missed savings' }).click()
    await page.getByRole('heading', { name: 'Missed savings' }).waitFor()
    await page.getByText('Would have saved').waitFor()
    assert.deepEqual(errors, [])
    await page.close()
  })
})

describe('screenshots', () => {
  // Every screen, light and dark, wide and narrow, for a person to look at.
  test('every screen is written to the build folder', async () => {
    const dir = buildDir('screenshots')
    const project = '?mock#/p/' + encodeURIComponent('/home/dev/src/atlas-api')
    for (const colorScheme of ['light', 'dark']) {
      for (const [size, viewport] of [['wide', { width: 1280, height: 800 }], ['narrow', { width: 390, height: 844 }]]) {
        const { page, errors } = await open('?mock#/', { colorScheme, viewport, storage: { ...QUIET, 'session-view': 'table' } })
        const shot = async (name) => {
          await settled(page)
          await page.screenshot({ path: join(dir, `${name}-${colorScheme}-${size}.png`) })
        }
        const go = async (path, heading) => {
          await page.goto(demo.site.url + path)
          await page.getByRole('heading', { name: heading }).first().waitFor()
        }
        await go(project, 'atlas-api')
        await shot('project')
        await page.getByRole('button', { name: 'Cards', exact: true }).click()
        await shot('project-cards')
        await go('?mock#/sessions', 'Sessions')
        await shot('sessions-cards')
        await page.getByRole('button', { name: 'Table', exact: true }).click()
        await page.getByRole('button', { name: 'Keep warm' }).first().click()
        await shot('sessions-plan-form')
        await page.keyboard.press('Escape')
        const drawer = await openDrawer(page, 'Billing webhook retries')
        await drawer.getByText('Ping history').waitFor()
        await shot('drawer-plan')
        await page.keyboard.press('Escape')
        await openDrawer(page, 'Refactor router guards')
        await shot('drawer-form')
        await page.keyboard.press('Escape')
        await go('?mock#/ledger', 'Ledger')
        await shot('ledger')
        await go('?mock#/missed', 'Missed savings')
        await page.getByText('Would have saved').waitFor()
        await shot('missed')
        if (size === 'narrow') {
          await page.getByRole('button', { name: 'Open navigation' }).click()
          await shot('sidebar-open')
          await page.keyboard.press('Escape')
        }
        const settingsButton = page.getByRole('button', { name: 'Settings', exact: true })
        if (size === 'narrow') await page.getByRole('button', { name: 'Open navigation' }).click()
        await settingsButton.click()
        await page.getByRole('dialog', { name: 'Settings' }).getByText('Usage reports').first().waitFor()
        await shot('settings')
        await page.keyboard.press('Escape')
        await page.getByRole('button', { name: 'Menu' }).click()
        await page.getByRole('menuitem', { name: 'About' }).click()
        await page.getByRole('dialog', { name: 'About emberline' }).waitFor()
        await shot('about')
        await page.keyboard.press('Escape')
        if (size === 'narrow') await page.keyboard.press('Escape') // the sidebar too
        await page.getByRole('region', { name: 'Update' }).getByRole('button', { name: 'Release notes' }).click()
        await shot('update-notes')
        if (size === 'narrow') await page.getByRole('button', { name: 'Open navigation' }).click()
        await page.getByRole('button', { name: 'Menu' }).click()
        await shot('menu')
        await page.getByRole('menuitem', { name: 'Quit emberline' }).click()
        await page.getByRole('menuitem', { name: 'Click again to quit' }).click()
        await page.getByRole('heading', { name: 'emberline has stopped' }).waitFor()
        await shot('stopped')
        assert.deepEqual(errors, [])
        await page.close()

        // Without a server behind it the page says it cannot reach emberline.
        const { page: offline } = await newPage(demo.browser.context, { colorScheme, viewport })
        await offline.goto(demo.site.url + '#/')
        await offline.getByText("Can't reach emberline").waitFor()
        await settled(offline)
        await offline.screenshot({ path: join(dir, `unreachable-${colorScheme}-${size}.png`) })
        await offline.close()
      }
    }
  })
})
