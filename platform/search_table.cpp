/*
 * Keeps open searches in slots, handle 1 being slot 0, and refills the slot closed last before
 * growing.
 */
#include "search_table.h"

HDIR SearchTable::add(std::unique_ptr<open_search> search) {
    std::size_t slot;
    if (free_.empty()) {
        slot = slots_.size();
        slots_.push_back(std::move(search));
    } else {
        slot = free_.back();
        free_.pop_back();
        slots_[slot] = std::move(search);
    }
    return static_cast<HDIR>(slot + 1);
}

open_search *SearchTable::find(HDIR handle) {
    if (handle == 0 || handle > slots_.size()) return nullptr;
    return slots_[handle - 1].get();
}

bool SearchTable::remove(HDIR handle) {
    // A closed slot holds null, so a second close stops here and cannot put the slot in free_
    // twice.
    if (find(handle) == nullptr) return false;
    slots_[handle - 1].reset();
    free_.push_back(handle - 1);
    return true;
}
