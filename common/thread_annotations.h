// Clang's thread-safety analysis: members name the lock that guards them, functions the locks
// they need, and the clang build (-Wthread-safety) refuses a read or write without its lock. On
// other compilers the annotations expand to nothing. The standard mutexes are not annotated in
// every standard library, so the service locks through the small wrappers below.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#if defined(__clang__)
#define QM_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QM_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) QM_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY QM_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) QM_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) QM_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) QM_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QM_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QM_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QM_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QM_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QM_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QM_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) QM_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QM_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QM_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace quillmere {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }

private:
    friend class MutexLock;
    std::mutex m_;
};

// Holds a Mutex for its scope; a condition wait goes through it, so the analysis knows the lock
// is held again when the wait returns.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.m_) {}
    ~MutexLock() RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    template <typename Predicate>
    void wait(std::condition_variable& cv, Predicate ready) {
        cv.wait(lock_, ready);
    }
    template <typename Predicate>
    bool wait(std::condition_variable_any& cv, std::stop_token stop, Predicate ready) {
        return cv.wait(lock_, std::move(stop), ready);
    }
    template <typename Duration, typename Predicate>
    bool wait_for(std::condition_variable& cv, Duration d, Predicate ready) {
        return cv.wait_for(lock_, d, ready);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

class CAPABILITY("shared mutex") SharedMutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~WriterLock() RELEASE() { mutex_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& mutex_;
};

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    ~ReaderLock() RELEASE_GENERIC() { mutex_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex_;
};

}  // namespace quillmere
