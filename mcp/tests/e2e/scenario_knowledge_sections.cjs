// The knowledge pack's concept, section, import and fold verbs next to the
// knowledge-graph pack.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

module.exports = async function scenario({ assert, ok, error }) {

  // Concepts.
  const learned = await ok('knowledge.learn', { content: 'Entropy measures the disorder of a system', domain: ' Physics ' });
  assert.equal(learned.name, 'Entropy measures the disorder of a system');
  assert.equal(learned.domain, 'physics');
  assert.deepEqual(learned.tags, ['physics']);
  await ok('knowledge.learn', { name: 'Bayes rule', tags: ['statistics'] });
  assert.equal(await error('knowledge.learn', { title: 'x' }),
    'invalid input: bad params: unknown field `title`, expected one of `name`, `content`, `description`, `domain`, `tags`');
  const physics = await ok('knowledge.topic', { domain: 'PHYSICS' });
  assert.equal(physics.total, 1);
  assert.equal(physics.items[0].full_id, learned.full_id);
  const found = await ok('knowledge.topic', { query: 'Bayes rule' });
  assert.equal(found.items[0].name, 'Bayes rule');
  assert.ok(found.items[0].score > 0.5);

  // Sections, disputes on them, and an edit that sends a verified section back to review.
  await ok('knowledge.upsert_atoms', { atoms: [{ slug: 'entropy', name: 'Entropy' }] });
  const edited = await ok('knowledge.edit', { id: 'entropy', sections: [
    { section_type: 'Theorems', content: 'S = k log W' }, { section_type: 'see also', content: 'links' }] });
  assert.equal(edited.upserted, 2);
  assert.deepEqual(edited.sections.map((s) => s.section_type), ['formalism', 'references']);
  assert.equal(edited.sections[0].tokens, 5);
  await ok('knowledge.challenge', { atom_id: 'entropy', section_type: 'formalism' });
  const settled = await ok('knowledge.adjudicate', { atom_id: 'entropy', section_type: 'formalism', resolution: 'accept' });
  assert.equal(settled.new_status, 'verified');
  await ok('knowledge.edit', { id: 'entropy', sections: [{ section_type: 'formalism', content: 'S = -sum p log p' }] });
  assert.equal(await error('knowledge.adjudicate', { atom_id: 'entropy', section_type: 'formalism', resolution: 'reject' }),
    'invalid input: section not found or not in disputed state');
  assert.equal(await error('knowledge.edit', { id: 'entropy', sections: [] }), 'invalid input: sections must not be empty');

  // Import of a small tree.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantu-knowledge-'));
  try {
    fs.writeFileSync(path.join(dir, 'Heat Engines.md'), '# Heat engines\n\nIntro.\n## Overview\nCycles.\n## Pitfalls\nLosses.\n');
    fs.mkdirSync(path.join(dir, 'sub'));
    fs.writeFileSync(path.join(dir, 'sub', 'carnot.md'), 'tolva_id: c1\n## References\n- Carnot 1824\n');
    // Two headings of one type make one section, counted once.
    const refunds = path.join(dir, 'refunds.md');
    fs.writeFileSync(refunds, '# Refunds\nMoney goes back.\n## Retries\nBackoff doubles.\n## Ledger entries\nEach refund posts reversals.\n');
    const imported = await ok('knowledge.import', { path: dir });
    assert.equal(JSON.stringify(imported), '{"files_processed":3,"imported_atoms":3,"imported_sections":4}');
    const carnot = await ok('knowledge.get', { id: 'carnot' });
    assert.equal(carnot.source_type, 'paper');
    assert.equal(carnot.source_uri, 'tolva:c1');
    assert.equal((await ok('knowledge.get', { id: 'heat-engines' })).name, 'Heat engines');

    // As one atom, the file keeps its whole text: a word of its last section finds it.
    const whole = await ok('knowledge.import', { path: refunds, chunk_strategy: 'atom' });
    assert.equal(JSON.stringify(whole), '{"files_processed":1,"imported_atoms":1,"imported_sections":0}');
    const hits = await ok('knowledge.search', { query: 'reversals' });
    assert.deepEqual(hits.data.results.map((h) => h.slug), ['refunds'], JSON.stringify(hits));

    // A FIFO and a link to a device are skipped at once, so are a dangling
    // link, a file that is not UTF-8 and a name that gives no slug; the others
    // import (a leading byte-order mark is not text), and the server's next
    // write goes through.
    require('node:child_process').execFileSync('mkfifo', [path.join(dir, 'fifo.md')]);
    fs.symlinkSync('/dev/zero', path.join(dir, 'zero.md'));
    fs.symlinkSync(path.join(dir, 'moved.md'), path.join(dir, 'dangling.md'));
    fs.writeFileSync(path.join(dir, 'latin1.md'), Buffer.from('# Caf\xe9\n', 'latin1'));
    const unnamed = path.join(dir, '日本語.md');
    fs.writeFileSync(unnamed, '# Japanese\n');
    fs.writeFileSync(path.join(dir, 'marked.md'), '\ufeff# Marked\nBody.\n');
    const skipping = await ok('knowledge.import', { path: dir });
    assert.equal(JSON.stringify(skipping),
      '{"files_processed":9,"imported_atoms":4,"imported_sections":4,"skipped_files":5}');
    const marked = await ok('knowledge.get', { id: 'marked' });
    assert.equal(marked.name, 'Marked');
    assert.equal(marked.content, 'Body.');
    assert.equal(await error('knowledge.import', { path: unnamed }), 'invalid input: atom slug must not be empty');
    await ok('knowledge.upsert_atoms', { atoms: [{ slug: 'after-fifo', name: 'After' }] });
    assert.equal((await ok('knowledge.get', { id: 'after-fifo' })).name, 'After');

    // Files named by ids, as some note applications export them, import with
    // their sections beside an ordinary one, in a folder and named directly.
    const exported = path.join(dir, 'export');
    fs.mkdirSync(exported);
    const compact = '0b9e4f3a1c2d4e5f8a9b0c1d2e3f4a5b';
    const hyphenated = '0b9e4f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5c';
    fs.writeFileSync(path.join(exported, 'alpha.md'), '# Alpha\n## Overview\na\n');
    fs.writeFileSync(path.join(exported, `${compact}.md`), '# Compact\n## Overview\nb\n');
    fs.writeFileSync(path.join(exported, `${hyphenated}.md`), '## Pitfalls\nc\n');
    const byIds = await ok('knowledge.import', { path: exported });
    assert.equal(JSON.stringify(byIds), '{"files_processed":3,"imported_atoms":3,"imported_sections":3}');
    const direct = path.join(dir, '7d4c2b1a0f9e8d7c6b5a493827161504.md');
    fs.writeFileSync(direct, '## Overview\nd\n');
    assert.equal(JSON.stringify(await ok('knowledge.import', { path: direct })),
      '{"files_processed":1,"imported_atoms":1,"imported_sections":1}');
    // Each atom holds its section: a challenge of it by the atom's id is taken.
    for (const [slug, type] of [['alpha', 'overview'], [compact, 'overview'], [hyphenated, 'pitfalls'],
      ['7d4c2b1a0f9e8d7c6b5a493827161504', 'overview']]) {
      const { id } = await ok('knowledge.get', { id: slug });
      assert.equal((await ok('knowledge.challenge', { atom_id: id, section_type: type })).atom_id, id);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }

  // Fold.
  const folded = await ok('knowledge.fold', { budget: 10, candidates: [
    { id: 'a', score: 0.9, size: 8 }, { id: 'b', score: 0.8, size: 5 }, { id: 'c', score: 0.1, size: 2 }] });
  assert.deepEqual(folded.selected.map((s) => s.id), ['a', 'c']);
  assert.equal(folded.total_size, 10);
  assert.equal(await error('knowledge.fold', { budget: 1, candidates: [], min_score: 1e39 }),
    'invalid input: min_score must be a finite number');
};
