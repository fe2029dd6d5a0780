// RSA-2048 keys for tests, made once per build. Generating one takes up to seconds under the
// sanitizers and every test runs in its own process, so the first process that asks for a
// name generates its key and leaves it in the build tree; later ones read it back.
#pragma once

#include <string_view>

#include "lk/base/secret.hpp"
#include "lk/pairing/keys.hpp"

namespace lk::testkit {

// The PKCS#8 PEM of the key called `name` (letters, digits, '-' and '_'). One name is one key
// for the whole build; different names are different keys.
[[nodiscard]] const base::SecretString& shared_rsa_key(std::string_view name);

// A key source for new pair records that hands out the shared keys "<set>-root" and
// "<set>-host", so records made from one set share their keys and records of two sets do not.
[[nodiscard]] pairing::PairKeySource shared_pair_keys(std::string_view set = "pair");

}  // namespace lk::testkit
