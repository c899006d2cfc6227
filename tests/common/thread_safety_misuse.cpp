// Compiled, not run: with clang's -Wthread-safety -Werror each MISUSE_* case must be refused, and
// the file without one must compile. It shows that the annotations of common/thread_annotations.h
// reach the analysis, so that a shared member read without its lock fails the libc++ build.
#include <condition_variable>

#include "common/thread_annotations.h"

namespace quillmere {

class Board {
public:
    int read() EXCLUDES(lock_) {
        MutexLock guard(lock_);
        return count_;
    }
    void wait_for_work() EXCLUDES(lock_) {
        MutexLock guard(lock_);
        guard.wait(wake_, [&]() REQUIRES(lock_) { return count_ > 0; });
        take_one();
    }
    int setting() {
        ReaderLock guard(settings_lock_);
        return setting_;
    }
    void change_setting(int value) {
        WriterLock guard(settings_lock_);
        setting_ = value;
    }

#if defined(MISUSE_READ_WITHOUT_LOCK)
    int misuse() { return count_; }
#elif defined(MISUSE_READ_AFTER_UNLOCK)
    int misuse() {
        MutexLock guard(lock_);
        guard.unlock();
        return count_;
    }
#elif defined(MISUSE_CALL_WITHOUT_LOCK)
    void misuse() { take_one(); }
#elif defined(MISUSE_WRITE_UNDER_READER_LOCK)
    void misuse() {
        ReaderLock guard(settings_lock_);
        setting_ = 1;
    }
#elif defined(MISUSE_PREDICATE_WITHOUT_REQUIRES)
    void misuse() {
        MutexLock guard(lock_);
        guard.wait(wake_, [&] { return count_ > 0; });
    }
#elif defined(MISUSE_LOCK_TAKEN_TWICE)
    void misuse() {
        MutexLock guard(lock_);
        read();
    }
#endif

private:
    void take_one() REQUIRES(lock_) { --count_; }

    Mutex lock_;
    std::condition_variable wake_;
    int count_ GUARDED_BY(lock_) = 0;
    SharedMutex settings_lock_;
    int setting_ GUARDED_BY(settings_lock_) = 0;
};

}  // namespace quillmere
