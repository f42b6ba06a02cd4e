// Request scenarios against the real server with the knowledge-graph pack.
'use strict';

module.exports = async function scenario({ client, callRequest, assert }) {
  const tools = await client.listTools();
  const description = tools.tools[0].description;
  assert.ok(description.includes('\n  create \u2014 Create an entity or note\n'), description);

  const missing = '00000000-0000-4000-8000-000000000000';
  const reply = await callRequest(client, `[stats(), verbs(), get(id="${missing}")]`);
  assert.deepEqual(reply.results[0].result, { edges: 0, entities: 0, notes: 0 });
  assert.equal(reply.results[1].result.total, 16);
  assert.equal(reply.results[2].ok, false);
  assert.equal(reply.results[2].error, `not found: ${missing}`);
  assert.deepEqual(reply.summary, { aborted: 0, failed: 1, succeeded: 2, total: 3 });
};
