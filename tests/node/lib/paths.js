// Where the tests find the build and write what a person looks at.
import { existsSync, mkdirSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..')
export const BUILD = process.env.BUILD_DIR || join(ROOT, 'build')
export const DIST = join(ROOT, 'web/dist')
// The server program: $EMBERLINE, else where the build puts it.
export const EMBERLINE =
  process.env.EMBERLINE || [join(BUILD, 'emberline'), join(BUILD, 'cmd/emberline/emberline')].find((p) => existsSync(p)) || join(BUILD, 'emberline')

// Why the tests that need the server program are skipped: only when it is not built and the run does not
// require it (`make test` requires it, so a program missing there fails those tests instead).
export const NO_SERVER =
  existsSync(EMBERLINE) || process.env.EMBERLINE_REQUIRED ? false : `${EMBERLINE} is not built`

/** A folder under the build folder, created when missing. */
export function buildDir(name) {
  const dir = join(BUILD, name)
  mkdirSync(dir, { recursive: true })
  return dir
}
