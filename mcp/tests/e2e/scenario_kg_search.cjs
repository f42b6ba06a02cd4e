// Search over the real server as agents type it: exact names with punctuation,
// words with punctuation inside them, words shorter than three characters, and
// the refusal of an over-long query.
'use strict';

module.exports = async function scenario({ client, callRequest, assert }) {
  const made = await callRequest(client, '[' + [
    'create(kind="service", name="api-gateway")',
    'create(kind="concept", name="v1.2", skip_dedup_check=true)',
    'create(kind="concept", name="ci/cd", skip_dedup_check=true)',
    'create(kind="concept", name="language runtime", tags=["Go", "AI"], skip_dedup_check=true)',
    'create(kind="note", name="tokens", content="the Go service refreshes them in C# clients")',
    'create(kind="note", name="storage", content="a write-ahead log keeps c++ writes safe for Q2")',
    'create(kind="note", name="diary", content="alice\'s notes on the gopher algorithm")',
  ].join(', ') + ']');
  assert.equal(made.summary.succeeded, 7, JSON.stringify(made));

  const cases = [
    ['entity', 'api-gateway', ['api-gateway']],
    ['entity', 'API-Gateway', ['api-gateway']],
    ['entity', 'api gateway', ['api-gateway']],
    ['entity', 'v1.2', ['v1.2']],
    ['entity', 'ci/cd', ['ci/cd']],
    ['entity', 'Go', ['language runtime']],
    ['entity', 'ai', ['language runtime']],
    ['note', 'write-ahead', ['storage']],
    ['note', 'c++', ['storage']],
    ["note", "alice's", ['diary']],
    ['note', 'Go', ['tokens']],
    ['note', 'C#', ['tokens']],
    ['note', 'q2', ['storage']],
    ['note', 'go gopher', []],
  ];
  const ops = cases.map(([kind, query]) => `search(kind="${kind}", query=${JSON.stringify(query)})`);
  const reply = await callRequest(client, `[${ops.join(', ')}]`);
  cases.forEach(([kind, query, titles], i) => {
    const entry = reply.results[i];
    assert.ok(entry.ok, `${kind} ${query}: ${JSON.stringify(entry)}`);
    assert.deepEqual(entry.result.map((hit) => hit.title), titles, `${kind} ${query}`);
  });

  const long = 'a'.repeat(4097);
  const refused = await callRequest(client, `search(kind="note", query="${long}")`);
  assert.equal(refused.results[0].error, 'invalid input: query is 4097 characters long; the maximum is 4096');
};
