// What a browser test file sets up once and tears down after its tests: the built app served
// statically for the demo, or a real `emberline serve` with a fake Claude Code session, each with
// its own Chromium.
import { after, before } from 'node:test'
import { launch } from './browser.js'
import { serveDist } from './static.js'
import { fakeClaudeSession, freePort, sandbox, startServer } from './server.js'
import { DIST } from './paths.js'

/**
 * Serves the built app (web/dist) and launches Chromium before the file's tests, and ends both after
 * them. The record is filled when the tests run.
 * @returns {{browser: Awaited<ReturnType<typeof launch>>, site: Awaited<ReturnType<typeof serveDist>>}}
 */
export function useDemo() {
  const demo = {}
  before(async () => {
    demo.site = await serveDist(DIST)
    demo.browser = await launch()
  })
  after(async () => {
    await demo.browser?.close()
    await demo.site?.close()
  })
  return demo
}

/**
 * A sandbox with a fake Claude Code session (`sessionOptions` as for fakeClaudeSession), `emberline
 * serve` on a free port and Chromium, made before the tests of the enclosing suite and ended after
 * them. A test that restarts the server puts the new one into `server`.
 * @param {object} [sessionOptions]
 */
export function useServer(sessionOptions) {
  const env = {}
  before(async () => {
    env.box = await sandbox()
    env.session = await fakeClaudeSession(env.box, sessionOptions)
    env.port = await freePort()
    env.server = await startServer(env.box, env.port)
    env.browser = await launch()
  })
  after(async () => {
    await env.browser?.close()
    await env.server?.stop()
    await env.session?.close()
    await env.box?.remove()
  })
  return env
}
