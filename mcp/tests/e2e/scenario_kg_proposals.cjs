// The proposal life cycle through the request tool: propose, review,
// withdraw, the proposal listing and `get` of a proposal.
'use strict';

module.exports = async function scenario({ client, callRequest, assert }) {
  const one = async (text) => {
    const reply = await callRequest(client, text, { presentation: 'verbose' });
    assert.equal(reply.results.length, 1);
    return reply.results[0];
  };
  const ok = async (text) => {
    const entry = await one(text);
    assert.equal(entry.ok, true, JSON.stringify(entry));
    return entry.result;
  };
  const addEntity = (name) => `{"kind":"add_entity","entity":{"kind":"concept","name":"${name}"}}`;
  const propose = async (title, changeset) =>
    (await ok(`propose(title="${title}", description="why", changeset=${changeset})`)).proposal_id;

  const applied = await propose('first', `{"kind":"compound","steps":[${addEntity('Alpha')},${addEntity('Delta')}]}`);
  const overBudget = await propose('fourth', addEntity('Epsilon'));
  const rejected = await propose('second', addEntity('Beta'));
  const withdrawn = await propose('third', addEntity('Gamma'));

  // `get` finds a proposal by its full id and by its short prefix.
  for (const id of [rejected, rejected.slice(0, 8)]) {
    const doc = await ok(`get(id="${id}")`);
    assert.equal(doc.kind, 'proposal');
    assert.equal(doc.proposal_id, rejected);
    assert.equal(doc.title, 'second');
    assert.deepEqual(doc.changeset, { kind: 'add_entity', entity: { kind: 'concept', name: 'Beta' } });
  }

  // Changes requested, then a rejection, which ends the reviewing.
  let r = await ok(`review(proposal_id="${rejected.slice(0, 8)}", decision="request_changes", comment="more")`);
  assert.deepEqual(r, { decision: 'request_changes', proposal_id: rejected, reviewer: 'local', status: 'changes_requested' });
  r = await ok(`review(proposal_id="${rejected}", decision="reject")`);
  assert.equal(r.status, 'rejected');
  let e = await one(`review(proposal_id="${rejected}", decision="comment")`);
  assert.equal(e.error, `invalid input: proposal ${rejected} is already rejected and cannot be reviewed`);

  // Withdrawal by the proposer, once.
  r = await ok(`withdraw(proposal_id="${withdrawn}", rationale="not needed")`);
  assert.deepEqual(r, { by: 'local', proposal_id: withdrawn, status: 'withdrawn' });
  e = await one(`withdraw(proposal_id="${withdrawn}")`);
  assert.equal(e.error, `invalid input: proposal ${withdrawn} is already withdrawn and cannot be withdrawn`);

  // An approval applies the change set at once; the reply still says "approved".
  r = await ok(`review(proposal_id="${applied.slice(0, 8)}", decision="approve")`);
  assert.deepEqual(r, { decision: 'approve', proposal_id: applied, reviewer: 'local', status: 'approved' });
  const alpha = await ok('get(id="Alpha")');
  assert.equal(alpha.name, 'Alpha');
  let rows = await ok('list(kind="event", event_kind="proposal_applied")');
  assert.equal(rows.length, 1);
  assert.equal(rows[0].payload.result.success.created_records.length, 2);
  e = await one(`review(proposal_id="${applied}", decision="approve")`);
  assert.equal(e.error, `invalid input: proposal ${applied} is already applied and cannot be reviewed`);

  // Over the write budget nothing is written: the reply says so and why, and
  // the proposal is open again; a second approval within the budget applies it.
  r = await ok(`review(proposal_id="${overBudget}", decision="approve", max_new_entries=0)`);
  assert.equal(r.status, 'open');
  assert.equal(r.applied, false);
  assert.equal(r.error, 'write budget exceeded: max_new_entries=0, attempted_new_entries=1');
  e = await one('get(id="Epsilon")');
  assert.equal(e.error, 'not found: Epsilon');
  r = await ok(`review(proposal_id="${overBudget}", decision="approve", max_new_entries=1)`);
  assert.deepEqual(r, { decision: 'approve', proposal_id: overBudget, reviewer: 'local', status: 'approved' });
  assert.equal((await ok('get(id="Epsilon")')).name, 'Epsilon');

  // Listing: newest change first, filtered by status and proposer.
  rows = await ok('list(kind="proposal")');
  assert.deepEqual(rows.map((p) => p.proposal_id), [overBudget, applied, withdrawn, rejected]);
  assert.equal(rows[3].review_count, 2);
  assert.equal(rows[3].last_decision, 'reject');
  assert.deepEqual(rows.map((p) => p.status), ['applied', 'applied', 'withdrawn', 'rejected']);
  rows = await ok('list(kind="proposal", status="rejected")');
  assert.deepEqual(rows.map((p) => p.title), ['second']);
  rows = await ok('list(kind="proposal", actor="someone-else")');
  assert.deepEqual(rows, []);
  rows = await ok('list(kind="event", event_kind="proposal_reviewed")');
  assert.equal(rows.length, 5);

  // Another namespace sees none of it.
  e = await one(`review(proposal_id="${rejected}", decision="comment", namespace="elsewhere")`);
  assert.equal(e.error, `not found: proposal ${rejected}`);
  rows = await ok('list(kind="proposal", namespace="elsewhere")');
  assert.deepEqual(rows, []);
};
