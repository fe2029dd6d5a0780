/*
 * Turns a link policy into text by indexing a fixed table with the enum's numeric value, and
 * renders a base's fields for debug output.
 */
#include "lk/store/snapshot/base_words.hpp"

#include <array>

namespace lk::store {

std::string_view wire_word(LinkPolicy policy) {
  // Kept in the order of the enumerators' values: 1 reads "copy", and a value past 2 would index
  // outside the table.
  static constexpr std::array<std::string_view, 3> kWords = {"link_or_copy",
                                                             "copy", "link"};
  return kWords[static_cast<std::size_t>(policy)];
}

std::string_view variant_name(LinkPolicy policy) {
  static constexpr std::array<std::string_view, 3> kNames = {"LinkOrCopy",
                                                             "Copy", "Link"};
  return kNames[static_cast<std::size_t>(policy)];
}

base::FmtResult describe_value(base::Formatter &f, const BaseSpec &spec) {
  return base::DebugStruct(f, "BaseSpec")
      .field("snapshot_path", spec.snapshot_path)
      .field("snapshot_id", spec.snapshot_id)
      .field("keep_list", spec.keep_list)
      .field("created_at", spec.created_at)
      .finish();
}

} // namespace lk::store
