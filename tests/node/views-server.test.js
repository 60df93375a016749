// One whole road through the screens against a real `emberline serve` with a fake Claude Code
// session: the session appears, a plan is started from its drawer, a ping sent from there shows in
// the ping history, Escape closes the drawer, the ledger books the period when the fake user comes
// back, and quitting from the menu shows the stopped screen.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { appendFile } from 'node:fs/promises'
import { join } from 'node:path'
import { watchErrors } from './lib/browser.js'
import { useServer } from './lib/fixtures.js'
import { apiGet } from './lib/server.js'
import { NO_SERVER, buildDir } from './lib/paths.js'

const ID = '7c1d2e3f-4051-4a62-8b73-9c84da5eb102'
const CWD = '/home/dev/probe/road'
const TITLE = 'Road probe session'

// The fake user types again and the model answers from the warm cache, in Claude Code's formats.
async function userReturns(box) {
  const file = join(box.dirs.claude, 'projects', CWD.replace(/[^A-Za-z0-9]/g, '-'), `${ID}.jsonl`)
  const now = Date.now()
  const at = (ms) => new Date(ms).toISOString()
  const base = { isSidechain: false, userType: 'external', entrypoint: 'cli', cwd: CWD, sessionId: ID, version: '2.1.348' }
  const lines = [
    { ...base, parentUuid: '00000000-0000-4000-8000-000000000004', type: 'user', uuid: '00000000-0000-4000-8000-000000000011', timestamp: at(now - 2000), message: { role: 'user', content: 'Back again' }, origin: { kind: 'human' }, promptSource: 'typed' },
    { type: 'api-request', sessionId: ID, id: '00000000-0000-4000-8000-000000000012', timestamp: at(now - 1900), version: '2.1.348', querySource: 'repl_main_thread' },
    {
      ...base, parentUuid: '00000000-0000-4000-8000-000000000011', type: 'assistant', uuid: '00000000-0000-4000-8000-000000000013', timestamp: at(now - 1000),
      message: { id: 'msg_back', type: 'message', role: 'assistant', model: 'claude-sonnet-4-5-20250929', content: [{ type: 'text', text: 'Welcome back.' }], stop_reason: 'end_turn', stop_sequence: null,
        usage: { input_tokens: 3, cache_creation_input_tokens: 20, cache_read_input_tokens: 48231, output_tokens: 9, service_tier: 'standard', cache_creation: { ephemeral_1h_input_tokens: 20, ephemeral_5m_input_tokens: 0 } } },
      requestId: 'req_back',
    },
    { ...base, parentUuid: '00000000-0000-4000-8000-000000000013', type: 'system', subtype: 'turn_duration', durationMs: 1000, isMeta: false, uuid: '00000000-0000-4000-8000-000000000014', timestamp: at(now - 900) },
  ]
  await appendFile(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n')
}

describe('the screens against emberline serve', { skip: NO_SERVER }, () => {
  const env = useServer({ id: ID, cwd: CWD, title: TITLE })

  test('a session kept warm from its drawer, pinged, returned to, and the server quit', async () => {
    const page = await env.browser.context.newPage()
    // Once the server has quit, Chromium logs the refused reconnects by itself.
    const errors = watchErrors(page, [/Failed to load resource/, /WebSocket connection to .* failed/, /net::ERR_CONNECTION_REFUSED/])
    await page.goto(env.server.url + '#/sessions')
    await page.getByText('Live', { exact: true }).first().waitFor({ timeout: 30_000 })
    await page.getByRole('button', { name: TITLE, exact: true }).first().click({ timeout: 30_000 })
    const drawer = page.getByRole('dialog', { name: TITLE })
    await drawer.getByText('Claude Code messaging socket').waitFor()

    await drawer.getByRole('button', { name: /^Keep warm \d/ }).click()
    await page.locator('[data-toasts]').getByText(`Keeping ${TITLE} warm for`, { exact: false }).waitFor()
    const status = drawer.locator('[data-plan-status]')
    await status.getByText('Kept warm until', { exact: false }).waitFor()

    await status.getByRole('button', { name: 'Ping now' }).click()
    await page.locator('[data-toasts]').getByText(`Ping sent: ${TITLE}`).waitFor({ timeout: 30_000 })
    await drawer.locator('[data-ping]').first().waitFor({ timeout: 15_000 })
    assert.match(await drawer.locator('[data-ping]').first().textContent(), /Sending|Delivered|Seen|Verified/)
    await page.screenshot({ path: join(buildDir('screenshots'), 'server-drawer-light-wide.png') })
    // Escape on the button of the closed extend menu closes the drawer.
    await status.getByRole('button', { name: 'Extend' }).focus()
    assert.equal(await page.evaluate(() => document.activeElement?.textContent.trim()), 'Extend')
    await page.keyboard.press('Escape')
    await drawer.waitFor({ state: 'hidden' })

    // The user comes back after the ping went out: a turn from before it would be where the idle time
    // began, not a return. The turn is written as two seconds old, so it waits until that lies after
    // the ping's sending.
    const [ping] = await apiGet(env.box, env.server, `sessions/${encodeURIComponent(env.session.key)}/pings?limit=1`)
    const sentAt = Date.parse(ping.sentAt)
    await page.waitForFunction((t) => Date.now() - 2000 > t, sentAt)
    await userReturns(env.box)
    await page.getByRole('link', { name: 'Ledger' }).click()
    await page.locator('[data-ledger-row]', { hasText: TITLE }).first().waitFor({ timeout: 45_000 })
    await page.screenshot({ path: join(buildDir('screenshots'), 'server-ledger-light-wide.png') })

    await page.getByRole('button', { name: 'Menu' }).click()
    await page.getByRole('menuitem', { name: 'Quit emberline' }).click()
    await page.getByRole('menuitem', { name: 'Click again to quit' }).click()
    await page.getByRole('heading', { name: 'emberline has stopped' }).waitFor()
    assert.deepEqual(errors, [])
    await page.close()
  })
})
