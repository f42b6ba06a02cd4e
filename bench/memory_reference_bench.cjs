// 100 entities written in one call, vantu-mcp against the reference memory
// server (the npm package @modelcontextprotocol/server-memory), both driven by
// the official MCP TypeScript client over stdio, alternately in one run.
//
// Usage: node memory_reference_bench.cjs <vantu-mcp> <reference index.js> [rounds]
// with NODE_PATH naming the client's node_modules. Each side starts on an
// empty store (a new database file; a new memory file) and every round writes
// 100 entities of new names, each with one line of text: vantu as one
// `request` batch of 100 `create` operations (an entity of kind concept with
// the line as its description, duplicate check included), the reference as
// one `create_entities` call (the line as the entity's observation).
// Prints one JSON line: the medians in milliseconds and their quotient.
'use strict';

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [, , vantuBin, referenceJs, roundsText] = process.argv;
const rounds = Number(roundsText || 30);
const kBatch = 100;
const kWords = ['amber', 'basalt', 'cedar', 'delta', 'ember', 'fjord', 'garnet', 'harbor', 'indigo', 'juniper', 'kelp',
  'lantern', 'marble', 'nectar', 'obsidian', 'pepper', 'quartz', 'raven', 'saffron', 'tundra', 'umber', 'velvet'];

function entityName(round, k) {
  const n = round * kBatch + k;
  return `${kWords[n % kWords.length]} ${kWords[(n * 7 + 3) % kWords.length]} ${n}`;
}
function entityLine(round, k) {
  const n = round * kBatch + k;
  return `seen in ${kWords[(n * 3 + 1) % kWords.length]} notes, round ${round}`;
}

async function connect(command, args, env) {
  const client = new Client({ name: 'vantu-bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command, args, env: { ...process.env, ...env }, stderr: 'ignore' }));
  return client;
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.floor(v.length / 2)];
}

async function timed(fn) {
  const start = process.hrtime.bigint();
  const out = await fn();
  return [Number(process.hrtime.bigint() - start) / 1e6, out];
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantu-memref-'));
  try {
    const vantu = await connect(vantuBin, ['--db', path.join(dir, 'bench.db'), '--pack', 'kg', '--no-embed'], {});
    const reference = await connect('node', [referenceJs], { MEMORY_FILE_PATH: path.join(dir, 'memory.jsonl') });
    const ours = [], theirs = [];
    // Round 0 warms both sides up and is not counted.
    for (let round = 0; round <= rounds; ++round) {
      const ops = [], entities = [];
      for (let k = 0; k < kBatch; ++k) {
        const args = { kind: 'concept', name: entityName(round, k), description: entityLine(round, k) };
        ops.push({ tool: 'create', args });
        entities.push({ name: entityName(round, k), entityType: 'concept', observations: [entityLine(round, k)] });
      }
      const request = { name: 'request', arguments: { ops: JSON.stringify(ops) } };
      const [a, reply] = await timed(() => vantu.callTool(request));
      const summary = JSON.parse(reply.content[0].text).summary;
      if (summary.succeeded !== kBatch) throw new Error('vantu batch failed: ' + reply.content[0].text.slice(0, 400));
      const [b, done] = await timed(() => reference.callTool({ name: 'create_entities', arguments: { entities } }));
      if (done.isError) throw new Error('reference call failed: ' + JSON.stringify(done).slice(0, 400));
      if (round > 0) {
        ours.push(a);
        theirs.push(b);
      }
    }
    await vantu.close();
    await reference.close();
    const m = median(ours), r = median(theirs);
    console.log(JSON.stringify({ rounds, vantu_ms: m, reference_ms: r, ratio: m / r }));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
