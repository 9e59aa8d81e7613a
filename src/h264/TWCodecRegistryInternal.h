// The registry shared by the encoder and the decoders: a list of back-end
// descriptions, one per type, filled at start-up before any codec opens. The
// mutex keeps a late registration from racing an Open, which works on a copy.
#pragma once

#include <mutex>
#include <new>
#include <string>
#include <vector>

template <typename Registration> class TWCodecRegistry {
  public:
    using Ref = Registration *;
    using Type = decltype(Registration::type);

    // A new description for a type not yet registered, or NULL.
    Ref Create(Type type)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Ref r : entries_) {
            if (r->type == type) {
                return nullptr;
            }
        }
        auto *registration = new (std::nothrow) Registration();
        if (registration != nullptr) {
            registration->type = type;
            entries_.push_back(registration);
        }
        return registration;
    }

    static void Free(Ref registration) { delete registration; }

    void Destroy(Ref registration)
    {
        if (registration == nullptr) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (*it == registration) {
                    entries_.erase(it);
                    break;
                }
            }
        }
        Free(registration);
    }

    void DropAll()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Ref r : entries_) {
            Free(r);
        }
        entries_.clear();
    }

    // Copies of every description, in registration order.
    std::vector<Registration> Snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Registration> copies;
        copies.reserve(entries_.size());
        for (Ref r : entries_) {
            copies.push_back(*r);
        }
        return copies;
    }

    // One registry per kind of codec, alive for the whole process.
    static TWCodecRegistry &Shared()
    {
        static auto *registry = new TWCodecRegistry();
        return *registry;
    }

  private:
    std::mutex mutex_;
    std::vector<Ref> entries_;
};

// Descriptions handed to codecs outlive the registrations that named them:
// each distinct text is kept once for the life of the process.
const char *TWCodecRegistryKeepDescription(const std::string &description);
