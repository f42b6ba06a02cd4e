// A note too long for one reply line, through the official client, whose
// reader holds at most 10 MiB of one line: its write stays done with its
// identifiers, its read fails alone with its size, and the client stays
// connected and gets its next answers.
'use strict';

module.exports = async function scenario({ client, callRequest, assert, one }) {
  const piece = 'word "quoted" back\\slash café\n';
  const content = piece.repeat(Math.ceil((11 * 1024 * 1024) / piece.length));
  const verbose = { presentation: 'verbose' };

  const created = await callRequest(client,
    JSON.stringify([{ tool: 'create', args: { kind: 'note', name: 'big', content } }]), verbose);
  const entry = created.results[0];
  assert.equal(entry.ok, true, JSON.stringify(entry).slice(0, 500));
  assert.equal(entry.result.name, 'big');
  assert.equal(entry.result.content, undefined);
  assert.equal(entry.left_out['result.content'], Buffer.byteLength(content));

  const read = await callRequest(client,
    JSON.stringify([{ tool: 'get', args: { id: entry.result.id } }, { tool: 'stats', args: {} }]), verbose);
  assert.equal(read.results[0].ok, false);
  assert.match(read.results[0].error.message, /^the result of "get" takes \d+ bytes of the reply/);
  assert.equal(read.results[1].ok, true);
  assert.deepEqual(read.summary, { aborted: 0, failed: 1, succeeded: 1, total: 2 });

  // Still connected: the next calls are answered.
  const small = await one('create(kind="note", name="small", content="after the large one")');
  assert.equal((await one(`get(id="${small.id}")`)).content, 'after the large one');
};
