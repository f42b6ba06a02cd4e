// Entity and note merges through the server: refusals, aliases, dry runs and
// the report.
'use strict';

module.exports = async function scenario({ assert, one }) {
  const id = async (op) => (await one(op)).id;
  const live = async (record) => !(await one(`get(id="${record}")`)).error;
  const report = (kept, removed, fields) => ({
    kept_id: kept, removed_id: removed, edges_rewired: 0, properties_merged: 0, tags_unioned: 0,
    content_appended: false, dry_run: false, ...fields,
  });

  const alpha = await id('create(kind="concept", name="Alpha", tags=["a"])');
  const alias = await id('create(kind="concept", name="Alpha Prime", tags=["a", "b"], description="the same")');
  const beta = await id('create(kind="concept", name="Beta")');
  const pat = await id('create(kind="person", name="Pat")');
  await one(`link(source_id="${alias}", target_id="${beta}", relation="extends")`);

  // Refusals leave every record in place.
  const refusals = [
    [`merge(into_id="${alpha}")`, 'invalid input: bad params: missing field `from_id`'],
    [`merge(into_id="${alpha}", winner_id="${alpha}", from_id="${alias}")`,
      'invalid input: bad params: duplicate field `into_id`'],
    [`merge(into_id="${alpha}", from_id="${alias}", strategy="newest")`,
      'invalid input: unknown strategy newest; use prefer_into | prefer_from | union'],
    [`merge(into_id="${alpha}", from_id="${alias}", content_strategy="both")`,
      'invalid input: unknown content_strategy both; use append | prefer_into | prefer_from'],
    [`merge(into_id="${alpha}", from_id="${alias}", kind="edge")`, 'invalid input: merge(kind="edge") is unsupported'],
    [`merge(into_id="${alpha}", from_id="${alias}", kind="event")`,
      'invalid input: events are immutable \u2014 create/update/delete are not permitted'],
    [`merge(into_id="${alpha}", from_id="${alias}", kind="proposal")`,
      'invalid input: proposal events are immutable and cannot be merged'],
    [`merge(into_id="${alpha}", from_id="${alpha}")`, 'invalid input: cannot merge an entity into itself'],
    [`merge(into_id="${alpha}", from_id="${pat}")`,
      `invalid input: cannot merge entities of different kinds: into=${alpha} (concept), from=${pat} (person)`],
    [`merge(into_id="${pat}", from_id="${alpha}", kind="concept")`, `not found: concept ${pat}`],
  ];
  for (const [op, error] of refusals) assert.deepEqual(await one(op), { error }, op);
  for (const record of [alpha, alias, beta, pat]) assert.ok(await live(record));

  // A dry run by names under the aliases reports without changing anything.
  assert.deepEqual(await one('merge(winner_id="alpha", loser_id="alpha prime", dry_run=true, verbose=true)'),
    report(alpha, alias, { properties_merged: 0, tags_unioned: 1, dry_run: true }));
  assert.ok(await live(alias));

  // The real merge by prefix moves the edge and retires the removed entity.
  assert.deepEqual(await one(`merge(target_id="${alpha.slice(0, 8)}", source_id="${alias}", strategy="union")`),
    report(alpha, alias, { edges_rewired: 1, tags_unioned: 1 }));
  assert.ok(!(await live(alias)));
  const kept = await one(`get(id="${alpha}")`);
  assert.deepEqual([kept.tags, kept.description], [['a', 'b'], 'the same']);
  const edges = await one(`list(kind="edge", source_id="${alpha}")`);
  assert.deepEqual(edges.map((e) => e.target_id), [beta]);
  assert.deepEqual(await one(`merge(into_id="${alpha}", from_id="${alias}")`),
    { error: 'not found: not found in this namespace' });
  const events = await one('list(kind="event", event_kind="entity_merged")');
  assert.equal(events.length, 2);

  // Notes merge with kind note or a note kind; append joins the contents.
  const first = await id('create(kind="observation", content="first sighting")');
  const second = await id(`create(kind="observation", content="second sighting", annotates=["${beta}"])`);
  const insight = await id('create(kind="insight", content="a thought")');
  assert.deepEqual(await one(`merge(into_id="${first}", from_id="${second}")`),
    { error: 'not found: not found in this namespace' });
  assert.deepEqual(await one(`merge(into_id="${insight}", from_id="${second}", kind="insight")`),
    { error: `not found: insight ${second}` });
  assert.deepEqual(await one(`merge(into_id="${first}", from_id="${first}", kind="note")`),
    { error: 'invalid input: cannot merge a note into itself' });
  assert.deepEqual(await one(`merge(into_id="${first}", from_id="${second}", kind="observation", dry_run=true)`),
    report(first, second, { content_appended: true, dry_run: true }));
  assert.equal((await one(`get(id="${first}")`)).content, 'first sighting');
  assert.deepEqual(await one(`merge(into_id="${first}", from_id="${second}", kind="note")`),
    report(first, second, { edges_rewired: 1, content_appended: true }));
  assert.equal((await one(`get(id="${first}")`)).content, 'first sighting\n\n---\n\nsecond sighting');
  assert.ok(!(await live(second)));
  assert.deepEqual((await one(`list(kind="edge", source_id="${first}")`)).map((e) => e.target_id), [beta]);

  // A record of another namespace is not found from this one, and stays.
  const far = await id('create(kind="concept", name="Far", namespace="remote")');
  assert.deepEqual(await one(`merge(into_id="${alpha}", from_id="${far}")`),
    { error: 'not found: not found in this namespace' });
  assert.ok(!(await one(`get(id="${far}", namespace="remote")`)).error);
};
