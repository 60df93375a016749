// The app's modules import one way: nothing imports the entry (main.js), which mounts the app,
// and no chain of imports, lazy ones included, leads back to where it started. A circle makes
// the order in which modules run depend on who was imported first.
import { readdirSync, readFileSync, existsSync } from 'node:fs'
import { dirname, join, relative, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { expect, test } from 'vitest'

const SRC = dirname(fileURLToPath(import.meta.url))

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name)
    if (e.isDirectory()) return sources(p)
    return /\.(js|vue)$/.test(e.name) && !e.name.endsWith('.test.js') ? [p] : []
  })
}

// Import declarations (`import … from`, a bare `import '…'`, `export … from`) begin a line in
// this code; lazy imports are `import('…')` anywhere.
const IMPORT_PATTERNS = [
  /^\s*(?:import|export)\s[^'"`]*?\bfrom\s+['"]([^'"]+)['"]/gm,
  /^\s*import\s+['"]([^'"]+)['"]/gm,
  /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g,
]

/** The app's own modules that `file` imports, as paths under src/. */
function importsOf(file) {
  const text = readFileSync(file, 'utf8')
  const out = new Set()
  for (const re of IMPORT_PATTERNS) {
    for (const m of text.matchAll(re)) {
      if (!m[1].startsWith('.')) continue // packages and virtual modules
      const target = resolve(dirname(file), m[1])
      if (/\.(js|vue)$/.test(target)) {
        expect(existsSync(target), `${relative(SRC, file)} imports ${m[1]}, which does not exist`).toBe(true)
        out.add(relative(SRC, target))
      }
    }
  }
  return [...out]
}

const graph = new Map(sources(SRC).map((f) => [relative(SRC, f), importsOf(f)]))

test('the graph was read: the entry reaches the store, the store the demo backend', () => {
  expect(graph.get('main.js')).toContain('core/store.js')
  expect(graph.get('core/store.js')).toContain('mock/server.js')
})

test('no module imports the entry', () => {
  const importers = [...graph].filter(([, deps]) => deps.includes('main.js')).map(([f]) => f)
  expect(importers).toEqual([])
})

test('no chain of imports comes back to where it started', () => {
  const circles = []
  const done = new Set()
  const path = []
  function visit(f) {
    const at = path.indexOf(f)
    if (at >= 0) {
      circles.push([...path.slice(at), f].join(' -> '))
      return
    }
    if (done.has(f)) return
    path.push(f)
    for (const d of graph.get(f) ?? []) visit(d)
    path.pop()
    done.add(f)
  }
  for (const f of graph.keys()) visit(f)
  expect(circles).toEqual([])
})
