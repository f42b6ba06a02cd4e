// A small pack for exercising the server without the real packs: `create`
// returns a record with a fresh identifier, `update` and `get` echo their
// arguments, `fail` fails with an error record, `test.slow_read` holds a
// reader connection for a while, and `test.inner` is an internal sub-verb.
#pragma once

namespace vantu::mcp::testing {

// Adds the test pack's factory (named "testkg") to the registration list.
void register_test_pack();

}  // namespace vantu::mcp::testing
