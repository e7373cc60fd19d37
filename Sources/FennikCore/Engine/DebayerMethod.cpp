/*
 * Maps each DebayerMethod to its stored text, its label through L and its unpack-kernel number,
 * and turns text back into a method by scanning allDebayerMethods for an exact match.
 */
#include "Engine/DebayerMethod.hpp"

#include "Basics/L10n.hpp"

namespace fennik {

std::string_view rawValue(DebayerMethod method) {
    switch (method) {
    case DebayerMethod::bilinear: return "bilinear";
    case DebayerMethod::malvar: return "malvar";
    }
    // Reached only for a value outside the enum, which falls back to the Malvar text.
    return "malvar";
}

std::optional<DebayerMethod> debayerMethodFromRaw(std::string_view raw) {
    for (DebayerMethod m : allDebayerMethods) {
        if (rawValue(m) == raw) return m;
    }
    return std::nullopt;
}

std::string label(DebayerMethod method) {
    switch (method) {
    case DebayerMethod::bilinear: return L("Bilinear (schnell)");
    case DebayerMethod::malvar: return L("Malvar-He-Cutler (schärfer)");
    }
    return {};
}

uint32_t kernelValue(DebayerMethod method) {
    return method == DebayerMethod::bilinear ? 0u : 1u;
}

} // namespace fennik
