// Messages through the comm verbs next to the knowledge-graph pack.
'use strict';

module.exports = async function scenario({ client, assert, ok, error }) {
  const tools = await client.listTools();
  const description = tools.tools[0].description;
  assert.ok(description.includes('comm.send'), description);
  assert.ok(description.includes('comm.thread'), description);


  const sent = await ok('comm.send', { to: 'local', content: 'Ship on Friday?', subject: 'plan' });
  assert.equal(sent.from, 'local');
  assert.equal(sent.subject, 'plan');
  assert.equal(sent.id, sent.full_id.slice(0, 8));
  assert.match(sent.sent_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/);

  const inbox = await ok('comm.inbox', {});
  assert.equal(inbox.count, 1);
  const inbound = inbox.messages[0];
  assert.equal(inbound.properties.outbound_ref, sent.full_id);
  assert.equal(inbound.properties.thread_id, sent.full_id);

  const read = await ok('comm.read', { id: inbound.id });
  assert.deepEqual([read.read, read.full_id], [true, inbound.full_id]);
  assert.equal((await ok('comm.inbox', {})).count, 0);
  assert.equal((await ok('comm.inbox', { status: 'read' })).count, 1);

  const reply = await ok('comm.reply', { id: sent.id, content: 'Yes.' });
  assert.deepEqual([reply.subject, reply.thread_id, reply.to], ['Re: plan', sent.full_id, 'local']);
  const thread = await ok('comm.thread', { id: reply.full_id, limit: 10 });
  assert.equal(thread.count, 4);
  assert.deepEqual(thread.messages.map((m) => m.content),
    ['Ship on Friday?', 'Ship on Friday?', 'Yes.', 'Yes.']);

  // The graph pack's list reads the same message notes.
  const listed = await ok('list', { kind: 'message', thread_id: sent.full_id, direction: 'inbound', read: false });
  assert.equal(listed.length, 1);
  assert.equal(listed[0].content, 'Yes.');

  // Errors, and another namespace sees none of it.
  assert.equal(await error('comm.send', { to: 'vessa:irun', content: 'x' }),
    'cross-namespace write denied: cannot write to remote namespace vessa:irun');
  assert.equal(await error('comm.read', { id: sent.full_id }),
    `invalid input: read: cannot mark outbound message ${sent.full_id} as read (direction=outbound); ` +
    'read() is a recipient action for inbound messages only');
  assert.equal(await error('comm.inbox', { limit: -1 }),
    'invalid input: bad params: invalid value: integer `-1`, expected u32');
  assert.equal((await ok('comm.inbox', { status: 'all', namespace: 'other' })).count, 0);
  assert.equal(await error('comm.thread', { id: sent.full_id, namespace: 'other' }),
    `not found: thread: message ${sent.full_id} not found`);
  assert.equal(await error('comm.reply', { id: sent.id, content: 'x', namespace: 'other' }),
    `invalid input: reply: no record matches prefix: ${sent.id}`);
};
