// A real `emberline serve` on 127.0.0.1 with private directories, and a fake Claude Code session
// that its scans find: a waiting process, its registry file, its messaging socket and a transcript
// in Claude Code's formats.
import { spawn } from 'node:child_process'
import { mkdir, mkdtemp, readFile, rename, rm, writeFile } from 'node:fs/promises'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { EMBERLINE } from './paths.js'

// Where freePort looks next: a place of this process's own, so that test processes that run at once
// look in different places.
let nextPort = process.pid * 7919

/**
 * A TCP port on 127.0.0.1 that is free now, for a server that a test starts on it. It lies outside the
 * range the system hands out for outgoing connections and port 0 (from 10000 up to that range, or above
 * it), so that no connection of another program takes it between the pick and the server's start,
 * however busy the machine's ports are.
 */
export async function freePort() {
  const [lo, hi] = (await readFile('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').catch(() => '32768 60999'))
    .trim()
    .split(/\s+/)
    .map(Number)
  const spans = [[10000, lo - 1], [hi + 1, 65535]].filter(([a, b]) => a <= b)
  const total = spans.reduce((n, [a, b]) => n + b - a + 1, 0)
  for (let tries = 0; tries < 500 && total > 0; tries++) {
    let port = nextPort++ % total
    for (const [a, b] of spans) {
      if (port <= b - a) {
        port += a
        break
      }
      port -= b - a + 1
    }
    const srv = createServer()
    const free = await new Promise((resolve) => {
      srv.once('error', () => resolve(false))
      srv.listen(port, '127.0.0.1', () => resolve(true))
    })
    if (free) {
      await new Promise((resolve) => srv.close(resolve))
      return port
    }
  }
  throw new Error('no free port outside the ephemeral range')
}

/**
 * Private HOME, XDG_STATE_HOME, CLAUDE_CONFIG_DIR, CODEX_HOME and TMPDIR under a new folder. Nothing
 * leaves the machine: the usage hub is on this machine, where nothing listens, and the update feed of
 * the build's profile is reached through a proxy that is not there either.
 */
export async function sandbox() {
  const root = await mkdtemp(join(tmpdir(), 'eb-serve-'))
  const dirs = { home: join(root, 'home'), state: join(root, 'state'), claude: join(root, 'claude'), codex: join(root, 'codex'), tmp: join(root, 'tmp'), data: join(root, 'data') }
  for (const d of Object.values(dirs)) await mkdir(d, { recursive: true, mode: 0o700 })
  const env = { ...process.env, HOME: dirs.home, XDG_STATE_HOME: dirs.state, CLAUDE_CONFIG_DIR: dirs.claude, CODEX_HOME: dirs.codex, TMPDIR: dirs.tmp,
    EMBERLINE_METRICS_URL: 'http://127.0.0.1:9/', https_proxy: 'http://127.0.0.1:9/', http_proxy: 'http://127.0.0.1:9/', no_proxy: '127.0.0.1,localhost' }
  delete env.EMBERLINE_DATA_DIR
  delete env.PORT
  return { root, dirs, env, remove: () => rm(root, { recursive: true, force: true }) }
}

/** Calls `fn` every 100 ms until it resolves to a true value; throws, naming `what`, once the time is up. */
export async function until(what, fn, timeoutMs) {
  const end = Date.now() + timeoutMs
  let last
  while (Date.now() < end) {
    try {
      if (await fn()) return
    } catch (e) {
      last = e
    }
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`)
}

/**
 * Starts `emberline serve` for the sandbox's data directory on `port` and waits until it answers.
 * @returns {Promise<{url: string, stop: () => Promise<void>, output: () => string}>}
 */
export async function startServer(box, port) {
  const child = spawn(EMBERLINE, ['serve', '--data-dir', box.dirs.data, '--port', String(port)], { env: box.env, stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  child.stdout.on('data', (b) => (out += b))
  child.stderr.on('data', (b) => (out += b))
  const exited = new Promise((resolve) => child.on('exit', resolve))
  const url = `http://127.0.0.1:${port}/`
  let gone = false
  exited.then(() => (gone = true))
  try {
    await until('the server to answer', async () => {
      if (gone) throw new Error(`the server exited:\n${out}`)
      return (await fetch(url + 'api/health')).ok
    }, 30_000)
  } catch (e) {
    child.kill('SIGKILL')
    throw e
  }
  return {
    url,
    output: () => out,
    async stop() {
      if (!gone) child.kill('SIGTERM')
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000)
      await exited
      clearTimeout(timer)
    },
  }
}

/**
 * A GET of the server's API with the sandbox's token; resolves to the parsed reply.
 * @param {string} path under "/api/"
 */
export async function apiGet(box, server, path, token = null) {
  token ??= await readToken(box)
  const res = await fetch(server.url + 'api/' + path, { headers: { 'X-Emberline-Token': token } })
  if (!res.ok) throw new Error(`GET api/${path}: HTTP ${res.status}`)
  return res.json()
}

