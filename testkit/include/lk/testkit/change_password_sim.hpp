// The device's side of turning backup encryption off, as a script for the simulated
// mobilebackup2 service: the handshake, the host's ChangePassword request (checked key by key,
// OldPassword against the device's backup password), the passcode prompt, whatever the device
// asks of the host meanwhile, and its final answer. A success turns the device's WillEncrypt off
// unless the script says encryption stays on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lk/testkit/device.hpp"
#include "lk/testkit/mb2_sim.hpp"
#include "lk/testkit/np_sim.hpp"

namespace lk::testkit {

inline constexpr std::string_view kPasscodePrompt = "com.apple.LocalAuthentication.ui.presented";
inline constexpr std::string_view kBackupDomain = "com.apple.mobile.backup";

struct ChangePasswordScript {
  enum class Answer : std::uint8_t {
    Success,           // ErrorCode 0, WillEncrypt false afterwards
    SuccessStillOn,    // ErrorCode 0, WillEncrypt stays true
    Locked,            // 208
    RequiredByPolicy,  // 22
    Code,              // `code`
    Silence,           // no answer until the host closes
    Close,             // closes the connection without an answer
  };
  // The device's backup password; another OldPassword is answered 207 (unless the answer is
  // silence).
  std::string password = "correct horse";
  Answer answer = Answer::Success;
  std::int64_t code = 0;
  // Posts the passcode prompt notification once the request has arrived.
  bool prompt = true;
  // Asked of the host after the request, in this order, each answer checked.
  bool ask_free_space = false;
  std::vector<std::string> download_paths;
  bool upload = false;
  // Further messages, each answered by a status the device records.
  std::vector<wire::plist::Array> extra;
  // Waits for one `Mb2Sim::release()` before the answer.
  bool hold = false;
};

// What the device saw of the host.
struct ChangePasswordSeen {
  std::vector<std::string> keys;  // of the ChangePassword dictionary, in order
  std::optional<std::string> target;
  std::optional<std::string> old_password;
  bool new_password = false;
  std::int64_t answered = -1;  // the ErrorCode sent; -1 when none
};

class ChangePasswordSim {
 public:
  // Appends the exchange to `mb2`'s script; `np` relays the prompt (none: no prompt). Ends with
  // the host's DLMessageDisconnect after an answer.
  ChangePasswordSim(SimDevice& device, Mb2Sim& mb2, std::shared_ptr<NpSim> np,
                    ChangePasswordScript script);

  [[nodiscard]] ChangePasswordSeen seen() const;

  // Sets the backup domain's encryption facts.
  static void set_encryption(SimDevice& device, bool will_encrypt,
                             std::optional<bool> requires_encryption = std::nullopt);

 private:
  struct State {
    mutable std::mutex m;
    ChangePasswordSeen seen;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lk::testkit
