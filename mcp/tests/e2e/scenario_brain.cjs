// Feedback profiles through the real server with the knowledge-graph pack:
// the catalogue, the refusal of internal verbs, feedback on a record,
// profiles, their lifecycle and bindings.
'use strict';

module.exports = async function scenario({ client, assert, one }) {
  const tools = await client.listTools();
  const description = tools.tools[0].description;
  for (const verb of ['brain.feedback', 'brain.auto_feedback', 'brain.profiles', 'brain.create_profile',
    'brain.bind', 'brain.unbind', 'brain.bindings', 'brain.resolve', 'brain.reset', 'brain.archive']) {
    assert.ok(description.includes(`\n  ${verb} \u2014 `), verb);
  }
  for (const verb of ['brain.state', 'brain.config', 'brain.events', 'brain.emit']) {
    assert.ok(!description.includes(`\n  ${verb} \u2014 `), verb);
    const refused = await one(`${verb}()`);
    assert.equal(refused.error, `permission denied for verb "${verb}": verb '${verb}' is an internal subhandler ` +
      'and cannot be invoked via the MCP request surface');
  }

  // A rated note: the reply, then the learned weights seen through the profile.
  const rated = await one('create(kind="note", note_kind="insight", content="Ship on Friday")');
  assert.ok(rated.id, JSON.stringify(rated));
  const feedback = await one(`brain.feedback(target_id="${rated.id.toUpperCase()}", signal="useful")`);
  assert.deepEqual(Object.keys(feedback), ['emitted', 'event_id', 'signal', 'target_id', 'verb']);
  assert.equal(feedback.target_id, rated.id);
  assert.equal(feedback.verb, 'brain.feedback');
  const profile = await one('brain.profile(profile_id="balanced-recall-v1")');
  assert.equal(profile.total_events, 1);
  assert.deepEqual(profile.state_snapshot.salience, { alpha: 3, beta: 8 });
  assert.equal(profile.section_posteriors, null);

  const auto = await one(`brain.auto_feedback(query="friday", results=[{"note_id": "${rated.id.slice(0, 8)}"}])`);
  assert.equal(auto.verb, 'brain.auto_feedback');
  assert.equal(auto.result_count, 1);
  assert.equal(auto.signal, 'implicit_positive');
  assert.equal((await one('brain.auto_feedback(query="x", results=[])')).reason, 'no_results');
  assert.equal((await one('brain.feedback(target_id="nope", signal="useful")')).error,
    'invalid input: invalid target_id: expected UUID: 32 hex chars or 36 with hyphens');

  // Profiles, lifecycle, bindings and resolution.
  const created = await one('brain.create_profile(name="compose-v1", consumer_kind="compose")');
  assert.equal(created.lifecycle, 'inactive');
  assert.equal((await one('brain.resolve(consumer_kind="compose")')).error,
    'not found: no profile resolved for consumer_kind=compose');
  assert.equal((await one('brain.activate(profile_id="compose-v1")')).lifecycle, 'active');
  const resolved = await one('brain.resolve(consumer_kind="compose")');
  assert.equal(resolved.resolved_profile_id, 'compose-v1');
  const sectioned = await one(`brain.feedback(target_id="${rated.id}", signal="useful", ` +
    'served_by_profile_id="compose-v1", section_signals={"examples": "useful"})');
  assert.equal(sectioned.emitted, true);
  const shown = await one('brain.profile(id="compose-v1")');
  assert.equal(shown.section_posteriors.examples.alpha, 6);
  assert.equal(Object.keys(shown.section_posteriors).length, 10);

  await one('brain.bind(profile_id="compose-v1", actor="bob", consumer_kind="recall", priority=2)');
  const bindings = await one('brain.bindings(actor="bob")');
  assert.equal(bindings.count, 1);
  assert.equal(bindings.bindings[0].priority, 2);
  assert.equal((await one('brain.resolve(consumer_kind="recall", actor="bob")')).resolved_profile_id, 'compose-v1');
  assert.deepEqual(await one('brain.unbind(profile_id="compose-v1")'), { unbound: 1 });
  assert.equal((await one('brain.archive(profile_id="compose-v1")')).error,
    'invalid input: profile compose-v1 is active; deactivate it before archiving');
  const listed = await one('brain.profiles(lifecycle="active")');
  assert.deepEqual(listed.profiles.map((p) => p.id), ['balanced-recall-v1', 'compose-v1']);
  assert.equal((await one('brain.reset()')).exploration_epoch, 1);
};
