// What a device reports, passed to the host in JSON form without interpretation, and the
// registry's encryption record built from the backup domain's reading.
#pragma once

#include "lk/base/json.hpp"
#include "lk/lockdown/facts.hpp"
#include "lk/sidecar/backend.hpp"
#include "lk/wire/plist.hpp"

namespace lk::sidecar {

// Deep copies; they cannot fail. Data becomes padded base64, dates RFC 3339 UTC text,
// non-finite reals and out-of-range integers null; objects keep the later of two equal keys.
[[nodiscard]] base::Json plist_to_json(const wire::plist::Value& value);
[[nodiscard]] base::Json plist_dict_to_json(const wire::plist::Dictionary& dict);
[[nodiscard]] Encryption encryption_from_reading(const lockdown::BackupEncryption& reading);

}  // namespace lk::sidecar
