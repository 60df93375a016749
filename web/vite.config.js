import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { iconClass, iconNames } from './src/icon-names.js'

const require = createRequire(import.meta.url)

// The SVG in a data address for CSS: quotes turn single, and what a URL or CSS would misread is
// escaped.
function svgAddress(svg) {
  const text = svg
    .replace(/"/g, "'")
    .replace(/%/g, '%25')
    .replace(/#/g, '%23')
    .replace(/</g, '%3C')
    .replace(/>/g, '%3E')
    .replace(/\\/g, '%5C')
    .replace(/\s+/g, ' ')
  return `url("data:image/svg+xml,${text}")`
}

// Offline icons: only the icons the app names are copied out of the icon sets, as one style rule
// each whose drawing is the icon's SVG in a data address; nothing is fetched at run time. An icon
// in one colour (drawn in "currentColor") becomes a mask over the text colour, a coloured logo the
// element's background. An element shows an icon by its class alone, so a list of hundreds of
// sessions parses no SVG and sets no style for the icons of each row it draws.
function iconRules() {
  const rules = []
  const mono = []
  const coloured = []
  for (const [prefix, names] of Object.entries(iconNames)) {
    const full = JSON.parse(readFileSync(require.resolve(`@iconify-json/${prefix}/icons.json`), 'utf8'))
    for (const name of names) {
      // A renamed icon stays reachable by its old name as an alias of the new drawing.
      const alias = full.aliases?.[name]
      const icon = { ...(full.icons[name] ?? (alias && full.icons[alias.parent])), ...(alias ?? {}) }
      if (!icon.body) throw new Error(`icon ${prefix}:${name} is not in the ${prefix} set`)
      if (icon.rotate || icon.hFlip || icon.vFlip) throw new Error(`icon ${prefix}:${name}: transformed icons are not drawn`)
      const box = [icon.left ?? full.left ?? 0, icon.top ?? full.top ?? 0, icon.width ?? full.width ?? 16, icon.height ?? full.height ?? 16]
      const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="${box.join(' ')}" width="${box[2]}" height="${box[3]}">${icon.body}</svg>`
      const cls = `.${iconClass(`${prefix}:${name}`)}`
      const url = svgAddress(svg)
      if (icon.body.includes('currentColor')) {
        mono.push(cls)
        rules.push(`${cls}{-webkit-mask-image:${url};mask-image:${url}}`)
      } else {
        coloured.push(cls)
        rules.push(`${cls}{background-image:${url}}`)
      }
    }
  }
  const fill = (p) => `${p}-repeat:no-repeat;${p}-position:center;${p}-size:100% 100%`
  rules.push(`:is(${mono.join(',')}){${fill('-webkit-mask')};${fill('mask')};background-color:currentColor;forced-color-adjust:none}`)
  rules.push(`:is(${coloured.join(',')}){${fill('background')}}`)
  return rules.join('\n') + '\n'
}

function iconStyles() {
  const id = 'virtual:eb-icons.css'
  const resolved = '\0' + id
  return {
    name: 'eb-icons',
    resolveId(source) {
      return source === id ? resolved : null
    },
    load(source) {
      return source === resolved ? iconRules() : null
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
  plugins: [vue(), tailwindcss(), iconStyles(), compileHint()],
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
