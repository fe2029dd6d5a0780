/*
 * Converts the property lists a device returns into typed facts about the device and its backup
 * encryption. Device text passes through clean_device_text() before it is stored, and a missing or
 * wrongly typed entry leaves its field empty or unset instead of failing the read. Both readers
 * work on dictionaries the caller has already fetched and do no I/O themselves.
 */
#include "lk/lockdown/facts.hpp"

#include "lk/lockdown/client.hpp"

namespace lk::lockdown {

namespace {

using wire::plist::Dictionary;
using wire::plist::Value;

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// the two apart.
std::string text_at(const Dictionary& d, std::string_view key) {
  const Value* v = d.find(key);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? clean_device_text(*s) : std::string();
}

}  // namespace

std::string clean_device_text(std::string_view text) {
  // Only single-byte characters are replaced, so UTF-8 sequences pass through whole.
  std::string out(text);
  for (char& c : out) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be blanked, breaking
    // UTF-8; the unsigned copy prevents that.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') c = ' ';
  }
  return out;
}

std::string_view variant_name(EncryptionState s) {
  switch (s) {
    case EncryptionState::On: return "On";
    case EncryptionState::Off: return "Off";
    case EncryptionState::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string_view variant_name(EncryptionSource s) {
  return s == EncryptionSource::WillEncrypt ? "WillEncrypt" : "DomainWithoutWillEncrypt";
}

DeviceFacts LockdownClient::read_device_info(const Dictionary& values, bool in_session) {
  DeviceFacts f;
  f.name = text_at(values, "DeviceName");
  f.product_type = text_at(values, "ProductType");
  f.product_version = text_at(values, "ProductVersion");
  f.build_version = text_at(values, "BuildVersion");
  f.device_class = text_at(values, "DeviceClass");
  f.unique_device_id = text_at(values, "UniqueDeviceID");
  // Outside a session these two fields stay unset even if the dictionary holds them.
  if (in_session) {
    if (const Value* v = values.find("SerialNumber"); v && v->as_string()) f.serial_number = clean_device_text(*v->as_string());
    // An integer 1 is not taken as true here: as_bool() yields nothing for it and the field stays
    // unset.
    if (const Value* v = values.find("PasswordProtected")) f.password_protected = v->as_bool();
  }
  f.in_session = in_session;
  f.read_at = base::SystemTime::now();
  return f;
}

BackupEncryption LockdownClient::read_backup_encryption(const Dictionary* domain) {
  BackupEncryption e;
  // No domain at all leaves the state Unknown and raw unset, whereas an empty domain is Unknown
  // with raw set.
  if (domain == nullptr) return e;
  if (const Value* v = domain->find("RequiresEncryption")) {
    if (auto b = v->as_bool()) {
      e.required_by_policy = *b;
    } else if (auto i = v->as_integer(); i && !i->is_negative()) {
      e.required_by_policy = i->bits() != 0;
    }
  }
  e.raw = Value(*domain);
  const Value* will = domain->find("WillEncrypt");
  if (auto b = will ? will->as_bool() : std::nullopt) {
    e.state = *b ? EncryptionState::On : EncryptionState::Off;
    e.source = EncryptionSource::WillEncrypt;
  } else if (!domain->empty()) {
    // A domain that has entries but no boolean WillEncrypt counts as Off, and the source records
    // that this was inferred. {"WillEncrypt": 1} lands here too, since an integer is not a
    // boolean.
    e.state = EncryptionState::Off;
    e.source = EncryptionSource::DomainWithoutWillEncrypt;
  }
  return e;
}

base::FmtResult DeviceFacts::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DeviceFacts")
      .field("name", name)
      .field("product_type", product_type)
      .field("product_version", product_version)
      .field("build_version", build_version)
      .field("device_class", device_class)
      .field("unique_device_id", unique_device_id)
      .field("serial_number", serial_number)
      .field("password_protected", password_protected)
      .field("in_session", in_session)
      .field("read_at", read_at)
      .finish();
}

base::FmtResult BackupEncryption::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "BackupEncryption")
      .field("state", state)
      .field("source", source)
      .field("required_by_policy", required_by_policy)
      .field("raw", raw)
      .finish();
}

}  // namespace lk::lockdown
