/*
 * Maps a profile id to its word and back; parse_profile_word accepts exactly the spelling that
 * word() returns, so the two literals must change together.
 */
#include "lk/store/journal/profile.hpp"

namespace lk::store {

std::string_view variant_name(ProfileId id) {
  switch (id) {
    case ProfileId::MessagesV1:
      return "MessagesV1";
  }
  return "MessagesV1";
}

std::string_view Profile::word() const {
  switch (id) {
    case ProfileId::MessagesV1:
      return "lumenrik-messages-v1";
  }
  return "lumenrik-messages-v1";
}

std::optional<Profile> parse_profile_word(std::string_view word) {
  if (word == "lumenrik-messages-v1") return Profile{ProfileId::MessagesV1};
  return std::nullopt;
}

}  // namespace lk::store
