// Stand-in for the store's error types until the store file system lands; removed then.
#pragma once

#include <string>
#include <variant>

#include "lk/wire/plist.hpp"

namespace lk::store {

struct ManifestError {
  enum class Kind { Sqlite, Schema, Archive, Field, Plist, Io };
  Kind kind = Kind::Sqlite;
  std::string text;
  std::string file;
  wire::PlistError plist;
};

struct StoreError {
  enum class Kind { Manifest, Cancelled, Other };
  Kind kind = Kind::Other;
  ManifestError manifest;
};

}  // namespace lk::store
