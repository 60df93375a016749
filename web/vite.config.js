import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { iconNames } from './src/icon-names.js'

const require = createRequire(import.meta.url)

// Offline icons: only the icons the app names are copied out of the icon sets, so the
// bundle carries a few dozen drawings instead of thousands and nothing is fetched at run time.
function subsetIcons() {
  const id = 'virtual:eb-icons'
  const resolved = '\0' + id
  return {
    name: 'eb-icons',
    resolveId(source) {
      return source === id ? resolved : null
    },
    load(source) {
      if (source !== resolved) return null
      const sets = {}
      for (const [prefix, names] of Object.entries(iconNames)) {
        const full = JSON.parse(readFileSync(require.resolve(`@iconify-json/${prefix}/icons.json`), 'utf8'))
        const icons = {}
        for (const name of names) {
          // A renamed icon stays reachable by its old name as an alias of the new drawing.
          const alias = full.aliases?.[name]
          const icon = full.icons[name] ?? (alias && full.icons[alias.parent])
          if (!icon) throw new Error(`icon ${prefix}:${name} is not in the ${prefix} set`)
          icons[name] = { ...icon, ...(alias ?? {}), parent: undefined }
        }
        sets[prefix] = { prefix, icons, width: full.width, height: full.height }
      }
      return `export default ${JSON.stringify(Object.values(sets))}`
    },
  }
}

// Chromium compiles every function of a script that opens with this comment as the file streams
// in, off the page's main thread, instead of one at a time on the main thread when first called;
// most of the app script runs on the way to the first paint.
function compileHint() {
  return {
    name: 'eb-compile-hint',
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle)) {
        if (chunk.type === 'chunk') chunk.code = '//# allFunctionsCalledOnLoad\n' + chunk.code
      }
    },
  }
}

export default defineConfig({
  // Relative base: the server serves the page at its own address and the assets beside it.
  base: './',
  plugins: [vue(), tailwindcss(), subsetIcons(), compileHint()],
  // Every component is written with <script setup>: Vue's support for the options form is left out.
  define: { __VUE_OPTIONS_API__: 'false' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The page's content-security policy forbids inline script; keep the loader free of it.
    modulePreload: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 400,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.js'],
  },
})
