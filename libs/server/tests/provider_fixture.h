#pragma once

// A fake language-model service for the API tests whose app talks to one.

#include "llm/tests/fake_provider.h"

namespace server::testkit {

// A base class, so it is made before the app, which talks to it. Served on
// 127.0.0.2: a hosted service to the app, so no context probing.
struct HoldsProvider {
    llm_test::FakeProvider provider{"127.0.0.2"};
};

}  // namespace server::testkit
