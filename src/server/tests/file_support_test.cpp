// The pure pieces of a session's file support: the file-audit record, the removal
// log and the file-count limit.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/connection/files/file_handler.h"
#include "server/files/file_audit.h"
#include "server/files/file_remove_log.h"
#include "base/fs/max_files.h"

namespace {

using nlohmann::json;
using server::AuditFile;

server::FileAuditFacts facts() { return {"123456789", "dXVpZA==", "peer-1", "Pat", "10.0.0.2", 7}; }

TEST(FileAudit, KeepsTheTenLargestInAStableOrderAndCountsThemAll) {
  std::vector<AuditFile> files;
  for (int i = 0; i < 25; ++i) files.emplace_back("f" + std::to_string(i), static_cast<uint64_t>(i % 5) * 100);
  auto record = server::file_audit_record("http://api/api/audit/file", facts(), server::kFileAuditDownload, "/srv",
                                          files, json{{"extra", 1}}, "nonce-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->dump(),
            json::parse(record->dump()).dump());  // compact, name-ordered
  const std::string text = record->dump();
  EXPECT_TRUE(text.starts_with("{\"conn_id\":7,\"id\":\"123456789\",\"info\":")) << text;
  EXPECT_EQ((*record)["is_file"], false);
  EXPECT_EQ((*record)["type"], 0);
  const json info = json::parse((*record)["info"].get<std::string>());
  EXPECT_EQ(info["num"], 25);
  EXPECT_EQ(info["extra"], 1);
  EXPECT_EQ(info["ip"], "10.0.0.2");
  EXPECT_EQ(info["name"], "Pat");
  // Sizes 400 (f4 f9 f14 f19 f24), then 300 (f3 f8 ...), in their given order.
  const json expected = json::array({json::array({"f4", 400}), json::array({"f9", 400}), json::array({"f14", 400}),
                                     json::array({"f19", 400}), json::array({"f24", 400}), json::array({"f3", 300}),
                                     json::array({"f8", 300}), json::array({"f13", 300}), json::array({"f18", 300}),
                                     json::array({"f23", 300})});
  EXPECT_EQ(info["files"], expected);
}

TEST(FileAudit, SingleFileFlagAndAuditOff) {
  const struct {
    std::vector<AuditFile> files;
    bool is_file;
  } cases[] = {{{{"", 5}}, true}, {{{"a", 5}}, false}, {{{"", 5}, {"b", 1}}, false}, {{}, false}};
  for (const auto& c : cases) {
    auto record = server::file_audit_record("u", facts(), server::kFileAuditUpload, "/p", c.files, json::object(), "n");
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["is_file"], c.is_file) << record->dump();
    EXPECT_EQ((*record)["type"], 1);
  }
  EXPECT_FALSE(server::file_audit_record("", facts(), 0, "/p", {{"", 5}}, json::object(), "n"));
}

// Runs removals in order; the directories and files left in the log, and the records returned.
struct Removal {
  bool dir;
  std::string path;
};

TEST(FileRemoveLog, FoldsDirectoriesIntoTheirRemovedParent) {
  const struct {
    std::vector<Removal> removals;
    std::vector<std::string> dirs_left, files_left;
  } cases[] = {
      {{{true, "a/b"}, {true, "a"}}, {"a"}, {}},
      {{{true, "a/b"}, {true, "a/b/c"}}, {"a/b"}, {}},
      {{{true, "a/b"}, {true, "x/y"}}, {"a/b", "x/y"}, {}},
      {{{false, "a/f"}, {true, "a"}}, {"a"}, {}},
      {{{false, "a/b/f"}, {true, "a"}}, {"a"}, {"a/b/f"}},
  };
  for (const auto& c : cases) {
    server::FileRemoveLog log;
    log.conn_id = 5;
    int id = 0;
    for (const auto& r : c.removals) {
      ipc::Data data;
      if (r.dir) {
        message::FileRemoveDir req;
        req.id = ++id;
        req.path = r.path;
        data = log.on_remove_dir(req);
      } else {
        message::FileRemoveFile req;
        req.id = ++id;
        req.path = r.path;
        data = log.on_remove_file(req);
      }
      // Every removal is reported at once, whether or not the log keeps it.
      auto* rec = std::get_if<ipc::Data::FileTransferLog>(&data.value);
      ASSERT_TRUE(rec);
      EXPECT_EQ(std::get<0>(rec->value), "remove");
      EXPECT_EQ(std::get<1>(rec->value), fmt::format(R"({{"id":{},"connId":5,"path":"{}","dir":{}}})", id, r.path, r.dir));
    }
    std::vector<std::string> dirs, files;
    for (const auto& e : log.removed_dirs) dirs.push_back(e.path);
    for (const auto& e : log.removed_files) files.push_back(e.path);
    EXPECT_EQ(dirs, c.dirs_left) << c.removals.back().path;
    EXPECT_EQ(files, c.files_left) << c.removals.back().path;
  }
}

TEST(FileLogs, RenameJsonKeepsItsMemberOrder) {
  EXPECT_EQ(server::FileHandler::rename_log_json(3, "/a/b", "c"), R"({"connId":3,"path":"/a/b","newName":"c"})");
}

TEST(MaxFiles, SettingTextGivesTheLimitAndLargerCountsAreRefused) {
  constexpr uint64_t kNone = UINT64_MAX;
  const struct {
    const char* setting;
    uint64_t limit;
  } cases[] = {{"", kNone}, {"0", 10000}, {" 25 ", 25}, {"+7", 7}, {"-5", kNone}, {"++7", kNone},
               {"12x", kNone}, {"99999999999999999999", kNone}};
  for (const auto& c : cases) EXPECT_EQ(base::fs::max_files_limit(c.setting), c.limit) << c.setting;

  EXPECT_TRUE(base::fs::check_max_files(25, 25));
  auto refused = base::fs::check_max_files(26, 25);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "file transfer rejected: too many files (26 files exceeds limit of 25). Adjust 'file-transfer-max-files' "
            "option to increase limit.");
}

}  // namespace
