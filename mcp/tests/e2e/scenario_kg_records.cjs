// Writing and reading records through the knowledge-graph pack: create, get,
// link, list and search.
'use strict';

module.exports = async function scenario({ assert, one }) {

  // create: entities by granular kind, notes with their default kind, refusals.
  const rust = await one('create(kind="concept", name="Rust", description="systems language")');
  const ada = await one('create(kind="person", name="Ada")');
  assert.equal(rust.kind, 'concept');
  assert.equal(ada.kind, 'person');
  assert.match(rust.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  const twin = await one('create(kind="concept", name="rust")');
  assert.equal(twin.similar_existing.length, 1);
  assert.equal(twin.similar_existing[0].id, rust.id);
  assert.equal(twin.similar_existing[0].name, 'Rust');
  assert.equal((await one('create(kind="concept", name="rust", skip_dedup_check=true)')).similar_existing, undefined);

  assert.deepEqual(await one('create(kind="edge", name="x")'),
    { error: 'invalid input: kind=edge is not creatable via `create` \u2014 use `link` for edges' });
  const unknown = await one('create(kind="concept", name="x", bogus=1)');
  assert.ok(unknown.error.startsWith('invalid input: create: unknown field `bogus`; allowed: kind, name, '), unknown.error);

  const note = await one(`create(kind="note", content="rust borrow checker notes", annotates=["${rust.id}"])`);
  assert.equal(note.kind, 'observation');
  assert.equal(note.status, 'active');

  // Edge entries of create: each stored or reported on its own.
  const go = await one(`create(kind="concept", name="Go", edges=[` +
    `{"target_id":"${rust.id}","relation":"competes_with"},{"target_id":"${rust.id}","relation":"annotates"}])`);
  assert.equal(go.edges.length, 1);
  assert.equal(go.edges[0].relation, 'competes_with');
  // Symmetric relations are stored smaller identifier first.
  assert.deepEqual([go.edges[0].source_id, go.edges[0].target_id], [go.id, rust.id].sort());
  assert.equal(go.edge_errors.length, 1);
  assert.equal(go.edge_errors[0].index, 1);
  assert.equal(go.edge_errors[0].error, `invalid input: annotates source ${go.id} must be a note`);

  // link: validation texts, idempotent writes, bulk atomic and entry by entry.
  assert.deepEqual(await one(`link(source_id="${ada.id}", target_id="${rust.id}", relation="introduced_by")`),
    { error: 'invalid input: Invalid relation introduced_by for person\u2192concept. Valid relations: instance_of' });
  assert.deepEqual(await one(`link(source_id="${rust.id}", target_id="${ada.id}", relation="introduced_by", weight=1.5)`),
    { error: 'invalid input: edge weight must be a finite number in [0.0, 1.0], got 1.5' });
  const first = await one(`link(source_id="${rust.id}", target_id="${ada.id}", relation="introduced_by", weight=0.5)`);
  const again = await one(`link(source_id="${rust.id}", target_id="${ada.id}", relation="introduced_by", weight=0.7)`);
  assert.equal(again.id, first.id);
  assert.equal(again.weight, 0.7);
  assert.equal(again.created_at, first.created_at);

  const bad = `{"source_id":"${rust.id}","target_id":"${ada.id}","relation":"bogus"}`;
  const good = `{"source_id":"${twin.id}","target_id":"${rust.id}","relation":"extends"}`;
  const atomic = await one(`link(links=[${good}, ${bad}])`);
  assert.ok(atomic.error.startsWith('invalid input: unknown relation bogus; valid: contains | part_of'), atomic.error);
  const edgesBefore = await one('list(kind="edge", relations=["extends"])');
  assert.deepEqual(edgesBefore, []);
  const partial = await one(`link(atomic=false, links=[${good}, ${bad}])`);
  assert.equal(partial.attempted, 2);
  assert.equal(partial.created, 1);
  assert.equal(partial.failed, 1);
  assert.equal(partial.errors[0].index, 1);
  assert.equal((await one('list(kind="edge", relations=["extends"])')).length, 1);

  // get: notes, edges and events by full id or prefix.
  assert.equal((await one(`get(id="${note.id.slice(0, 8)}")`)).content, 'rust borrow checker notes');
  assert.equal((await one(`get(id="${first.id}")`)).relation, 'introduced_by');
  const missing = '00000000-0000-4000-8000-000000000000';
  assert.deepEqual(await one(`get(id="${missing}")`), { error: `not found: ${missing}` });

  // list: limits, filters and events newest first.
  assert.deepEqual(await one('list(kind="entity", limit=0)'), []);
  const people = await one('list(kind="entity", entity_kind="person")');
  assert.deepEqual(people.map((e) => e.name), ['Ada']);
  const events = await one('list(kind="event", limit=3)');
  assert.equal(events.length, 3);
  assert.ok(events[0].created_at >= events[1].created_at && events[1].created_at >= events[2].created_at);
  const audits = await one('list(kind="event", event_kinds=["audit"], limit=100)');
  assert.ok(audits.length >= 10 && audits.every((e) => e.kind === 'audit'), JSON.stringify(audits.length));
  assert.ok((await one('list(kind="event", event_kind="bogus")')).error.startsWith('invalid input: unknown event_kind bogus'));

  // search: ranked hits with their keys; refusals.
  const hits = await one('search(kind="entity", query="rust", limit=5)');
  assert.ok(hits.length >= 2);
  assert.deepEqual(Object.keys(hits[0]), ['entity_kind', 'id', 'score', 'snippet', 'title']);
  assert.ok(hits.every((h, i) => i === 0 || hits[i - 1].score >= h.score));
  const notes = await one('search(kind="note", query="borrow")');
  assert.deepEqual(notes.map((n) => n.id), [note.id]);
  assert.deepEqual(await one('search(kind="edge", query="x")'),
    { error: 'invalid input: search does not support kind=edge \u2014 use `list(kind="edge", ...)` for edge browsing' });
};
