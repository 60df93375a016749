// Many fake Claude Code sessions behind one server, laid out as a heavy user's machine: one project
// with 34 sessions open in it and the rest over projects of eight, every fifth session gone cold an
// hour ago and every thirteenth without a messaging socket.
import { fakeClaudeSession } from './server.js'

const TOPICS = ['Fix the flaky login test', 'Refactor the billing module', 'Write the migration guide', 'Profile the search index',
  'Review the retry policy', 'Port the parser to streams', 'Trim the Docker image', 'Split the settings page']

/** The id of the i-th session, a UUID that sorts with i. */
const idOf = (i) => `5ca1e000-0000-4000-8000-${String(i).padStart(12, '0')}`

/** The title of the i-th session; every title is unique and ends with the session's number. */
export const titleOf = (i) => `${TOPICS[i % TOPICS.length]} #${String(i).padStart(3, '0')}`

/**
 * Starts the fake sessions numbered from `from` up to `n` in the sandbox.
 * @returns {Promise<{keys: string[], titles: string[], close: () => Promise<void>}>}
 */
export async function fakeSessions(box, n, from = 0) {
  const numbers = Array.from({ length: n - from }, (_, k) => from + k)
  const made = await Promise.all(
    numbers.map((i) => {
      const project = i < 34 ? 'monorepo' : `service-${String(Math.floor((i - 34) / 8)).padStart(2, '0')}`
      return fakeClaudeSession(box, {
        id: idOf(i),
        title: titleOf(i),
        cwd: `/home/dev/src/${project}`,
        socket: i % 13 !== 12,
        idleMs: i % 5 === 4 ? 2 * 3_600_000 : 60_000 + i * 1000,
      })
    }),
  )
  return {
    keys: made.map((s) => s.key),
    titles: made.map((s) => s.title),
    close: () => Promise.all(made.map((s) => s.close())).then(() => {}),
  }
}
