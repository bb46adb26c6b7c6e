// compress's check of the gzip copy: read back and compared with the
// original piece by piece, on a thread of its own while the copy is written.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

namespace svrdemo::detail {

// Input is read, and output written, in pieces of this size.
constexpr size_t kPiece = 256 * 1024;

// Reads up to n bytes at `off` (fewer only at the end of the file); -1 on
// error.
ssize_t read_full(int fd, uint8_t *p, size_t n, uint64_t off);

// How far the gzip file may be read: all of it (kNoLimit), or, while it is
// still being written, up to what was written so far.
constexpr uint64_t kNoLimit = UINT64_MAX;
using Available = std::function<uint64_t(uint64_t from, bool to_the_end)>;

// The gzip file as it is being written: the writer tells how far it got, the
// checker waits for more.
class Progress {
  public:
    void wrote(uint64_t total) {
        std::lock_guard<std::mutex> lock(mu_);
        written_ = total;
        cv_.notify_all();
    }
    void finished() {
        std::lock_guard<std::mutex> lock(mu_);
        final_ = true;
        cv_.notify_all();
    }
    // Blocks until bytes past `from` are written (or, with to_the_end, until
    // the writer is done).
    uint64_t available(uint64_t from, bool to_the_end) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return final_ || (!to_the_end && written_ > from); });
        return final_ ? kNoLimit : written_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t written_ = 0;
    bool final_ = false;
};

// Decompresses the gzip file and compares it with the original, piece by
// piece. Empty when they are equal, else why not.
// `avail` is empty when the gzip file is whole.
std::string check_copy(int gz_fd, int src_fd, uint64_t src_size, const Available &avail);

// Runs check_copy on its own thread while the gzip file is written, so that
// checking costs little more time than writing. Joined on every way out.
class Checker {
  public:
    Checker(int gz_fd, int src_fd, uint64_t size)
        : thread_([this, gz_fd, src_fd, size] {
              result_ = check_copy(gz_fd, src_fd, size,
                                   [this](uint64_t from, bool end) { return progress_.available(from, end); });
          }) {}
    ~Checker() {
        if (thread_.joinable()) {
            progress_.finished();
            thread_.join();
        }
    }
    void wrote(uint64_t total) { progress_.wrote(total); }
    // The writer is done: waits for the check and returns its result.
    std::string result() {
        progress_.finished();
        thread_.join();
        return result_;
    }

  private:
    Progress progress_;
    std::string result_;
    std::thread thread_;
};

} // namespace svrdemo::detail
