// A first session as a new user starts it: the real server with neither
// --pack nor --no-embed, on a machine where no model is at hand and the model
// hub cannot be reached (QUARVEL_MODEL_HUB points at a closed local port,
// QUARVEL_MODEL_CACHE at an empty folder). What the agent is told must be
// enough to find a verb's arguments and to know what to do about the model.
'use strict';

const path = require('node:path');

module.exports = async function scenario({ client, assert, one }) {
  const instructions = client.getInstructions();
  assert.ok(instructions.includes('(built-ins: schedule, memory, knowledge, kg, gtd, comm, brain).'), instructions);
  assert.ok(instructions.endsWith(
    '\nFor the parameters of a verb, call it with help=true, e.g. create(help=true): it answers its parameters ' +
    'instead of running.'), instructions);
  const description = (await client.listTools()).tools[0].description;
  assert.ok(description.includes(
    'Verb discovery: the verbs currently registered on this server (pack-derived)\n' +
    'are listed below. Any verb called with help=true, e.g. create(help=true),\n' +
    'answers its parameters (name, type, required, description) instead of running.\n\nTip: '), description);
  for (const text of [instructions, description]) {
    assert.ok(!text.includes('SKILL.md') && !text.includes('plugin'), text);
  }

  // What both texts promise: any verb answers its parameters, without running.
  for (const verb of ['create', 'gtd.assign', 'memory.remember', 'knowledge.compose']) {
    const help = await one(`${verb}(help=true)`);
    assert.equal(help.verb, verb, JSON.stringify(help));
    assert.ok(help.params.length > 0, JSON.stringify(help));
    for (const p of help.params) assert.deepEqual(Object.keys(p).sort(), ['description', 'name', 'required', 'type']);
  }

  // Every write or search that needs a vector fails the same way: the load's
  // own text first, then where the files go and --no-embed.
  const cache = process.env.QUARVEL_MODEL_CACHE;
  const folder = path.join(cache, 'all-minilm-l6-v2');
  const expected = 'embedding: model initialization failed: Download failed: ' +
    'https://127.0.0.1:9/sentence-transformers/all-MiniLM-L6-v2/resolve/main/model.safetensors: ';
  const hint = `; model folder: ${folder}; put model.safetensors and the tokenizer file there, ` +
    'or start vantu-mcp with --no-embed to run without vectors';
  for (const op of ['create(kind="concept", name="Ada")', 'search(kind="concept", query="Ada")', 'memory.remember(content="x")']) {
    const r = await one(op);
    assert.equal(typeof r.error, 'string', `${op}: ${JSON.stringify(r)}`);
    assert.ok(r.error.startsWith(expected), `${op}: ${r.error}`);
    assert.ok(r.error.endsWith(hint), `${op}: ${r.error}`);
  }
};
