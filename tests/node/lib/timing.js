// What a user waits for, measured in the page: from an input event to the end of the first frame
// that shows its result, and the long tasks (over 50 ms) that ran meanwhile.

/**
 * Arms the page: the next `event` (of the given type, anywhere) starts the clock, and the first
 * animation frame after it in which `shown()` holds stops it once that frame's work is done.
 * Resolves with { ms, longTasks } when awaited through `measured`.
 * @param {import('playwright-core').Page} page
 * @param {string} selector what the result shows: a selector of an element that gets a box
 * @param {{event?: string, count?: number, text?: string, gone?: boolean}} [opts] `count`: that many
 *   visible matches; `text`: an element whose text contains it; `gone`: wait until nothing matches
 */
export async function arm(page, selector, { event = 'click', count = 0, text = '', gone = false } = {}) {
  await page.evaluate(({ selector, event, count, text, gone }) => {
    const longTasks = []
    const observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) longTasks.push(Math.round(e.duration))
    })
    observer.observe({ type: 'longtask' })
    let started = null
    // Every input of the kind restarts the clock: for typing, the last key is what the user waits on.
    addEventListener(event, (e) => (started = e.timeStamp), { capture: true })
    // Only the first match's box is asked for: asking for the box of an entry that skips its rendering
    // while off screen would lay it out, work the page itself does not do.
    const shown = () => {
      const all = [...document.querySelectorAll(selector)].filter((el) => !text || el.textContent.includes(text))
      if (gone) return all.length === 0
      if (count ? all.length !== count : all.length === 0) return false
      return all[0].getClientRects().length > 0
    }
    window.__ebMeasured = new Promise((resolve) => {
      const frame = () => {
        if (started === null || !shown()) return requestAnimationFrame(frame)
        // The frame's style, layout and paint run after its animation callbacks; a task queued here
        // runs once they are done.
        setTimeout(() => {
          const ms = performance.now() - started
          // Long tasks are reported after they end: give the last one a moment to arrive.
          setTimeout(() => {
            observer.disconnect()
            resolve({ ms: Math.round(ms), longTasks })
          }, 100)
        })
      }
      requestAnimationFrame(frame)
    })
  }, { selector, event, count, text, gone })
}

/**
 * Waits for the armed measurement.
 * @param {import('playwright-core').Page} page
 * @returns {Promise<{ms: number, longTasks: number[]}>}
 */
export function measured(page) {
  return page.evaluate(() => window.__ebMeasured)
}

/** The median of a list of numbers. */
export function median(list) {
  const s = [...list].sort((a, b) => a - b)
  const mid = Math.floor(s.length / 2)
  return s.length % 2 ? s[mid] : Math.round((s[mid - 1] + s[mid]) / 2)
}

/**
 * Milliseconds from the start of navigation until an element matching `selector` has a box, measured
 * frame by frame in the page (cheap enough for a page with thousands of elements).
 * @param {import('playwright-core').Page} page
 * @param {string} selector
 */
export async function selectorPaintedAt(page, selector, timeout = 30_000) {
  const handle = await page.waitForFunction(
    (sel) => (document.querySelector(sel)?.getClientRects().length ?? 0) > 0 && performance.now(),
    selector,
    { polling: 'raf', timeout },
  )
  return handle.jsonValue()
}
