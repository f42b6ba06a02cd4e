// Request scenarios against the test pack ("testkg": create, update, get, fail).
'use strict';

module.exports = async function scenario({ client, callRequest, expectRpcError, assert }) {
  // A batch: every op runs, entries in request order.
  let reply = await callRequest(client, '[create(name="a"), get(x=1), fail()]');
  assert.equal(reply.results.length, 3);
  assert.equal(reply.results[0].ok, true);
  assert.equal(reply.results[0].result.id.length, 8); // agent presentation shortens ids
  assert.deepEqual(reply.results[1].result, { x: 1 });
  assert.equal(reply.results[2].ok, false);
  assert.equal(reply.results[2].error.kind, 'invalid_input');
  assert.deepEqual(reply.summary, { aborted: 0, failed: 1, succeeded: 2, total: 3 });

  // A chain hands the full identifier to the next step.
  reply = await callRequest(client, 'create(name="b") | get(id=$prev.id) | fail() | get()');
  assert.equal(reply.results[1].result.id.length, 36);
  assert.equal(reply.results[3].aborted, true);
  assert.deepEqual(reply.summary, { aborted: 1, failed: 1, succeeded: 2, total: 4 });

  // Two writes of the same record in one batch conflict and neither runs.
  reply = await callRequest(client, '[update(id="x"), update(id="x")]');
  assert.equal(reply.results[0].error, 'conflict: writes overlap with another op in this batch (op #0)');
  assert.equal(reply.results[1].error, 'conflict: writes overlap with another op in this batch (op #1)');

  // Internal sub-verbs are refused; unknown verbs are reported in the entry.
  reply = await callRequest(client, '[test.inner(), nosuch()]');
  assert.ok(reply.results[0].error.startsWith('permission denied for verb "test.inner"'));
  assert.ok(reply.results[1].error.includes('unknown verb nosuch; available: '));

  // A malformed request text fails the whole call with invalid params.
  await expectRpcError(callRequest(client, 'create(name='), -32602);
  await expectRpcError(callRequest(client, 'get()', { presentation: 'Loud' }), -32602,
    'unknown presentation mode "Loud"');
};
