// The keyboard focus on a control of a session's row, in Chromium against a real `emberline serve`
// with fake Claude Code sessions: when the row moves or is drawn anew, the focus stays on the same
// control of the same session's row, in a project's table, its cards and its 390 px list, also where
// the engine fires no focus event for it (as WebKit does); a drawer that closes because its session
// left gives the focus to the row that came after that session's, or to the page's heading when none
// is left.
// Each case has a project of its own with a few sessions, idle for so many minutes of their
// one-hour cache; the server scans every 2 s.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomUUID } from 'node:crypto'
import { join } from 'node:path'
import { launch, newPage, settled } from './lib/browser.js'
import { apiGet, fakeClaudeSession, freePort, readToken, sandbox, startServer, until } from './lib/server.js'
import { NO_SERVER, buildDir } from './lib/paths.js'

const MIN = 60_000

const LAYOUTS = [
  { name: 'table', view: 'table', viewport: { width: 1280, height: 800 } },
  { name: 'cards', view: 'cards', viewport: { width: 1280, height: 800 } },
  { name: 'list', view: 'table', viewport: { width: 390, height: 844 } },
  // The table as WebKit, the desktop window's engine, shows it: an element that an update moves or
  // removes loses the focus without a focusout or blur event.
  { name: 'table-without-focus-events', view: 'table', viewport: { width: 1280, height: 800 }, silentFocusLoss: true },
]

// Stands in for such an engine: no focus event for a focus that goes to nothing reaches the page.
function silenceFocusLoss() {
  for (const type of ['focusout', 'blur']) {
    window.addEventListener(type, (e) => e.relatedTarget === null && e.stopImmediatePropagation(), true)
  }
}

// The drawer of X opened from the keyboard, then X's process gone; and the drawer closed after it.
async function closeDrawersSession({ page, sessions }) {
  await page.keyboard.press('Enter')
  await page.getByRole('dialog', { name: sessions.X.title }).waitFor()
  await sessions.X.close()
}
const drawerClosed = ({ page, sessions }) =>
  page.getByRole('dialog', { name: sessions.X.title }).waitFor({ state: 'hidden', timeout: 15_000 })

// Each case: its sessions (name: minutes idle), the control focused first ("home" is the title that
// opens the drawer, else a button's name), what moves the row, when that has shown, and where the
// focus must be then (a session's control, or the page's heading).
const CASES = [
  {
    name: 'a session that starts working moves up',
    idle: { Y1: 40, Y2: 30, X: 20 },
    focus: ['X', 'Keep warm'],
    act: ({ sessions }) => sessions.X.setStatus('busy'),
    shown: ({ first }) => first('X'),
    expect: ['X', 'Keep warm'],
  },
  {
    name: 'a session that goes cold moves into the open cold list',
    idle: { X: 55, Y: 10, Z: 120 },
    clock: true,
    setup: ({ page }) => page.getByRole('button', { name: 'Show 1 cold session' }).click(),
    focus: ['X', 'home'],
    act: ({ page }) => page.clock.fastForward(6 * MIN),
    shown: ({ page }) => page.getByRole('button', { name: 'Hide 2 cold sessions' }).waitFor(),
    expect: ['X', 'home'],
  },
  {
    name: 'a plan started from the keyboard moves the row to the top',
    idle: { Y1: 40, Y2: 30, X: 20 },
    focus: ['X', 'Keep warm'],
    async act({ page, row }) {
      await page.keyboard.press('Enter')
      const submit = row('X').getByRole('button', { name: /^Keep warm \d/ })
      await submit.focus()
      await page.keyboard.press('Enter')
    },
    shown: ({ first }) => first('X'),
    expect: ['X', 'home'],
  },
  {
    name: 'a drawer that closes because its session left',
    idle: { W: 30, X: 20, Y: 10 },
    focus: ['X', 'home'],
    act: closeDrawersSession,
    shown: drawerClosed,
    expect: ['Y', 'home'],
  },
  {
    name: 'a drawer that closes because the last session left',
    idle: { X: 20 },
    focus: ['X', 'home'],
    act: closeDrawersSession,
    shown: drawerClosed,
    expect: ['heading'],
  },
]

const slug = (s) => s.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '')

