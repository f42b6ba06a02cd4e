// Searching the knowledge corpus through the real server without an embedding
// model: term ranking with its reply envelope, domain suggestion, a briefing
// byte for byte, and the index verb's answer when nothing can embed.
'use strict';

module.exports = async function scenario({ assert, ok, error }) {

  await ok('knowledge.upsert_atoms', {
    atoms: [
      { slug: 'vector-search', name: 'Vector search', description: 'Nearest neighbours over embeddings',
        content: 'Graphs answer nearest neighbour queries quickly.', tags: ['retrieval'], finalized: true },
      { slug: 'term-ranking', name: 'Term ranking', content: 'TF-IDF weighs rare terms higher than common terms.' },
      { slug: 'old-notes', name: 'Old notes', content: 'Nothing about ranking.' },
    ],
  });
  await ok('knowledge.upsert_domains', {
    domains: [{ slug: 'retrieval', name: 'Retrieval', description: 'Finding things', members: ['vector-search', 'term-ranking'] }],
  });

  // Term search: the atom named by the query first, every hit with its keys.
  const found = await ok('knowledge.search', { query: '  ranking ' });
  assert.equal(found.status, 'ok');
  assert.equal(found.data.count, found.data.results.length);
  assert.equal(found.data.results[0].slug, 'term-ranking', JSON.stringify(found));
  assert.deepEqual(Object.keys(found.data.results[0]),
    ['description', 'finalized', 'id', 'kind', 'name', 'score', 'slug', 'status', 'tags']);
  assert.ok(found.data.results[0].score > 0 && found.data.results[0].score <= 1);
  const domains = await ok('knowledge.search', { query: 'retrieval', type: 'domain' });
  assert.deepEqual(domains.data.results.map((h) => [h.slug, h.kind]), [['retrieval', 'domain']]);
  assert.equal(await error('knowledge.search', { query: ' \t ' }), 'invalid input: query must not be empty');
  assert.ok((await error('knowledge.search', {})).startsWith('invalid input: bad params: missing field `query`'));

  // Suggestion answers domains only.
  const suggested = await ok('knowledge.suggest', { query: 'retrieval' });
  assert.equal(suggested.status, 'ok');
  assert.deepEqual(suggested.data.results.map((d) => [d.name, Object.keys(d)]), [['Retrieval', ['id', 'name', 'score']]]);
  assert.equal(suggested.data.count, 1);

  // A briefing without a model: members first, each atom once, scores 1.0.
  const composed = await ok('knowledge.compose', { domain_ids: ['retrieval'], atom_ids: [' term-ranking '], query: 'ranking' });
  assert.equal(composed.data.markdown,
    '# Knowledge Briefing\n\nQuery: ranking\n' +
    '\n## Vector search\n\nSource: vector-search\nScore: 1.0000\n\nNearest neighbours over embeddings\n' +
    '\nGraphs answer nearest neighbour queries quickly.\n' +
    '\n## Term ranking\n\nSource: term-ranking\nScore: 1.0000\n\nTF-IDF weighs rare terms higher than common terms.\n' +
    '\n---\n\nDomains: Retrieval\n');
  assert.deepEqual(composed.data.atoms.map((a) => [a.slug, a.score]), [['vector-search', 1], ['term-ranking', 1]]);
  assert.equal(composed.data.count, 2);
  assert.equal(await error('knowledge.compose', { atom_ids: ['nope'], query: 'x' }), 'not found: atom not found: nope');
  assert.equal(await error('knowledge.compose', { atom_ids: [' '], query: 'x' }),
    'invalid input: domain_ids or atom_ids must be provided');

  // Indexing needs an embedding model.
  assert.equal(JSON.stringify(await ok('knowledge.index', {})),
    '{"indexed":0,"reason":"no embedding model configured","skipped":0,"total":0}');
};
