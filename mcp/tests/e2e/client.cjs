// Drives a built vantu-mcp with the official MCP TypeScript client over stdio.
// Usage: node client.cjs <server-binary> [server args...]
// Exits non-zero (with the failed check on stderr) when any check fails.
'use strict';

const assert = require('node:assert/strict');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// "@fresh-db@" stands for a new database file in a folder of its own, removed at the end.
const [, , command, ...rawArgs] = process.argv;
let freshDir = null;
const args = rawArgs.map((a) => {
  if (a !== '@fresh-db@') return a;
  freshDir = freshDir || fs.mkdtempSync(path.join(os.tmpdir(), 'vantu-e2e-'));
  return path.join(freshDir, 'graph.db');
});
process.on('exit', () => {
  if (freshDir) fs.rmSync(freshDir, { recursive: true, force: true });
});

async function callRequest(client, ops, extra = {}) {
  const res = await client.callTool({ name: 'request', arguments: { ops, ...extra } });
  assert.equal(res.content.length, 1);
  assert.equal(res.content[0].type, 'text');
  return JSON.parse(res.content[0].text);
}

// One op shown verbosely (full identifiers and time stamps): its result, or
// its error text as { error }.
async function callOne(client, op) {
  const reply = await callRequest(client, op, { presentation: 'verbose' });
  assert.equal(reply.results.length, 1, JSON.stringify(reply));
  const entry = reply.results[0];
  return entry.ok ? entry.result : { error: entry.error };
}

// One operation in the JSON form that must succeed: its result.
async function callOk(client, tool, args) {
  const r = await callOne(client, JSON.stringify([{ tool, args }]));
  assert.equal(r.error, undefined, `${tool}: ${r.error}`);
  return r;
}

// One operation in the JSON form that must fail: its error text.
async function callError(client, tool, args) {
  const r = await callOne(client, JSON.stringify([{ tool, args }]));
  assert.ok(r.error !== undefined, JSON.stringify(r));
  return r.error;
}

async function expectRpcError(promise, code, messagePart) {
  try {
    await promise;
  } catch (err) {
    assert.equal(err.code, code, `expected code ${code}, got ${err.code}: ${err.message}`);
    if (messagePart) assert.ok(err.message.includes(messagePart), `message "${err.message}" lacks "${messagePart}"`);
    return;
  }
  assert.fail('expected a JSON-RPC error');
}

async function main() {
  const transport = new StdioClientTransport({ command, args, stderr: 'inherit', env: { ...process.env } });
  const client = new Client({ name: 'vantu-e2e', version: '1.0.0' });
  await client.connect(transport);

  const info = client.getServerVersion();
  assert.equal(info.name, 'vantu-mcp');
  assert.equal(info.version, process.env.VANTU_VERSION);
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  const instructions = client.getInstructions();
  assert.ok(instructions.startsWith('vantu \u2014 request-only MCP surface.'), instructions);

  const tools = await client.listTools();
  assert.equal(tools.tools.length, 1);
  assert.equal(tools.tools[0].name, 'request');
  assert.ok(tools.tools[0].description.includes('\n\nVerbs registered on this server:\n'));

  const scenario = require(process.env.VANTU_E2E_SCENARIO || './scenario.cjs');
  await scenario({
    client, callRequest, expectRpcError, assert,
    one: (op) => callOne(client, op),
    ok: (tool, args) => callOk(client, tool, args),
    error: (tool, args) => callError(client, tool, args),
  });

  // Unknown tool and undecodable arguments.
  await expectRpcError(client.callTool({ name: 'Request', arguments: { ops: 'x()' } }), -32602, 'tool not found');
  await expectRpcError(client.callTool({ name: 'request', arguments: {} }), -32602,
    'failed to deserialize parameters: missing field `ops`');

  await client.close();
  console.log('1 passed, 0 failed');
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : err);
  console.log('0 passed, 1 failed');
  process.exit(1);
});
