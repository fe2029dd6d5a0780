// Whole backups the simulated device runs, served by the serve loop and the real writer into
// the live run store over a real DeviceLink connection, then completed, verified and published:
// a full backup, an incremental one seeded from it by links, and the endings the device reports
// with an error code. What ends up on disk is compared file by file with what the device holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "../serve_test_doubles.hpp"
#include "lk/backup/engine/context.hpp"
#include "lk/backup/engine/serve_loop.hpp"
#include "lk/backup/engine/writer.hpp"
#include "lk/backup/live/live_formats.hpp"
#include "lk/backup/live/live_store.hpp"
#include "lk/devicelink/connection.hpp"
#include "lk/devicelink/mb2.hpp"
#include "lk/store/fs/file_ops.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/testkit/backup_folder.hpp"
#include "lk/testkit/backup_scripts.hpp"
#include "lk/testkit/device.hpp"
#include "lk/testkit/links.hpp"
#include "lk/testkit/snapshot_check.hpp"
#include "lk/testkit/tree_hash.hpp"
#include "lk/wire/tcp.hpp"

namespace lk::backup::live {
namespace {

namespace fs = std::filesystem;
using testkit::DeviceContents;
using testkit::Mb2Sim;

// What one attempt leaves for a test to check. The simulated device is shared with the test so
// that its recorded problems, statuses and downloads can still be read after backup() has
// returned.
struct Served {
  SessionResult result;
  std::string serve_end;  // how serving ended
  ModeReport mode;
  std::shared_ptr<Mb2Sim> sim;
};

using testkit::expect_snapshot;
using testkit::hash_tree;

testkit::ScriptShape shape(std::size_t block, std::size_t per_batch) {
  testkit::ScriptShape s;
  s.block = block;
  s.files_per_batch = per_batch;
  return s;
}

std::string text_of(const SessionResult& r) {
  return std::string(wire_word(r.outcome)) + (r.error ? ": " + r.error->display() : "");
}

class ScriptedBackupTest : public ::testing::Test {
 protected:
  // base stays unset here; the incremental test fills it in on the returned request.
  BackupStartParams params(const fs::path& dest, RequestedMode mode) const {
    BackupStartParams p;
    p.run_id = "run";
    p.udid = udid;
    p.snapshot_path = dest.string();
    p.mode = mode;
    // Matches the zero that backup() puts in the writer's GuardConfig, so the result does not hang
    // on how full the disk is.
    p.critical_free_bytes = 0;
    p.screening.profile = "lumenrik-messages-v1";
    return p;
  }

