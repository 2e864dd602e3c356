// The durable anchor of the local-save benchmarks: what a save must at least do on a disk.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vesk::bench {

// The least a durable local save must do, the peer of the engine's saves: a file written,
// flushed and renamed into a folder that is flushed in turn, and one row committed with
// "pragma synchronous = full".
class DiskAnchor {
 public:
  explicit DiskAnchor(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "objects");
    if (sqlite3_open((dir_ / "anchor.sqlite3").c_str(), &db_) != SQLITE_OK) std::abort();
    if (sqlite3_exec(db_,
                     "pragma journal_mode = wal; pragma synchronous = full; "
                     "create table t (id integer primary key, name text not null)",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "insert into t (name) values (?1)", -1, &insert_, nullptr) !=
            SQLITE_OK) {
      std::abort();
    }
    objects_ = ::open((dir_ / "objects").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (objects_ < 0) std::abort();
  }
  ~DiskAnchor() {
    ::close(objects_);
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  DiskAnchor(const DiskAnchor&) = delete;
  DiskAnchor& operator=(const DiskAnchor&) = delete;

  void save(const std::string& name, const std::string& bytes) {
    const auto tmp = dir_ / "tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0) {
      std::abort();
    }
    if (::rename(tmp.c_str(), (dir_ / "objects" / name).c_str()) != 0) std::abort();
    if (::fsync(objects_) != 0) std::abort();
    sqlite3_bind_text(insert_, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert_) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert_);
  }

 private:
  std::filesystem::path dir_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  int objects_ = -1;
};

}  // namespace vesk::bench
