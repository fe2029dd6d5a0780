// The engine's words as the host reads them, and every engine header compiling
// on its own.
#include <gtest/gtest.h>

#include "lk/backup/engine/context.hpp"
#include "lk/backup/engine/errors.hpp"
#include "lk/backup/engine/ports.hpp"
#include "lk/backup/engine/progress.hpp"
#include "lk/backup/engine/records.hpp"
#include "lk/backup/engine/request.hpp"
#include "lk/backup/engine/tuning.hpp"
#include "lk/backup/engine/vocab.hpp"
#include "lk/backup/engine/writer.hpp"
#include "lk/base/describe.hpp"

namespace lk::backup {
namespace {

// Each wire word is the enumerator in lower case with underscores between its words, so P3 gives
// p3, while variant_name keeps the spelling used in the code. The expected words are literals, so
// a table that slips against its enum fails here.
TEST(EngineVocab, WordsAndNamesFollowTheDeclarationOrder) {
  EXPECT_EQ(wire_word(RunPhase::WaitingForPasscode), "waiting_for_passcode");
  EXPECT_EQ(variant_name(RunPhase::Verifying), "Verifying");
  EXPECT_EQ(wire_word(NoticeKind::RuleMismatch), "rule_mismatch");
  EXPECT_EQ(wire_word(EarlyReadFile::AddressBookImages), "address_book_images");
  EXPECT_EQ(early_read_relative_path(EarlyReadFile::SmsDbWal),
            "Library/SMS/sms.db-wal");
  EXPECT_EQ(wire_word(Outcome::CompletedWithDeviceError),
            "completed_with_device_error");
  EXPECT_EQ(wire_word(InfoMode::None), "none");
  EXPECT_EQ(wire_word(LinkPolicy::LinkOrCopy), "link_or_copy");
  EXPECT_EQ(wire_word(PhaseReached::P3), "p3");
  EXPECT_EQ(wire_word(Activity::WaitingDevice), "waiting_device");
}

// A phase without a rank gives an empty optional, which is not the same as rank 0, so code that
// orders phases by rank has to handle the empty case.
TEST(EngineVocab, PasscodePhasesHaveNoRank) {
  EXPECT_EQ(phase_rank(RunPhase::Requested), 3);
  EXPECT_EQ(phase_rank(RunPhase::DeviceDeciding), 5);
  EXPECT_EQ(phase_rank(RunPhase::Verifying), 9);
  EXPECT_FALSE(phase_rank(RunPhase::WaitingForPasscode));
  EXPECT_FALSE(phase_rank(RunPhase::PasscodeAccepted));
}

TEST(EngineVocab, TheRequestRendersWithItsBase) {
  BackupStartParams p;
  p.udid = "U";
  p.base = BaseSpec{"/b", "id", std::nullopt, std::nullopt};
  auto text = base::describe_string(p);
  // Only two pieces of the rendered text are matched, so the whole of it is printed when one is
  // not found.
  EXPECT_NE(text.find("BaseSpec { snapshot_path: \"/b\""), std::string::npos)
      << text;
  // The policy was not set above, so this also pins LinkOrCopy as the default of
  // BackupStartParams.
  EXPECT_NE(text.find("link_policy: LinkOrCopy"), std::string::npos) << text;
}

} // namespace
} // namespace lk::backup
