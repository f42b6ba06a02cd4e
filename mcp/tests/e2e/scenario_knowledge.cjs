// The knowledge pack next to the knowledge-graph pack: atoms, domains,
// listing, lookup, deletion, statistics, disputes and citations.
'use strict';

module.exports = async function scenario({ client, assert, ok, error }) {
  const tools = await client.listTools();
  const description = tools.tools[0].description;
  for (const verb of ['knowledge.upsert_atoms', 'knowledge.cite', 'knowledge.topic']) {
    assert.ok(description.includes(verb), verb);
  }


  // Upserts: counts with their key order; an operation that fails (a blank
  // slug after two good atoms) leaves nothing behind.
  const created = await ok('knowledge.upsert_atoms', {
    atoms: [
      { slug: 'attention', name: 'Attention', content: 'Scaled dot-product attention.', tags: ['ml'] },
      { slug: 'softmax', name: 'Softmax', finalized: true },
    ],
  });
  assert.equal(JSON.stringify(created), '{"created":2,"total":2,"updated":0}');
  assert.equal(await error('knowledge.upsert_atoms', { atoms: [{ slug: 'a', name: 'A' }, { slug: 'b', name: 'B' }, { slug: ' ', name: 'C' }] }),
    'invalid input: atom slug must not be empty');
  assert.equal(await error('knowledge.upsert_atoms', { atoms: [{ slug: 'x' }] }),
    'invalid input: bad params: missing field `name`');
  assert.equal(await error('knowledge.upsert_atoms', { atoms: [['x']] }),
    'invalid input: bad params: invalid length 1, expected struct AtomInput with 9 elements');

  const domains = await ok('knowledge.upsert_domains', { domains: [{ slug: 'ml', name: 'Machine learning', members: ['attention'] }] });
  assert.equal(JSON.stringify(domains), '{"created":1,"total":1,"updated":0}');
  assert.equal(await error('knowledge.upsert_domains', { domains: [{ slug: 'softmax', name: 'Softmax' }] }),
    'invalid input: domain slug "softmax" is already taken by an atom that is not a domain');

  // Lookup and listing.
  const atom = await ok('knowledge.get', { id: 'attention' });
  assert.deepEqual(Object.keys(atom), ['content', 'created_at', 'description', 'finalized', 'id', 'kind', 'name',
    'namespace', 'properties', 'slug', 'source_type', 'source_uri', 'status', 'tags', 'updated_at']);
  assert.equal(atom.status, 'draft');
  const domain = await ok('knowledge.get', { id: 'ml' });
  assert.equal(domain.kind, 'domain');
  assert.deepEqual(domain.members, ['attention']);
  assert.equal((await ok('knowledge.get', { id: domain.id })).kind, 'atom');
  const listed = await ok('knowledge.list', {});
  assert.equal(listed.total, 2);
  assert.ok(listed.results.every((r) => r.slug !== 'ml'));
  assert.equal((await ok('knowledge.list', { status: 'reviewed' })).total, 1);
  assert.equal((await ok('knowledge.list', { type: 'domain' })).results[0].slug, 'ml');

  // Deletion and statistics.
  await ok('knowledge.upsert_atoms', { atoms: [{ slug: 'tmp', name: 'Temporary' }] });
  assert.equal(JSON.stringify(await ok('knowledge.delete_atoms', { ids: ['tmp', ' tmp ', 'nope'] })), '{"deleted":1,"requested":3}');
  assert.equal(await error('knowledge.get', { id: 'tmp' }), 'not found: atom or domain not found: tmp');
  const stats = await ok('knowledge.stats', {});
  assert.equal(JSON.stringify(stats),
    '{"embedding_coverage":0,"eval_coverage":0.5,"namespace":"local","total_atoms":2,"total_domains":1,"total_events":0}');

  // Disputes need a section; without one the challenge is refused.
  assert.equal(await error('knowledge.challenge', { atom_id: 'attention', section_type: 'Theorems' }),
    'invalid input: section not found, already disputed, or deprecated');
  assert.equal(await error('knowledge.adjudicate', { atom_id: 'attention', section_type: 'overview', resolution: 'maybe' }),
    'invalid input: resolution must be "accept" or "reject"');
  assert.equal(await error('knowledge.challenge', { atom_id: 'nope', section_type: 'overview' }),
    'not found: atom not found: "nope"');

  // Citing: a concept and a document of the graph pack.
  const concept = await ok('create', { kind: 'concept', name: 'Transformer' });
  const paper = await ok('create', { kind: 'document', name: 'The paper' });
  const cite = await ok('knowledge.cite', { concept_id: concept.id.slice(0, 8), source_id: paper.id, weight: 7 });
  assert.equal(cite.relation, 'introduced_by');
  assert.equal(cite.weight, 1);
  assert.equal(cite.concept_id, concept.id);
  assert.equal(cite.id, cite.full_id.slice(0, 8));
  assert.equal(await error('knowledge.cite', { concept_id: 'abc', source_id: paper.id }),
    'invalid input: invalid UUID (expected full UUID or 8+ hex prefix): "abc"');

  // Another namespace sees nothing.
  assert.equal((await ok('knowledge.stats', { namespace: 'other' })).total_atoms, 0);
  assert.equal(await error('knowledge.get', { id: 'attention', namespace: 'other' }),
    'not found: atom or domain not found: attention');
};
