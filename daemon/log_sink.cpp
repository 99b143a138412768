#include "daemon/log_sink.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <new>
#include <utility>

#include "key/sync/mutex.h"

namespace korvelin {
namespace {

// Writes all of `text` to `fd`, waiting as long as the reader needs. False
// when the output is gone (closed pipe, bad descriptor): the text is lost.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == -1 && errno == EINTR) {
      continue;
    } else if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // An output someone made non-blocking: wait here instead.
      pollfd ready{fd, POLLOUT, 0};
      poll(&ready, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

// One stream's bounded queue and its writer thread.
class LineQueue {
 public:
  explicit LineQueue(int fd) : fd_(fd) {}
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  void Post(std::string line) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    ++posted_;
    // Once one line is dropped, so is every later one until the writer has
    // taken the queue: the gap stays in one place, where its count goes.
    if (dropped_ > 0 || lines_.size() >= kLogQueueLines ||
        bytes_ + line.size() + 1 > kLogQueueBytes) {
      ++dropped_;
    } else {
      bytes_ += line.size() + 1;
      lines_.push_back(std::move(line));
    }
    StartWriter();
    has_work_.Signal();
  }

  bool Flush(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    const uint64_t target = posted_;
    while (handled_ < target) {
      if (!written_.WaitUntil(deadline) && std::chrono::steady_clock::now() >= deadline) break;
    }
    return handled_ >= target;
  }

 private:
  // Starts the writer unless it runs; a writer that cannot be started now is
  // tried again with the next line.
  void StartWriter() REQUIRES(mutex_) {
    if (writer_started_) return;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &LineQueue::WriterEntry, this) != 0) return;
    pthread_detach(thread);
    writer_started_ = true;
  }

  static void* WriterEntry(void* self) {
    static_cast<LineQueue*>(self)->WriteForever();
    return nullptr;
  }

  void WriteForever() EXCLUDES(mutex_) {
    for (;;) {
      std::deque<std::string> batch;
      uint64_t dropped = 0;
      {
        MutexLock lock(&mutex_);
        while (lines_.empty() && dropped_ == 0) has_work_.Wait();
        batch.swap(lines_);
        bytes_ = 0;
        dropped = dropped_;
        dropped_ = 0;
      }
      const uint64_t handled = batch.size() + dropped;
      // Lines are dropped only while the queue is full, so the gap lies
      // after every line taken here and before every line posted later.
      if (dropped > 0) {
        batch.push_back(std::to_string(dropped) + " lines dropped: output not read in time");
      }
      WriteBatch(batch);
      MutexLock lock(&mutex_);
      handled_ += handled;
      written_.SignalAll();
    }
  }

  // Whole lines, at most PIPE_BUF bytes per write unless one line is longer.
  void WriteBatch(const std::deque<std::string>& batch) {
    std::string chunk;
    for (const std::string& line : batch) {
      if (!chunk.empty() && chunk.size() + line.size() + 1 > PIPE_BUF) {
        if (!WriteAll(fd_, chunk)) return;
        chunk.clear();
      }
      chunk += line;
      chunk += '\n';
    }
    if (!chunk.empty()) WriteAll(fd_, chunk);
  }

  const int fd_;
  Mutex mutex_;
  CondVar has_work_{&mutex_};
  CondVar written_{&mutex_};
  std::deque<std::string> lines_ GUARDED_BY(mutex_);
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
  uint64_t posted_ GUARDED_BY(mutex_) = 0;   // lines posted, kept or dropped
  uint64_t handled_ GUARDED_BY(mutex_) = 0;  // of those, written or dropped
  bool writer_started_ GUARDED_BY(mutex_) = false;
};

// Never destroyed: the writers are never joined, and a process that ends by
// exit must not pull a queue away from under a writer.
template <int kFd>
LineQueue& QueueOf() {
  alignas(LineQueue) static unsigned char storage[sizeof(LineQueue)];
  static LineQueue* const queue = ::new (storage) LineQueue(kFd);
  return *queue;
}

}  // namespace

void PostDiagnostic(std::string line) {
  QueueOf<STDOUT_FILENO>().Post(std::move(line));
}

void PostRequestLog(std::string line) {
  QueueOf<STDERR_FILENO>().Post(std::move(line));
}

bool FlushLogSinks(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool out = QueueOf<STDOUT_FILENO>().Flush(deadline);
  const bool err = QueueOf<STDERR_FILENO>().Flush(deadline);
  return out && err;
}

}  // namespace korvelin
