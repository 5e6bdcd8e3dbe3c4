// Items in memory: the stand-in store for tests that need no Secret Service.

#include <algorithm>
#include <mutex>

#include "plat/keychain.h"

namespace plat::keychain {

namespace {

class MemoryStore final : public SecretStore {
  public:
    // Appends copies, secrets included, of every item that holds each wanted pair. It returns
    // success even when nothing matches, unlike find.
    Status search(const AttributeMap& match, std::vector<Stored>* out) override {
        std::lock_guard lock(mutex_);
        for (const Stored& item : items_) {
            if (matches(item.attributes, match)) {
                out->push_back(item);
            }
        }
        return errSecSuccess;
    }

    Status find(const AttributeMap& match) override {
        std::lock_guard lock(mutex_);
        return std::any_of(items_.begin(), items_.end(),
                           [&](const Stored& item) { return matches(item.attributes, match); })
                   ? errSecSuccess
                   : errSecItemNotFound;
    }

    // Sorting makes equality independent of pair order, so the same attribute set replaces the
    // existing item's secret instead of adding a second item. The label is not kept.
    Status store(const AttributeMap& attributes, const std::string&, const Data& secret) override {
        std::lock_guard lock(mutex_);
        AttributeMap sorted = attributes;
        std::sort(sorted.begin(), sorted.end());
        for (Stored& item : items_) {
            if (item.attributes == sorted) {
                item.secret = secret;
                return errSecSuccess;
            }
        }
        items_.push_back(Stored{std::move(sorted), secret});
        return errSecSuccess;
    }

    Status clear(const AttributeMap& match) override {
        std::lock_guard lock(mutex_);
        // Removes every matching item; an empty match removes them all.
        const auto removed = std::erase_if(
            items_, [&](const Stored& item) { return matches(item.attributes, match); });
        return removed > 0 ? errSecSuccess : errSecItemNotFound;
    }

  private:
    // A subset test: each pair in match must appear in attributes, so an empty match matches every
    // item. The cost grows with both sizes.
    static bool matches(const AttributeMap& attributes, const AttributeMap& match) {
        return std::all_of(match.begin(), match.end(), [&](const auto& wanted) {
            return std::find(attributes.begin(), attributes.end(), wanted) != attributes.end();
        });
    }

    std::mutex mutex_;
    std::vector<Stored> items_;
};

}  // namespace

std::shared_ptr<SecretStore> makeMemoryStore() {
    return std::make_shared<MemoryStore>();
}

}  // namespace plat::keychain
