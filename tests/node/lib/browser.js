// Debian's Chromium driven through playwright-core, with a fresh profile and private
// directories for every launch. Pages are watched for console errors, uncaught exceptions and
// content-security-policy violations.
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium'

/**
 * Launches Chromium headless with an empty profile.
 * @returns {Promise<{context: import('playwright-core').BrowserContext, close: () => Promise<void>}>}
 */
export async function launch() {
  const root = await mkdtemp(join(tmpdir(), 'eb-browser-'))
  const home = join(root, 'home')
  const profile = join(root, 'profile')
  await mkdir(home)
  await mkdir(join(root, 'tmp'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    env: { ...process.env, HOME: home, XDG_STATE_HOME: join(home, '.local/state'), TMPDIR: join(root, 'tmp') },
    viewport: { width: 1280, height: 800 },
  })
  // Reported before any page script runs, whatever the page's own policy allows.
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline'} (${e.sourceFile}:${e.lineNumber})`)
    })
  })
  return {
    context,
    async close() {
      await context.close()
      await rm(root, { recursive: true, force: true })
    },
  }
}

/**
 * Collects what a page reports as broken: console errors, uncaught exceptions and CSP
 * violations. `expected` lists patterns of console errors that a test causes on purpose
 * (a refused token, a stopped server); CSP violations and exceptions are never expected.
 * @param {import('playwright-core').Page} page
 * @param {RegExp[]} [expected]
 * @returns {string[]} filled as the page runs
 */
export function watchErrors(page, expected = []) {
  const errors = []
  page.on('console', (m) => {
    if (m.type() !== 'error') return
    const text = m.text()
    if (!text.startsWith('CSP violation') && expected.some((re) => re.test(text))) return
    errors.push(text)
  })
  page.on('pageerror', (e) => errors.push(`uncaught: ${e.message}`))
  return errors
}

/**
 * Milliseconds from the start of navigation until `text` is on screen, measured in the page
 * frame by frame.
 * @param {import('playwright-core').Page} page
 * @param {string} text
 * @param {number} [timeout]
 */
export async function paintedAt(page, text, timeout = 15000) {
  const handle = await page.waitForFunction((t) => document.body?.innerText.includes(t) && performance.now(), text, { polling: 'raf', timeout })
  return handle.jsonValue()
}

/**
 * Waits until the page has come to rest: every transition and animation under way has ended, and a
 * frame has been drawn after that, so that a screenshot shows the finished screen however slowly the
 * machine draws. Spinners turn forever and the fills of cache bars follow a clock that ticks every
 * second; both are left out.
 * @param {import('playwright-core').Page} page
 */
export async function settled(page) {
  await page.evaluate(async () => {
    const ending = document.getAnimations().filter(
      (a) => a.playState !== 'finished' && a.effect?.getComputedTiming().endTime !== Infinity && !a.effect?.target?.closest?.('.eb-bar'),
    )
    await Promise.all(ending.map((a) => a.finished.catch(() => {})))
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
  })
}

/**
 * A new page with the given colour-scheme preference and viewport, watched by `watchErrors`.
 * `storage` holds stored app settings (names without the "emberline:" prefix), laid down before the
 * app first reads them; the tab keeps what the app stores afterwards, across reloads.
 * @param {import('playwright-core').BrowserContext} context
 * @param {{colorScheme?: string, viewport?: {width: number, height: number}, expected?: RegExp[], storage?: object}} [opts]
 * @returns {Promise<{page: import('playwright-core').Page, errors: string[]}>}
 */
export async function newPage(context, { colorScheme = 'light', viewport = { width: 1280, height: 800 }, expected = [], storage = null } = {}) {
  const page = await context.newPage()
  await page.setViewportSize(viewport)
  await page.emulateMedia({ colorScheme })
  if (storage) {
    await page.addInitScript((items) => {
      if (sessionStorage.getItem('eb-test-seeded')) return
      sessionStorage.setItem('eb-test-seeded', '1')
      localStorage.clear()
      for (const [k, v] of Object.entries(items)) localStorage.setItem('emberline:' + k, JSON.stringify(v))
    }, storage)
  }
  return { page, errors: watchErrors(page, expected) }
}

/**
 * Zooms a page the way the browser's zoom does: the page is laid out in a viewport `factor` times
 * smaller, drawn with `factor` device pixels per CSS pixel (a 390 px window at 200 % lays the page
 * out 195 px wide). Playwright's own screenshots would undo the zoom, so the returned `shot` takes
 * them through the DevTools protocol. The zoom lasts for the page's life, across navigations.
 * @param {import('playwright-core').Page} page
 * @param {number} factor
 * @returns {Promise<{shot: (path: string) => Promise<void>}>}
 */
export async function zoom(page, factor) {
  const { width, height } = page.viewportSize()
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Emulation.setDeviceMetricsOverride', {
    width: Math.round(width / factor), height: Math.round(height / factor), deviceScaleFactor: factor, mobile: false,
  })
  return {
    async shot(path) {
      const { data } = await cdp.send('Page.captureScreenshot', { format: 'png' })
      await writeFile(path, Buffer.from(data, 'base64'))
    },
  }
}

/**
 * The colours of a screenshot at the given points, as [r, g, b], read in a blank page of the
 * same browser.
 * @param {import('playwright-core').BrowserContext} context
 * @param {Buffer} png
 * @param {Array<[number, number]>} points in the screenshot's pixels
 * @returns {Promise<Array<[number, number, number]>>}
 */
export async function pixels(context, png, points) {
  const page = await context.newPage()
  try {
    return await page.evaluate(async ({ data, points }) => {
      const img = new Image()
      img.src = 'data:image/png;base64,' + data
      await img.decode()
      const canvas = document.createElement('canvas')
      canvas.width = img.width
      canvas.height = img.height
      const g = canvas.getContext('2d')
      g.drawImage(img, 0, 0)
      return points.map(([x, y]) => [...g.getImageData(x, y, 1, 1).data].slice(0, 3))
    }, { data: png.toString('base64'), points })
  } finally {
    await page.close()
  }
}
