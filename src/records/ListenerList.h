#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/Message.h"

namespace vt {

// Callbacks told about every new message. Listeners are added and removed while other threads
// add messages: a removal waits until no other thread is inside the removed listener, so its
// owner may be destroyed as soon as remove() returns.
class ListenerList {
public:
    using Handle = uint64_t;

    Handle add(MessageListener listener);
    Handle push_back(MessageListener listener) { return add(std::move(listener)); }

    // Takes the listener out; a call under way on another thread is waited for. Called from
    // inside the listener itself it does not wait for that call. An unknown handle does nothing.
    void remove(Handle handle);

    // Calls every listener in the order they were added, on this thread. An exception of a
    // listener ends the round and reaches the caller; later listeners are not called.
    void callAll(const std::string& title, const std::string& body) const;

    size_t size() const;

private:
    struct Entry {
        Handle handle = 0;
        MessageListener listener;
        bool removed = false;
        std::vector<std::thread::id> callers;  // threads inside the listener now
    };

    bool enter(Entry& entry) const;
    void leave(Entry& entry) const;

    mutable std::mutex lock;
    mutable std::condition_variable callEnded;
    std::vector<std::shared_ptr<Entry>> entries;
    Handle nextHandle = 1;
};

}  // namespace vt
