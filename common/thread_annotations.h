// Clang's thread-safety analysis (-Wthread-safety): shared state says which lock guards it, and
// the libc++ build refuses a read or write of a GUARDED_BY member without that lock. The macros
// expand to nothing on compilers without the attributes (g++), so they cost nothing there.
//
// libstdc++'s std::mutex carries no annotations and libc++'s only with a macro of its own, so the
// analysis cannot follow a std::lock_guard. Mutex, SharedMutex and their guards below are thin
// annotated wrappers around the standard ones; annotate with them:
//
//     Mutex lock_;
//     std::deque<Job> jobs_ GUARDED_BY(lock_);
//     void take_next() REQUIRES(lock_);
//     ...
//     MutexLock guard(lock_);
//     guard.wait(wake_, [&]() REQUIRES(lock_) { return !jobs_.empty(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/stop.h"

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define QUILLMERE_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef QUILLMERE_THREAD_ANNOTATION
#define QUILLMERE_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), and a guard type that holds one for its lifetime.
#define CAPABILITY(name) QUILLMERE_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY QUILLMERE_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only while `lock` is held; PT_: the data a pointer member points to.
#define GUARDED_BY(lock) QUILLMERE_THREAD_ANNOTATION(guarded_by(lock))
#define PT_GUARDED_BY(lock) QUILLMERE_THREAD_ANNOTATION(pt_guarded_by(lock))

// A function that must be called with the locks held (exclusively, or at least shared), or
// without them because it takes them itself.
#define REQUIRES(...) QUILLMERE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUILLMERE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLMERE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A function that takes or gives back a lock and returns with it held or released.
#define ACQUIRE(...) QUILLMERE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUILLMERE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUILLMERE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QUILLMERE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUILLMERE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUILLMERE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Releases whichever way it is held: the destructor of a guard.
#define RELEASE_GENERIC(...) QUILLMERE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// A function that returns a reference to the lock it names (an accessor of a private lock).
#define RETURN_CAPABILITY(lock) QUILLMERE_THREAD_ANNOTATION(lock_returned(lock))

// Turns the analysis off for one function: for code that is correct in a way the analysis cannot
// follow. Say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS QUILLMERE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quillmere {

// std::mutex, annotated. Also BasicLockable, so std::condition_variable_any waits on it directly.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope. Waiting on a std::condition_variable goes through wait(): the lock
// is given up while waiting and held again when wait returns, which the analysis treats as held
// throughout. A predicate that reads guarded members says so: [&]() REQUIRES(lock_) { ... }.
// unlock() and lock() let it be handed to std::condition_variable_any as well.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

    template <class Predicate>
    void wait(std::condition_variable& condition, Predicate done) {
        condition.wait(lock_, std::move(done));
    }

    // False when the time ran out with `done` still false.
    template <class Rep, class Period, class Predicate>
    bool wait_for(std::condition_variable& condition, std::chrono::duration<Rep, Period> time, Predicate done) {
        return condition.wait_for(lock_, time, std::move(done));
    }

    // Waits on a std::condition_variable_any until `done` holds or `stop` is requested; false when
    // the stop came first. The stop wakes the wait at once.
    template <class Predicate>
    bool wait(std::condition_variable_any& condition, const StopToken& stop, Predicate done) {
        return wait_until_stopped(condition, lock_, *lock_.mutex(), stop, std::move(done));
    }

    // Without a predicate: returns after a notification, a spurious wake-up or `time`, whichever
    // comes first (the caller looks again at what it waits for).
    template <class Rep, class Period>
    std::cv_status wait_for(std::condition_variable& condition, std::chrono::duration<Rep, Period> time) {
        return condition.wait_for(lock_, time);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

// std::shared_mutex, annotated: many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }
    bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }

private:
    std::shared_mutex mutex_;
};

// Holds a SharedMutex shared (reading) for its scope.
class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    ~ReaderLock() RELEASE_GENERIC() { mutex_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex_;
};

// Holds a SharedMutex exclusively (writing) for its scope.
class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~WriterLock() RELEASE() { mutex_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& mutex_;
};

}  // namespace quillmere
