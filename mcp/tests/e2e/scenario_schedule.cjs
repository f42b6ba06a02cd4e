// Reminders, scheduled actions, the agenda and cancellation against the real
// server with the graph and schedule packs.
'use strict';

module.exports = async function scenario({ client, callRequest, assert, one }) {
  const tools = await client.listTools();
  const description = tools.tools[0].description;
  for (const line of ['schedule.remind \u2014 Create a time-triggered reminder.',
    'schedule.schedule \u2014 Record a verb call with a trigger time. The action is stored, not run: nothing in the ' +
      'system fires scheduled events.', 'schedule.agenda \u2014 List upcoming scheduled events.',
    'schedule.cancel \u2014 Cancel a scheduled event.']) {
    assert.ok(description.includes(line), description);
  }

  const reminder = await one('schedule.remind(content="call Bob", at=" 2099-01-01T09:00:00+02:00 ", repeat="0 9 * * 1")');
  assert.deepEqual(reminder, {
    event_type: 'remind', full_id: reminder.full_id, id: reminder.full_id.slice(0, 8), repeat: '0 9 * * 1',
    status: 'pending', trigger_at: '2099-01-01T09:00:00+02:00',
  });
  const action = await one('schedule.schedule(action="get(id=\\"x\\")", at="2099-01-01T06:00:00Z")');
  assert.equal(action.event_type, 'schedule');
  assert.equal(action.repeat, null);
  assert.equal(action.note, 'the action is stored, not run: nothing in the system fires scheduled events');

  // Earliest instant first, whatever the texts say.
  let agenda = await one('schedule.agenda()');
  assert.equal(agenda.count, 2);
  assert.deepEqual(agenda.events.map((e) => [e.full_id, e.kind, e.content]),
    [[action.full_id, 'scheduled_event', 'get(id="x")'], [reminder.full_id, 'scheduled_event', 'call Bob']]);
  assert.equal(agenda.events[0].properties.payload, 'get(id="x")');
  assert.match(agenda.events[0].created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$/);

  const cancelled = await one(`schedule.cancel(id="${reminder.id.toUpperCase()}")`);
  assert.equal(cancelled.status, 'cancelled');
  assert.equal(cancelled.properties.status, 'cancelled');
  assert.match(cancelled.cancelled_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3,9})?\+00:00$/);
  agenda = await one('schedule.agenda(from="2099-01-01T06:00:00Z", limit=5)');
  assert.deepEqual(agenda.events.map((e) => e.full_id), [action.full_id]);

  // Refusals travel back as operation errors with the pack's texts.
  const reply = await callRequest(client, '[schedule.remind(content="x", at="2000-01-01T00:00:00Z"), ' +
    `schedule.cancel(id="${reminder.full_id}"), schedule.agenda(limit=0), schedule.remind(content="x", when="now"), ` +
    'schedule.schedule(action="get(", at="2099-01-01T00:00:00Z"), schedule.cancel(id="zz")]');
  assert.deepEqual(reply.results.map((r) => r.error), [
    'invalid input: remind.at: cannot schedule in the past (got "2000-01-01T00:00:00Z"); use a future timestamp',
    `invalid input: cancel: event ${reminder.full_id} is already cancelled`,
    'invalid input: agenda: `limit` must be between 1 and 200 (inclusive); got 0',
    'invalid input: bad params: unknown field `when`, expected one of `content`, `at`, `repeat`',
    reply.results[4].error,
    'invalid input: cancel: invalid id "zz"; expected full UUID or 8-char hex prefix',
  ]);
  assert.ok(reply.results[4].error.startsWith('invalid input: schedule.action: invalid DSL ('), reply.results[4].error);
  assert.deepEqual(reply.summary, { aborted: 0, failed: 6, succeeded: 0, total: 6 });

  // A reminder made and cancelled in one chain.
  const chain = await callRequest(client,
    'schedule.remind(content="short-lived", at="2099-02-01T00:00:00Z") | schedule.cancel(id=$prev.id)');
  assert.deepEqual(chain.summary, { aborted: 0, failed: 0, succeeded: 2, total: 2 });
  assert.equal((await one('schedule.agenda()')).count, 1);
};
