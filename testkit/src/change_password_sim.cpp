/*
 * Plays a device that is asked to change its backup password. The constructor lays out the steps
 * in order: record and check the request, run the optional extra exchanges, then stay silent,
 * close or answer with a code. What the request held goes into a state shared with the steps and
 * guarded by its mutex, so seen() can read it from another thread.
 */
#include "lk/testkit/change_password_sim.hpp"

#include "lk/wire/plist.hpp"

namespace lk::testkit {

namespace {

using wire::plist::Array;
using wire::plist::Dictionary;
using wire::plist::Integer;
using wire::plist::Value;

// Silence and Close end the script before an answer step is added, so the -1 for them does not
// reach a host.
std::int64_t code_of(const ChangePasswordScript& s) {
  switch (s.answer) {
    case ChangePasswordScript::Answer::Success:
    case ChangePasswordScript::Answer::SuccessStillOn:
      return 0;
    case ChangePasswordScript::Answer::Locked:
      return 208;
    case ChangePasswordScript::Answer::RequiredByPolicy:
      return 22;
    case ChangePasswordScript::Answer::Code:
      return s.code;
    case ChangePasswordScript::Answer::Silence:
    case ChangePasswordScript::Answer::Close:
      break;
  }
  return -1;
}

// Four length bytes, high byte first, and then the binary plist. False means that encoding or
// writing failed.
bool write_message(DeviceStream& stream, const Array& message) {
  auto body = wire::encode_plist_binary(Value(message));
  if (!body) return false;
  const auto n = static_cast<std::uint32_t>(body->size());
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24),
                                  static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return stream.write_all(header, 4) && stream.write_all(body->data(), body->size());
}

}  // namespace

ChangePasswordSim::ChangePasswordSim(SimDevice& device, Mb2Sim& mb2, std::shared_ptr<NpSim> np,
                                     ChangePasswordScript script) {
  mb2.version_exchange().hello().expect_process_message();
  // The steps share ownership of the state but hold the Mb2Sim, and below the device, by plain
  // pointer, so both must outlive the script.
  mb2.step("check ChangePassword", [state = state_, mb = &mb2, np, script](DeviceStream&) {
    auto messages = mb->process_messages();
    if (messages.empty()) return false;
    // If several process messages came in, the latest is judged.
    const Dictionary& d = messages.back();
    ChangePasswordSeen seen;
    for (const auto& e : d) seen.keys.push_back(e.key);
    // A missing key and a value that is not a string both come back as nullopt.
    auto text = [&](std::string_view key) -> std::optional<std::string> {
      const Value* v = d.find(key);
      if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
      return *v->as_string();
    };
    seen.target = text("TargetIdentifier");
    seen.old_password = text("OldPassword");
    // Records that the key was present, not its value.
    seen.new_password = d.contains("NewPassword");
    {
      std::lock_guard lock(state->m);
      state->seen = std::move(seen);
    }
    if (script.prompt && np) np->relay(std::string(kPasscodePrompt));
    // Any other message name, or none, fails the step, though what was seen has already been
    // stored.
    return text("MessageName") == std::optional<std::string>("ChangePassword");
  });
  if (script.ask_free_space)
    mb2.send_message(Array{Value("DLMessageGetFreeDiskSpace")}).expect_status();
  if (!script.download_paths.empty()) {
    Array paths;
    for (const auto& p : script.download_paths) paths.emplace_back(p);
    mb2.send_message(Array{Value("DLMessageDownloadFiles"), Value(std::move(paths)), Value(0.0)})
        .expect_download()
        .expect_status();
  }
  if (script.upload) {
    UploadBytes stream;
    stream.file("Snapshot/ignored", "Snapshot/ignored").data("discarded bytes").eof().end();
    mb2.upload(stream).expect_status();
  }
  for (const auto& message : script.extra) mb2.send_message(message).expect_status();
  if (script.hold) mb2.pause();
  if (script.answer == ChangePasswordScript::Answer::Silence) {
    mb2.silence();
    return;
  }
  if (script.answer == ChangePasswordScript::Answer::Close) {
    mb2.close();
    return;
  }
  mb2.step("answer ChangePassword", [state = state_, dev = &device, script](DeviceStream& s) {
    std::int64_t code = code_of(script);
    {
      std::lock_guard lock(state->m);
      // A wrong old password overrides the scripted answer: a script set to Locked then gives 207,
      // not 208.
      if (state->seen.old_password != script.password) code = 207;
      state->seen.answered = code;
    }
    // Encryption is switched off for Success alone; SuccessStillOn also answers 0 but leaves
    // WillEncrypt as it was.
    if (code == 0 && script.answer == ChangePasswordScript::Answer::Success)
      dev->set_value(std::string(kBackupDomain), "WillEncrypt", Value(false));
    Dictionary reply{{"ErrorCode", Value(Integer::from_i64(code))}};
    if (code != 0)
      reply.insert_or_assign("ErrorDescription",
                             Value("The operation couldn't be completed. (MBErrorDomain error " +
                                   std::to_string(code) + ".)"));
    return write_message(s, Array{Value("DLMessageProcessMessage"), Value(std::move(reply))});
  });
  mb2.expect_disconnect();
}

ChangePasswordSeen ChangePasswordSim::seen() const {
  std::lock_guard lock(state_->m);
  return state_->seen;
}

// Without a value for requires_encryption, an earlier RequiresEncryption stays in place.
void ChangePasswordSim::set_encryption(SimDevice& device, bool will_encrypt,
                                       std::optional<bool> requires_encryption) {
  device.set_value(std::string(kBackupDomain), "WillEncrypt", Value(will_encrypt));
  if (requires_encryption)
    device.set_value(std::string(kBackupDomain), "RequiresEncryption", Value(*requires_encryption));
}

}  // namespace lk::testkit
