// The memory pack over the real server: remembering, with and without a
// source record, its refusals, and the internal recall stages kept off the
// request surface.
'use strict';

module.exports = async function scenario({ client, callRequest, assert }) {
  const tools = await client.listTools();
  const description = tools.tools[0].description;
  assert.ok(description.includes('memory.remember'), description);
  assert.ok(!description.includes('memory.recall_score'), description);

  let reply = await callRequest(client, '[create(kind="concept", name="Ada"), ' +
    'memory.remember(content="first memory"), memory.remember(content="x", salience=2), ' +
    'memory.remember(content="x", salince=0.5)]');
  assert.deepEqual(reply.summary, { aborted: 0, failed: 2, succeeded: 2, total: 4 });
  const ada = reply.results[0].result.id;
  const first = reply.results[1].result;
  assert.equal(first.kind, 'memory');
  assert.equal(first.memory_type, 'episodic');
  assert.equal(first.salience, 0.5);
  assert.equal(first.decay_factor, 0.01);
  assert.equal(first.edge_id, undefined);
  assert.equal(reply.results[2].error, 'invalid input: salience must be in [0, 1], got 2');
  assert.ok(reply.results[3].error.startsWith('invalid input: unknown field `salince`, expected one of `content`'),
    reply.results[3].error);

  // A memory about the entity, named by its short id, is linked to it.
  reply = await callRequest(client,
    `memory.remember(content="Ada likes tea", source="${ada}", memory_type="semantic", tags=["tea"], decay=0.2)`);
  assert.equal(reply.results[0].ok, true, JSON.stringify(reply));
  const linked = reply.results[0].result;
  assert.equal(linked.memory_type, 'semantic');
  assert.equal(linked.decay_factor, 0.2);
  assert.ok(linked.edge_id, JSON.stringify(linked));
  reply = await callRequest(client, `neighbors(id="${linked.note_id}", relations=["annotates"])`);
  assert.equal(reply.results[0].ok, true, JSON.stringify(reply));
  assert.equal(reply.results[0].result.length, 1);
  assert.ok(reply.results[0].result[0].id.startsWith(ada), JSON.stringify(reply));
  assert.equal(reply.results[0].result[0].name, 'Ada');

  // The internal stages are refused by the request surface.
  reply = await callRequest(client, 'memory.recall_score()');
  assert.equal(reply.results[0].ok, false);
  assert.ok(reply.results[0].error.includes('internal subhandler'), reply.results[0].error);
};
