// Parsing decoded frames into DeviceLink messages: the kinds, their fields, the
// refusals with their texts, and the two notes that are only logged.
#include "lk/devicelink/message.hpp"

#include <gtest/gtest.h>

#include "lk/testkit/device_log.hpp"

namespace lk::devicelink {
namespace {

using wire::plist::Array;
using wire::plist::Dictionary;
using wire::plist::Integer;
using wire::plist::Value;

// The C++ type of each literal picks the plist kind, so 2 and 2.0 are different inputs; several
// rows below depend on that.
Value array_of(std::initializer_list<Value> items) { return Value(Array(items)); }

TEST(MessageTest, KindsAndFields) {
  // Element 0 is the name, so progress is element 3 here, behind the pairs and a dictionary. The
  // "Files" spelling gives the same kind as "Items", and message_name() answers with the "Items"
  // spelling, not with what the device sent.
  auto move = parse_message(
      array_of({"DLMessageMoveFiles", Dictionary{{"a", "b"}, {"c", "d"}}, Dictionary{}, 12.5}));
  ASSERT_TRUE(move.has_value()) << move.error().display();
  ASSERT_EQ(move->kind(), DlMessage::Kind::MoveItems);
  EXPECT_EQ(move->get<DlMessage::MoveItems>()->pairs,
            (std::vector<DlMessage::MovePair>{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(move->get<DlMessage::MoveItems>()->progress, 12.5);
  EXPECT_EQ(message_name(*move), "DLMessageMoveItems");

  auto remove = parse_message(array_of({"DLMessageRemoveFiles", array_of({"x", "y"})}));
  ASSERT_TRUE(remove.has_value());
  EXPECT_EQ(message_name(*remove), "DLMessageRemoveItems");
  EXPECT_EQ(remove->get<DlMessage::RemoveItems>()->paths, (std::vector<std::string>{"x", "y"}));
  // A missing progress is an empty optional rather than 0, so callers can tell the two apart.
  EXPECT_FALSE(remove->get<DlMessage::RemoveItems>()->progress.has_value());

  // Both version numbers are unsigned 64-bit; the largest one must come through without turning
  // negative or being cut.
  auto version =
      parse_message(array_of({"DLMessageVersionExchange", Integer::from_u64(UINT64_MAX), 0}));
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->get<DlMessage::VersionExchange>()->major, UINT64_MAX);

  auto mkdir = parse_message(array_of({"DLMessageCreateDirectory", "x", Dictionary{}, 50}));
  ASSERT_TRUE(mkdir.has_value());
  EXPECT_EQ(mkdir->get<DlMessage::CreateDirectory>()->path, "x");
  // An integer progress is accepted and widened to a double.
  EXPECT_EQ(mkdir->get<DlMessage::CreateDirectory>()->progress, 50.0);

  // Upload has a single argument before its progress, so the number is element 2, not 3 as for
  // moves and directories.
  auto upload = parse_message(array_of({"DLMessageUploadFiles", Dictionary{}, 0.5}));
  EXPECT_EQ(upload->get<DlMessage::UploadFiles>()->progress, 0.5);
  EXPECT_FALSE(parse_message(array_of({"DLMessageUploadFiles"}))
                   ->get<DlMessage::UploadFiles>()
                   ->progress.has_value());
  // Progress of the unsigned range above the signed one, and of a non-number.
  EXPECT_EQ(parse_message(array_of({"DLMessageUploadFiles", 0, Integer::from_u64(1ULL << 63)}))
                ->get<DlMessage::UploadFiles>()
                ->progress,
            9223372036854775808.0);
  // Progress is optional information: a value of the wrong kind counts as absent and does not
  // refuse the message. The 0 in the dictionary's place is let through too.
  EXPECT_FALSE(parse_message(array_of({"DLMessageUploadFiles", 0, "7"}))
                   ->get<DlMessage::UploadFiles>()
                   ->progress.has_value());

  Dictionary body{{"MessageName", "Response"}, {"ErrorCode", 0}};
  // The extra element after the dictionary is ignored.
  auto process = parse_message(array_of({"DLMessageProcessMessage", body, 9}));
  ASSERT_TRUE(process.has_value());
  EXPECT_EQ(process->get<DlMessage::ProcessMessage>()->dictionary, body);

  auto copy = parse_message(array_of({"DLMessageCopyItem", "a", "b"}));
  EXPECT_EQ(copy->get<DlMessage::CopyItem>()->from, "a");
  EXPECT_EQ(copy->get<DlMessage::CopyItem>()->to, "b");
  EXPECT_EQ(parse_message(array_of({"DLContentsOfDirectory", "d"}))
                ->get<DlMessage::ContentsOfDirectory>()
                ->path,
            "d");
  EXPECT_EQ(parse_message(array_of({"DLMessageGetFreeDiskSpace"}))->kind(),
            DlMessage::Kind::GetFreeDiskSpace);
  // Kinds without arguments accept surplus elements.
  EXPECT_EQ(parse_message(array_of({"DLMessageDeviceReady", 1, 2}))->kind(),
            DlMessage::Kind::DeviceReady);

  // A reason that is no string is dropped while the message still parses, so a disconnect is not
  // lost over its argument.
  EXPECT_FALSE(parse_message(array_of({"DLMessageDisconnect", 5}))
                   ->get<DlMessage::Disconnect>()
                   ->reason.has_value());
  // The placeholder text is passed on unchanged; it is not translated into an empty or absent
  // reason.
  EXPECT_EQ(parse_message(array_of({"DLMessageDisconnect", "___EmptyParameterString___"}))
                ->get<DlMessage::Disconnect>()
                ->reason,
            "___EmptyParameterString___");
  // A negative byte count is treated like a missing one, not wrapped into a huge unsigned number.
  EXPECT_FALSE(parse_message(array_of({"DLMessagePurgeDiskSpace", -5}))
                   ->get<DlMessage::PurgeDiskSpace>()
                   ->bytes);
  EXPECT_EQ(parse_message(array_of({"DLMessagePurgeDiskSpace", 4096}))
                ->get<DlMessage::PurgeDiskSpace>()
                ->bytes,
            4096u);
  EXPECT_FALSE(parse_message(array_of({"DLMessagePurgeDiskSpace"}))
                   ->get<DlMessage::PurgeDiskSpace>()
                   ->bytes);

  // An unfamiliar name is a successful parse, not an error. The whole array is kept, name
  // included, so nothing the device sent is lost.
  auto unknown = parse_message(array_of({"DLMessageSomethingElse", 1}));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(message_name(*unknown), "DLMessageSomethingElse");
  EXPECT_EQ(unknown->get<DlMessage::Unknown>()->message, Array({"DLMessageSomethingElse", 1}));
  // Names are compared whole and case-sensitively.
  EXPECT_EQ(parse_message(array_of({"DLMessageDeviceready"}))->kind(), DlMessage::Kind::Unknown);
}

TEST(MessageTest, Refusals) {
  struct Row {
    Value value;
    std::string display;
  };
  // Argument numbers in the texts are array indexes, with the name at 0, while the count in
  // brackets includes the name: a copy with one path has 2 elements and lacks argument 2. "DLX"
  // has the right prefix but is too short, "ABCDEFGHIJ" is long enough but has the wrong prefix.
  // The texts quote the name as the device spelled it, so DLMessageRemoveFiles is not changed to
  // its "Items" form here.
  const Row rows[] = {
      {Value(Dictionary{}), "not a DeviceLink message: a dictionary instead of an array"},
      {Value("DLMessageDeviceReady"), "not a DeviceLink message: a string instead of an array"},
      {array_of({}), "not a DeviceLink message: empty array"},
      {array_of({7}), "not a DeviceLink message: element 0 is not a string"},
      {array_of({"DLX"}), "not a DeviceLink message: element 0 is not a DL\u2026 name"},
      {array_of({"ABCDEFGHIJ"}), "not a DeviceLink message: element 0 is not a DL\u2026 name"},
      {array_of({"DLMessageCopyItem", "a"}),
       "bad arguments for DLMessageCopyItem: "
       "argument 2 is missing (2 elements)"},
      {array_of({"DLMessageVersionExchange", -1, 0}),
       "bad arguments for DLMessageVersionExchange: argument 1 is a integer, "
       "not an unsigned integer"},
      {array_of({"DLMessageVersionExchange", 1, 2.0}),
       "bad arguments for DLMessageVersionExchange: argument 2 is a real, not "
       "an unsigned integer"},
      {array_of({"DLMessageRemoveItems", array_of({"a", 5})}),
       "bad arguments for DLMessageRemoveItems: argument 1, element 1 is a "
       "integer, not a string"},
      {array_of({"DLMessageRemoveFiles", "x"}),
       "bad arguments for DLMessageRemoveFiles: argument 1 is a string, not an "
       "array"},
      {array_of({"DLMessageMoveItems", Dictionary{{"a", 3}}}),
       "bad arguments for DLMessageMoveItems: argument 1 maps a path to a "
       "integer, not a string"},
      {array_of({"DLMessageProcessMessage", array_of({"a"})}),
       "bad arguments for DLMessageProcessMessage: argument 1 is a array, not "
       "a dictionary"},
      {array_of({"DLContentsOfDirectory", wire::plist::Data{1}}),
       "bad arguments for DLContentsOfDirectory: argument 1 is a data, not a "
       "string"},
      {array_of({"DLMessageDownloadFiles"}),
       "bad arguments for DLMessageDownloadFiles: argument 1 is missing (1 "
       "elements)"},
  };
  for (const auto& row : rows) {
    auto r = parse_message(row.value);
    ASSERT_FALSE(r.has_value()) << row.display;
    EXPECT_EQ(r.error().display(), row.display);
  }
}

TEST(MessageTest, NameLengthCountsBytes) {
  // Nine bytes are the shortest accepted name, whether or not the name is known.
  EXPECT_EQ(parse_message(array_of({"DLMessage"}))->kind(),
            DlMessage::Kind::Unknown);                              // 9 bytes
  EXPECT_FALSE(parse_message(array_of({"DLMessag"})).has_value());  // 8 bytes
  EXPECT_EQ(parse_message(array_of({"DL\u2026\u2026\u2026"}))->kind(),
            DlMessage::Kind::Unknown);  // 5 characters, 11 bytes
}

TEST(MessageTest, NotesAreOnlyLogged) {
  auto& capture = testkit::LogCapture::instance();
  // The capture is one shared instance, so events left by earlier parsing must go before anything
  // is counted.
  capture.clear();
  // Both oddities in one message: the dictionary at index 2 has a key, and the element after the
  // progress is 7. Paths and progress must still be read as usual.
  auto d = parse_message(
      array_of({"DLMessageDownloadFiles", array_of({"x"}), Dictionary{{"k", 1}}, 3, 7}));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->get<DlMessage::DownloadFiles>()->paths, std::vector<std::string>{"x"});
  EXPECT_EQ(d->get<DlMessage::DownloadFiles>()->progress, 3.0);
  auto notes = capture.find("lk_devicelink::message", "argument dictionary not empty");
  ASSERT_EQ(notes.size(), 1u);
  // "keys" holds the number of entries, not their names: the only key is "k".
  EXPECT_EQ(notes[0].fields["keys"], "1");
  EXPECT_EQ(notes[0].fields["index"], "2");
  EXPECT_EQ(notes[0].fields["message_name"], "DLMessageDownloadFiles");
  auto trailing = capture.find("lk_devicelink::message", "trailing argument is not 0");
  ASSERT_EQ(trailing.size(), 1u);
  EXPECT_EQ(trailing[0].fields["kind"], "integer");

  // With a trailing 0 only the dictionary is noted, which shows that the two notes are
  // independent.
  capture.clear();
  (void)parse_message(
      array_of({"DLMessageDownloadFiles", array_of({"x"}), Dictionary{{"k", 1}}, 3, 0}));
  EXPECT_EQ(capture.find("lk_devicelink::message", "argument dictionary not empty").size(), 1u);
  EXPECT_TRUE(capture.find("lk_devicelink::message", "trailing argument is not 0").empty());
  capture.clear();
  (void)parse_message(array_of({"DLMessageDownloadFiles", array_of({"x"}), Dictionary{}, 3}));
  (void)parse_message(array_of({"DLMessageCreateDirectory", "x", Dictionary{}, 50}));
  // Neither call may log anything: their dictionaries are empty and no trailing element follows.
  // This looks at all captured events, not just at the two notes.
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace lk::devicelink
