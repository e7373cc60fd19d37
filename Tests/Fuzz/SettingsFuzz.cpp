// Stack settings: a JSON object decodes leniently, anything else fails with
// the type error; what decodes encodes and decodes to the same record, also
// through its text.

#include "Fuzz/FuzzSupport.hpp"

#include "Engine/StackSettings.hpp"

using namespace fennik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
    if (json.is_discarded()) return 0;
    StackSettings settings;
    try {
        settings = StackSettings::fromJSON(json);
    } catch (const nlohmann::json::type_error&) {
        FUZZ_CHECK(!json.is_object());
        return 0;
    }
    FUZZ_CHECK(json.is_object());
    const auto encoded = settings.toJSON();
    FUZZ_CHECK(StackSettings::fromJSON(encoded) == settings);
    FUZZ_CHECK(StackSettings::fromJSON(nlohmann::json::parse(encoded.dump())) == settings);
    FUZZ_CHECK(encoded.contains("derotPoleAngle") == settings.derotPoleAngle.has_value());
    return 0;
}
