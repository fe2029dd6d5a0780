// The messages the device sends on the DeviceLink channel, and the
// strict-but-lenient parse of one decoded frame into one of them: strict about
// the arguments the host uses, silent about any further elements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/devicelink/error.hpp"
#include "lk/wire/plist.hpp"

namespace lk::devicelink {

struct DlMessage {
  struct VersionExchange {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
  };
  struct DeviceReady {};
  struct ProcessMessage {
    wire::plist::Dictionary dictionary;
  };
  struct DownloadFiles {
    std::vector<std::string> paths;
    std::optional<double> progress;
  };
  struct UploadFiles {
    std::optional<double> progress;
  };
  struct GetFreeDiskSpace {};
  struct PurgeDiskSpace {
    std::optional<std::uint64_t> bytes;
  };
  struct ContentsOfDirectory {
    std::string path;
  };
  struct CreateDirectory {
    std::string path;
    std::optional<double> progress;
  };
  struct MovePair {
    std::string from;
    std::string to;
    friend bool operator==(const MovePair&, const MovePair&) = default;
  };
  struct MoveItems {
    std::vector<MovePair> pairs;
    std::optional<double> progress;
  };
  struct RemoveItems {
    std::vector<std::string> paths;
    std::optional<double> progress;
  };
  struct CopyItem {
    std::string from;
    std::string to;
  };
  struct Disconnect {
    std::optional<std::string> reason;
  };
  struct Unknown {
    std::string name;
    wire::plist::Array message;  // the whole received array, name included
  };

  enum class Kind : std::uint8_t {
    VersionExchange = 0,
    DeviceReady = 1,
    ProcessMessage = 2,
    DownloadFiles = 3,
    UploadFiles = 4,
    GetFreeDiskSpace = 5,
    PurgeDiskSpace = 6,
    ContentsOfDirectory = 7,
    CreateDirectory = 8,
    MoveItems = 9,
    RemoveItems = 10,
    CopyItem = 11,
    Disconnect = 12,
    Unknown = 13,
  };

  using Variant =
      std::variant<VersionExchange, DeviceReady, ProcessMessage, DownloadFiles, UploadFiles,
                   GetFreeDiskSpace, PurgeDiskSpace, ContentsOfDirectory, CreateDirectory,
                   MoveItems, RemoveItems, CopyItem, Disconnect, Unknown>;
  Variant value;

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value.index()); }
  template <class T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  [[nodiscard]] T* get() {
    return std::get_if<T>(&value);
  }

  base::FmtResult describe(base::Formatter& f) const;
};

[[nodiscard]] std::string_view variant_name(DlMessage::Kind kind);

// The wire name a message is reported under: the first name of its kind (so the
// older "DLMessageMoveFiles" reads "DLMessageMoveItems"), or the name an
// unknown message came with.
[[nodiscard]] std::string_view message_name(const DlMessage& message);

// Takes the decoded value over: an unknown message keeps its array without a
// copy.
[[nodiscard]] Result<DlMessage, DeviceLinkError> parse_message(wire::plist::Value value);

// "array", "dictionary", "boolean", "data", "date", "real", "integer",
// "string", "uid".
[[nodiscard]] std::string_view type_word(const wire::plist::Value& value);

}  // namespace lk::devicelink