describe('the focus stays with its session row', { skip: NO_SERVER }, () => {
  // The project and sessions of each case in each layout, by "layout/case".
  const env = { made: [], runs: new Map() }
  before(async () => {
    env.box = await sandbox()
    // Every case's sessions, before the server starts, so that its first scan finds them all.
    for (const layout of LAYOUTS) {
      for (const c of CASES) {
        const project = `/home/dev/focus/${layout.name}-${slug(c.name)}`
        const sessions = {}
        for (const [name, minutes] of Object.entries(c.idle)) {
          sessions[name] = await fakeClaudeSession(env.box, { id: randomUUID(), title: `${name} of ${layout.name}`, cwd: project, idleMs: minutes * MIN })
          env.made.push(sessions[name])
        }
        env.runs.set(`${layout.name}/${c.name}`, { project, sessions })
      }
    }
    env.server = await startServer(env.box, await freePort())
    const token = await readToken(env.box)
    const res = await fetch(env.server.url + 'api/settings', {
      method: 'PUT',
      headers: { 'X-Emberline-Token': token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ maxHours: 36, marginMin: 5, scanSeconds: 2, showMissed: false }),
    })
    assert.equal(res.status, 200, 'the scan interval is set')
    await until('the server to list every session', async () => (await apiGet(env.box, env.server, 'sessions', token)).length === env.made.length, 30_000)
    env.browser = await launch()
  })
  after(async () => {
    await env.browser?.close()
    await env.server?.stop()
    for (const s of env.made) await s.close()
    await env.box?.remove()
  })

  for (const layout of LAYOUTS) {
    for (const c of CASES) {
      test(`${c.name} (${layout.name})`, async () => {
        const { project, sessions } = env.runs.get(`${layout.name}/${c.name}`)
        const { page, errors } = await newPage(env.browser.context, {
          viewport: layout.viewport,
          storage: { 'usage-reports-notice': true, 'session-view': layout.view },
        })
        if (c.clock) await page.clock.install()
        if (layout.silentFocusLoss) await page.addInitScript(silenceFocusLoss)
        await page.goto(env.server.url + '#/p/' + encodeURIComponent(project))
        const row = (name) => page.locator(`main [data-session-key="${sessions[name].key}"]`)
        const control = (name, which) =>
          which === 'home' ? row(name).locator('[data-row-home]') : row(name).getByRole('button', { name: which, exact: true })
        // Waits until the session's row is the first of the list.
        const first = (name) =>
          page.waitForFunction((key) => document.querySelector('main [data-session-key]')?.dataset.sessionKey === key, sessions[name].key, { timeout: 15_000 })
        const ctx = { page, sessions, row, first }
        await row(c.focus[0]).first().waitFor()
        await c.setup?.(ctx)

        // Focused as from the keyboard: there and back again with Tab.
        const [name, which] = c.focus
        await control(name, which).focus()
        await page.keyboard.press('Shift+Tab')
        await page.keyboard.press('Tab')
        assert.equal(await control(name, which).evaluate((el) => el === document.activeElement), true, `${which} of ${name} has the focus`)
        await c.act(ctx)
        await c.shown(ctx)
        await settled(page)
        const focused = await page.evaluate(() => {
          const el = document.activeElement
          return {
            key: el?.closest('[data-session-key]')?.dataset.sessionKey ?? null,
            home: Boolean(el?.hasAttribute('data-row-home')),
            heading: Boolean(el?.matches('main h1')),
            name: !el || el === document.body ? 'the page' : el.getAttribute('aria-label') || el.textContent.trim(),
          }
        })
        const [wantName, wantWhich] = c.expect
        const on = `the focus is on "${focused.name}"`
        if (wantName === 'heading') {
          assert.ok(focused.heading, `${on}, not on the page's heading`)
        } else {
          assert.equal(focused.key, sessions[wantName].key, `${on}, not in the row of ${wantName}`)
          if (wantWhich === 'home') assert.ok(focused.home, `${on}, not on the control that opens the drawer of ${wantName}`)
          else assert.equal(focused.name, wantWhich, `${on}, not on ${wantWhich} of ${wantName}`)
        }
        await page.screenshot({ path: join(buildDir('screenshots'), `row-focus-${slug(c.name)}-${layout.name}.png`) })
        assert.deepEqual(errors, [])
        await page.close()
      })
    }
  }
})
