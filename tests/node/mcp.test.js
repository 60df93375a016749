// `emberline mcp` driven by the official MCP client over stdio, against a real `emberline serve` with a
// fake Claude Code session: the tool list, every tool, and a cancelled wait that never answers late.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { Client } from '@modelcontextprotocol/sdk/client/index.js'
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js'
import { EMBERLINE, NO_SERVER } from './lib/paths.js'
import { fakeClaudeSession, freePort, readToken, sandbox, sessionListed, startServer, until } from './lib/server.js'

const skip = NO_SERVER

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

/** Connects the SDK client to `emberline mcp` for the sandbox's data directory; records every message. */
async function connect(box) {
  const transport = new StdioClientTransport({
    command: EMBERLINE,
    args: ['mcp', '--data-dir', box.dirs.data],
    env: box.env,
    cwd: box.root,
    stderr: 'pipe',
  })
  const client = new Client({ name: 'emberline-test', version: '1.0.0' })
  await client.connect(transport)
  const received = []
  const sent = []
  const onmessage = transport.onmessage
  transport.onmessage = (msg, extra) => {
    received.push(msg)
    onmessage?.(msg, extra)
  }
  const send = transport.send.bind(transport)
  transport.send = (msg, opts) => {
    sent.push(msg)
    return send(msg, opts)
  }
  return { client, received, sent, close: () => client.close() }
}

const value = (result) => {
  assert.notEqual(result.isError, true, JSON.stringify(result))
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent)
  return result.structuredContent
}

test('the MCP server over a running server', { skip, timeout: 120_000 }, async (t) => {
  const box = await sandbox()
  t.after(() => box.remove())
  const session = await fakeClaudeSession(box)
  t.after(() => session.close())
  const server = await startServer(box, await freePort())
  t.after(() => server.stop())
  // The server's scans find the fake session.
  await sessionListed(box, server, session.key)

  const mcp = await connect(box)
  t.after(() => mcp.close())
  assert.equal(mcp.client.getServerVersion().name, 'emberline')
  assert.match(mcp.client.getInstructions(), /^emberline keeps coding-agent sessions' prompt caches warm/)

  const { tools } = await mcp.client.listTools()
  assert.deepEqual(tools.map((x) => x.name), ['list_sessions', 'keep_alive', 'stop_keep_alive', 'agent_status', 'wait_for_agents', 'savings'])
  assert.equal(tools[1].annotations.readOnlyHint, false)
  assert.deepEqual(tools[5].inputSchema, { type: 'object', properties: {}, additionalProperties: false })

  const target = { sessions: [session.key] }
  const listed = value(await mcp.client.callTool({ name: 'list_sessions', arguments: {} }))
  assert.ok(listed.sessions.some((s) => s.key === session.key && s.title === session.title && s.reachable === true), JSON.stringify(listed))
  assert.match(listed.selfUnknown, /no live session runs this tool/)

  const kept = value(await mcp.client.callTool({ name: 'keep_alive', arguments: { target, hours: 2 } }))
  assert.equal(kept.results.length, 1)
  assert.equal(kept.results[0].ok, true, JSON.stringify(kept))
  assert.equal(kept.results[0].plan.state, 'active')

  // After a plan change the list is read again from the API and shows the plan.
  const after = value(await mcp.client.callTool({ name: 'list_sessions', arguments: { target } }))
  assert.equal(after.sessions[0].plan.state, 'active')

  const status = value(await mcp.client.callTool({ name: 'agent_status', arguments: { target } }))
  assert.equal(status.agents[0].key, session.key)
  assert.equal(status.agents[0].state, 'idle')

  const waited = value(await mcp.client.callTool({ name: 'wait_for_agents', arguments: { target, until: 'all_idle' } }))
  assert.equal(waited.reason, 'all idle')

  const stopped = value(await mcp.client.callTool({ name: 'stop_keep_alive', arguments: { target } }))
  assert.deepEqual(stopped.results, [{ key: session.key, title: session.title, ok: true, note: 'stopped' }])
  const again = value(await mcp.client.callTool({ name: 'stop_keep_alive', arguments: { target } }))
  assert.equal(again.results[0].note, 'had no plan')

  const savings = value(await mcp.client.callTool({ name: 'savings', arguments: {} }))
  assert.equal(typeof savings.totals.savedUsd, 'number')
  assert.ok(Array.isArray(savings.liveSessions))

  const bad = await mcp.client.callTool({ name: 'savings', arguments: { extra: 1 } })
  assert.equal(bad.isError, true)
  assert.match(bad.content[0].text, /^bad arguments: /)

  // A cancelled wait gets no reply, not even when its time-out passes.
  const abort = new AbortController()
  const before = mcp.sent.length
  const pending = mcp.client.callTool(
    { name: 'wait_for_agents', arguments: { target, timeoutSeconds: 3 } },
    undefined,
    { signal: abort.signal, timeout: 60_000 },
  )
  const waitCall = () => mcp.sent.slice(before).find((m) => m.method === 'tools/call')
  await until('the wait to be sent', async () => waitCall(), 30_000)
  const call = waitCall()
  abort.abort('test')
  await assert.rejects(pending)
  await sleep(4500)
  assert.equal(mcp.received.filter((m) => m.id === call.id).length, 0)
  // The server still answers.
  assert.equal(value(await mcp.client.callTool({ name: 'agent_status', arguments: { target } })).agents.length, 1)
})

test('the first tool call starts a background server', { skip, timeout: 120_000 }, async (t) => {
  const box = await sandbox()
  t.after(() => box.remove())
  const mcp = await connect(box)
  t.after(() => mcp.close())
  const listed = value(await mcp.client.callTool({ name: 'list_sessions', arguments: {} }))
  assert.deepEqual(listed.sessions, [])
  // Stop the server it started.
  const port = readFileSync(join(box.dirs.data, 'port'), 'utf8').trim()
  const token = await readToken(box)
  const quit = await fetch(`http://127.0.0.1:${port}/api/quit`, { method: 'POST', headers: { 'X-Emberline-Token': token, 'Content-Type': 'application/json' } })
  assert.equal(quit.status < 300, true)
})
