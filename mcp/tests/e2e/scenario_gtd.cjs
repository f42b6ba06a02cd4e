// Tasks through the real server with the knowledge-graph and task packs:
// assign, transition, complete, next, tasks and graph-created tasks.
'use strict';

module.exports = async function scenario({ client, callRequest, assert, one }) {
  const tools = await client.listTools();
  const description = tools.tools[0].description;
  assert.ok(description.includes('\n  gtd.assign \u2014 Create a GTD task (note with kind=task)\n'), description);

  const a = await one('gtd.assign(title="Write report", priority="p1", status="next")');
  assert.equal(a.status, 'next');
  assert.equal(a.priority, 'p1');
  assert.equal(a.kind, 'task');
  // A task made through the graph's create verb, depending on the first.
  const b = await one(`create(kind="note", note_kind="task", title="Review", status="todo", depends_on=["${a.id}"])`);
  const bView = await one(`gtd.transition(id="${b.id.slice(0, 8)}", status="next", note="ready")`);
  assert.equal(bView.transitioned, true);
  assert.equal(bView.from, 'inbox');
  assert.equal(bView.to, 'next');

  // The dependent task is blocked until its dependency is done.
  let next = await one('gtd.next()');
  assert.deepEqual(next.map((t) => t.title), ['Write report']);
  const done = await one(`gtd.complete(id="${a.id}", result="sent")`);
  assert.equal(done.completed, true);
  assert.equal(done.from, 'next');
  assert.equal(done.to, 'done');
  next = await one('gtd.next()');
  assert.deepEqual(next.map((t) => t.title), ['Review']);

  assert.deepEqual(await one(`gtd.complete(id="${a.id}")`),
    { error: `invalid input: task ${a.id.slice(0, 8)} is in terminal state "done"; no further transitions allowed` });
  assert.deepEqual(await one('gtd.tasks(status="Done")'), {
    error: 'invalid input: invalid status "Done" \u2014 valid: inbox, next, waiting, someday, active, done, cancelled',
  });
  const open = await one('gtd.tasks()');
  assert.deepEqual(open.map((t) => t.title), ['Review']);
  const finished = await one('gtd.tasks(status="finished")');
  assert.equal(finished[0].properties.result, 'sent');

  const edges = await one(`neighbors(node_id="${b.id}", direction="outgoing")`);
  assert.ok(JSON.stringify(edges).includes(a.id), JSON.stringify(edges));

  // A namespace argument is taken by dispatch; the verbs then act there.
  const elsewhere = await callRequest(client, 'gtd.tasks(namespace="other")');
  assert.deepEqual(elsewhere.results[0].result, []);
};
