// Recall over the real server without embedding models: the text side alone
// ranks the memories, and the reply carries every key but the null raw_score.
'use strict';

module.exports = async function scenario({ client, callRequest, assert }) {
  let reply = await callRequest(client, '[memory.remember(content="green tea in the morning", memory_type="semantic"), ' +
    'memory.remember(content="black coffee at night"), memory.remember(content="tea ceremony notes", tags=["tea"])]');
  assert.deepEqual(reply.summary, { aborted: 0, failed: 0, succeeded: 3, total: 3 });
  const green = reply.results[0].result.note_id;
  const ceremony = reply.results[2].result.note_id;

  reply = await callRequest(client, 'memory.recall(query="tea")');
  assert.equal(reply.results[0].ok, true, JSON.stringify(reply));
  const hits = reply.results[0].result;
  assert.equal(hits.length, 2, JSON.stringify(hits));
  const ids = hits.map((h) => h.note_id);
  assert.ok(ids.some((id) => green.startsWith(id) || id.startsWith(green)), JSON.stringify(ids));
  assert.ok(ids.some((id) => ceremony.startsWith(id) || id.startsWith(ceremony)), JSON.stringify(ids));
  // The reply leaves out null members: raw_score is null for text-only hits.
  assert.deepEqual(Object.keys(hits[0]),
    ['content', 'created_at', 'decay_factor', 'memory_type', 'note_id', 'rank_score', 'salience', 'score']);
  assert.equal(hits[0].raw_score, undefined);

  reply = await callRequest(client, 'memory.recall(query="tea", tags=["tea"])');
  assert.equal(reply.results[0].result.length, 1, JSON.stringify(reply));

  // A recall in a chain that writes reads through the chain's own transaction:
  // it finds the memory remembered just before it (on the in-memory database
  // too, whose one connection the chain holds).
  reply = await callRequest(client,
    'memory.remember(content="jasmine blossoms at dusk") | memory.recall(query="jasmine")');
  assert.deepEqual(reply.summary, { aborted: 0, failed: 0, succeeded: 2, total: 2 }, JSON.stringify(reply));
  assert.equal(reply.results[1].result.length, 1, JSON.stringify(reply));
  assert.equal(reply.results[1].result[0].content, 'jasmine blossoms at dusk');

  reply = await callRequest(client, 'memory.recall(query="   ")');
  assert.equal(reply.results[0].ok, false);
  assert.equal(reply.results[0].error, 'invalid input: query must not be empty');

  for (const verb of ['memory.recall_candidates(query="tea")', 'memory.recall_fuse(query="tea")',
    'memory.recall_embed(query="tea")', 'memory.recall_rerank(candidates=[])']) {
    reply = await callRequest(client, verb);
    assert.equal(reply.results[0].ok, false, verb);
    assert.ok(reply.results[0].error.includes('internal subhandler'), reply.results[0].error);
  }
};
