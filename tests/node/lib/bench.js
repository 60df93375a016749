// Benchmark figures recorded by the browser tests into the build folder; `make bench` prints them.
import { readFileSync, writeFileSync } from 'node:fs'
import { gzipSync } from 'node:zlib'
import { join } from 'node:path'
import { buildDir } from './paths.js'

/** Adds figures to build/bench/web.json, keeping those recorded by other tests. */
export function record(figures) {
  const file = join(buildDir('bench'), 'web.json')
  let all = {}
  try {
    all = JSON.parse(readFileSync(file, 'utf8'))
  } catch {
    // first figures of this build
  }
  writeFileSync(file, JSON.stringify({ ...all, ...figures }, null, 2) + '\n')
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
