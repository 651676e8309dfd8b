#pragma once

// The file actions the server's session hands to the connection manager.

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "ipc/kinds.h"

namespace ipc {

// One entry of a write job: the file name and its modification time.
using FileEntry = std::tuple<std::string, uint64_t>;

// Outside FS so that its variant sees the first alternative complete.
struct FsReadEmptyDirs {
  static constexpr std::string_view tag = "ReadEmptyDirs";
  static constexpr Shape shape = Shape::Record;
  bool operator==(const FsReadEmptyDirs&) const = default;
  std::string dir;
  bool include_hidden = false;
  static constexpr auto fields() {
    return std::tuple{field("dir", &FsReadEmptyDirs::dir), field("include_hidden", &FsReadEmptyDirs::include_hidden)};
  }
};

struct FS {
#define IPC_FS_RECORD(Name) \
  static constexpr std::string_view tag = #Name; \
  static constexpr Shape shape = Shape::Record; \
  bool operator==(const Name&) const = default;

  using ReadEmptyDirs = FsReadEmptyDirs;
  struct ReadDir {
    IPC_FS_RECORD(ReadDir)
    std::string dir;
    bool include_hidden = false;
    static constexpr auto fields() {
      return std::tuple{field("dir", &ReadDir::dir), field("include_hidden", &ReadDir::include_hidden)};
    }
  };
  struct RemoveDir {
    IPC_FS_RECORD(RemoveDir)
    std::string path;
    int32_t id = 0;
    bool recursive = false;
    static constexpr auto fields() {
      return std::tuple{field("path", &RemoveDir::path), field("id", &RemoveDir::id),
                        field("recursive", &RemoveDir::recursive)};
    }
  };
  struct RemoveFile {
    IPC_FS_RECORD(RemoveFile)
    std::string path;
    int32_t id = 0;
    int32_t file_num = 0;
    static constexpr auto fields() {
      return std::tuple{field("path", &RemoveFile::path), field("id", &RemoveFile::id),
                        field("file_num", &RemoveFile::file_num)};
    }
  };
  struct CreateDir {
    IPC_FS_RECORD(CreateDir)
    std::string path;
    int32_t id = 0;
    static constexpr auto fields() { return std::tuple{field("path", &CreateDir::path), field("id", &CreateDir::id)}; }
  };
  struct NewWrite {
    IPC_FS_RECORD(NewWrite)
    std::string path;
    int32_t id = 0;
    int32_t file_num = 0;
    std::vector<FileEntry> files;
    bool overwrite_detection = false;
    uint64_t total_size = 0;
    int32_t conn_id = 0;
    static constexpr auto fields() {
      return std::tuple{field("path", &NewWrite::path),
                        field("id", &NewWrite::id),
                        field("file_num", &NewWrite::file_num),
                        field("files", &NewWrite::files),
                        field("overwrite_detection", &NewWrite::overwrite_detection),
                        field("total_size", &NewWrite::total_size),
                        field("conn_id", &NewWrite::conn_id)};
    }
  };
  struct CancelWrite {
    IPC_FS_RECORD(CancelWrite)
    int32_t id = 0;
    static constexpr auto fields() { return std::tuple{field("id", &CancelWrite::id)}; }
  };
  // On "_cm" the block's bytes travel in the raw frame after the message, so
  // `data` is written as an empty array there.
  struct WriteBlock {
    IPC_FS_RECORD(WriteBlock)
    int32_t id = 0;
    int32_t file_num = 0;
    Bytes data;
    bool compressed = false;
    static constexpr auto fields() {
      return std::tuple{field("id", &WriteBlock::id), field("file_num", &WriteBlock::file_num),
                        field("data", &WriteBlock::data, kFieldBytesOrString | kFieldRawFrame),
                        field("compressed", &WriteBlock::compressed)};
    }
  };
  struct WriteDone {
    IPC_FS_RECORD(WriteDone)
    int32_t id = 0;
    int32_t file_num = 0;
    static constexpr auto fields() {
      return std::tuple{field("id", &WriteDone::id), field("file_num", &WriteDone::file_num)};
    }
  };
  struct WriteError {
    IPC_FS_RECORD(WriteError)
    int32_t id = 0;
    int32_t file_num = 0;
    std::string err;
    static constexpr auto fields() {
      return std::tuple{field("id", &WriteError::id), field("file_num", &WriteError::file_num),
                        field("err", &WriteError::err)};
    }
  };
  struct WriteOffset {
    IPC_FS_RECORD(WriteOffset)
    int32_t id = 0;
    int32_t file_num = 0;
    uint32_t offset_blk = 0;
    static constexpr auto fields() {
      return std::tuple{field("id", &WriteOffset::id), field("file_num", &WriteOffset::file_num),
                        field("offset_blk", &WriteOffset::offset_blk)};
    }
  };
  struct CheckDigest {
    IPC_FS_RECORD(CheckDigest)
    int32_t id = 0;
    int32_t file_num = 0;
    uint64_t file_size = 0;
    uint64_t last_modified = 0;
    bool is_upload = false;
    bool is_resume = false;
    static constexpr auto fields() {
      return std::tuple{field("id", &CheckDigest::id),
                        field("file_num", &CheckDigest::file_num),
                        field("file_size", &CheckDigest::file_size),
                        field("last_modified", &CheckDigest::last_modified),
                        field("is_upload", &CheckDigest::is_upload),
                        field("is_resume", &CheckDigest::is_resume)};
    }
  };
  // The peer's FileTransferSendConfirmRequest in its wire encoding.
  struct SendConfirm {
    static constexpr std::string_view tag = "SendConfirm";
    static constexpr Shape shape = Shape::Value;
    Bytes value;
    bool operator==(const SendConfirm&) const = default;
  };
  struct Rename {
    IPC_FS_RECORD(Rename)
    int32_t id = 0;
    std::string path;
    std::string new_name;
    static constexpr auto fields() {
      return std::tuple{field("id", &Rename::id), field("path", &Rename::path), field("new_name", &Rename::new_name)};
    }
  };
  struct ReadFile {
    IPC_FS_RECORD(ReadFile)
    std::string path;
    int32_t id = 0;
    int32_t file_num = 0;
    bool include_hidden = false;
    int32_t conn_id = 0;
    bool overwrite_detection = false;
    static constexpr auto fields() {
      return std::tuple{field("path", &ReadFile::path),
                        field("id", &ReadFile::id),
                        field("file_num", &ReadFile::file_num),
                        field("include_hidden", &ReadFile::include_hidden),
                        field("conn_id", &ReadFile::conn_id),
                        field("overwrite_detection", &ReadFile::overwrite_detection)};
    }
  };
  struct CancelRead {
    IPC_FS_RECORD(CancelRead)
    int32_t id = 0;
    int32_t conn_id = 0;
    static constexpr auto fields() {
      return std::tuple{field("id", &CancelRead::id), field("conn_id", &CancelRead::conn_id)};
    }
  };
  struct SendConfirmForRead {
    IPC_FS_RECORD(SendConfirmForRead)
    int32_t id = 0;
    int32_t file_num = 0;
    bool skip = false;
    uint32_t offset_blk = 0;
    int32_t conn_id = 0;
    static constexpr auto fields() {
      return std::tuple{field("id", &SendConfirmForRead::id), field("file_num", &SendConfirmForRead::file_num),
                        field("skip", &SendConfirmForRead::skip), field("offset_blk", &SendConfirmForRead::offset_blk),
                        field("conn_id", &SendConfirmForRead::conn_id)};
    }
  };
  struct ReadAllFiles {
    IPC_FS_RECORD(ReadAllFiles)
    std::string path;
    int32_t id = 0;
    bool include_hidden = false;
    int32_t conn_id = 0;
    static constexpr auto fields() {
      return std::tuple{field("path", &ReadAllFiles::path), field("id", &ReadAllFiles::id),
                        field("include_hidden", &ReadAllFiles::include_hidden),
                        field("conn_id", &ReadAllFiles::conn_id)};
    }
  };
#undef IPC_FS_RECORD

  static constexpr std::string_view kind_name = "FS";
  std::variant<ReadEmptyDirs, ReadDir, RemoveDir, RemoveFile, CreateDir, NewWrite, CancelWrite, WriteBlock, WriteDone,
               WriteError, WriteOffset, CheckDigest, SendConfirm, Rename, ReadFile, CancelRead, SendConfirmForRead,
               ReadAllFiles>
      value;
  bool operator==(const FS&) const = default;
};

}  // namespace ipc
