// The screening profile a run applies. There is one; the journal header names it as its
// keep list, and a resume compares that name with the profile of the new run.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lk/base/describe.hpp"

namespace lk::store {

enum class ProfileId : std::uint8_t { MessagesV1 = 0 };

[[nodiscard]] std::string_view variant_name(ProfileId id);

struct Profile {
  ProfileId id = ProfileId::MessagesV1;

  // The name written into the journal header's "keepList".
  [[nodiscard]] std::string_view word() const;

  friend bool operator==(const Profile&, const Profile&) = default;
  base::FmtResult describe(base::Formatter& f) const {
    return base::DebugStruct(f, "Profile").field("id", id).finish();
  }
};

[[nodiscard]] std::optional<Profile> parse_profile_word(std::string_view word);

}  // namespace lk::store
