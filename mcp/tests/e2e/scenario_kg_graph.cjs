// Graph walks over the real server: neighbours in each direction and
// breadth-first traversals over a small cycle A -> B -> C -> A.
'use strict';

module.exports = async function scenario({ client, callRequest, assert }) {
  const made = await callRequest(client, '[create(kind="concept", name="A"), create(kind="concept", name="B"), ' +
    'create(kind="concept", name="C")]');
  assert.equal(made.summary.succeeded, 3, JSON.stringify(made));

  const linked = await callRequest(client,
    '[link(source_id="A", target_id="B", relation="part_of", weight=0.5), ' +
    'link(source_id="B", target_id="C", relation="part_of", weight=0.25), ' +
    'link(source_id="C", target_id="A", relation="extends")]');
  assert.equal(linked.summary.succeeded, 3, JSON.stringify(linked));
  // Link results come back as built, with full identifiers (created records are shown compacted).
  const [ab, bc, ca] = linked.results.map((r) => r.result.id);
  const [a, b, c] = linked.results.map((r) => r.result.source_id);

  // Neighbours: outgoing by default, rows with full identifiers and labels.
  let reply = await callRequest(client, `[neighbors(id="A"), neighbors(id="${a}", direction="in"), ` +
    `neighbors(node_id="A", direction="both", relations=["part_of"]), neighbors(id="A", verbose=true), ` +
    `neighbors(id="A", node_id="B")]`);
  assert.deepEqual(reply.results[0].result,
    [{ edge_id: ab, id: b, kind: 'concept', name: 'B', relation: 'part_of', weight: 0.5 }]);
  assert.deepEqual(reply.results[1].result,
    [{ edge_id: ca, id: c, kind: 'concept', name: 'C', relation: 'extends', weight: 1 }]);
  assert.deepEqual(reply.results[2].result.map((r) => r.id), [b]);
  assert.equal(reply.results[3].error, 'invalid input: bad params: unknown field `verbose`, expected one of ' +
    '`id`, `node_id`, `direction`, `limit`, `min_weight`, `relations`');
  assert.equal(reply.results[4].error, 'invalid input: bad params: duplicate field `id`');

  // Traversals: the cycle lists each record once; repeated roots repeat the result; a
  // relation filter prunes the walk (B lies behind a part_of edge when walking in over extends).
  reply = await callRequest(client, '[traverse(roots=["A"]), traverse(ids=["A", "A"], max_depth=0), ' +
    'traverse(roots=["A"], relations=["extends"]), traverse(start_ids=["A"], relations=["extends"], direction="in"), ' +
    'traverse(roots=["A"], max_depth=11), traverse(roots=[])]');
  assert.deepEqual(reply.results[0].result, [{
    nodes: [
      { depth: 0, id: a, kind: 'concept', name: 'A', via_edge: null },
      { depth: 1, id: b, kind: 'concept', name: 'B', via_edge: ab },
      { depth: 2, id: c, kind: 'concept', name: 'C', via_edge: bc },
    ],
    root_id: a,
    total_weight: 0.75,
  }]);
  const alone = { nodes: [{ depth: 0, id: a, kind: 'concept', name: 'A', via_edge: null }], root_id: a, total_weight: 0 };
  assert.deepEqual(reply.results[1].result, [alone, alone]);
  assert.deepEqual(reply.results[2].result, [alone]);
  assert.deepEqual(reply.results[3].result[0].nodes.map((n) => [n.id, n.depth, n.via_edge]),
    [[a, 0, null], [c, 1, ca]]);
  assert.equal(reply.results[4].error, 'invalid input: max_depth 11 exceeds the depth cap of 10; ask for a smaller depth');
  assert.deepEqual(reply.results[5].result, []);
  assert.deepEqual(reply.summary, { aborted: 0, failed: 1, succeeded: 5, total: 6 });
};