  // One attempt, as the device session runs it but without lockdown and the other services:
  // plan, open, seed, Info.plist, handshake and Backup request, serving, then completion.
  Served backup(const BackupStartParams& request, const std::function<void(Mb2Sim&)>& script) {
    Served out;
    out.sim = Mb2Sim::create(device.events());
    // The script is loaded before the service is opened, so the device has its steps ready when
    // the first message arrives.
    script(*out.sim);
    wire::CancelToken token;
    auto plan = port.select_base(request, token);
    // These checks are EXPECT rather than ASSERT because a fatal gtest assertion returns without a
    // value and cannot be used in a function that returns Served.
    EXPECT_TRUE(plan.has_value()) << plan.error().display();
    auto store = port.open_run(request, *plan, token);
    EXPECT_TRUE(store.has_value()) << store.error().display();
    // Seeding has to come before serving, because an incremental device asks for the base's
    // Manifest.db and Status.plist while it is being served.
    if ((*store)->needs_seeding()) {
      auto seeded = (*store)->seed_from_base(token, [](std::uint64_t, std::uint64_t) {});
      EXPECT_TRUE(seeded.has_value()) << seeded.error().display();
    }
    LiveFormats formats(udid, InfoMode::Minimal);
    auto info = formats.write_info_plist(
        InfoPlistFacts{"Simulated Device", "iPhone14,2", "17.5", "21F79", udid,
                       "0123456789ABCDEF0123456789ABCDEF", std::nullopt, 133000000000000000ULL});
    EXPECT_TRUE(info.has_value() && info->has_value());
    auto info_path = formats.map_device_path(udid + "/Info.plist");
    EXPECT_TRUE(info_path.has_value());
    EXPECT_TRUE((*store)->write_metadata_file(*info_path, **info).has_value());
    // Copied out now, like attempt() below, because the store is moved into the writer further
    // down.
    const std::string snapshot = (*store)->snapshot_dir();

    auto& rep = reporter;
    AttemptContext ctx(
        AttemptProgress(rep, std::string(wire_word(plan->planned)), (*store)->attempt(), 100,
                        nullptr, serve_testing::fast_tuning()),
        *plan, ModeReport{}, snapshot, AttemptPorts{nullptr, &port, &formats}, request, token,
        nullptr, nullptr, serve_testing::fast_tuning());
    // Only planned is filled in here. effective starts empty and is set, if at all, while serving,
    // through the pointer given to serve.mode_report.
    ctx.mode_report.planned = std::string(wire_word(plan->planned));
    // The writer takes over the store here. Until stop() hands it back, it must not be reached
    // through this function's own variable, which has been moved from.
    auto writer =
        WriterThread::start(std::move(*store), GuardConfig{request.snapshot_path, fsys, 0}, nullptr,
                            serve_testing::fast_tuning());
    EXPECT_TRUE(writer.has_value());

    auto t = wire::TcpTransport::adopt(device.open_service(out.sim->spec()));
    EXPECT_TRUE(t.has_value());
    devicelink::DeviceLinkConnection channel(std::move(*t));
    // A lambda, so that each handshake step gets ten fresh seconds instead of sharing one
    // deadline.
    const auto deadline = [] { return wire::deadline_after(std::chrono::seconds(10)); };
    EXPECT_TRUE(channel.exchange_versions(deadline(), token).has_value());
    EXPECT_TRUE(channel.hello(deadline(), token).has_value());
    // Taken from the plan and not from the requested mode: an Auto request planned as
    // "incremental" sends false, one planned as "full" sends true.
    const bool force_full = std::string(wire_word(plan->planned)) == "full";
    EXPECT_TRUE(channel
                    .send_process_message(devicelink::build_backup_request(
                        devicelink::BackupRequest{udid, udid, force_full}))
                    .has_value());

    ServeContext serve(formats, WriterLink{&writer->sender(), &writer->events()}, ctx.progress,
                       nullptr, token);
    serve.mode_report = &ctx.mode_report;
    ServeStep step = serve_device_link(serve, channel);
    out.serve_end = base::describe_string(step);
    EXPECT_TRUE(channel.disconnect().has_value());
    // Stopping the writer is what gives the store back. ctx needs it for completing and
    // publishing, so this must come before both.
    auto back = writer->stop();
    EXPECT_TRUE(back.has_value());
    ctx.run_store = std::move(*back);
    ctx.unreadable_ids = serve.unreadable_ids;
    out.mode = ctx.mode_report;
    EXPECT_TRUE(out.sim->wait_finished());

    // Null when serving ended in some way other than a final result from the device. The attempt
    // then becomes an internal error that carries the description of that ending.
    const auto* finished = step.get<ServeStep::Finished>();
    if (finished == nullptr) {
      out.result = failure_result(BackupError::internal("serving ended: " + out.serve_end));
      return out;
    }
    // A nonzero code ends the attempt without completion or publishing. Code 17, say, becomes a
    // device error, and the device's own final result is attached so that its description
    // survives.
    if (finished->result.code != 0) {
      out.result = failure_result(BackupError::device_error(finished->result.code));
      out.result.final_result = finished->result;
      return out;
    }
    // The status is put together by hand. After a full backup effective is true, giving a
    // "finished" state marked full; an unset mode counts as not full.
    out.result = finish_attempt(
        ctx, false, std::nullopt, false,
        SnapshotStatus{SnapshotStatus::Read{store::SnapshotState::from_text("finished"),
                                            ctx.mode_report.effective.value_or(false)}});
    if (out.result.outcome == Outcome::Completed) {
      auto published = ctx.run_store->publish(out.result.verification);
      EXPECT_TRUE(published.has_value()) << published.error().display();
    }
    return out;
  }

