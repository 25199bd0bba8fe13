// Values made once per process on first use, modelled on pybind11's
// gil_safe_call_once_and_store: the first use may run Python code, which can
// release the GIL and let another thread reach the same first use, so the GIL
// alone does not serialise it. A mutex does, as std::call_once would: a thread
// waiting for another's make releases the GIL so that the make can finish.
// (std::call_once itself is not used: it runs the make inside pthread_once,
// and a make that throws would unwind through that C frame and abort.)
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "native/python.hpp"

namespace veltrane {

template <class T>
class OnceStored {
public:
    constexpr OnceStored() = default;
    OnceStored(const OnceStored&) = delete;
    OnceStored& operator=(const OnceStored&) = delete;

    // The stored value, made by `make` (called with the GIL held) on the first
    // use of the process. A make that throws stores nothing: the next use tries
    // again. A use from inside the make on the same thread raises RuntimeError
    // rather than waiting for itself. The value is never destroyed, so nothing
    // of it runs after the interpreter has shut down.
    template <class Make>
    T& get(Make&& make) {
        if (!ready_.load(std::memory_order_acquire)) {
            if (maker_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
                raise(PyExc_RuntimeError, "a once-per-process value was asked for while it was being made");
            }
            GilReleased released;
            std::lock_guard<std::mutex> lock(mutex_);
            if (!ready_.load(std::memory_order_acquire)) {
                GilHeld held(released);
                MakerMark mark(maker_);
                ::new (static_cast<void*>(storage_)) T(make());
                ready_.store(true, std::memory_order_release);
            }
        }
        return *std::launder(reinterpret_cast<T*>(storage_));
    }

    // The value when made, else null; never makes it.
    T* if_ready() {
        return ready_.load(std::memory_order_acquire) ? std::launder(reinterpret_cast<T*>(storage_)) : nullptr;
    }

private:
    struct GilReleased {
        PyThreadState* state = PyEval_SaveThread();
        GilReleased() = default;
        GilReleased(const GilReleased&) = delete;
        GilReleased& operator=(const GilReleased&) = delete;
        ~GilReleased() { PyEval_RestoreThread(state); }
    };
    struct GilHeld {
        GilReleased& released;
        explicit GilHeld(GilReleased& r) : released(r) { PyEval_RestoreThread(released.state); }
        GilHeld(const GilHeld&) = delete;
        GilHeld& operator=(const GilHeld&) = delete;
        ~GilHeld() { released.state = PyEval_SaveThread(); }
    };
    struct MakerMark {
        std::atomic<std::thread::id>& maker;
        explicit MakerMark(std::atomic<std::thread::id>& m) : maker(m) {
            maker.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        MakerMark(const MakerMark&) = delete;
        MakerMark& operator=(const MakerMark&) = delete;
        ~MakerMark() { maker.store(std::thread::id(), std::memory_order_relaxed); }
    };

    alignas(T) unsigned char storage_[sizeof(T)]{};
    std::mutex mutex_;
    std::atomic<bool> ready_{false};
    std::atomic<std::thread::id> maker_{};
};

// The interpreter's sys module and the builtins module's dict, each looked up
// once per process.
py::handle sys_module();
py::handle builtins_dict();

// The datetime module's C API (a PyDateTime_CAPI*, which only a file that
// includes datetime.h can name), imported once per process: the import can run
// Python code, so two first uses would otherwise import it twice.
void* datetime_capi();

}  // namespace veltrane
