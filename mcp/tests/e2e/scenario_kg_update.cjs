// Patching entities, notes and edges through the knowledge-graph `update` verb.
'use strict';

module.exports = async function scenario({ client, callRequest, assert, ok, error }) {
  // One JSON-form batch, shown verbosely (full identifiers).
  const run = async (...ops) => {
    const reply = await callRequest(client, JSON.stringify(ops.map(([tool, args]) => ({ tool, args }))),
      { presentation: 'verbose' });
    return reply.results;
  };

  const alpha = await ok('create', { kind: 'concept', name: 'Alpha' });
  const beta = await ok('create', { kind: 'concept', name: 'Beta' });
  const note = await ok('create', { kind: 'note', content: 'c', properties: { a: 0, b: 2 } });
  const [small, large] = [alpha.id, beta.id].sort();

  // Entities: the kind stays, the changed fields are recorded.
  assert.equal(await error('update', { id: alpha.id, entity_kind: 'person' }),
    'invalid input: entity_kind is immutable; to change kind, delete then re-create the entity, or use merge() ' +
    'if this is a deduplication correction');
  const renamed = await ok('update', { id: 'Alpha', name: 'Alpha Prime', description: null });
  assert.equal(renamed.id, alpha.id);
  assert.equal(renamed.name, 'Alpha Prime');
  assert.equal(renamed.kind, 'concept');
  const events = await ok('list', { kind: 'event', event_kind: 'entity_updated' });
  assert.equal(events.length, 1);
  assert.deepEqual(events[0].payload.changed_fields, ['name', 'description']);
  assert.equal(await error('update', { id: alpha.id, kind: 'person', name: 'x' }), `not found: entity ${alpha.id}`);
  assert.equal(await error('update', { id: alpha.id, colour: 'red' }).then((e) => e.startsWith(
    'invalid input: bad params: unknown field `colour`, expected one of `id`, `kind`')), true);

  // Notes: numbers checked before any write; properties merged.
  assert.equal(await error('update', { id: note.id, content: 'lost', salience: 1.5 }),
    'invalid input: salience must be a finite value in [0.0, 1.0]; got 1.5');
  assert.equal(await error('update', { id: note.id, decay_factor: -1 }),
    'invalid input: decay_factor must be a finite value >= 0.0; got -1');
  assert.equal(await error('update', { id: note.id, kind: 'insight', content: 'x' }), `not found: note ${note.id}`);
  const patched = await ok('update', { id: note.id, properties: { a: 1 }, decay_factor: 0, tags: ['ignored'] });
  assert.equal(patched.content, 'c');
  assert.equal(patched.decay_factor, 0);
  assert.deepEqual(patched.properties, { a: 1, b: 2 });

  // Edges: weight range, symmetric order, fold onto the edge that holds the new key.
  const contains = await ok('link', { source_id: large, target_id: small, relation: 'contains' });
  assert.equal(await error('update', { id: contains.id, weight: 1.5 }),
    'invalid input: edge weight must be a finite value in [0.0, 1.0]; got 1.5');
  const sym = await ok('update', { id: contains.id, relation: 'competes_with', weight: 0.5 });
  assert.equal(sym.id, contains.id);
  assert.deepEqual([sym.source_id, sym.target_id, sym.relation], [small, large, 'competes_with']);
  const part = await ok('link', { source_id: small, target_id: large, relation: 'part_of' });
  const folded = await ok('update', { id: part.id, relation: 'competes_with', weight: 0.25 });
  assert.equal(folded.id, sym.id);
  assert.equal(folded.weight, 0.25);
  assert.equal(await error('update', { id: part.id, kind: 'edge', weight: 1 }), `not found: edge ${part.id}`);
  const edgeEvents = await ok('list', { kind: 'event', event_kind: 'edge_updated' });
  assert.deepEqual(edgeEvents.map((e) => e.payload.changed_fields),
    [['relation', 'weight'], ['relation', 'weight']]);
};
