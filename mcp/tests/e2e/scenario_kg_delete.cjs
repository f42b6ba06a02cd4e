// Soft and hard deletes of entities, notes and edges through the server.
'use strict';

module.exports = async function scenario({ assert, one }) {
  const id = async (op) => (await one(op)).id;
  const edges = async () => (await one('list(kind="edge")')).map((e) => `${e.source_id}>${e.target_id}`).sort();
  const hits = async (kind, query) => (await one(`search(kind="${kind}", query="${query}")`)).length;

  const alpha = await id('create(kind="concept", name="Alpha")');
  const beta = await id('create(kind="concept", name="Beta")');
  const gamma = await id('create(kind="concept", name="Gamma")');
  const first = await id(`create(kind="note", content="first remark", annotates=["${alpha}"])`);
  await one(`link(source_id="${alpha}", target_id="${beta}", relation="extends")`);
  const betaGamma = await id(`link(source_id="${beta}", target_id="${gamma}", relation="extends")`);
  const onEdge = await id(`create(kind="note", content="edge remark", annotates=["${betaGamma}"])`);
  assert.equal((await edges()).length, 4);

  // Soft note delete: the text row goes, the edges stay.
  assert.equal(await hits('note', 'first remark'), 1);
  assert.deepEqual(await one(`delete(id="${first}")`), { deleted: true, id: first, kind: null });
  assert.equal(await hits('note', 'first remark'), 0);
  assert.equal((await edges()).length, 4);
  assert.deepEqual(await one(`delete(id="${first}")`), { error: `not found: ${first}` });
  assert.deepEqual(await one(`delete(id="${first}", kind="note", hard=true)`), { error: `not found: note ${first}` });

  // Hard entity delete by name: every live edge at the entity goes with it.
  assert.deepEqual(await one('delete(id="Beta", kind="person")'), { error: 'not found: person Beta' });
  assert.equal(await hits('entity', 'Alpha'), 1);
  assert.deepEqual(await one('delete(id="alpha", kind="Entity", hard=true)'),
    { deleted: true, id: 'alpha', kind: 'Entity' });
  assert.equal(await hits('entity', 'Alpha'), 0);
  assert.deepEqual(await edges(), [`${beta}>${gamma}`, `${onEdge}>${betaGamma}`].sort());

  // Soft edge delete by prefix: the note on the edge loses its annotation for good.
  const prefix = betaGamma.slice(0, 8);
  assert.deepEqual(await one(`delete(id="${prefix}")`), { deleted: true, id: prefix, kind: 'edge' });
  assert.deepEqual(await edges(), []);
  assert.deepEqual(await one(`delete(id="${betaGamma}", kind="edge")`),
    { deleted: false, id: betaGamma, kind: 'edge' });

  // One event per record deleted, none for the cascaded edges.
  const events = await one(
    'list(kind="event", event_kinds=["entity_deleted", "note_deleted", "edge_deleted"])');
  assert.deepEqual(events.map((e) => [e.event_kind || e.kind, e.target_id, e.payload.hard]).sort(), [
    ['edge_deleted', betaGamma, false],
    ['entity_deleted', alpha, true],
    ['note_deleted', first, false],
  ].sort());

  // Events and proposals are never deleted.
  const eventId = events[0].id;
  assert.deepEqual(await one(`delete(id="${eventId}", kind="event")`),
    { error: 'invalid input: events are immutable \u2014 create/update/delete are not permitted' });
  assert.deepEqual(await one(`delete(id="${eventId}", kind="proposal")`),
    { error: 'invalid input: proposal events are immutable \u2014 use `withdraw` to rescind a proposal' });
  assert.deepEqual(await one(`delete(id="${eventId}")`), { error: `not found: ${eventId}` });

  // A record of another namespace is not found from this one.
  const far = await id('create(kind="concept", name="Far", namespace="remote")');
  assert.deepEqual(await one(`delete(id="${far}")`), { error: `not found: ${far}` });
  assert.deepEqual(await one(`delete(id="${far}", kind="entity", hard=true)`),
    { error: 'not found: not found in this namespace' });
  assert.deepEqual(await one(`delete(id="${far}", namespace="remote")`), { deleted: true, id: far, kind: null });
};
