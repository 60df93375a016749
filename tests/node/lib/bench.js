// Benchmark figures recorded by the browser tests into the build folder; `make bench` prints them.
import { readFileSync, writeFileSync } from 'node:fs'
import { gzipSync } from 'node:zlib'
import { join } from 'node:path'
import { buildDir } from './paths.js'

/**
 * Writes one test file's figures to build/bench/web-<name>.json (one file per test file, since
 * test files run in parallel).
 */
export function record(name, figures) {
  writeFileSync(join(buildDir('bench'), `web-${name}.json`), JSON.stringify(figures, null, 2) + '\n')
}

/** Gzipped bytes of the scripts and style sheets a page loaded, from the files under `dist`. */
export function gzippedAssets(dist, urls) {
  let total = 0
  for (const u of urls) {
    const path = new URL(u).pathname
    if (!/\.(js|css)$/.test(path)) continue
    total += gzipSync(readFileSync(join(dist, path.replace(/^\/+/, '')))).length
  }
  return total
}