/** The token of the sandbox's server. */
export async function readToken(box) {
  return (await readFile(join(box.dirs.data, 'token'), 'utf8')).trim()
}

/** Waits until the server lists the session with that key (its scans have found it). */
export async function sessionListed(box, server, key) {
  const token = await readToken(box)
  await until(`the server to list ${key}`, async () => (await apiGet(box, server, 'sessions', token)).some((s) => s.key === key), 30_000)
}

/**
 * A fake Claude Code session in the sandbox: idle since `idleMs` (a minute) after one human turn and
 * one model call, with a listening messaging socket unless `socket` is false (then it cannot be pinged).
 * `close` ends its process, so that the session leaves.
 * @returns {Promise<{key: string, title: string, setStatus: (status: string) => Promise<void>, close: () => Promise<void>}>}
 */
export async function fakeClaudeSession(
  box,
  { id = '5b0c1d2e-3f40-4a51-8b62-7c83d94ea0f1', title = 'Browser probe session', cwd = '/home/dev/probe/app', socket = true, idleMs = 60_000 } = {},
) {
  const holder = spawn('sleep', ['3600'], { stdio: 'ignore' })
  const pid = holder.pid
  let sock = null
  let socketPath
  if (socket) {
    const socketDir = join(box.dirs.tmp, 'cc-socks')
    await mkdir(socketDir, { recursive: true, mode: 0o700 })
    socketPath = join(socketDir, `${pid}.sock`)
    sock = createServer((c) => c.on('data', () => {}))
    await new Promise((resolve) => sock.listen(socketPath, resolve))
  }

  const now = Date.now() - (idleMs - 60_000)
  const at = (ms) => new Date(ms).toISOString()
  await mkdir(join(box.dirs.claude, 'sessions'), { recursive: true })
  const registryFile = join(box.dirs.claude, 'sessions', `${pid}.json`)
  const registry = {
    pid, sessionId: id, cwd, startedAt: now - 600_000, version: '2.1.348', kind: 'interactive', entrypoint: 'cli',
    ...(socketPath ? { messagingSocketPath: socketPath } : {}), name: title, nameSource: 'user', nameSince: now - 600_000,
    status: 'idle', updatedAt: now - 60_000, statusUpdatedAt: now - 60_000,
  }
  await writeFile(registryFile, JSON.stringify(registry))
  const base = { isSidechain: false, userType: 'external', entrypoint: 'cli', cwd, sessionId: id, version: '2.1.348' }
  const lines = [
    { ...base, parentUuid: null, type: 'user', uuid: '00000000-0000-4000-8000-000000000001', timestamp: at(now - 120_000), message: { role: 'user', content: 'Check the probe' }, origin: { kind: 'human' }, promptSource: 'typed' },
    { type: 'api-request', sessionId: id, id: '00000000-0000-4000-8000-000000000002', timestamp: at(now - 118_000), version: '2.1.348', querySource: 'repl_main_thread' },
    {
      ...base, parentUuid: '00000000-0000-4000-8000-000000000001', type: 'assistant', uuid: '00000000-0000-4000-8000-000000000003', timestamp: at(now - 60_000),
      message: { id: 'msg_probe', type: 'message', role: 'assistant', model: 'claude-sonnet-4-5-20250929', content: [{ type: 'text', text: 'Done.' }], stop_reason: 'end_turn', stop_sequence: null,
        usage: { input_tokens: 3, cache_creation_input_tokens: 231, cache_read_input_tokens: 48000, output_tokens: 12, service_tier: 'standard', cache_creation: { ephemeral_1h_input_tokens: 231, ephemeral_5m_input_tokens: 0 } } },
      requestId: 'req_probe',
    },
    { ...base, parentUuid: '00000000-0000-4000-8000-000000000003', type: 'system', subtype: 'turn_duration', durationMs: 122, isMeta: false, uuid: '00000000-0000-4000-8000-000000000004', timestamp: at(now - 59_000) },
  ]
  const folder = join(box.dirs.claude, 'projects', cwd.replace(/[^A-Za-z0-9]/g, '-'))
  await mkdir(folder, { recursive: true })
  await writeFile(join(folder, `${id}.jsonl`), lines.map((l) => JSON.stringify(l)).join('\n') + '\n')
  return {
    key: `claude:${id}`,
    title,
    /** Writes the registry file anew with the status word `status` ("busy" while the agent works). */
    async setStatus(status) {
      const t = Date.now()
      await writeFile(registryFile + '.tmp', JSON.stringify({ ...registry, status, updatedAt: t, statusUpdatedAt: t }))
      await rename(registryFile + '.tmp', registryFile)
    },
    async close() {
      holder.kill('SIGKILL')
      if (sock) await new Promise((resolve) => sock.close(resolve))
    },
  }
}
