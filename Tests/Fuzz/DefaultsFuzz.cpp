// The defaults store: a file holding a JSON object gives back each of its
// values (typed reads agree with them); after a change the file written reads
// back to the same values. Any other file is moved aside untouched.

#include "Fuzz/FuzzSupport.hpp"

#include "Basics/DefaultsStore.hpp"

using namespace fennik;

namespace {

// Deeper values are compared by the store only (comparing them here would
// recurse as deep).
constexpr int maxComparedDepth = 200;

void checkValues(const DefaultsStore& store, const nlohmann::json& expected) {
    int compared = 0;
    for (const auto& [key, value] : expected.items()) {
        if (++compared > 64) break;
        const auto stored = store.value(key);
        FUZZ_CHECK(stored.has_value() && *stored == value);
        FUZZ_CHECK(store.string(key).has_value() == value.is_string());
        FUZZ_CHECK(store.boolean(key).has_value() == value.is_boolean());
        FUZZ_CHECK(store.number(key).has_value() == value.is_number());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = fuzz::inputFile("defaults.json", data, size);
    int depth = 0;
    const auto json = nlohmann::json::parse(
        data, data + size,
        [&](int d, nlohmann::json::parse_event_t, nlohmann::json&) {
            depth = std::max(depth, d);
            return true;
        },
        false);
    auto& store = DefaultsStore::shared();
    store.useFile(file);
    if (const auto notice = store.takeNotice()) {
        // Not an object, or nested deeper than the store reads: moved aside
        // under a name of its own, untouched.
        FUZZ_CHECK(notice->kind == DefaultsStore::Notice::Kind::reset);
        FUZZ_CHECK(fuzz::readFile(notice->movedTo) == std::vector<uint8_t>(data, data + size));
        std::filesystem::remove(notice->movedTo);
        FUZZ_CHECK(!store.value("key").has_value());
        return 0;
    }
    FUZZ_CHECK(json.is_object());
    const bool compare = depth <= maxComparedDepth;
    if (compare) checkValues(store, json);

    if (!store.set("fuzz.written", "yes")) {
        // Refused because the file would pass what the store reads back:
        // the file is as it was.
        FUZZ_CHECK(fuzz::readFile(file) == std::vector<uint8_t>(data, data + size));
        FUZZ_CHECK(!store.value("fuzz.written").has_value());
        return 0;
    }
    store.useFile(file);
    FUZZ_CHECK(store.string("fuzz.written") == "yes");
    if (compare) {
        auto expected = json;
        expected["fuzz.written"] = "yes";
        checkValues(store, expected);
    }
    store.remove("fuzz.written");
    store.useFile(file);
    FUZZ_CHECK(!store.value("fuzz.written").has_value());
    return 0;
}
