// The real server started with neither --pack nor VANTU_PACKS: every pack of
// the default list that the program has is loaded.
'use strict';

module.exports = async function scenario({ client, assert, one }) {
  const description = (await client.listTools()).tools[0].description;
  for (const verb of ['create', 'gtd.assign', 'memory.remember', 'brain.feedback', 'comm.send', 'schedule.remind', 'knowledge.get']) {
    assert.ok(description.includes(`\n  ${verb} \u2014 `), verb);
  }
  assert.equal((await one('brain.profiles()')).count, 1);
};
