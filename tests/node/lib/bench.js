// Benchmark figures recorded by the browser tests into the build folder; `make bench` prints them.
import { writeFileSync } from 'node:fs'
import { gzipSync } from 'node:zlib'
import { join } from 'node:path'
import { buildDir } from './paths.js'

/**
 * Writes one test file's figures to build/bench/web-<name>.json (one file per test file, since
 * test files run in parallel). A list of numbers stays on one line, so figures side by side read so.
 */
export function record(name, figures) {
  const text = JSON.stringify(figures, null, 2).replace(/\[\s+([-\d.,\s]*?)\s+\]/g, (_, list) => `[${list.split(/,\s*/).join(', ')}]`)
  writeFileSync(join(buildDir('bench'), `web-${name}.json`), text + '\n')
}

/**
 * Counts the bytes a page receives over HTTP from now on, headers included and bodies as sent
 * (compressed where the server compressed them).
 * @param {import('playwright-core').Page} page
 * @returns {Promise<() => number>} reads the count so far
 */
export async function countWireBytes(page) {
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Network.enable')
  let bytes = 0
  cdp.on('Network.loadingFinished', (e) => (bytes += e.encodedDataLength))
  return () => bytes
}

/**
 * Gzipped bytes of the scripts and style sheets a page loaded, fetched again from where the page
 * got them (the server's embedded build may be older than the files under web/dist).
 * @param {string[]} urls everything the page requested
 */
export async function gzippedAssets(urls) {
  let total = 0
  for (const u of new Set(urls)) {
    if (!/\.(js|css)$/.test(new URL(u).pathname)) continue
    const res = await fetch(u)
    if (!res.ok) throw new Error(`${u}: HTTP ${res.status}`)
    total += gzipSync(Buffer.from(await res.arrayBuffer())).length
  }
  return total
}
