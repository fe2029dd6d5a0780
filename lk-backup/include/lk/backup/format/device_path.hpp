// The device-path rules and file classes of the backup folder. The store's own operations
// (seeding, promotion, the device's file requests) need them below this component, so they
// are implemented in lk-store and named here for the formats and the engine.
#pragma once

#include "lk/store/fs/device_path.hpp"

namespace lk::backup {

using store::check_device_path;
using store::classify_device_path;
using store::classify_file;
using store::is_metadata_name;
using store::kMaxDevicePath;
using store::normalize_classifier_path;
using store::normalize_file_id;
using store::parse_blob_path;
using store::PathRefusal;
using store::resolve_device_path;
using store::ScreeningCategory;

}  // namespace lk::backup
