// Where the tests find the build and write what a person looks at.
import { mkdirSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..')
export const BUILD = process.env.BUILD_DIR || join(ROOT, 'build')
export const DIST = join(ROOT, 'web/dist')
export const EMBERLINE = join(BUILD, 'cmd/emberline/emberline')

/** A folder under the build folder, created when missing. */
export function buildDir(name) {
  const dir = join(BUILD, name)
  mkdirSync(dir, { recursive: true })
  return dir
}
