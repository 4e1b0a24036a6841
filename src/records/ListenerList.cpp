/*
 * Listeners are held in shared entries, so a round copied by callAll keeps each entry alive after
 * remove erases it. Each call is bracketed by enter and leave, which record the calling thread
 * under the lock, and remove waits until the only callers left are on its own thread.
 */
#include "records/ListenerList.h"

#include <algorithm>

namespace vt {

ListenerList::Handle ListenerList::add(MessageListener listener) {
    auto entry = std::make_shared<Entry>();
    entry->listener = std::move(listener);
    std::lock_guard<std::mutex> guard(lock);
    entry->handle = nextHandle++;
    entries.push_back(entry);
    return entry->handle;
}

void ListenerList::remove(Handle handle) {
    std::unique_lock<std::mutex> guard(lock);
    auto found = std::find_if(entries.begin(), entries.end(),
                              [handle](const auto& entry) { return entry->handle == handle; });
    if (found == entries.end())
        return;
    std::shared_ptr<Entry> entry = *found;
    entries.erase(found);
    entry->removed = true;
    const auto self = std::this_thread::get_id();
    // Threads other than this one are waited for; a listener removing itself is not, or it would
    // wait forever.
    callEnded.wait(guard, [&] {
        return std::all_of(entry->callers.begin(), entry->callers.end(),
                           [self](std::thread::id caller) { return caller == self; });
    });
}

bool ListenerList::enter(Entry& entry) const {
    std::lock_guard<std::mutex> guard(lock);
    if (entry.removed)
        return false;
    entry.callers.push_back(std::this_thread::get_id());
    return true;
}

void ListenerList::leave(Entry& entry) const {
    {
        std::lock_guard<std::mutex> guard(lock);
        auto mine =
            std::find(entry.callers.begin(), entry.callers.end(), std::this_thread::get_id());
        if (mine != entry.callers.end())
            entry.callers.erase(mine);
    }
    // Notified after the lock is released, waking a remove waiting for this entry.
    callEnded.notify_all();
}

void ListenerList::callAll(const std::string& title, const std::string& body) const {
    std::vector<std::shared_ptr<Entry>> round;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Copied under the lock and called without it, so a listener may add or remove listeners.
        round = entries;
    }
    for (const auto& entry : round) {
        // A listener removed after the round was taken is skipped: its owner may be gone.
        if (!enter(*entry))
            continue;
        // Its destructor runs leave even when the listener throws, so remove is not stuck.
        struct Leave {
            const ListenerList& list;
            Entry& entry;
            ~Leave() { list.leave(entry); }
        } leaveOnExit{*this, *entry};
        entry->listener(title, body);
    }
}

size_t ListenerList::size() const {
    std::lock_guard<std::mutex> guard(lock);
    return entries.size();
}

}  // namespace vt
