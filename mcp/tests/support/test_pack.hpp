// A small pack for exercising the server without the real packs: `create`
// returns a record with a fresh identifier, `update` and `get` echo their
// arguments, `fail` fails with an error record, `test.slow_read` holds a
// reader connection for a while, `test.slow_write` holds the request's write
// group for a while, and `test.inner` is an internal sub-verb.
#pragma once

namespace vantu::mcp::testing {

// Adds the test pack's factory (named "testkg") to the registration list,
// and that of "testslow", which has only `test.slow_read` and
// `test.slow_write`, to be loaded beside the built-in packs.
void register_test_pack();

}  // namespace vantu::mcp::testing