  testkit::SimDevice device;
  testkit::TempDir dir{"lk-scripted"};
  std::string udid = std::string(testkit::kTestUdid);
  std::shared_ptr<store::StoreFs> fsys = std::make_shared<store::OsFs>();
  // Must stay below fsys, since members are initialised in declaration order and the port is built
  // from it.
  LiveStorePort port{fsys, "test", nullptr};
  serve_testing::RecordingReporter reporter;
};

TEST_F(ScriptedBackupTest, AFullBackupThenAnIncrementalOneSeededByLinks) {
  const DeviceContents first = DeviceContents::sample(udid);
  const fs::path dest1 = dir / "one";
  fs::create_directories(dest1);
  Served full = backup(params(dest1, RequestedMode::Full), [&](Mb2Sim& sim) {
    testkit::script_full_backup(sim, first, shape(40000, 3));
  });
  ASSERT_EQ(full.result.outcome, Outcome::Completed)
      << full.serve_end << " " << text_of(full.result);
  // gtest evaluates the streamed message only on failure, so front() is not called on an empty
  // list.
  EXPECT_TRUE(full.sim->problems().empty()) << full.sim->problems().front();
  EXPECT_EQ(full.mode.effective, std::optional<bool>(true));
  ASSERT_TRUE(full.result.verification.has_value());
  EXPECT_TRUE(full.result.verification->passed());
  const fs::path snap1 = dest1 / udid;
  expect_snapshot(snap1, first);
  EXPECT_FALSE(fs::exists(dest1 / ".lumenrik-run"));
  // Every request was answered with success; the unreadable photo was discarded on the way.
  for (const auto& s : full.sim->statuses()) EXPECT_EQ(s.code.bits(), 0u) << s.text;
  const auto before = hash_tree(snap1);

  const DeviceContents second = first.changed();
  const fs::path dest2 = dir / "two";
  fs::create_directories(dest2);
  BackupStartParams request = params(dest2, RequestedMode::Auto);
  // The base is the snapshot just published, and its profile name equals the one params() sets for
  // screening. With it, the Auto request is planned as incremental.
  request.base = store::BaseSpec{snap1.string(), "snap-1", "lumenrik-messages-v1", std::nullopt};
  Served inc = backup(request, [&](Mb2Sim& sim) {
    testkit::script_incremental_backup(sim, first, second, shape(65536, 256));
  });
  ASSERT_EQ(inc.result.outcome, Outcome::Completed) << inc.serve_end << " " << text_of(inc.result);
  EXPECT_TRUE(inc.sim->problems().empty()) << inc.sim->problems().front();
  EXPECT_EQ(inc.mode.planned, "incremental");
  EXPECT_EQ(inc.mode.effective, std::optional<bool>(false));
  const fs::path snap2 = dest2 / udid;
  expect_snapshot(snap2, second);

  // The device read back the base's Manifest.db and Status.plist.
  const auto downloads = inc.sim->downloads();
  ASSERT_EQ(downloads.size(), 1u);
  const auto& got = downloads[0];
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].complete);
  EXPECT_EQ(got[0].data, first.manifest_db());
  EXPECT_EQ(got[1].data, first.status_plist("finished", true));

  // Unchanged files are links to the base's where the volume claims links (else copies); the
  // base itself is untouched.
  const auto now = hash_tree(snap2);
  const std::string contacts = first.find("Library/AddressBook/AddressBook.sqlitedb")->file_id();
  // Files lie in a folder named by the first two characters of their id, so an id starting with
  // "ab12" is found under "ab/".
  const std::string rel = contacts.substr(0, 2) + "/" + contacts;
  EXPECT_EQ(now.at(rel).inode == before.at(rel).inode, testkit::volume_claims_hard_links(dest2));
  const std::string changed = first.find("Library/SMS/Attachments/1b/01/VID_0002.MOV")->file_id();
  const std::string rel2 = changed.substr(0, 2) + "/" + changed;
  // Changed content needs a file of its own. Written through the link, it would alter the base as
  // well.
  EXPECT_NE(now.at(rel2).inode, before.at(rel2).inode);
  auto after = hash_tree(snap1);
  ASSERT_EQ(after.size(), before.size());
  // Equal sizes plus a match for each old path rule out added and removed files. A missing path
  // would yield a default entry, which fails the hash comparison, and the inode check catches a
  // file replaced by an identical copy.
  for (const auto& [path, f] : before) {
    EXPECT_EQ(after[path].sha256, f.sha256) << path;
    EXPECT_EQ(after[path].inode, f.inode) << path;
  }
}

// The device gives up with an error code: nothing is completed, the host answers the final
// result with DLMessageDisconnect, and the code comes back for the session to decide on.
TEST_F(ScriptedBackupTest, EndingsWithAnErrorCode) {
  const DeviceContents contents = DeviceContents::sample(udid);
  for (std::int64_t code : {3, 17, 208}) {
    SCOPED_TRACE(code);
    const fs::path dest = dir / std::to_string(code);
    fs::create_directories(dest);
    Served s = backup(params(dest, RequestedMode::Full), [&](Mb2Sim& sim) {
      // Only code 208 gets true for the fourth argument, and only there does the host learn the
      // effective mode; for 3 and 17 it stays unset, as the last check expects.
      testkit::script_failed_backup(sim, contents, code, code == 208, true);
    });
    EXPECT_TRUE(s.sim->problems().empty()) << s.sim->problems().front();
    ASSERT_TRUE(s.result.final_result.has_value()) << s.serve_end;
    EXPECT_EQ(s.result.final_result->code, code);
    EXPECT_EQ(s.result.final_result->description,
              "The backup failed (MBErrorDomain/" + std::to_string(code) + ")");
    EXPECT_EQ(s.mode.effective, code == 208 ? std::optional<bool>(true) : std::nullopt);
  }
}

}  // namespace
}  // namespace lk::backup::live
